// The client for the provider's servers. Every request is checked before it leaves: a
// credential (a bearer key, or one in the body or the reply) goes only to https:// or to
// http:// on this machine, and no header value may carry a line break. A request that fails those checks is not sent and reads as no answer.
// So does every request while the settings that name the server have never been read: each one
// carries a credential, and the built-in address standing in meanwhile may not be the server the
// key belongs to.
#include "main/Api.h"

#include "main/Config.h"
#include "main/Kind.h"
#include "platform/Crypto.h"
#include "platform/Dispatch.h"
#include "platform/HttpTransport.h"

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

namespace Api {
namespace {

using platform::HttpRequest;
using platform::HttpResponse;

constexpr const char* unreadableFile = "That file could not be read.";
constexpr const char* uploadTooLate = "The upload did not finish in time.";

std::string userAgent() { return "VA-DUR-Ori/" + std::string(Kind::version); }

bool hasFiniteNumbersOnly(const JsonDict& v) {
    if (v.is_number_float()) return std::isfinite(v.get<double>());
    if (v.is_structured())
        for (const auto& e : v)
            if (!hasFiniteNumbersOnly(e)) return false;
    return true;
}

// The compact JSON text of a body; nothing when it is not an object or holds NaN/infinity.
std::optional<std::string> serialise(const JsonDict& body) {
    if (body.is_null()) return std::string("{}");
    if (!body.is_object() || !hasFiniteNumbersOnly(body)) return std::nullopt;
    std::string text = Json::dump(body);
    if (text.empty()) return std::nullopt;
    return text;
}

void addBearer(HttpRequest& rq, const std::string& key) {
    rq.headers.emplace_back("Authorization", "Bearer " + key);
}

// Requests that carry a credential without a bearer header: sign-in hands out a poll token and
// then the tray key, enrolment sends the deployment key and gets the tray key, and the
// admin-rights service's requests carry the setup code.
bool credentialInBodyOrReply(const std::string& url) {
    static const char* const paths[] = {"/qvpsa/tray/start", "/qvpsa/tray/collect", "/qvpsa/tray/deploy",
                                        "/zelmora/agent/"};
    const std::string beforeQuery = url.substr(0, url.find_first_of("?#"));
    for (const char* p : paths)
        if (beforeQuery.find(p) != std::string::npos) return true;
    return false;
}

// Whether the request may leave this process: a credential goes only to https:// or to
// http:// on this machine, whether it travels in a header, the body or the reply.
bool maySend(const HttpRequest& rq) {
    bool credential = credentialInBodyOrReply(rq.url);
    for (const auto& [name, value] : rq.headers) {
        if (value.find_first_of(std::string("\r\n\0", 3)) != std::string::npos) return false;
        if (name == "Authorization") credential = true;
    }
    return !credential || platform::isCredentialSafeUrl(rq.url);
}

void onMain(platform::Task task) { platform::dispatch().main().async(std::move(task)); }

std::optional<JsonDict> parseReply(const HttpResponse& r) {
    if (r.status == 0 || r.body.empty()) return std::nullopt;
    return Json::parseObject(r.body);
}

// Bounded wait for a result box filled on another thread.
template <typename Box>
bool waitFor(Box& box, double seconds) {
    if (!std::isfinite(seconds)) seconds = 365.0 * 86400;
    seconds = std::clamp(seconds, 0.0, 365.0 * 86400);
    auto deadline = std::chrono::steady_clock::now() +
                    std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                        std::chrono::duration<double>(seconds));
    std::unique_lock<std::mutex> lk(box.lock);
    return box.signal.wait_until(lk, deadline, [&] { return box.done; });
}

struct SyncBox {
    std::mutex lock;
    std::condition_variable signal;
    bool done = false;
    Reply reply;
};

Reply runSync(const HttpRequest& rq) {
    if (!maySend(rq)) return {};
    auto box = std::make_shared<SyncBox>();
    auto task = platform::httpTransport().start(rq, [box](HttpResponse r) {
        Reply result{r.status, parseReply(r)};
        std::lock_guard<std::mutex> g(box->lock);
        box->reply = std::move(result);
        box->done = true;
        box->signal.notify_all();
    });
    if (waitFor(*box, rq.timeout + 10)) {
        std::lock_guard<std::mutex> g(box->lock);
        return box->reply;
    }
    if (task) task->cancel();
    return {};
}

HttpRequest syncRequest(const char* method, const std::string& url, const std::string& key, double timeout) {
    HttpRequest rq;
    rq.method = method;
    rq.url = url;
    rq.timeout = timeout;
    rq.headers.emplace_back("User-Agent", userAgent());
    if (!key.empty()) addBearer(rq, key);
    return rq;
}

HttpRequest jsonRequest(const std::string& url, const std::optional<std::string>& key, double timeout,
                        const JsonDict& body) {
    HttpRequest rq;
    rq.method = "POST";
    rq.url = url;
    rq.timeout = timeout;
    rq.headers.emplace_back("Content-Type", "application/json");
    if (key && !key->empty()) addBearer(rq, *key);
    if (auto text = serialise(body)) {
        rq.body = std::move(*text);
        rq.hasBody = true;
    }
    return rq;
}

std::string lastPathComponent(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    auto slash = path.rfind('/');
    if (slash == std::string::npos || path.size() == 1) return path;
    return path.substr(slash + 1);
}

std::optional<std::string> readFile(const std::string& filePath) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(filePath, ec)) return std::nullopt;
    std::ifstream in(filePath, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream out;
    out << in.rdbuf();
    if (in.bad()) return std::nullopt;
    return std::move(out).str();
}

// A quote, CR or LF in a file name would break out of the part's header.
std::string escapeFileName(const std::string& name) {
    std::string out;
    out.reserve(name.size());
    for (char c : name) {
        if (c == '"') out += "%22";
        else if (c == '\r') out += "%0D";
        else if (c == '\n') out += "%0A";
        else out += c;
    }
    return out;
}

bool okIsTrue(const std::optional<JsonDict>& reply) {
    if (!reply || !reply->contains("ok")) return false;
    const auto& ok = (*reply)["ok"];
    if (ok.is_boolean()) return ok.get<bool>();
    return ok.is_number() && ok.get<double>() == 1.0;
}

} // namespace

std::string address(const std::string& path) {
    const auto server = Config::knownServer();
    return server ? *server + path : std::string();
}

void post(const std::string& path, const JsonDict& body, const std::optional<std::string>& key, double timeout,
          Completion completion) {
    std::string url = address(path);
    if (!platform::isValidUrl(url)) {
        if (completion) completion(0, std::nullopt);
        return;
    }
    HttpRequest rq = jsonRequest(url, key, timeout, body);
    if (!maySend(rq)) {
        onMain([completion] { if (completion) completion(0, std::nullopt); });
        return;
    }
    platform::httpTransport().start(rq, [completion](HttpResponse r) {
        int status = r.status;
        auto reply = parseReply(r);
        onMain([completion, status, reply = std::move(reply)] {
            if (completion) completion(status, reply);
        });
    });
}

void post(const std::string& path, const JsonDict& body, const std::optional<std::string>& key,
          Completion completion) {
    post(path, body, key, 20, std::move(completion));
}

void postForAudio(const std::string& path, const JsonDict& body, const std::optional<std::string>& key,
                  double timeout, AudioCompletion completion) {
    std::string url = address(path);
    if (!platform::isValidUrl(url)) {
        if (completion) completion(std::nullopt);
        return;
    }
    HttpRequest rq = jsonRequest(url, key, timeout, body);
    if (!maySend(rq)) {
        onMain([completion] { if (completion) completion(std::nullopt); });
        return;
    }
    platform::httpTransport().start(rq, [completion](HttpResponse r) {
        std::optional<std::string> bytes;
        auto type = r.headers.find("content-type");
        if (r.status == 200 && type != r.headers.end() && !r.body.empty()) {
            std::string lowered = type->second;
            for (char& c : lowered) c = char(std::tolower(static_cast<unsigned char>(c)));
            if (lowered.find("audio") != std::string::npos) bytes = std::move(r.body);
        }
        onMain([completion, bytes = std::move(bytes)] {
            if (completion) completion(bytes);
        });
    });
}

Reply getSync(const std::string& path, const std::string& key, double timeout) {
    std::string url = address(path);
    if (!platform::isValidUrl(url)) return {};
    return runSync(syncRequest("GET", url, key, timeout));
}

Reply postSync(const std::string& path, const JsonDict& body, const std::string& key, double timeout) {
    std::string url = address(path);
    if (!platform::isValidUrl(url)) return {};
    auto text = serialise(body);
    if (!text) return {};
    HttpRequest rq = syncRequest("POST", url, key, timeout);
    rq.headers.emplace_back("Content-Type", "application/json");
    rq.body = std::move(*text);
    rq.hasBody = true;
    return runSync(rq);
}

// The body is JSON text already serialised by the caller (a body whose key order matters).
Reply postSyncText(const std::string& path, const std::string& jsonText, const std::string& key, double timeout) {
    std::string url = address(path);
    if (!platform::isValidUrl(url)) return {};
    HttpRequest rq = syncRequest("POST", url, key, timeout);
    rq.headers.emplace_back("Content-Type", "application/json");
    rq.body = jsonText;
    rq.hasBody = true;
    return runSync(rq);
}

Reply postRawSync(const std::string& path, const std::string& body, const std::string& key, double timeout) {
    std::string url = address(path);
    if (!platform::isValidUrl(url)) return {};
    HttpRequest rq = syncRequest("POST", url, key, timeout);
    rq.headers.emplace_back("Content-Type", "application/octet-stream");
    rq.body = body;
    rq.hasBody = true;
    return runSync(rq);
}

std::string multipartBody(const std::string& boundary, const std::string& fileName, const std::string& bytes) {
    std::string b;
    b.reserve(bytes.size() + fileName.size() + 2 * boundary.size() + 128);
    b += "--" + boundary + "\r\n";
    b += "Content-Disposition: form-data; name=\"file\"; filename=\"" + escapeFileName(fileName) + "\"\r\n";
    b += "Content-Type: application/octet-stream\r\n\r\n";
    b += bytes;
    b += "\r\n--" + boundary + "--\r\n";
    return b;
}

void upload(const std::string& path, const std::string& filePath, const std::string& key,
            UploadCompletion completion) {
    std::string url = address(path);
    std::optional<std::string> bytes;
    if (platform::isValidUrl(url)) bytes = readFile(filePath);
    if (!bytes) {
        if (completion) completion(false, std::string(unreadableFile));
        return;
    }
    std::string boundary = "qvboundary-" + platform::crypto::uuid();
    HttpRequest rq;
    rq.method = "POST";
    rq.url = url;
    rq.timeout = 120;
    addBearer(rq, key);
    rq.headers.emplace_back("Content-Type", "multipart/form-data; boundary=" + boundary);
    rq.body = multipartBody(boundary, lastPathComponent(filePath), *bytes);
    rq.hasBody = true;
    if (!maySend(rq)) {
        onMain([completion] { if (completion) completion(false, std::nullopt); });
        return;
    }
    platform::httpTransport().start(rq, [completion](HttpResponse r) {
        auto reply = parseReply(r);
        bool success = r.status == 200 && okIsTrue(reply);
        std::optional<std::string> error;
        if (reply && reply->contains("error") && (*reply)["error"].is_string())
            error = (*reply)["error"].get<std::string>();
        onMain([completion, success, error = std::move(error)] {
            if (completion) completion(success, error);
        });
    });
}

namespace {
struct UploadBox {
    std::mutex lock;
    std::condition_variable signal;
    bool done = false;
    bool ok = false;
    std::optional<std::string> error;
};
} // namespace

std::pair<bool, std::optional<std::string>> uploadSync(const std::string& path, const std::string& filePath,
                                                       const std::string& key, double timeout) {
    // The box outlives this call when the wait runs out; the late result lands there unseen.
    auto box = std::make_shared<UploadBox>();
    upload(path, filePath, key, [box](bool ok, std::optional<std::string> error) {
        std::lock_guard<std::mutex> g(box->lock);
        box->ok = ok;
        box->error = std::move(error);
        box->done = true;
        box->signal.notify_all();
    });
    if (!waitFor(*box, timeout + 10)) return {false, std::string(uploadTooLate)};
    std::lock_guard<std::mutex> g(box->lock);
    return {box->ok, box->error};
}

} // namespace Api

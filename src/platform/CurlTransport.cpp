// HTTP over libcurl: one worker thread drives a multi handle for every request, so
// connections are reused between requests to the same server.
//
// Time-out: the request's `timeout` bounds how long it may go without data, like a
// session's request time-out: the connection must be made within it, and the transfer is
// abandoned (status 0) once it has moved less than one byte per second for that long.
// A server that accepts and never answers therefore yields status 0 about `timeout`
// seconds later (rounded up to whole seconds).
//
// cancel(): the request is removed and `done` runs with status 0 ("cancelled"), on the
// worker thread like every other completion. Cancelling a finished request does nothing.
//
// Redirects are not followed: a 3xx reply is returned as it is, so a bearer key can never
// be carried on to another address. Loopback never goes through a proxy.
#include "platform/HttpTransport.h"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cmath>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_map>

namespace platform {
namespace {

void globalInit() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_ALL); });
}

std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return s;
}

std::string trim(const std::string& s) {
    size_t b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos) return "";
    size_t e = s.find_last_not_of(" \t\r\n");
    return s.substr(b, e - b + 1);
}

bool hasLineBreak(const std::string& s) {
    return s.find_first_of(std::string("\r\n\0", 3)) != std::string::npos;
}

struct Transfer {
    uint64_t id = 0;
    HttpRequest request;
    std::string caFile;  // "": the system's trust store
    std::function<void(HttpResponse)> done;
    CURL* easy = nullptr;
    curl_slist* headers = nullptr;
    HttpResponse response;
    bool tooBig = false;
    char errorBuffer[CURL_ERROR_SIZE] = {0};

    ~Transfer() {
        if (headers) curl_slist_free_all(headers);
        if (easy) curl_easy_cleanup(easy);
    }
};

size_t onBody(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const size_t n = size * count;
    // Counted after decompression, so a small compressed reply cannot unpack into gigabytes.
    if (t->response.body.size() + n > t->request.maxBody) {
        t->tooBig = true;
        return 0;  // ends the transfer
    }
    t->response.body.append(data, n);
    return n;
}

size_t onHeader(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    std::string line(data, size * count);
    if (line.rfind("HTTP/", 0) == 0) {
        t->response.headers.clear();  // a new response (after 100 Continue, say)
        return size * count;
    }
    auto colon = line.find(':');
    if (colon == std::string::npos) return size * count;
    std::string name = lower(trim(line.substr(0, colon)));
    std::string value = trim(line.substr(colon + 1));
    if (name.empty()) return size * count;
    auto it = t->response.headers.find(name);
    if (it == t->response.headers.end())
        t->response.headers.emplace(name, value);
    else
        it->second += ", " + value;
    return size * count;
}

// Shared between the transport, its worker thread and the tasks it hands out.
struct State {
    std::mutex lock;
    CURLM* multi = nullptr;
    bool stopping = false;
    uint64_t nextId = 1;
    std::deque<std::unique_ptr<Transfer>> incoming;
    std::vector<uint64_t> cancels;

    void wake() { curl_multi_wakeup(multi); }
};

class CurlTask : public HttpTask {
public:
    CurlTask(std::weak_ptr<State> state, uint64_t id) : state_(std::move(state)), id_(id) {}
    void cancel() override {
        auto s = state_.lock();
        if (!s) return;
        std::lock_guard<std::mutex> g(s->lock);
        if (s->stopping) return;
        s->cancels.push_back(id_);
        s->wake();
    }

private:
    std::weak_ptr<State> state_;
    uint64_t id_;
};

class CurlTransport : public HttpTransport {
public:
    explicit CurlTransport(std::string caFile = "") : caFile_(std::move(caFile)), state_(std::make_shared<State>()) {
        globalInit();
        state_->multi = curl_multi_init();
        curl_multi_setopt(state_->multi, CURLMOPT_MAX_HOST_CONNECTIONS, 6L);
        worker_ = std::thread([s = state_] { run(*s); });
    }

    ~CurlTransport() override {
        {
            std::lock_guard<std::mutex> g(state_->lock);
            state_->stopping = true;
            state_->wake();
        }
        if (worker_.joinable()) {
            if (worker_.get_id() == std::this_thread::get_id())
                worker_.detach();  // released from its own completion; the thread ends by itself
            else
                worker_.join();
        }
    }

    std::shared_ptr<HttpTask> start(const HttpRequest& request,
                                    std::function<void(HttpResponse)> done) override {
        auto t = std::make_unique<Transfer>();
        t->request = request;
        t->caFile = caFile_;
        t->done = std::move(done);
        std::lock_guard<std::mutex> g(state_->lock);
        t->id = state_->nextId++;
        auto task = std::make_shared<CurlTask>(state_, t->id);
        state_->incoming.push_back(std::move(t));
        state_->wake();
        return task;
    }

private:
    static void finish(std::unique_ptr<Transfer> t, int status, std::string error) {
        HttpResponse r;
        if (status == 0) {
            r.error = std::move(error);
        } else {
            r = std::move(t->response);
            r.status = status;
        }
        auto done = std::move(t->done);
        t.reset();  // release curl handles before the callback
        if (done) done(std::move(r));
    }

    // Sets up the easy handle; returns an error text when the request cannot be sent.
    static std::string prepare(Transfer& t) {
        const HttpRequest& rq = t.request;
        for (const auto& [name, value] : rq.headers)
            if (hasLineBreak(name) || hasLineBreak(value) || name.empty() ||
                name.find(':') != std::string::npos)
                return "invalid header";
        t.easy = curl_easy_init();
        if (!t.easy) return "out of memory";
        CURL* e = t.easy;
        curl_easy_setopt(e, CURLOPT_URL, rq.url.c_str());
        curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
        if (!t.caFile.empty()) curl_easy_setopt(e, CURLOPT_CAINFO, t.caFile.c_str());
        curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
        curl_easy_setopt(e, CURLOPT_NOPROXY, "localhost,127.0.0.0/8,::1");
        curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t.errorBuffer);
        curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, onBody);
        curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
        curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, onHeader);
        curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
        curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "");
        curl_easy_setopt(e, CURLOPT_MAXFILESIZE_LARGE, curl_off_t(rq.maxBody));
        curl_easy_setopt(e, CURLOPT_USERAGENT, "qvagent");
        double timeout = std::isfinite(rq.timeout) && rq.timeout > 0 ? rq.timeout : 60.0;
        long seconds = long(std::min(std::ceil(timeout), 86400.0 * 365));
        curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT, seconds);
        curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, 1L);
        curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, seconds);

        std::string method = rq.method.empty() ? "GET" : rq.method;
        if (method == "GET" && !rq.hasBody) {
            curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
        } else if (method == "HEAD") {
            curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
        } else {
            curl_easy_setopt(e, CURLOPT_POST, 1L);
            curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(rq.hasBody ? rq.body.size() : 0));
            curl_easy_setopt(e, CURLOPT_POSTFIELDS, rq.hasBody ? rq.body.data() : "");
            if (method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
        }

        bool hasContentType = false;
        for (const auto& [name, value] : rq.headers) {
            if (lower(name) == "content-type") hasContentType = true;
            // "Name;" sends a header with an empty value; "Name:" would remove it.
            std::string line = value.empty() ? name + ";" : name + ": " + value;
            t.headers = curl_slist_append(t.headers, line.c_str());
        }
        t.headers = curl_slist_append(t.headers, "Expect:");
        if (!hasContentType && method != "GET" && method != "HEAD")
            t.headers = curl_slist_append(t.headers, "Content-Type:");  // no form default
        curl_easy_setopt(e, CURLOPT_HTTPHEADER, t.headers);
        return "";
    }

    static void run(State& s) {
        std::unordered_map<CURL*, std::unique_ptr<Transfer>> active;
        for (;;) {
            std::deque<std::unique_ptr<Transfer>> incoming;
            std::vector<uint64_t> cancels;
            bool stopping;
            {
                std::lock_guard<std::mutex> g(s.lock);
                incoming.swap(s.incoming);
                cancels.swap(s.cancels);
                stopping = s.stopping;
            }
            for (auto& t : incoming) {
                std::string error = prepare(*t);
                if (!error.empty() || stopping) {
                    finish(std::move(t), 0, stopping ? "transport stopped" : error);
                    continue;
                }
                CURL* e = t->easy;
                if (curl_multi_add_handle(s.multi, e) != CURLM_OK) {
                    finish(std::move(t), 0, "could not start");
                    continue;
                }
                active.emplace(e, std::move(t));
            }
            for (uint64_t id : cancels) {
                auto it = std::find_if(active.begin(), active.end(),
                                       [id](const auto& kv) { return kv.second->id == id; });
                if (it == active.end()) continue;
                auto t = std::move(it->second);
                active.erase(it);
                curl_multi_remove_handle(s.multi, t->easy);
                finish(std::move(t), 0, "cancelled");
            }
            if (stopping) {
                for (auto& [e, t] : active) {
                    curl_multi_remove_handle(s.multi, e);
                    finish(std::move(t), 0, "transport stopped");
                }
                active.clear();
                break;
            }

            int running = 0;
            curl_multi_perform(s.multi, &running);
            int left = 0;
            while (CURLMsg* m = curl_multi_info_read(s.multi, &left)) {
                if (m->msg != CURLMSG_DONE) continue;
                CURL* e = m->easy_handle;
                CURLcode code = m->data.result;
                auto it = active.find(e);
                if (it == active.end()) continue;
                auto t = std::move(it->second);
                active.erase(it);
                curl_multi_remove_handle(s.multi, e);
                long status = 0;
                if (code == CURLE_OK) curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
                std::string error = t->tooBig ? "reply too large"
                                    : t->errorBuffer[0] ? t->errorBuffer : curl_easy_strerror(code);
                finish(std::move(t), code == CURLE_OK ? int(status) : 0, error);
            }
            // With nothing in flight there is nothing to look at: a new request, a cancel or
            // the stop wakes the wait (curl_multi_wakeup), so an idle agent sleeps here.
            int fds = 0;
            curl_multi_poll(s.multi, nullptr, 0, active.empty() ? 3'600'000 : 1000, &fds);
        }
        curl_multi_cleanup(s.multi);
        s.multi = nullptr;
    }

    std::string caFile_;
    std::shared_ptr<State> state_;
    std::thread worker_;
};

} // namespace

std::shared_ptr<HttpTransport> makeCurlTransport() { return std::make_shared<CurlTransport>(); }

std::shared_ptr<HttpTransport> makeCurlTransportTrusting(const std::string& caFile) {
    return std::make_shared<CurlTransport>(caFile);
}

} // namespace platform

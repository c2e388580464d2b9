#include "support/FakeProviderServer.h"

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <stdexcept>

namespace qvtest {
namespace {

std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return s;
}

std::string rawQuery(const std::string& target) {
    auto q = target.find('?');
    return q == std::string::npos ? std::string() : target.substr(q + 1);
}

std::string rawPath(const std::string& target) { return target.substr(0, target.find('?')); }

} // namespace

std::string RecordedRequest::header(const std::string& lowerName) const {
    auto it = headers.find(lowerName);
    return it == headers.end() ? std::string() : it->second;
}

nlohmann::json RecordedRequest::json() const {
    auto j = nlohmann::json::parse(body, nullptr, false);
    return j.is_discarded() ? nlohmann::json() : j;
}

FakeReply FakeReply::json(const nlohmann::json& body, int status) {
    FakeReply r;
    r.status = status;
    r.body = body.dump();
    return r;
}

FakeReply FakeReply::raw(std::string body, std::string contentType, int status) {
    FakeReply r;
    r.status = status;
    r.body = std::move(body);
    r.contentType = std::move(contentType);
    return r;
}

FakeReply FakeReply::hanging() {
    FakeReply r;
    r.hang = true;
    return r;
}

FakeProviderServer::FakeProviderServer(int port) : server_(std::make_unique<httplib::Server>()) {
    // One request per connection: stop() then never waits for an idle keep-alive connection.
    server_->set_keep_alive_max_count(1);
    auto serve = [this](const httplib::Request& req, httplib::Response& res,
                        const httplib::ContentReader& content) {
        RecordedRequest r;
        r.method = req.method;
        r.path = rawPath(req.target);
        r.query = rawQuery(req.target);
        for (const auto& [name, value] : req.headers) {
            auto& slot = r.headers[lower(name)];
            slot = slot.empty() ? value : slot + ", " + value;
        }
        if (req.is_multipart_form_data()) {
            content(
                [&](const httplib::MultipartFormData& file) {
                    r.files.push_back({file.name, file.filename, file.content_type, ""});
                    return true;
                },
                [&](const char* data, size_t n) {
                    if (!r.files.empty()) r.files.back().content.append(data, n);
                    return true;
                });
        } else {
            content([&](const char* data, size_t n) {
                r.body.append(data, n);
                return true;
            });
        }
        record(r);
        FakeReply reply = answer(r);
        if (reply.hang) {
            pause(-1);
            res.status = 503;
            return;
        }
        if (reply.delay > 0 && !pause(reply.delay)) {
            res.status = 503;
            return;
        }
        res.status = reply.status;
        for (const auto& [name, value] : reply.headers) res.set_header(name, value);
        res.set_content(reply.body, reply.contentType);
    };
    // Handlers with a content reader also run for requests without a body.
    server_->Post(".*", serve);
    server_->Put(".*", serve);
    server_->Patch(".*", serve);
    server_->Delete(".*", serve);
    auto serveNoBody = [serve](const httplib::Request& req, httplib::Response& res) {
        httplib::ContentReader none([](httplib::ContentReceiver) { return true; },
                                    [](httplib::MultipartContentHeader, httplib::ContentReceiver) { return true; });
        serve(req, res, none);
    };
    server_->Get(".*", serveNoBody);
    server_->Options(".*", serveNoBody);

    if (port == 0)
        port_ = server_->bind_to_any_port("127.0.0.1");
    else
        port_ = server_->bind_to_port("127.0.0.1", port) ? port : -1;
    if (port_ <= 0) throw std::runtime_error("fake provider server: cannot bind 127.0.0.1");
    auto ended = std::make_shared<std::atomic<bool>>(false);
    thread_ = std::thread([this, ended] {
        server_->listen_after_bind();
        *ended = true;
    });
    // stop() only reaches a server that is already listening.
    while (!server_->is_running() && !*ended) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

FakeProviderServer::~FakeProviderServer() { stop(); }

void FakeProviderServer::stop() {
    {
        std::lock_guard<std::mutex> g(lock_);
        stopping_ = true;
    }
    changed_.notify_all();
    if (server_) server_->stop();
    if (thread_.joinable()) thread_.join();
}

std::string FakeProviderServer::baseUrl() const { return "http://127.0.0.1:" + std::to_string(port_); }

void FakeProviderServer::reply(const std::string& method, const std::string& target, FakeReply reply) {
    handle(method, target, [reply](const RecordedRequest&) { return reply; });
}

void FakeProviderServer::handle(const std::string& method, const std::string& target, FakeHandler handler) {
    std::lock_guard<std::mutex> g(lock_);
    scripts_[method + " " + target] = std::move(handler);
}

void FakeProviderServer::clearScripts() {
    std::lock_guard<std::mutex> g(lock_);
    scripts_.clear();
}

FakeReply FakeProviderServer::answer(const RecordedRequest& request) {
    FakeHandler handler;
    {
        std::lock_guard<std::mutex> g(lock_);
        auto it = scripts_.end();
        if (!request.query.empty()) it = scripts_.find(request.method + " " + request.path + "?" + request.query);
        if (it == scripts_.end()) it = scripts_.find(request.method + " " + request.path);
        if (it != scripts_.end()) handler = it->second;
    }
    if (!handler) return FakeReply::json({{"ok", false}}, 404);
    return handler(request);  // outside the lock: a handler may look at the recorded requests
}

void FakeProviderServer::record(const RecordedRequest& request) {
    {
        std::lock_guard<std::mutex> g(lock_);
        requests_.push_back(request);
    }
    changed_.notify_all();
}

bool FakeProviderServer::pause(double seconds) {
    std::unique_lock<std::mutex> lk(lock_);
    if (seconds < 0) {
        changed_.wait(lk, [&] { return stopping_; });
        return false;
    }
    auto until = std::chrono::steady_clock::now() +
                 std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                     std::chrono::duration<double>(seconds));
    return !changed_.wait_until(lk, until, [&] { return stopping_; });
}

std::vector<RecordedRequest> FakeProviderServer::requests() const {
    std::lock_guard<std::mutex> g(lock_);
    return requests_;
}

std::vector<RecordedRequest> FakeProviderServer::requestsTo(const std::string& path) const {
    std::lock_guard<std::mutex> g(lock_);
    std::vector<RecordedRequest> out;
    for (const auto& r : requests_)
        if (r.path == path) out.push_back(r);
    return out;
}

bool FakeProviderServer::waitFor(const std::string& path, size_t count, double timeoutSeconds) const {
    std::unique_lock<std::mutex> lk(lock_);
    auto until = std::chrono::steady_clock::now() +
                 std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                     std::chrono::duration<double>(timeoutSeconds));
    return changed_.wait_until(lk, until, [&] {
        return size_t(std::count_if(requests_.begin(), requests_.end(),
                                    [&](const RecordedRequest& r) { return r.path == path; })) >= count;
    });
}

void FakeProviderServer::clearRequests() {
    std::lock_guard<std::mutex> g(lock_);
    requests_.clear();
}

} // namespace qvtest

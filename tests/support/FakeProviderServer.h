#pragma once
// A scripted stand-in for the provider's servers on 127.0.0.1 (a free port chosen by the
// system). Records every request; answers scripted replies per method and path, and 404
// {"ok":false} to anything unscripted. Free of the test framework so a simulator program
// can use it too.
#include <nlohmann/json.hpp>

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace httplib {
class Server;
}

namespace qvtest {

struct RecordedRequest {
    std::string method;
    std::string path;   // without the query
    std::string query;  // the raw text after "?", or empty
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;   // raw bytes (empty for multipart: see files)
    struct File {
        std::string name, fileName, contentType, content;
    };
    std::vector<File> files;  // the parts of a multipart/form-data body

    std::string header(const std::string& lowerName) const;
    bool hasHeader(const std::string& lowerName) const { return headers.count(lowerName) > 0; }
    nlohmann::json json() const;  // the body parsed, or null
};

struct FakeReply {
    int status = 200;
    std::string body;
    std::string contentType = "application/json";
    std::vector<std::pair<std::string, std::string>> headers{};
    double delay = 0;   // seconds before answering (cut short when the server stops)
    bool hang = false;  // accept and never answer until the server stops

    static FakeReply json(const nlohmann::json& body, int status = 200);
    static FakeReply raw(std::string body, std::string contentType, int status = 200);
    static FakeReply hanging();
};

using FakeHandler = std::function<FakeReply(const RecordedRequest&)>;

class FakeProviderServer {
public:
    // host "127.0.0.1", port 0: any free port.
    explicit FakeProviderServer(int port = 0);
    ~FakeProviderServer();
    FakeProviderServer(const FakeProviderServer&) = delete;
    FakeProviderServer& operator=(const FakeProviderServer&) = delete;

    int port() const { return port_; }
    std::string baseUrl() const;  // "http://127.0.0.1:PORT"

    // `target` is a path ("/a/b") or a path with its query ("/a/b?x=1"); an exact
    // path-and-query script wins over a path-only one. A later script replaces an earlier one.
    void reply(const std::string& method, const std::string& target, FakeReply reply);
    void handle(const std::string& method, const std::string& target, FakeHandler handler);
    void clearScripts();

    std::vector<RecordedRequest> requests() const;
    std::vector<RecordedRequest> requestsTo(const std::string& path) const;  // path without query
    // Waits until at least `count` requests reached `path`; false when `timeoutSeconds` pass first.
    bool waitFor(const std::string& path, size_t count, double timeoutSeconds) const;
    void clearRequests();

    // Stops answering and releases every hanging request. Idempotent; the destructor calls it.
    void stop();

private:
    FakeReply answer(const RecordedRequest& request);
    void record(const RecordedRequest& request);
    bool pause(double seconds);  // false when the server is stopping

    std::unique_ptr<httplib::Server> server_;
    std::thread thread_;
    int port_ = 0;

    mutable std::mutex lock_;
    mutable std::condition_variable changed_;
    bool stopping_ = false;
    std::map<std::string, FakeHandler> scripts_;  // "METHOD target"
    std::vector<RecordedRequest> requests_;
};

} // namespace qvtest

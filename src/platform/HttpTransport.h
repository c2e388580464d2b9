#pragma once
// One HTTP exchange. Behind Api; the real implementation is libcurl.
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace platform {

struct HttpRequest {
    std::string method = "POST";
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    bool hasBody = false;
    double timeout = 60;  // limit on waiting for data, seconds
    // A reply body (after undoing any compression) that grows past this ends the transfer with
    // no answer (status 0).
    size_t maxBody = 8u << 20;
};

struct HttpResponse {
    int status = 0;  // 0: no HTTP response
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;
    std::string error;  // transport error text when status is 0
};

class HttpTask {
public:
    virtual ~HttpTask() = default;
    virtual void cancel() = 0;
};

class HttpTransport {
public:
    virtual ~HttpTransport() = default;
    // Starts the request; `done` runs once on a transport thread (never inside start()).
    virtual std::shared_ptr<HttpTask> start(const HttpRequest& request,
                                            std::function<void(HttpResponse)> done) = 0;
};

HttpTransport& httpTransport();
std::shared_ptr<HttpTransport> setHttpTransport(std::shared_ptr<HttpTransport> t);
std::shared_ptr<HttpTransport> makeCurlTransport();
// The same, trusting only the certificate authorities in this PEM file (servers on loopback in tests).
std::shared_ptr<HttpTransport> makeCurlTransportTrusting(const std::string& caFile);

// Runs the request on httpTransport() and waits up to `wait` seconds for its answer; nothing when
// none came in time (the request is then cancelled). Only for callers off the main thread.
std::optional<HttpResponse> exchange(const HttpRequest& request, double wait);

// True when `url` parses as an absolute URL with a scheme and a host.
bool isValidUrl(const std::string& url);
// True for https:// addresses and http:// addresses on loopback (credentials may go there).
bool isCredentialSafeUrl(const std::string& url);
// True for http:// and https:// addresses (opened on the user's behalf).
bool isWebUrl(const std::string& url);

} // namespace platform

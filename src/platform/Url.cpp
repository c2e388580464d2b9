// Address checks shared by the HTTP client and everything that opens addresses.
#include "platform/HttpTransport.h"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <optional>

namespace platform {
namespace {

struct Parts {
    std::string scheme;  // lower case
    std::string host;    // lower case; IPv6 in brackets
};

std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return s;
}

std::optional<std::string> part(CURLU* u, CURLUPart which) {
    char* out = nullptr;
    if (curl_url_get(u, which, &out, 0) != CURLUE_OK || !out) return std::nullopt;
    std::string s(out);
    curl_free(out);
    return s;
}

// Only absolute addresses of the form scheme://host...; no guessing of a missing scheme.
std::optional<Parts> parse(const std::string& url) {
    if (url.empty() || url.find("://") == std::string::npos) return std::nullopt;
    for (unsigned char c : url)
        if (c <= 0x20 || c == 0x7f) return std::nullopt;  // no spaces or control characters anywhere
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), &curl_url_cleanup);
    if (!u) return std::nullopt;
    if (curl_url_set(u.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
        return std::nullopt;
    auto scheme = part(u.get(), CURLUPART_SCHEME);
    auto host = part(u.get(), CURLUPART_HOST);
    if (!scheme || scheme->empty() || !host || host->empty()) return std::nullopt;
    return Parts{lower(*scheme), lower(*host)};
}

bool isLoopbackHost(const std::string& host) {
    if (host == "localhost" || host == "[::1]") return true;
    in_addr a{};
    if (inet_pton(AF_INET, host.c_str(), &a) == 1) return (ntohl(a.s_addr) >> 24) == 127;
    return false;
}

} // namespace

bool isValidUrl(const std::string& url) { return parse(url).has_value(); }

bool isCredentialSafeUrl(const std::string& url) {
    auto p = parse(url);
    if (!p) return false;
    if (p->scheme == "https") return true;
    return p->scheme == "http" && isLoopbackHost(p->host);
}

bool isWebUrl(const std::string& url) {
    auto p = parse(url);
    return p && (p->scheme == "http" || p->scheme == "https");
}

} // namespace platform

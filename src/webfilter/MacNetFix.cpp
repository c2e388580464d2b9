#include "webfilter/MacNetFix.h"

#include "main/Json.h"
#include "main/MacAdmin.h"
#include "main/Shell.h"
#include "platform/Paths.h"
#include "platform/Text.h"
#include "webfilter/MacDnsProxy.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <utility>

namespace MacNetFix {
namespace {

constexpr const char* kNetworksetup = "/usr/sbin/networksetup";

std::vector<std::string> nonEmptyLines(const std::string& text) {
    std::vector<std::string> out;
    size_t p = 0;
    while (p <= text.size()) {
        size_t nl = text.find('\n', p);
        if (nl == std::string::npos) nl = text.size();
        if (nl > p) out.push_back(text.substr(p, nl - p));
        p = nl + 1;
    }
    return out;
}

std::string trimBlanks(const std::string& s) {
    size_t b = s.find_first_not_of(" \t");
    if (b == std::string::npos) return "";
    size_t e = s.find_last_not_of(" \t");
    return s.substr(b, e - b + 1);
}

std::string join(const std::vector<std::string>& items) {
    std::string out;
    for (size_t i = 0; i < items.size(); ++i) out += (i ? ", " : "") + items[i];
    return out;
}

bool startsWith(const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; }

std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return s;
}

std::string tool(const std::vector<std::string>& args, double timeout) {
    return Shell::run(kNetworksetup, args, timeout).out;
}

// The rest of the first line that begins with `label`, trimmed; "" when there is none.
std::string valueAfter(const std::string& out, const std::string& label) {
    for (const auto& line : nonEmptyLines(out))
        if (startsWith(line, label)) return platform::trimWhitespace(line.substr(label.size()));
    return "";
}

bool privateOrLocal(const std::string& server) {
    if (server.find(':') != std::string::npos) {
        const std::string l = lower(server);
        return startsWith(l, "fe80:") || startsWith(l, "fd") || startsWith(l, "fc") || l == "::1";
    }
    std::vector<long> parts;
    size_t p = 0;
    while (p <= server.size()) {
        size_t dot = server.find('.', p);
        if (dot == std::string::npos) dot = server.size();
        const std::string piece = server.substr(p, dot - p);
        if (!piece.empty() && piece.size() < 10 &&
            std::all_of(piece.begin(), piece.end(), [](unsigned char c) { return std::isdigit(c); }))
            parts.push_back(std::stol(piece));
        p = dot + 1;
    }
    if (parts.size() != 4) return false;
    const long a = parts[0], b = parts[1];
    return a == 10 || a == 127 || (a == 100 && b >= 64 && b <= 127) || (a == 172 && b >= 16 && b <= 31) ||
           (a == 192 && b == 168);
}

std::set<std::string> ourResolvers() {
    std::set<std::string> ours = staticOurs();
    const std::string ip = trimBlanks(MacDnsProxy::readState().resolverIp);
    if (!ip.empty()) ours.insert(ip);
    return ours;
}

std::vector<std::string> knownDohHosts() {
    std::vector<std::string> hosts = staticDoh();
    if (auto t = MacDnsProxy::parseDohUrl(MacDnsProxy::readState().dohUrl); t && !t->host.empty())
        hosts.push_back(t->host);
    return hosts;
}

} // namespace

const std::set<std::string>& staticOurs() {
    static const std::set<std::string> s{"198.51.100.53", "198.51.100.54"};
    return s;
}

const std::set<std::string>& knownPublic() {
    static const std::set<std::string> s{
        // Cloudflare, with its malware-blocking and family pairs
        "1.1.1.1", "1.0.0.1", "1.1.1.2", "1.0.0.2", "1.1.1.3", "1.0.0.3", "2606:4700:4700::1111",
        "2606:4700:4700::1001",
        // Google Public DNS
        "8.8.8.8", "8.8.4.4", "2001:4860:4860::8888", "2001:4860:4860::8844",
        // Quad9
        "9.9.9.9", "149.112.112.112", "9.9.9.10", "2620:fe::fe", "2620:fe::9",
        // OpenDNS, with its family-shield pair
        "208.67.222.222", "208.67.220.220", "208.67.222.123", "208.67.220.123"};
    return s;
}

const std::vector<std::string>& staticDoh() {
    static const std::vector<std::string> s{"dns.google",          "cloudflare-dns.com",     "chrome.cloudflare-dns.com",
                                            "dns.quad9.net",       "doh.opendns.com",        "dns.nextdns.io",
                                            "doh.cleanbrowsing.org", "dns.filter.quorvell.example",
                                            "dns-uk.filter.quorvell.example"};
    return s;
}

std::string chromeLocalState() { return platform::path("~/Library/Application Support/Google/Chrome/Local State"); }

std::vector<std::string> services() {
    std::vector<std::string> out;
    for (const auto& line : nonEmptyLines(tool({"-listallnetworkservices"}, 15)))
        if (!startsWith(line, "An asterisk") && !startsWith(line, "*")) out.push_back(line);
    return out;
}

std::vector<Finding> check() {
    const std::set<std::string> ours = ourResolvers();
    std::vector<Finding> findings;
    for (const auto& service : services()) {
        const std::string dnsOut = tool({"-getdnsservers", service}, 10);
        if (dnsOut.find("There aren't any") == std::string::npos) {
            std::vector<std::string> servers;
            for (const auto& line : nonEmptyLines(dnsOut))
                if (auto s = trimBlanks(line); !s.empty()) servers.push_back(s);
            std::vector<std::string> unknown, filter;
            for (const auto& s : servers) {
                if (ours.count(s)) filter.push_back(s);
                if (privateOrLocal(s) || knownPublic().count(s) || ours.count(s)) continue;
                unknown.push_back(s);
            }
            if (!unknown.empty())
                findings.push_back({"dns", service, "DNS set by hand to " + join(unknown) + ", which we don't recognise"});
            else if (!filter.empty())
                findings.push_back({"dns", service, "DNS set by hand to Quorvell’s filter (" + join(filter) +
                                                        ") without its secure connection, so lookups stall"});
        }
        static const std::pair<const char*, const char*> proxies[] = {
            {"-getwebproxy", "web proxy"}, {"-getsecurewebproxy", "secure web proxy"}, {"-getsocksfirewallproxy", "SOCKS proxy"}};
        for (const auto& [option, label] : proxies) {
            const std::string out = tool({option, service}, 10);
            if (out.find("Enabled: Yes") == std::string::npos) continue;
            const std::string server = valueAfter(out, "Server:");
            findings.push_back({"proxy", service, std::string(label) + " switched on" + (server.empty() ? "" : " (" + server + ")")});
        }
        const std::string pac = tool({"-getautoproxyurl", service}, 10);
        if (pac.find("Enabled: Yes") != std::string::npos) {
            const std::string url = valueAfter(pac, "URL:");
            findings.push_back({"proxy", service, "automatic proxy (PAC) switched on" + (url.empty() ? "" : " (" + url + ")")});
        }
    }

    std::string text;
    if (platform::readFile(chromeLocalState(), text)) {
        auto root = Json::parseObject(text);
        auto doh = root ? Json::obj(*root, "dns_over_https") : std::nullopt;
        if (doh && Json::str(*doh, "mode") == "secure") {
            const std::string templates = Json::str(*doh, "templates");
            const auto known = knownDohHosts();
            const bool ok = std::any_of(known.begin(), known.end(),
                                        [&](const std::string& h) { return templates.find(h) != std::string::npos; });
            if (!templates.empty() && !ok)
                findings.push_back({"chrome", "Chrome",
                                    "Chrome’s Secure DNS set to a custom provider (" +
                                        platform::graphemePrefix(templates, 80) + ")"});
        }
    }
    return findings;
}

bool chromeRunning() { return Shell::run("/usr/bin/pgrep", {"-x", "Google Chrome"}, 5).exit == 0; }

std::string resetChromeDns() {
    const std::string path = chromeLocalState();
    std::string text;
    if (!platform::readFile(path, text)) return "Chrome’s settings could not be read.";
    auto root = Json::parseObject(text);
    if (!root) return "Chrome’s settings could not be read.";
    JsonDict doh = JsonDict::object();
    if (auto it = root->find("dns_over_https"); it != root->end() && it->is_object()) doh = *it;
    doh["mode"] = "automatic";
    doh["templates"] = "";
    (*root)["dns_over_https"] = doh;
    const std::string out = Json::dump(*root);
    if (out.empty()) return "Chrome’s settings could not be saved.";
    std::error_code ec;
    const std::string backup = path + ".qv-backup";
    std::filesystem::remove(backup, ec);
    std::filesystem::copy_file(path, backup, ec);
    if (!platform::writeFileAtomic(path, out, 0600)) return "Chrome’s settings could not be saved.";
    return "";
}

std::string resetScript(const std::vector<Finding>& findings) {
    std::vector<std::string> dnsServices, proxyServices;
    for (const auto& f : findings) {
        auto& list = f.kind == "dns" ? dnsServices : proxyServices;
        if (f.kind != "dns" && f.kind != "proxy") continue;
        if (std::find(list.begin(), list.end(), f.service) == list.end()) list.push_back(f.service);
    }
    std::vector<std::string> lines{"#!/bin/sh"};
    for (const auto& s : dnsServices) lines.push_back("/usr/sbin/networksetup -setdnsservers " + Shell::quote(s) + " Empty");
    for (const auto& s : proxyServices)
        for (const char* option : {"-setwebproxystate", "-setsecurewebproxystate", "-setsocksfirewallproxystate",
                                   "-setautoproxystate"})
            lines.push_back(std::string("/usr/sbin/networksetup ") + option + " " + Shell::quote(s) + " off");
    lines.push_back("/usr/bin/dscacheutil -flushcache");
    lines.push_back("/usr/bin/killall -HUP mDNSResponder 2>/dev/null || true");
    std::string script;
    for (size_t i = 0; i < lines.size(); ++i) script += (i ? "\n" : "") + lines[i];
    return script;
}

std::string resetNetwork(const std::vector<Finding>& findings) {
    Shell::Result r = MacAdmin::run(resetScript(findings), 120);
    if (r.exit == 0) return "";
    if (r.err.find("-128") != std::string::npos) return "cancelled";
    return "The settings could not be reset: " + platform::trimWhitespace(platform::graphemePrefix(r.err, 160));
}

} // namespace MacNetFix

#include "rmm/RmmWebfilter.h"

#include "main/Api.h"
#include "main/Shell.h"
#include "platform/Clock.h"
#include "platform/HostResolver.h"
#include "platform/Paths.h"
#include "webfilter/CaptivePortal.h"
#include "webfilter/MacDns.h"
#include "webfilter/MacDnsProxy.h"
#include "webfilter/MacWebfilterProfile.h"
#include "webfilter/WebfilterLog.h"
#include "webfilter/WebfilterPause.h"

#include <chrono>
#include <cmath>
#include <thread>

namespace rmm {
namespace {

int64_t nowSeconds() { return static_cast<int64_t>(std::floor(platform::clock().now())); }

const char* text(bool b) { return b ? "true" : "false"; }

bool tokenChar(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == ':' || c == '-' || c == '_' || c == '%';
}

} // namespace

WebfilterRoute::Calls WebfilterRoute::real() {
    Calls c;
    c.forwarderInstalled = [] { return MacDnsProxy::installed(); };
    c.forwarderStale = [] { return MacDnsProxy::installedButStale(); };
    c.forwarderActive = [] { return MacDnsProxy::isActive(); };
    c.forwarderApply = [](bool on, const std::string& url, const std::string& ip) {
        return MacDnsProxy::apply(on, url, ip);
    };
    c.forwarderWriteState = [](bool on, const std::string& url, const std::string& ip) {
        return MacDnsProxy::writeState(on, url, ip);
    };
    c.dnsSync = [](bool on, const std::string& url, const std::string& ip) { MacDns::shared().sync(on, url, ip); };
    c.dnsSyncNow = [](bool on, const std::string& url, const std::string& ip) {
        MacDns::shared().syncNow(on, url, ip);
    };
    c.captiveReleased = [] { return CaptivePortal::isReleased(); };
    c.userPaused = [] { return WebfilterPause::isPaused(); };
    c.pauseLabel = [] { return WebfilterPause::remainingLabel(); };
    c.caTrusted = [] { return MacWebfilterProfile::caTrusted(); };
    c.handCaToDaemon = [] { MacWebfilterProfile::handCaToDaemon(); };
    c.sleep = [](double s) { std::this_thread::sleep_for(std::chrono::duration<double>(s)); };
    return c;
}

WebfilterRoute::WebfilterRoute(Calls calls) : c_(std::move(calls)) {}

void WebfilterRoute::note(const std::string& text) { WebfilterLog::append(WebfilterLog::dnsLog, text); }

std::string WebfilterRoute::debugText(double now, int status, const std::optional<JsonDict>& reply,
                                      const std::optional<JsonDict>& block) {
    std::string t = "QV web filter debug @ " + WebfilterLog::dateDescription(now) + "\n";
    t += "  checkin status: " + std::to_string(status) + "\n";
    t += std::string("  ok: ") + text(reply && Json::asBool(*reply, "ok")) + "\n";
    t += "  error: " + (reply ? Json::str(*reply, "error") : std::string("(none)")) + "\n";
    t += "  device id: " + std::to_string(reply ? Json::asInt(*reply, "device") : 0) + "\n";
    t += std::string("  webfilter block present: ") + text(block.has_value()) + "\n";
    for (const char* k : {"enabled", "tray_dns", "may_pause"})
        t += std::string("  ") + k + ": " + text(block && Json::asBool(*block, k)) + "\n";
    t += "  pause_until: " + std::to_string(block ? Json::asInt(*block, "pause_until") : 0) + "\n";
    // A DoH URL may carry a secret in its user information or query: neither is written.
    t += "  doh_url: " + (block ? WebfilterLog::redactUrl(Json::str(*block, "doh_url")) : std::string("(none)")) + "\n";
    t += "  resolver_ip: " + (block ? Json::str(*block, "resolver_ip") : std::string("(none)")) + "\n";
    return t;
}

void WebfilterRoute::exchanged(int status, const std::optional<JsonDict>& reply, const std::optional<JsonDict>& block) {
    platform::writeFileAtomic(platform::path(WebfilterLog::debugFile),
                              debugText(platform::clock().now(), status, reply, block), 0644);
}

std::optional<std::string> WebfilterRoute::route(const WebfilterSettings& s, const std::string& key) {
    const int64_t now = nowSeconds();
    const bool on = s.trayDns && now >= s.pauseUntil && !c_.captiveReleased() && now >= s.backoffUntil;
    if (c_.forwarderInstalled()) {
        c_.dnsSync(false, "", "");
        c_.forwarderApply(on, s.dohUrl, s.resolverIp);
    } else if (c_.forwarderStale()) {
        c_.dnsSync(false, "", "");
        c_.forwarderWriteState(on, s.dohUrl, s.resolverIp);
    } else if (on) {
        c_.dnsSync(true, s.dohUrl, s.resolverIp);
    } else {
        c_.dnsSync(false, "", "");
    }
    const std::string state = probe(s);
    report(state, key);
    return state;
}

void WebfilterRoute::systemDnsOff() { c_.dnsSync(false, "", ""); }

std::string WebfilterRoute::probe(const WebfilterSettings& s) {
    if (c_.forwarderActive()) return "on";
    const platform::HostLookup found = platform::hostResolver().lookup(webfilterCanary, true);
    switch (found.outcome) {
    case platform::HostLookup::Outcome::NoSuchHost: return pinnedToResolver(s) ? "on" : "off";
    case platform::HostLookup::Outcome::Found:
        for (const auto& a : found.addresses)
            if (a == webfilterSentinel) return "on";
        return pinnedToResolver(s) ? "on" : "off";
    case platform::HostLookup::Outcome::Failed: break;
    }
    return "unknown";
}

bool WebfilterRoute::containsToken(const std::string& text, const std::string& needle) {
    if (needle.empty()) return false;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
        const bool startOk = at == 0 || !tokenChar(text[at - 1]);
        const size_t end = at + needle.size();
        if (startOk && (end == text.size() || !tokenChar(text[end]))) return true;
    }
    return false;
}

bool WebfilterRoute::pinnedToResolver(const WebfilterSettings& s) {
    if (!s.enabled) return false;
    auto target = MacDnsProxy::parseDohUrl(s.dohUrl);
    const std::string host = target ? target->host : "";
    if (s.resolverIp.empty() && host.empty()) return false;
    const std::string out = Shell::run("/usr/sbin/scutil", {"--dns"}, 8).out;
    // Whole tokens only: the resolver 10.0.0.1 is not pinned by a line naming 10.0.0.12.
    if (!s.resolverIp.empty() && containsToken(out, s.resolverIp)) return true;
    return !host.empty() && containsToken(out, host);
}

JsonDict WebfilterRoute::stateBody(const std::string& state) {
    JsonDict body{{"state", state}};
    if (state == "on") body["ca_trusted"] = c_.caTrusted() ? "yes" : "no";
    return body;
}

void WebfilterRoute::report(const std::string& state, const std::string& key) {
    Api::postSync("/qvrmm/agent/webfilter-state", stateBody(state), key, 15);
}

bool WebfilterRoute::resolves(const std::string& host, int tries) {
    for (int i = 0; i < std::max(tries, 1); ++i) {
        if (i > 0) c_.sleep(2);
        if (platform::hostResolver().lookup(host, false).outcome == platform::HostLookup::Outcome::Found) return true;
    }
    return false;
}

std::optional<WebfilterLink::Drift> WebfilterRoute::drift(const WebfilterSettings& s, const std::string& before,
                                                          const std::string& key) {
    if (c_.captiveReleased()) return std::nullopt;
    Drift d{probe(s), s.backoffUntil};
    if (d.state == "off" && s.trayDns && !s.dohUrl.empty() && nowSeconds() >= s.backoffUntil &&
        resolves(referenceHost, 1)) {
        note("drift: canary NXDOMAIN while online — re-applying tray DNS");
        c_.dnsSyncNow(true, s.dohUrl, s.resolverIp);
        c_.sleep(2);
        if (resolves(referenceHost, 3)) {
            d.state = probe(s);
            if (d.state == "off") {
                note("drift: re-applied but still not active — needs the profile; backing off 1 hour");
                d.backoffUntil = nowSeconds() + 3600;
            } else {
                note("drift: re-applied, filtering is active again");
            }
        } else {
            note("drift: re-apply broke ordinary lookups — reverting, backing off 1 hour");
            c_.dnsSyncNow(false, "", "");
            d.backoffUntil = nowSeconds() + 3600;
        }
    }
    if (d.state != before) report(d.state, key);
    return d;
}

bool WebfilterRoute::userPaused() { return c_.userPaused(); }

std::string WebfilterRoute::pauseRemainingLabel() { return c_.pauseLabel(); }

std::string WebfilterRoute::installForwarder(const WebfilterSettings& s) {
    const std::string message = c_.forwarderApply(true, s.dohUrl, s.resolverIp);
    if (message.empty()) c_.handCaToDaemon();
    return message;
}

} // namespace rmm

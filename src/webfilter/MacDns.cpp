#include "webfilter/MacDns.h"

#include "platform/DnsSettingsManager.h"
#include "platform/HttpTransport.h"
#include "platform/Slot.h"
#include "platform/TlsClient.h"
#include "webfilter/MacDnsProxy.h"
#include "webfilter/WebfilterLog.h"

#include <chrono>
#include <condition_variable>
#include <optional>

namespace {

struct MacDnsSlotTag {};

// The most of the probe's reply that is read: its status line fits in it.
constexpr size_t kProbeHeadLimit = 512;

const char* text(bool b) { return b ? "true" : "false"; }

// One platform call's outcome, filled by its completion on whatever thread the platform uses.
struct Waiter {
    std::mutex lock;
    std::condition_variable signal;
    bool done = false;
    std::optional<std::string> error;
};

// Starts the call and waits for its completion at most `limit` seconds; false on time-out.
bool callAndWait(const std::function<void(platform::DnsSettingsManager::Completion)>& call, double limit,
                 std::optional<std::string>& error) {
    auto w = std::make_shared<Waiter>();
    call([w](std::optional<std::string> e) {
        std::lock_guard g(w->lock);
        if (w->done) return;
        w->error = std::move(e);
        w->done = true;
        w->signal.notify_all();
    });
    std::unique_lock lk(w->lock);
    const bool inTime = w->signal.wait_for(lk, std::chrono::duration<double>(limit), [&] { return w->done; });
    if (inTime) error = w->error;
    return inTime;
}

} // namespace

MacDns::MacDns() : gate_(platform::dispatch().serialQueue("com.quorvell.macdns")) {}

std::shared_ptr<MacDns> MacDns::make() { return std::shared_ptr<MacDns>(new MacDns()); }

MacDns& MacDns::shared() {
    return platform::slotOf<MacDns, MacDnsSlotTag>().get([] { return make(); });
}

std::shared_ptr<MacDns> MacDns::setSharedForTests(std::shared_ptr<MacDns> next) {
    return platform::slotOf<MacDns, MacDnsSlotTag>().set(std::move(next));
}

void MacDns::sync(bool on, const std::string& dohUrl, const std::string& resolverIp) {
    auto self = shared_from_this();
    gate_->async([self, on, dohUrl, resolverIp] { self->work(on, dohUrl, resolverIp); });
}

void MacDns::syncNow(bool on, const std::string& dohUrl, const std::string& resolverIp) {
    auto self = shared_from_this();
    gate_->sync([self, on, dohUrl, resolverIp] { self->work(on, dohUrl, resolverIp); });
}

std::string MacDns::applied() const {
    std::lock_guard g(lock_);
    return applied_;
}
void MacDns::setApplied(const std::string& url) {
    std::lock_guard g(lock_);
    applied_ = url;
}
bool MacDns::activationBlocked() const {
    std::lock_guard g(lock_);
    return activationBlocked_;
}
void MacDns::setActivationBlocked(bool blocked) {
    std::lock_guard g(lock_);
    activationBlocked_ = blocked;
}
void MacDns::setLimits(Limits limits) {
    std::lock_guard g(lock_);
    limits_ = limits;
}
MacDns::Limits MacDns::limits() const {
    std::lock_guard g(lock_);
    return limits_;
}

void MacDns::note(const std::string& text) { WebfilterLog::append(WebfilterLog::dnsLog, text); }

void MacDns::work(bool on, const std::string& dohUrl, const std::string& resolverIp) {
    if (on && !dohUrl.empty())
        apply(dohUrl, resolverIp);
    else
        clear();
}

void MacDns::apply(const std::string& dohUrl, const std::string& resolverIp) {
    // The URL is logged without user information or query: either may carry a secret.
    const std::string shown = WebfilterLog::redactUrl(dohUrl);
    if (!platform::isValidUrl(dohUrl)) {
        note("apply skipped — bad DoH url '" + shown + "'");
        return;
    }
    if (!resolverIp.empty() && !endpointReachable(resolverIp, dohUrl)) {
        note("apply skipped — resolver " + resolverIp + " did not validate for " + shown +
             " (mismatch/unreachable); leaving system DNS so the Mac keeps working");
        return;
    }
    note("apply: DoH " + shown + " resolver=" + (resolverIp.empty() ? "none" : resolverIp));
    auto& m = platform::dnsSettingsManager();
    if (!load()) return;
    auto settings = m.dnsSettings();
    note(std::string("after load: isEnabled=") + text(m.isEnabled()) + " hasSettings=" + text(settings.has_value()));
    if (m.isEnabled() && settings && settings->overHttps && settings->serverUrl == dohUrl) {
        {
            std::lock_guard g(lock_);
            applied_ = dohUrl;
            activationBlocked_ = false;
        }
        note("already applied and enabled — leaving as-is");
        return;
    }
    if (settings) {
        note(std::string("existing config present (isEnabled=") + text(m.isEnabled()) + ") — removing before re-save");
        removeSync();
        load();
        note(std::string("after remove+reload: hasSettings=") + text(m.dnsSettings().has_value()));
    }
    platform::DnsSettings doh;
    doh.overHttps = true;
    if (!resolverIp.empty()) doh.servers = {resolverIp};
    doh.serverUrl = dohUrl;
    m.setDnsSettings(doh);
    m.setOnDemandRules({});
    if (!save()) return;
    const bool enabled = m.isEnabled();
    {
        std::lock_guard g(lock_);
        applied_ = dohUrl;
        activationBlocked_ = !enabled;
    }
    note(std::string("SAVED OK — isEnabled=") + text(enabled) + ".");
    if (enabled) return;
    note("macOS left it disabled — removing to keep System Settings clean. Install the .mobileconfig from the tray "
         "menu to filter this Mac.");
    removeSync();
    setApplied("");
}

void MacDns::clear() {
    if (!load()) return;
    if (platform::dnsSettingsManager().dnsSettings()) removeSync();
    setApplied("");
}

bool MacDns::load() {
    std::optional<std::string> error;
    auto& m = platform::dnsSettingsManager();
    if (!callAndWait([&m](auto done) { m.loadFromPreferences(std::move(done)); }, limits().manager, error)) {
        note("LOAD TIMED OUT");
        return false;
    }
    if (error) {
        note("LOAD FAILED: " + *error);
        return false;
    }
    return true;
}

bool MacDns::save() {
    std::optional<std::string> error;
    auto& m = platform::dnsSettingsManager();
    if (!callAndWait([&m](auto done) { m.saveToPreferences(std::move(done)); }, limits().manager, error)) {
        note("SAVE TIMED OUT");
        return false;
    }
    if (error) {
        note("SAVE FAILED (entitlement/consent?): " + *error);
        return false;
    }
    return true;
}

void MacDns::removeSync() {
    std::optional<std::string> error;
    auto& m = platform::dnsSettingsManager();
    if (callAndWait([&m](auto done) { m.removeFromPreferences(std::move(done)); }, limits().manager, error) && error)
        note("remove failed: " + *error);
}

std::string MacDns::probeQuery() { return MacDnsProxy::dnsQuery(probeDomain, 0); }

bool MacDns::statusIs200(const std::string& reply) {
    // "HTTP/1.x 200" and then a blank or the end of the line: a 200 elsewhere (a Content-Length
    // of 200, a reason phrase) does not count.
    static const std::string prefix = "HTTP/1.";
    if (reply.size() < prefix.size() + 5 || reply.compare(0, prefix.size(), prefix) != 0) return false;
    const size_t d = prefix.size();
    if (reply[d] < '0' || reply[d] > '9' || reply.compare(d + 1, 4, " 200") != 0) return false;
    return reply.size() == d + 5 || reply[d + 5] == ' ' || reply[d + 5] == '\r' || reply[d + 5] == '\n';
}

bool MacDns::endpointReachable(const std::string& resolverIp, const std::string& dohUrl) const {
    auto target = MacDnsProxy::parseDohUrl(dohUrl);
    if (!target) return false;
    platform::TlsRequest req;
    req.dialHost = resolverIp;
    req.port = target->port;
    req.serverName = target->host;
    req.payload = MacDnsProxy::dohRequest(*target, probeQuery());
    req.timeout = limits().probe;
    req.extraCaFile = MacDnsProxy::settings().extraCaFile;
    // Only the status line matters. A server may send it over several records: read until its
    // line ends or 512 bytes have come, within the probe's time.
    req.readSize = kProbeHeadLimit;
    req.cap = kProbeHeadLimit;
    req.complete = [](const std::string& got) {
        return got.size() >= kProbeHeadLimit || got.find('\n') != std::string::npos;
    };
    auto reply = platform::tlsExchange(req);
    return reply && statusIs200(reply->substr(0, kProbeHeadLimit));
}

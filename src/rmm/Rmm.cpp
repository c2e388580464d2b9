// The agent object, its mirror and the change notification.
#include "rmm/Rmm.h"

#include "inventory/MacFacts.h"
#include "inventory/MacHealth.h"
#include "platform/NotificationCenter.h"
#include "platform/SystemInfo.h"

const std::string Rmm::sgnMessage = rmm::sgnMissingText;
const std::string Rmm::complianceOkMessage =
    "Good news - your Mac is Cyber Essentials compliant. Its security settings meet the Cyber Essentials Plus "
    "baseline.";
const std::string Rmm::complianceWarnMessage =
    "Your Mac is Cyber Essentials compliant, with a few things worth tidying up. Quorvell is on it.";
const std::string Rmm::complianceBadMessage =
    "Your Mac is not Cyber Essentials compliant. Quorvell has been notified and will help put this right.";

namespace rmm {
nlohmann::ordered_json InventoryLink::facts() { return MacFacts::collect(); }
bool InventoryLink::sgnInstalled() { return MacHealth::sgnInstalled(); }
} // namespace rmm

Rmm::Rmm(rmm::Handoffs handoffs) : handoffs_(std::move(handoffs)) {
    queue_ = platform::dispatch().serialQueue("com.quorvell.rmm");
}

Rmm::~Rmm() {
    std::lock_guard<std::mutex> g(schedLock_);
    if (timer_) timer_->cancel();
    if (driftTimer_) driftTimer_->cancel();
    if (wdTimer_) wdTimer_->cancel();
}

std::shared_ptr<Rmm> Rmm::make(rmm::Handoffs handoffs) {
    return std::shared_ptr<Rmm>(new Rmm(std::move(handoffs)));
}

void Rmm::setOnSgnMissing(TextCallback cb) {
    std::lock_guard<std::mutex> g(stateLock_);
    onSgnMissing_ = std::move(cb);
}

void Rmm::setOnCompliance(TextCallback cb) {
    std::lock_guard<std::mutex> g(stateLock_);
    onCompliance_ = std::move(cb);
}

void Rmm::setOnChanged(std::function<void()> cb) {
    std::lock_guard<std::mutex> g(stateLock_);
    onChanged_ = std::move(cb);
}

void Rmm::setOnUserMessage(UserMessageCallback cb) {
    std::lock_guard<std::mutex> g(stateLock_);
    onUserMessage_ = std::move(cb);
}

void Rmm::setHandoffs(rmm::Handoffs handoffs) {
    std::lock_guard<std::mutex> g(stateLock_);
    // A missing link stays the do-nothing one, never a null pointer.
    rmm::Handoffs d;
    handoffs_.webfilter = handoffs.webfilter ? handoffs.webfilter : d.webfilter;
    handoffs_.policies = handoffs.policies ? handoffs.policies : d.policies;
    handoffs_.jobs = handoffs.jobs ? handoffs.jobs : d.jobs;
    handoffs_.collectors = handoffs.collectors ? handoffs.collectors : d.collectors;
    handoffs_.inventory = handoffs.inventory ? handoffs.inventory : d.inventory;
}

rmm::Handoffs Rmm::handoffs() const {
    std::lock_guard<std::mutex> g(stateLock_);
    return handoffs_;
}

Rmm::State Rmm::state() const {
    std::lock_guard<std::mutex> g(stateLock_);
    return state_;
}

std::string Rmm::webfilterState() const {
    std::lock_guard<std::mutex> g(stateLock_);
    return state_.webfilterState;
}

std::string Rmm::lastError() const {
    std::lock_guard<std::mutex> g(stateLock_);
    return state_.lastError;
}

std::string Rmm::complianceState() const {
    std::lock_guard<std::mutex> g(stateLock_);
    return state_.complianceState;
}

double Rmm::every() const {
    std::lock_guard<std::mutex> g(stateLock_);
    return book_.every;
}

std::string Rmm::queueLabel() const {
    std::lock_guard<std::mutex> g(schedLock_);
    return queue_->label();
}

bool Rmm::needsDnsForwarder() { return platform::systemInfo().osVersion().major > 25; }

std::string Rmm::installDnsForwarder() {
    rmm::WebfilterSettings s;
    std::shared_ptr<rmm::WebfilterLink> wf;
    {
        std::lock_guard<std::mutex> g(stateLock_);
        s = webfilterSettingsLocked();
        wf = handoffs_.webfilter;
    }
    // Asks for "on" whatever a pause, release or back-off says: the next check-in decides.
    if (!s.trayDns || s.dohUrl.empty()) return nothingToApply;
    return wf->installForwarder(s);
}

rmm::WebfilterSettings Rmm::webfilterSettingsLocked() const {
    rmm::WebfilterSettings s;
    s.enabled = state_.webfilterEnabled;
    s.trayDns = book_.wfTrayDns;
    s.mayPause = state_.webfilterMayPause;
    s.pauseUntil = state_.webfilterPauseUntil;
    s.dohUrl = book_.wfDohUrl;
    s.resolverIp = book_.wfResolverIp;
    s.backoffUntil = state_.wfBackoffUntil;
    return s;
}

// What sign-out puts back. Lists, the bookkeeping, the schedule and the last outcome stay.
void Rmm::resetMirrorLocked() {
    State& s = state_;
    book_.wfTrayDns = false;
    book_.wfDohUrl.clear();
    book_.wfResolverIp.clear();
    s.wfBackoffUntil = 0;
    s.sgnMissing = false;
    s.probeEnabled = false;
    s.webfilterEnabled = false;
    s.webfilterState = "unknown";
    s.webfilterMayPause = false;
    s.webfilterPauseUntil = 0;
    webfilterPauseUntil_ = 0;
    s.clearLanzt();
    s.complianceState.clear();
    s.scWebFilter = s.scVpn = s.scZeroTrust = s.scCompliance = s.scBackup = s.scAntivirus = s.scDeviceHealth =
        s.scThreatResponse = s.scFirewall = s.scZtna = s.scShortcuts = true;
    s.avLabel.clear();
    s.avTone.clear();
    s.healthScore = -1;
    s.healthGrade.clear();
    s.healthTone.clear();
    s.threatScore = -1;
    s.threatGrade.clear();
    s.threatTone.clear();
    s.fwLabel.clear();
    s.fwTone.clear();
    s.ztnaLabel.clear();
    s.ztnaTone.clear();
    s.checkedInOnce = false;
}

// onChanged first, then the notification, both on the main queue; the notification goes out
// even when the tray set no callback or the agent is gone.
void Rmm::notifyChanged() {
    std::weak_ptr<Rmm> weak = weak_from_this();
    platform::dispatch().main().async([weak] {
        if (auto self = weak.lock()) {
            std::function<void()> cb;
            {
                std::lock_guard<std::mutex> g(self->stateLock_);
                cb = self->onChanged_;
            }
            if (cb) cb();
        }
        platform::notificationCenter().post(Rmm::changed);
    });
}

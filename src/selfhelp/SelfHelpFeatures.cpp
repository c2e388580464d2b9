#include "selfhelp/SelfHelpFeatures.h"

#include "platform/Dispatch.h"
#include "platform/NotificationCenter.h"
#include "platform/Ui.h"
#include "selfhelp/MacAppCatalog.h"
#include "selfhelp/MacBatterySaver.h"
#include "selfhelp/MacCrash.h"
#include "selfhelp/MacNetOpt.h"
#include "selfhelp/MacReach.h"
#include "selfhelp/MacSecScan.h"
#include "selfhelp/MacSecureFix.h"
#include "selfhelp/MacSpace.h"
#include "selfhelp/MacTools.h"
#include "selfhelp/SecurityDetails.h"
#include "selfhelp/StartupItems.h"

#include <mutex>
#include <optional>

namespace selfhelp {

using Tool = SelfHelpWindowsFeature::Tool;

bool Windows::has(Tool) const { return true; }

void Windows::connect(TrayKeyProvider key, Reporter report) {
    key_ = std::move(key);
    ToolWindow::setReportHook(std::move(report));
}

std::shared_ptr<ToolWindow> Windows::window(Tool tool) const {
    auto it = windows_.find(tool);
    return it == windows_.end() ? nullptr : it->second;
}

void Windows::show(Tool tool, const std::string&) {
    if (!has(tool)) return;
    auto& slot = windows_[tool];
    if (!slot) {
        switch (tool) {
        case Tool::NetworkOptimise: slot = NetworkOptimiseWindow::create(); break;
        case Tool::AppCatalog: slot = InstallSoftwareWindow::create(key_); break;
        case Tool::HealthSnapshot: slot = HealthSnapshotWindow::create(); break;
        case Tool::AppUpdates: slot = AppUpdatesWindow::create(); break;
        case Tool::FreeSpace: slot = FreeSpaceWindow::create(); break;
        case Tool::Reachability: slot = ReachabilityWindow::create(); break;
        case Tool::CrashReports: slot = CrashReportsWindow::create(); break;
        case Tool::StartupItems: slot = StartupItemsWindow::create(); break;
        }
    }
    platform::ui().activate();
    slot->show();
}

namespace {

class SecurityCentre : public SecurityCentreFeature {
public:
    explicit SecurityCentre(SecurityDetails::Sources sources) : sources_(std::move(sources)) {}
    bool present() const override { return true; }
    void open(const std::string& userName, const std::string& hostName, OverflowMenuProvider overflow) override {
        if (!window_) {
            window_ = SecurityDetails::create(userName, hostName, sources_);
            window_->onHamburger = [overflow](platform::View& button) {
                if (overflow) platform::ui().popUpMenu(overflow(), button, 0, button.frame().height + 4);
            };
        }
        window_->show();
    }

private:
    SecurityDetails::Sources sources_;
    std::shared_ptr<SecurityDetails> window_;
};

SecureFixFeature::State toFeature(MacSecureFix::State::Kind k) {
    using K = MacSecureFix::State::Kind;
    switch (k) {
    case K::on: return SecureFixFeature::State::on;
    case K::off: return SecureFixFeature::State::off;
    case K::problem: return SecureFixFeature::State::problem;
    case K::excepted: return SecureFixFeature::State::excepted;
    case K::unknown: return SecureFixFeature::State::unknown;
    }
    return SecureFixFeature::State::unknown;
}

MacSecureFix::State::Kind fromFeature(SecureFixFeature::State s) {
    using K = MacSecureFix::State::Kind;
    switch (s) {
    case SecureFixFeature::State::on: return K::on;
    case SecureFixFeature::State::off: return K::off;
    case SecureFixFeature::State::problem: return K::problem;
    case SecureFixFeature::State::excepted: return K::excepted;
    case SecureFixFeature::State::unknown: return K::unknown;
    }
    return K::unknown;
}

class SecureFix : public SecureFixFeature {
public:
    std::vector<Item> check(const std::vector<std::pair<std::string, std::string>>& exceptions) override {
        MacSecureFix::Exceptions map;
        for (const auto& [control, reason] : exceptions) map[control] = reason;
        std::vector<Item> items;
        for (const auto& i : MacSecureFix::check(map))
            items.push_back({i.id, i.control, i.label, toFeature(i.state.kind), i.state.text, i.detail});
        return items;
    }
    std::vector<std::pair<std::string, std::string>> exceptions(const std::string& key) override {
        const auto map = MacSecureFix::exceptions(key);
        return {map.begin(), map.end()};
    }
    std::string turnOn(const std::vector<Item>& items) override {
        std::vector<MacSecureFix::Item> mine;
        for (const auto& i : items)
            mine.push_back({i.id, i.control, i.label, {fromFeature(i.state), i.stateText}, i.detail});
        return MacSecureFix::turnOn(mine);
    }
    FileVaultResult enableFileVault(const std::string& user, const std::string& password) override {
        const auto r = MacSecureFix::enableFileVault(user, password);
        return {r.ok, r.recoveryKey, r.message};
    }
    bool escrow(const std::string& recoveryKey, const std::string& key) override {
        return MacSecureFix::escrow(recoveryKey, key);
    }
};

class SecScan : public SecScanFeature {
public:
    std::vector<Check> run() override {
        std::vector<Check> out;
        for (const auto& c : MacSecScan::run()) out.push_back({c.name, c.good, c.value});
        return out;
    }
};

// Whether the Mac has a battery does not change while the tray runs: it is kept once pmset has
// said, and asked again at the next refresh while it has not. Low Power Mode is read at each
// refresh: at launch, before a change, when the system says the power state changed, and when
// the menu opens (at most once a minute: a change made elsewhere need not come with a notice).
class BatterySaver : public BatterySaverFeature, public std::enable_shared_from_this<BatterySaver> {
public:
    ~BatterySaver() override {
        if (observer_) platform::notificationCenter().remove(*observer_);
    }
    bool isLaptop() const override {
        std::lock_guard g(lock_);
        return laptop_.value_or(false);
    }
    bool isOn() const override {
        std::lock_guard g(lock_);
        return on_;
    }
    void refresh() override {
        std::call_once(observing_, [this] {
            std::weak_ptr<BatterySaver> weak = weak_from_this();
            observer_ = platform::notificationCenter().observe(
                MacBatterySaver::powerStateChanged,
                [weak] {
                    if (auto self = weak.lock()) self->refresh();
                },
                &platform::dispatch().global());
        });
        std::optional<bool> laptop;
        {
            std::lock_guard g(lock_);
            laptop = laptop_;
        }
        if (!laptop) laptop = MacBatterySaver::askLaptop();
        const bool on = laptop.value_or(false) && MacBatterySaver::isOn();
        std::lock_guard g(lock_);
        if (laptop) laptop_ = laptop;
        on_ = on;
    }
    std::pair<bool, bool> set(bool on) override {
        const auto c = MacBatterySaver::set(on);
        if (c.ok) {
            std::lock_guard g(lock_);
            on_ = on;
        }
        return {c.ok, c.cancelled};
    }

private:
    mutable std::mutex lock_;  // guards laptop_ and on_
    std::optional<bool> laptop_;
    bool on_ = false;
    std::once_flag observing_;
    std::optional<platform::NotificationCenter::Token> observer_;  // set once, under observing_
};

class Crashes : public CrashReportsFeature {
public:
    std::vector<Entry> recent(int limit) override {
        std::vector<Entry> out;
        for (const auto& e : CrashReports::recent(limit)) out.push_back({e.app, e.when, e.kind});
        return out;
    }
};

class Health : public HealthSnapshotFeature {
public:
    std::vector<Row> collect() override {
        std::vector<Row> out;
        for (const auto& r : HealthSnapshot::collect()) out.push_back({r.label, r.value, r.detail, r.warn});
        return out;
    }
};

} // namespace

void ship(TrayFeatures& f, SecurityDetails::Sources sources) {
    f.selfHelp = std::make_shared<Windows>();
    f.securityCentre = std::make_shared<SecurityCentre>(std::move(sources));
    f.secureFix = std::make_shared<SecureFix>();
    f.secScan = std::make_shared<SecScan>();
    f.batterySaver = std::make_shared<BatterySaver>();
    f.crashReports = std::make_shared<Crashes>();
    f.healthSnapshot = std::make_shared<Health>();
}

} // namespace selfhelp

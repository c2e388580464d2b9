#include "webfilter/WebfilterFeatures.h"

#include "webfilter/CaptivePortal.h"
#include "webfilter/MacDnsProxy.h"
#include "webfilter/MacNetFix.h"
#include "webfilter/MacWebfilterProfile.h"
#include "webfilter/WebfilterPause.h"

namespace webfilter {
namespace {

class Pause : public WebfilterFeature {
public:
    bool present() const override { return true; }
    bool isPaused() const override { return WebfilterPause::isPaused(); }
    bool isReleased() const override { return CaptivePortal::isReleased(); }
    std::string pauseRemainingLabel() const override { return WebfilterPause::remainingLabel(); }
    std::string releaseRemainingLabel() const override { return CaptivePortal::remainingLabel(); }
    std::vector<Preset> presets() const override {
        std::vector<Preset> out;
        for (const auto& p : WebfilterPause::presets) out.push_back({p.label, p.seconds});
        return out;
    }
    void pause(int64_t seconds, std::function<void()> menuRefresh) override {
        WebfilterPause::pause(seconds, std::move(menuRefresh));
    }
    void resume(std::function<void()> menuRefresh) override { WebfilterPause::resume(std::move(menuRefresh)); }
    bool release(int minutes) override { return CaptivePortal::release(minutes); }
    bool cancelRelease() override { return CaptivePortal::cancel(); }
};

class Forwarder : public DnsProxyFeature {
public:
    bool present() const override { return true; }
    bool installed() const override { return MacDnsProxy::installed(); }
    bool installedButStale() const override { return MacDnsProxy::installedButStale(); }
    bool isActive() const override { return MacDnsProxy::isActive(); }
};

class Profile : public WebfilterProfileFeature {
public:
    bool present() const override { return true; }
    // The RMM agent checks at every check-in while filtering is on, which is when the row can show.
    bool caTrusted() const override { return MacWebfilterProfile::lastTrustCheck().value_or(true); }
    void downloadAndInstall(std::function<void()> onDone) override {
        MacWebfilterProfile::downloadAndInstall(std::move(onDone));
    }
    void trustCaOnly(std::function<void()> onDone) override { MacWebfilterProfile::trustCaOnly(std::move(onDone)); }
};

class NetFix : public NetFixFeature {
public:
    std::vector<Finding> check() override {
        std::vector<Finding> out;
        for (const auto& f : MacNetFix::check()) out.push_back({f.kind, f.service, f.detail});
        return out;
    }
    bool chromeRunning() override { return MacNetFix::chromeRunning(); }
    std::string resetChromeDns() override { return MacNetFix::resetChromeDns(); }
    std::string resetNetwork(const std::vector<Finding>& findings) override {
        std::vector<MacNetFix::Finding> in;
        for (const auto& f : findings) in.push_back({f.kind, f.service, f.detail});
        return MacNetFix::resetNetwork(in);
    }
};

} // namespace

void ship(TrayFeatures& f) {
    f.webfilter = std::make_shared<Pause>();
    f.dnsProxy = std::make_shared<Forwarder>();
    f.webfilterProfile = std::make_shared<Profile>();
    f.netFix = std::make_shared<NetFix>();
}

} // namespace webfilter

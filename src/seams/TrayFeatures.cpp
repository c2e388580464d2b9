// What the do-nothing features do where doing nothing would leave the user waiting.
#include "seams/TrayFeatures.h"

#include "platform/Dispatch.h"

void TrayLockFeature::requestSignOut(std::function<void()> then) {
    if (then) platform::dispatch().main().async(std::move(then));
}

void TrayLockFeature::requestQuit() { platform::ui().terminate(); }

std::string ScreenTimeFeature::menuLine(const View& view) const {
    if (view.state == "over") return "⛔ Time’s up — web pages are blocked";
    if (view.state == "outside_hours") return "🌙 Outside allowed hours — web pages are blocked";
    return "⏳ Screen time: no limit today";
}

void ScreenTimeFeature::askForMore(int, const std::string&, AskCallback done) {
    if (done)
        platform::dispatch().main().async(
            [done] { done(false, "The request could not be sent. Try again in a minute."); });
}

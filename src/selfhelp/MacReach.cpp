#include "selfhelp/MacReach.h"

#include "main/Shell.h"
#include "selfhelp/Strings.h"

using namespace selfhelp;
using platform::Font;
using platform::FontWeight;
using platform::SystemColor;

namespace Reachability {

std::string host(const std::string& from) {
    std::string s = trimBlanks(from);
    if (size_t at = s.find("://"); at != std::string::npos) s = s.substr(at + 3);
    if (size_t at = s.find('/'); at != std::string::npos) s = s.substr(0, at);
    if (size_t at = s.find('@'); at != std::string::npos) s = s.substr(at + 1);
    if (size_t at = s.find(':'); at != std::string::npos) s = s.substr(0, at);
    return trimBlanks(s);
}

std::vector<Step> test(const std::string& input) {
    const std::string h = host(input);
    if (h.empty()) return {{"Address", false, "Please type a website or service address."}};
    const std::string q = Shell::quote(h);
    std::vector<Step> steps;

    std::string address;
    for (const auto& line : nonEmptyLines(Shell::sh("/usr/bin/host -W 3 " + q + " 2>/dev/null", 30))) {
        if (contains(line, "has address") || contains(line, "has IPv6 address")) {
            const auto words = splitDropEmpty(line, ' ');
            if (!words.empty()) address = words.back();
            break;
        }
    }
    if (address.empty()) {
        steps.push_back({"Name lookup (DNS)", false,
                         "Couldn't look up " + h + ". Your DNS or internet may be down, or the address is wrong."});
        return steps;
    }
    steps.push_back({"Name lookup (DNS)", true, h + " → " + address});

    const std::string ping = Shell::sh("/sbin/ping -c 3 -t 4 " + q + " 2>/dev/null", 30);
    if (size_t at = ping.find("min/avg/"); at != std::string::npos) {
        std::string rest = ping.substr(at + 8);
        if (size_t eq = rest.rfind('='); eq != std::string::npos) rest = rest.substr(eq + 1);
        const auto parts = splitDropEmpty(rest, '/');
        const std::string average = parts.size() >= 2 ? parts[1] : "?";
        steps.push_back({"Reachable (ping)", true, "Responding, about " + average + " ms."});
    } else {
        steps.push_back(
            {"Reachable (ping)", true, "No ping reply — many servers block ping, so this alone isn't a problem."});
    }

    const auto port = Shell::run("/usr/bin/nc", {"-z", "-G", "4", h, "443"}, 10);
    if (port.exit != 0 || port.timedOut) {
        steps.push_back(
            {"Secure port (443)", false, "Blocked or closed. A firewall, web filter or VPN may be in the way."});
        return steps;
    }
    steps.push_back({"Secure port (443)", true, "Open — the connection gets through."});

    const auto parts = splitDropEmpty(
        Shell::sh("/usr/bin/curl -s -o /dev/null -m 10 -w '%{http_code} %{time_total}' https://" + q + " 2>/dev/null", 30),
        ' ');
    const std::string code = parts.empty() ? "000" : parts[0];
    const std::string time = parts.size() < 2 ? "?" : parts[1];
    if (code == "000") {
        steps.push_back({"Website response", false, "No response — the service may be down or blocking us."});
    } else {
        const bool up = startsWith(code, "2") || startsWith(code, "3") || code == "401" || code == "403";
        steps.push_back({"Website response", up,
                         "HTTP " + code + " in " + time + "s" +
                             (up ? " — the service is up." : " — the service answered with an error.")});
    }
    return steps;
}

} // namespace Reachability

ReachabilityWindow::ReachabilityWindow()
    : ToolWindow({"Why can't I reach this?", {560, 500}, {460, 360}, "Why can't I reach this?",
                  "Type a website or service and press Test."}) {}

std::shared_ptr<ReachabilityWindow> ReachabilityWindow::create() {
    std::shared_ptr<ReachabilityWindow> w(new ReachabilityWindow);
    w->buildFrame({w->button("Copy for support", &ReachabilityWindow::copyAction)}, 12 + 24);
    const double width = w->layout_.content.width, top = w->layout_.content.height - 16 - 22;
    w->testButton_ = w->button("Test", &ReachabilityWindow::testAction, "\r");
    w->testButton_->bezel = platform::Button::Bezel::Rounded;
    w->testButton_->setFrame({width - 20 - 90, top - 10 - 24, 90, 24});
    w->testButton_->autoresizing = platform::Resize::FlexMinX | platform::Resize::FlexMinY;
    w->input_ = platform::TextField::make("example.com or https://portal.example.com");
    w->input_->identifier = "input";
    w->input_->font = Font::system(13);
    w->input_->setFrame({20, top - 12 - 22, width - 20 - 90 - 10 - 20, 22});
    w->input_->autoresizing = platform::Resize::FlexWidth | platform::Resize::FlexMinY;
    std::weak_ptr<ReachabilityWindow> weak = w;
    w->input_->onSubmit = [weak](platform::TextField&) {
        if (auto self = weak.lock()) self->testAction();
    };
    auto content = w->window_->contentView();
    content->addSubview(w->input_);
    content->addSubview(w->testButton_);
    w->window_->makeFirstResponder(w->input_);
    return w;
}

void ReachabilityWindow::testAction() {
    if (busy_) return;
    const std::string text = trimBlanks(input_->text);
    if (text.empty()) {
        setStatus("Type a website or service first.");
        return;
    }
    busy_ = true;
    testButton_->setEnabled(false);
    const std::string h = Reachability::host(text);
    setStatus("Testing " + h + "…");
    clearStack();
    background([text] { return Reachability::test(text); },
               [this, h](std::vector<Reachability::Step> steps) {
                   std::string stop;
                   std::vector<std::string> lines;
                   for (const auto& s : steps) {
                       if (!s.ok && stop.empty()) stop = s.name;
                       lines.push_back((s.ok ? "OK " : "FAIL ") + s.name + ": " + s.detail);
                       append(card({{(s.ok ? "✅ " : "⚠️ ") + s.name, Font::system(13, FontWeight::Semibold)},
                                    {s.detail, Font::system(11),
                                     s.ok ? secondaryColour() : namedColour(SystemColor::Orange), true}},
                                   {2}, 8));
                   }
                   setStatus(stop.empty() ? "All good — the service is reachable from here." : "Stops at: " + stop + ".");
                   lastReport_ = "Reachability for " + h + ":\n" + join(lines, "\n");
                   testButton_->setEnabled(true);
                   busy_ = false;
               });
}

void ReachabilityWindow::copyAction() {
    if (lastReport_.empty()) return;
    copyForSupport(lastReport_);
}

#include "conversations/AssistantWindow.h"

#include "conversations/Markdown.h"
#include "main/Api.h"
#include "main/Config.h"
#include "main/Kind.h"
#include "main/Theme.h"
#include "platform/Dispatch.h"
#include "platform/HttpTransport.h"
#include "platform/Text.h"

#include <algorithm>

using platform::Button;
using platform::Font;
using platform::FontWeight;
using platform::Rect;
using platform::StyledText;
using platform::SystemColor;
using platform::TextAttributes;
using platform::UiColor;
using platform::View;
namespace Resize = platform::Resize;

namespace {

constexpr const char* assistPath = "/qvpsa/tray/assist";
constexpr double assistTimeout = 110;
constexpr int maxTurns = 30;
constexpr int maxRounds = 8;

UiColor textColour() { return UiColor::named(SystemColor::Text); }

TextAttributes attrs(Font font, UiColor colour) {
    TextAttributes a;
    a.font = font;
    a.color = colour;
    return a;
}

std::string firstWord(const std::string& name) {
    size_t a = name.find_first_not_of(' ');
    if (a == std::string::npos) return "";
    size_t b = name.find(' ', a);
    return name.substr(a, b == std::string::npos ? std::string::npos : b - a);
}


} // namespace

std::string AssistantWindow::starterText(const std::string& title) {
    if (title == "Close an unresponsive app") return "An app has stopped responding and I need to close it.";
    if (title == "Restart my Mac") return "Please restart my Mac.";
    if (title == "How do I…") return "How do I ";
    return title;
}

UiColor AssistantWindow::orange() { return UiColor::fixed({241 / 255.0, 90 / 255.0, 34 / 255.0, 1}); }
UiColor AssistantWindow::grey() { return UiColor::named(SystemColor::SecondaryLabel); }

AssistantWindow::AssistantWindow(std::string key, std::string assistantName, std::string userName,
                                 std::function<void()> onSecurityCentre)
    : key_(std::move(key)),
      assistantName_(std::move(assistantName)),
      userName_(std::move(userName)),
      onSecurityCentre_(std::move(onSecurityCentre)) {}

std::shared_ptr<AssistantWindow> AssistantWindow::create(std::string key, std::string assistantName,
                                                         std::string userName,
                                                         std::function<void()> onSecurityCentre) {
    std::shared_ptr<AssistantWindow> w(
        new AssistantWindow(std::move(key), std::move(assistantName), std::move(userName), std::move(onSecurityCentre)));
    w->voiceOn_ = Config::option(voiceSetting);
    w->buildUI();
    std::string first = firstWord(w->userName_);
    w->line(w->assistantName_,
            "Hello" + (first.empty() ? std::string() : " " + first) +
                ". Describe what is happening — or pick one of the buttons below — and I will look into it. I can "
                "see how this Mac is doing, and I can log a ticket with an engineer at any point.",
            textColour());
    w->showStarters();
    Theme::apply(w->window_.get());
    w->moon_->setTitle(Theme::moonTitle(w->window_.get()));
    std::weak_ptr<AssistantWindow> weak = w;
    w->themeToken_ = platform::notificationCenter().observe(
        Theme::changed,
        [weak] {
            if (auto s = weak.lock()) s->themeChanged();
        },
        &platform::dispatch().main());
    return w;
}

AssistantWindow::~AssistantWindow() {
    if (themeToken_) platform::notificationCenter().remove(*themeToken_);
    if (voicePlayer_) voicePlayer_->stop();
}

void AssistantWindow::themeChanged() {
    Theme::apply(window_.get());
    moon_->setTitle(Theme::moonTitle(window_.get()));
}

void AssistantWindow::buildUI() {
    window_ = platform::UiWindow::make("Ask " + assistantName_ + " · " + std::string(Kind::appName), {660, 580},
                                       platform::UiWindow::Titled | platform::UiWindow::Closable |
                                           platform::UiWindow::Miniaturizable | platform::UiWindow::Resizable);
    window_->minSize = {500, 420};
    auto content = window_->contentView();
    std::weak_ptr<AssistantWindow> weak = weak_from_this();
    auto act = [weak](void (AssistantWindow::*m)(Button&)) {
        return [weak, m](Button& b) {
            if (auto s = weak.lock()) ((*s).*m)(b);
        };
    };
    auto act0 = [weak](void (AssistantWindow::*m)()) {
        return [weak, m](Button&) {
            if (auto s = weak.lock()) ((*s).*m)();
        };
    };

    auto header = platform::Label::make("✨ " + assistantName_ + " — tell me what is happening and I will take a look",
                                        Font::bold(14));
    header->identifier = "header";
    header->setFrame({12, 546, 600, 22});
    header->autoresizing = Resize::FlexWidth | Resize::FlexMinY;
    content->addSubview(header);

    auto corner = [&](const std::string& id, const std::string& title, double y, double fontSize,
                      const std::string& tip) {
        auto b = Button::make(title);
        b->identifier = id;
        b->bezel = Button::Bezel::Borderless;
        b->font = Font::system(fontSize);
        b->toolTip = tip;
        b->setFrame({618, y, 28, 26});
        b->autoresizing = Resize::FlexMinX | Resize::FlexMinY;
        content->addSubview(b);
        return b;
    };
    moon_ = corner("moon", "☾", 543, 15, "Light or dark mode");
    moon_->action = act0(&AssistantWindow::toggleTheme);
    burger_ = corner("burger", "☰", 511, 16, "More…");
    burger_->action = act(&AssistantWindow::hamburgerPressed);
    voiceBtn_ = corner("voice", "", 479, 15, "");
    voiceBtn_->action = act0(&AssistantWindow::toggleVoice);
    paintVoice();

    auto transcript = platform::ScrollView::make({8, 226, 644, 278});
    transcript->identifier = "transcript";
    transcript->bordered = true;
    transcript->autoresizing = Resize::FlexWidth | Resize::FlexHeight;
    said_ = platform::TextView::make({0, 0, 642, 276});
    said_->identifier = "said";
    said_->editable = false;
    said_->selectable = true;
    said_->richText = true;
    said_->inset = {8, 8};
    said_->autoresizing = Resize::FlexWidth;
    said_->background = UiColor::dynamic({0.965, 0.969, 0.976, 1}, {0.16, 0.16, 0.16, 1});
    said_->onLinkClick = [weak](platform::TextView&, const std::string& link) {
        auto s = weak.lock();
        return s ? s->clickedOnLink(link) : true;
    };
    transcript->setDocumentView(said_);
    content->addSubview(transcript);

    actions_ = View::make({8, 106, 644, 112});
    actions_->identifier = "actions";
    actions_->autoresizing = Resize::FlexWidth | Resize::FlexMaxY;
    actions_->onFrameChange = [weak] {
        if (auto s = weak.lock()) s->relayout();
    };
    content->addSubview(actions_);

    status_ = platform::Label::make("", Font::system(11), grey());
    status_->identifier = "status";
    status_->setFrame({10, 86, 640, 18});
    status_->autoresizing = Resize::FlexWidth | Resize::FlexMaxY;
    content->addSubview(status_);

    auto input = platform::ScrollView::make({8, 8, 544, 74});
    input->identifier = "input";
    input->bordered = true;
    input->autoresizing = Resize::FlexWidth | Resize::FlexMaxY;
    write_ = platform::TextView::make({0, 0, 542, 72});
    write_->identifier = "write";
    write_->editable = true;
    write_->richText = false;
    write_->font = Font::system(13);
    write_->typingAttributes = attrs(Font::system(13), textColour());
    write_->inset = {8, 8};
    write_->autoresizing = Resize::FlexWidth;
    write_->onCommand = [weak](platform::TextView&, const std::string& command) {
        auto s = weak.lock();
        return s && s->doCommand(command);
    };
    input->setDocumentView(write_);
    content->addSubview(input);

    send_ = Button::make("Send", act0(&AssistantWindow::sendPressed));
    send_->identifier = "send";
    send_->bezelColor = orange();
    send_->titleColor = UiColor::fixed({1, 1, 1, 1});
    send_->font = Font::bold(13);
    send_->setFrame({564, 8, 88, 74});
    send_->autoresizing = Resize::FlexMinX | Resize::FlexMaxY;
    content->addSubview(send_);
}

void AssistantWindow::present() {
    platform::ui().activate();
    window_->makeKeyAndOrderFront();
    window_->center();
    window_->makeFirstResponder(write_);
}

void AssistantWindow::close() { window_->close(); }

// ---- actions ----

void AssistantWindow::sendPressed() { say(write_->plainText()); }

bool AssistantWindow::doCommand(const std::string& command) {
    if (command != "insertNewline:") return false;
    say(write_->plainText());
    return true;
}

void AssistantWindow::starterPressed(Button& chip) { say(chip.toolTip.empty() ? chip.title : chip.toolTip); }

void AssistantWindow::startTyping(Button& chip) {
    write_->setPlainText(chip.toolTip);  // the insertion point goes to the end
    window_->makeFirstResponder(write_);
}

void AssistantWindow::securityPressed() {
    if (onSecurityCentre_) onSecurityCentre_();
}

void AssistantWindow::hamburgerPressed(Button& button) {
    if (onHamburger) onHamburger(button);
}

void AssistantWindow::toggleTheme() { Theme::toggle(window_.get()); }

// Only web addresses open: a reply could otherwise launch files or other applications.
bool AssistantWindow::clickedOnLink(const std::string& link) {
    if (platform::isWebUrl(link)) platform::ui().openURL(link);
    return true;
}

// ---- transcript ----

void AssistantWindow::appendHeading(const std::string& who, const UiColor& colour) {
    std::string heading = (said_->text().empty() ? "" : "\n\n") + who + "\n";
    said_->append(heading, attrs(Font::bold(11), colour));
}

void AssistantWindow::line(const std::string& who, const std::string& text, const UiColor& colour) {
    appendHeading(who, colour);
    said_->append(platform::trimWhitespace(platform::crlfToLf(text)), attrs(Font::system(13), textColour()));
    said_->scrollToEnd();
}

// ---- chips ----

std::shared_ptr<Button> AssistantWindow::chip(const std::string& title) {
    auto b = Button::make(title);
    b->bezel = Button::Bezel::Rounded;
    b->controlSize = Button::ControlSize::Small;
    b->font = Font::system(12);
    b->sizeToFit();
    auto f = b->frame();
    b->setFrameSize(f.width + 8, f.height);
    return b;
}

void AssistantWindow::clearChips() {
    for (auto& c : chips_) c->removeFromSuperview();
    chips_.clear();
}

void AssistantWindow::showStarters() {
    clearChips();
    std::weak_ptr<AssistantWindow> weak = weak_from_this();
    for (const auto& title : starters) {
        auto c = chip(title);
        c->toolTip = starterText(title);
        bool typing = title.size() >= 3 && title.compare(title.size() - 3, 3, "…") == 0;
        c->action = [weak, typing](Button& b) {
            auto s = weak.lock();
            if (!s) return;
            if (typing)
                s->startTyping(b);
            else
                s->starterPressed(b);
        };
        actions_->addSubview(c);
        chips_.push_back(c);
    }
    if (onSecurityCentre_) {
        auto c = chip("🛡 View Security Centre");
        c->action = [weak](Button&) {
            if (auto s = weak.lock()) s->securityPressed();
        };
        actions_->addSubview(c);
        chips_.push_back(c);
    }
    relayout();
}

void AssistantWindow::relayout() {
    if (chips_.empty()) return;
    const Rect area = actions_->frame();
    double y = area.height - 26, x = 0;
    for (auto& c : chips_) {
        const Rect f = c->frame();
        if (x > 0 && x + f.width > area.width) {
            y -= 30;
            x = 0;
        }
        c->setFrameOrigin(x, std::max(y, 0.0));
        x += f.width + 6;
    }
}

// ---- asking ----

void AssistantWindow::say(const std::string& text) {
    std::string t = platform::trimWhitespace(text);
    if (t.empty() || busy_) return;
    write_->setPlainText("");
    line(userName_.empty() ? "You" : userName_, t, orange());
    ask(t);
}

void AssistantWindow::ask(const std::string& text) {
    stopVoice();
    turns_.push_back(JsonDict{{"role", "user"}, {"text", text}});
    while (turns_.size() > maxTurns) turns_.erase(turns_.begin());
    busy_ = true;
    send_->setEnabled(false);
    status_->setText(assistantName_ + " is thinking…");
    clearChips();
    round(std::nullopt, 1);
}

void AssistantWindow::round(std::optional<JsonDict> state, int n) {
    JsonDict body{{"messages", turns_}, {"platform", "mac"}};
    if (state) body["state"] = *state;
    std::weak_ptr<AssistantWindow> weak = weak_from_this();
    Api::post(assistPath, body, key_, assistTimeout, [weak, n](int status, std::optional<JsonDict> reply) {
        auto s = weak.lock();
        if (!s) return;
        if (reply && Json::asBool(*reply, "ok") && reply->contains("done") && (*reply)["done"].is_boolean() &&
            !(*reply)["done"].get<bool>() && n < maxRounds) {
            s->status_->setText(s->assistantName_ + " is looking into it… (" + std::to_string(n + 1) + ")");
            s->round(Json::obj(*reply, "state"), n + 1);
            return;
        }
        s->answered(status, reply);
    });
}

void AssistantWindow::answered(int status, const std::optional<JsonDict>& reply) {
    busy_ = false;
    send_->setEnabled(true);
    if (reply && Json::asBool(*reply, "ok")) {
        std::string answer = Json::str(*reply, "reply");
        turns_.push_back(JsonDict{{"role", "assistant"}, {"text", answer}});
        appendHeading(assistantName_, textColour());
        said_->append(Markdown::render(answer, 13, textColour()));
        said_->scrollToEnd();
        if (voiceOn_) speak(answer);

        auto articles = Json::arr(*reply, "articles");
        bool any = false;
        for (const auto& a : articles) {
            std::string url = Json::str(a, "url");
            if (url.empty()) continue;
            any = true;
            said_->append("\n📄 ", attrs(Font::system(12), textColour()));
            said_->append(Json::str(a, "title"), attrs(Font::bold(12), textColour()));
            TextAttributes l = attrs(Font::system(12), UiColor::named(SystemColor::Link));
            l.underline = 1;
            // Only web addresses become links; anything else is shown as text.
            if (platform::isWebUrl(url)) l.link = url;
            said_->append("  " + url, l);
        }
        if (any) said_->scrollToEnd();

        std::string ticket = Json::str(*reply, "ticket");
        status_->setText(ticket.empty() ? "" : "Ticket " + ticket + " has been logged for you.");

        clearChips();
        std::weak_ptr<AssistantWindow> weak = weak_from_this();
        for (const auto& action : Json::arr(*reply, "actions")) {
            std::string script = Json::str(action, "script");
            if (script.empty()) continue;
            std::string label = Json::str(action, "label");
            auto c = chip("▶ " + label);
            c->bezelColor = UiColor::fixed({1.0, 0.957, 0.898, 1});
            c->toolTip = Json::str(action, "what");
            c->identifier = label;
            c->represented = JsonDict{{scriptKey, script}};
            c->action = [weak](Button& b) {
                if (auto s = weak.lock()) s->fixPressed(b);
            };
            actions_->addSubview(c);
            chips_.push_back(c);
        }
        if (!chips_.empty())
            relayout();
        else
            showStarters();
        return;
    }
    status_->setText("");
    std::string reason = reply ? Json::str(*reply, "error") : "";
    if (reason.empty())
        reason = status != 0 ? "DA VEV answered " + std::to_string(status) + ", which usually means the answer took too long"
                             : "no connection";
    line(assistantName_,
         "Sorry — I could not get an answer just now (" + reason + "). Try again, or log a ticket from the menu.",
         UiColor::named(SystemColor::Red));
    showStarters();
}

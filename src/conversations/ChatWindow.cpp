#include "conversations/ChatWindow.h"

#include "main/Api.h"
#include "main/Brand.h"
#include "main/Theme.h"
#include "platform/Clock.h"
#include "platform/Text.h"

#include <unicode/ucal.h>
#include <unicode/udat.h>

#include <algorithm>

using platform::Button;
using platform::Font;
using platform::StyledText;
using platform::SystemColor;
using platform::TextAttributes;
using platform::UiColor;
using platform::View;
namespace Resize = platform::Resize;

namespace {

constexpr double requestTimeout = 20;

std::string chatPath(int64_t id, const std::string& tail = "") {
    return "/qvpsa/team-chat/" + std::to_string(id) + tail;
}

} // namespace

UiColor ChatWindow::orange() { return UiColor::fixed({241 / 255.0, 90 / 255.0, 34 / 255.0, 1}); }

ChatWindow::ChatWindow(std::string key) : key_(std::move(key)) {}

std::shared_ptr<ChatWindow> ChatWindow::create(std::string key) {
    std::shared_ptr<ChatWindow> c(new ChatWindow(std::move(key)));
    c->window_ = platform::UiWindow::make(Brand::fix("Chat to colleagues · DA VEV"), {760, 520},
                                         platform::UiWindow::Titled | platform::UiWindow::Closable |
                                             platform::UiWindow::Miniaturizable | platform::UiWindow::Resizable);
    c->window_->minSize = {560, 380};
    Theme::apply(c->window_.get());
    c->buildUI();
    std::weak_ptr<ChatWindow> weak = c;
    // A closed window polls nothing: the next present() starts the poll again.
    c->window_->onWillClose = [weak] {
        if (auto s = weak.lock()) s->stopPolling();
    };
    c->themeToken_ = platform::notificationCenter().observe(
        Theme::changed,
        [weak] {
            if (auto s = weak.lock()) s->themeChanged();
        },
        &platform::dispatch().main());
    return c;
}

ChatWindow::~ChatWindow() {
    if (timer_) timer_->cancel();
    if (themeToken_) platform::notificationCenter().remove(*themeToken_);
}

void ChatWindow::themeChanged() {
    Theme::apply(window_.get());
    moon_->setTitle(Theme::moonTitle(window_.get()));
}

void ChatWindow::buildUI() {
    auto content = window_->contentView();
    std::weak_ptr<ChatWindow> weak = weak_from_this();
    auto act = [weak](void (ChatWindow::*m)()) {
        return [weak, m](Button&) {
            if (auto s = weak.lock()) ((*s).*m)();
        };
    };

    listScroll_ = platform::ScrollView::make({8, 44, 204, 468});
    listScroll_->identifier = "chats";
    listScroll_->bordered = true;
    listScroll_->autoresizing = Resize::FlexHeight | Resize::FlexMaxX;
    listContainer_ = View::make({0, 0, 204, 468});
    listContainer_->flipped = true;
    listScroll_->setDocumentView(listContainer_);
    content->addSubview(listScroll_);

    auto newChat = Button::make("New chat", [weak](Button& b) {
        if (auto s = weak.lock()) s->newChat(b);
    });
    newChat->setFrame({8, 8, 204, 28});
    newChat->autoresizing = Resize::FlexMaxY | Resize::FlexMaxX;
    content->addSubview(newChat);

    heading_ = platform::Label::make("Chat to colleagues", Font::bold(13));
    heading_->identifier = "heading";
    heading_->setFrame({228, 490, 488, 20});
    heading_->autoresizing = Resize::FlexWidth | Resize::FlexMinY;
    content->addSubview(heading_);

    moon_ = Button::make(Theme::moonTitle(window_.get()), act(&ChatWindow::toggleTheme));
    moon_->identifier = "moon";
    moon_->bezel = Button::Bezel::Borderless;
    moon_->font = Font::system(15);
    moon_->toolTip = "Light or dark mode";
    moon_->setFrame({720, 487, 28, 24});
    moon_->autoresizing = Resize::FlexMinX | Resize::FlexMinY;
    content->addSubview(moon_);

    auto textScroll = [&](const std::string& id, platform::Rect frame) {
        auto s = platform::ScrollView::make(frame);
        s->identifier = id + "-scroll";
        s->bordered = true;
        auto t = platform::TextView::make({0, 0, frame.width - 2, frame.height - 2});
        t->selectable = true;
        t->inset = {6, 6};
        t->autoresizing = Resize::FlexWidth;
        s->setDocumentView(t);
        content->addSubview(s);
        return std::make_pair(s, t);
    };
    auto [messagesScroll, messages] = textScroll("messages", {220, 104, 540, 382});
    messagesScroll->autoresizing = Resize::FlexWidth | Resize::FlexHeight;
    messages_ = messages;
    messages_->identifier = "messages";
    messages_->editable = false;
    messages_->richText = false;

    auto bar = View::make({220, 70, 540, 26});
    bar->identifier = "format";
    bar->autoresizing = Resize::FlexWidth | Resize::FlexMaxY;
    auto formatButton = [&](const std::string& title, platform::Rect frame, Font font, void (ChatWindow::*m)()) {
        auto b = Button::make(title, act(m));
        b->font = font;
        b->refusesFocus = true;
        b->setFrame(frame);
        bar->addSubview(b);
    };
    formatButton("B", {0, 0, 34, 24}, Font::bold(12), &ChatWindow::boldPressed);
    formatButton("I", {38, 0, 34, 24}, Font::system(12).withItalic(true), &ChatWindow::italicPressed);
    formatButton("U", {76, 0, 34, 24}, Font::system(12), &ChatWindow::toggleUnderline);
    formatButton("📎 Attach", {122, 0, 96, 24}, Font::system(13), &ChatWindow::attachPressed);
    content->addSubview(bar);

    auto [composerScroll, composer] = textScroll("composer", {220, 8, 464, 56});
    composerScroll->autoresizing = Resize::FlexWidth | Resize::FlexMaxY;
    composer_ = composer;
    composer_->identifier = "composer";
    composer_->editable = true;
    composer_->richText = true;
    composer_->font = composerFont_;
    resetComposer();
    composer_->onCommand = [weak](platform::TextView&, const std::string& command) {
        if (command != "insertNewline:") return false;
        if (auto s = weak.lock()) s->send();
        return true;
    };

    auto send = Button::make("Send", act(&ChatWindow::send));
    send->identifier = "send";
    send->bezelColor = orange();
    send->titleColor = UiColor::fixed({1, 1, 1, 1});
    send->font = Font::bold(13);
    send->setFrame({692, 8, 60, 56});
    send->autoresizing = Resize::FlexMinX | Resize::FlexMaxY;
    content->addSubview(send);
}

void ChatWindow::present() {
    platform::ui().activate();
    window_->makeKeyAndOrderFront();
    window_->center();
    window_->makeFirstResponder(composer_);
    loadOverview();
    if (timer_) timer_->cancel();
    std::weak_ptr<ChatWindow> weak = weak_from_this();
    timer_ = platform::dispatch().timer(platform::dispatch().main(), pollInterval, pollInterval, [weak] {
        if (auto s = weak.lock()) s->tick();
    });
}

void ChatWindow::close() {
    stopPolling();
    window_->close();
}

void ChatWindow::stopPolling() {
    if (timer_) timer_->cancel();
    timer_.reset();
}

void ChatWindow::tick() {
    // The window closes without stopping the timer only when it is hidden some other way.
    if (!window_->isVisible()) return;
    loadOverview();
    if (openChat_ > 0) loadThread(false);
}

void ChatWindow::toggleTheme() { Theme::toggle(window_.get()); }

// ---- the chat list ----

void ChatWindow::loadOverview() {
    std::weak_ptr<ChatWindow> weak = weak_from_this();
    Api::post("/qvpsa/team-chat/state", JsonDict::object(), key_, requestTimeout,
              [weak](int, std::optional<JsonDict> reply) {
                  auto s = weak.lock();
                  if (!s || !reply || !Json::asBool(*reply, "ok")) return;
                  s->chats_ = Json::arr(*reply, "chats");
                  s->colleagues_ = Json::arr(*reply, "colleagues");
                  s->drawList();
              });
}

void ChatWindow::drawList() {
    listContainer_->removeAllSubviews();
    std::weak_ptr<ChatWindow> weak = weak_from_this();
    for (size_t i = 0; i < chats_.size(); ++i) {
        const auto& chat = chats_[i];
        std::string title = Json::str(chat, "name");
        int64_t unread = Json::asInt(chat, "unread");
        if (unread >= 1) title += "  (" + std::to_string(unread) + ")";
        auto row = Button::make(title, [weak](Button& b) {
            if (auto s = weak.lock()) s->pickChat(b);
        });
        int64_t id = Json::asInt(chat, "id");
        row->tag = static_cast<int>(id);
        row->represented = id;
        row->bezel = Button::Bezel::Recessed;
        row->align = platform::TextAlign::Left;
        row->setFrame({2, rowHeight * double(i) + 2, 200, 26});
        row->autoresizing = Resize::FlexWidth;
        row->state = id == openChat_ ? platform::ItemState::On : platform::ItemState::Off;
        listContainer_->addSubview(row);
    }
    double visible = listScroll_->contentSize().height;
    listContainer_->setFrame({0, 0, 204, std::max(visible, rowHeight * double(chats_.size()))});
}

void ChatWindow::pickChat(Button& row) {
    openChat_ = row.represented.is_number_integer() ? row.represented.get<int64_t>() : row.tag;
    lastMessageId_ = 0;
    ++threadGeneration_;
    messages_->setPlainText("");
    loadThread(true);
}

// ---- the open chat ----

void ChatWindow::loadThread(bool fresh) {
    if (openChat_ <= 0) return;
    std::weak_ptr<ChatWindow> weak = weak_from_this();
    int64_t chat = openChat_;
    uint64_t generation = threadGeneration_;
    Api::post(chatPath(chat), JsonDict{{"after", fresh ? 0 : lastMessageId_}}, key_, requestTimeout,
              [weak, generation](int, std::optional<JsonDict> reply) {
                  auto s = weak.lock();
                  if (!s || !reply || !Json::asBool(*reply, "ok")) return;
                  // An answer for a chat that is no longer open, or from before it was opened again.
                  if (Json::asInt(*reply, "id") != s->openChat_ || generation != s->threadGeneration_) return;
                  std::string title = Json::str(*reply, "title");
                  s->heading_->setText(title.empty() ? "Chat" : title);
                  TextAttributes a;
                  a.font = s->messages_->font;
                  bool added = false;
                  for (const auto& m : Json::arr(*reply, "messages")) {
                      int64_t id = Json::asInt(m, "id");
                      // Polls overlap (a tick, a send, a fresh load): show each message once.
                      if (id <= s->lastMessageId_) continue;
                      s->lastMessageId_ = id;
                      s->messages_->append(Json::str(m, "who") + " · " + time(Json::asInt(m, "at")) + "\n" +
                                               Json::str(m, "text") + "\n\n",
                                           a);
                      added = true;
                  }
                  if (added) s->messages_->scrollToEnd();
              });
}

std::string ChatWindow::time(int64_t unixSeconds, const std::string& zone) {
    // ICU's C interface: the C++ one would import its class data, which the editions cannot load
    // on first call.
    std::u16string zoneId = platform::toUtf16(zone);
    const UChar* zoneArg = zone.empty() ? nullptr : zoneId.data();
    const auto zoneLength = static_cast<int32_t>(zoneId.size());
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<UCalendar, decltype(&ucal_close)> cal(
        ucal_open(zoneArg, zoneLength, "en_GB", UCAL_DEFAULT, &status), &ucal_close);
    if (U_FAILURE(status)) return "";
    auto yearOf = [&](double seconds) {
        UErrorCode st = U_ZERO_ERROR;
        ucal_setMillis(cal.get(), seconds * 1000.0, &st);
        return ucal_get(cal.get(), UCAL_YEAR, &st);
    };
    bool thisYear = yearOf(double(unixSeconds)) == yearOf(platform::clock().now());
    std::u16string pattern = platform::toUtf16(thisYear ? "EEE d MMM · HH:mm" : "EEE d MMM yyyy · HH:mm");
    std::unique_ptr<UDateFormat, decltype(&udat_close)> format(
        udat_open(UDAT_PATTERN, UDAT_PATTERN, "en_GB", zoneArg, zoneLength, pattern.data(),
                  static_cast<int32_t>(pattern.size()), &status),
        &udat_close);
    if (U_FAILURE(status)) return "";
    UChar out[128];
    int32_t length = udat_format(format.get(), double(unixSeconds) * 1000.0, out, 128, nullptr, &status);
    if (U_FAILURE(status) || length > 128) return "";
    return platform::fromUtf16(std::u16string_view(out, static_cast<size_t>(length)));
}

// ---- starting a chat ----

void ChatWindow::newChat(Button& sender) {
    if (colleagues_.empty()) return;
    platform::Menu menu;
    std::weak_ptr<ChatWindow> weak = weak_from_this();
    for (const auto& c : colleagues_) {
        menu.add(platform::MenuItem::make(
            Json::str(c, "name"),
            [weak](const nlohmann::json& uid) {
                if (auto s = weak.lock()) s->startWith(uid.get<int64_t>());
            },
            Json::asInt(c, "uid")));
    }
    platform::ui().popUpMenu(menu, sender, 0, sender.frame().height);
}

void ChatWindow::startWith(int64_t uid) {
    std::weak_ptr<ChatWindow> weak = weak_from_this();
    Api::post("/qvpsa/team-chat/start", JsonDict{{"uids", {uid}}}, key_, requestTimeout,
              [weak](int, std::optional<JsonDict> reply) {
                  auto s = weak.lock();
                  if (!s || !reply || !Json::asBool(*reply, "ok")) return;
                  s->openChat_ = Json::asInt(*reply, "id");
                  s->lastMessageId_ = 0;
                  ++s->threadGeneration_;
                  s->messages_->setPlainText("");
                  s->loadOverview();
                  s->loadThread(true);
              });
}

// ---- composing ----

void ChatWindow::resetComposer() {
    TextAttributes a;
    a.font = composerFont_;
    a.color = UiColor::named(SystemColor::Text);
    composer_->typingAttributes = a;
}

std::string ChatWindow::html(const StyledText& text) {
    std::string out = "<p>";
    bool b = false, i = false, u = false;
    auto closeAll = [&] {
        if (u) out += "</u>";
        if (i) out += "</i>";
        if (b) out += "</b>";
        b = i = u = false;
    };
    text.forEachRun([&](std::string_view run, const TextAttributes& a) {
        bool nb = a.font && a.font->isBold();
        bool ni = a.font && a.font->italic;
        bool nu = a.underline != 0;
        if (nb != b || ni != i || nu != u) {
            closeAll();
            if (nb) out += "<b>";
            if (ni) out += "<i>";
            if (nu) out += "<u>";
            b = nb;
            i = ni;
            u = nu;
        }
        // Characters are copied whole (a run never ends inside one), emoji included.
        for (char c : run) {
            switch (c) {
            case '\n': out += "<br>"; break;
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            default: out += c; break;
            }
        }
    });
    closeAll();
    return out + "</p>";
}

void ChatWindow::send() {
    const StyledText& text = composer_->text();
    if (openChat_ <= 0 || text.empty() || platform::trimWhitespace(text.plain()).empty()) return;
    std::string message = html(text);
    StyledText kept = text;
    composer_->setText(StyledText());
    resetComposer();
    std::weak_ptr<ChatWindow> weak = weak_from_this();
    Api::post(chatPath(openChat_, "/do"), JsonDict{{"action", "say"}, {"message", message}}, key_, requestTimeout,
              [weak, kept](int, std::optional<JsonDict> reply) {
                  auto s = weak.lock();
                  if (!s) return;
                  if (reply && Json::asBool(*reply, "ok"))
                      s->loadThread(false);
                  else
                      s->composer_->setText(kept);
              });
}

void ChatWindow::applyFontTrait(bool bold) {
    auto has = [bold](const Font& f) { return bold ? f.isBold() : f.italic; };
    auto with = [bold](const Font& f, bool on) { return bold ? f.withBold(on) : f.withItalic(on); };
    auto sel = composer_->selection();
    if (sel.length > 0) {
        const TextAttributes* at = composer_->text().attributesAt(sel.location);
        Font first = at && at->font ? *at->font : composerFont_;
        bool add = !has(first);
        Font base = composerFont_;
        composer_->editAttributes(sel, [&](TextAttributes& a) { a.font = with(a.font ? *a.font : base, add); });
        return;
    }
    Font f = composer_->typingAttributes.font ? *composer_->typingAttributes.font : composerFont_;
    composer_->typingAttributes.font = with(f, !has(f));
}

void ChatWindow::toggleUnderline() {
    auto sel = composer_->selection();
    if (sel.length > 0) {
        const TextAttributes* at = composer_->text().attributesAt(sel.location);
        int style = at && at->underline != 0 ? 0 : 1;
        composer_->editAttributes(sel, [style](TextAttributes& a) { a.underline = style; });
        return;
    }
    auto& typing = composer_->typingAttributes;
    typing.underline = typing.underline != 0 ? 0 : 1;
}

// ---- attachments ----

void ChatWindow::attachPressed() {
    if (openChat_ <= 0) return;
    int64_t chat = openChat_;
    std::weak_ptr<ChatWindow> weak = weak_from_this();
    platform::Ui::OpenPanel panel;
    panel.prompt = "Send";
    panel.message = "Choose a document or picture to send to your colleagues.";
    platform::ui().runOpenPanel(panel, [weak, chat](std::optional<std::string> path) {
        auto s = weak.lock();
        if (!s || !path) return;
        Api::upload(chatPath(chat, "/upload"), *path, s->key_, [weak, chat](bool ok, std::optional<std::string> error) {
            auto s2 = weak.lock();
            if (!s2) return;
            if (ok) {
                if (chat == s2->openChat_) s2->loadThread(false);
                return;
            }
            platform::Alert alert;
            alert.message = "The file was not sent";
            alert.informative = error && !error->empty() ? *error : "Please try again.";
            alert.buttons = {"OK"};
            alert.activation = platform::AlertActivation::None;
            platform::runAlert(alert);
        });
    });
}

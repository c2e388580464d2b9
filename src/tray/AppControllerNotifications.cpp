// User notifications, alerts, notice cards and the acknowledgements that keep a popup from
// coming back here and on the user's other devices.
#include "tray/AppController.h"

#include "main/Api.h"
#include "main/Brand.h"
#include "main/Config.h"
#include "platform/Clock.h"
#include "platform/Dispatch.h"
#include "platform/HttpTransport.h"
#include "tray/NoticeWindow.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <curl/curl.h>

using platform::UiColor;

namespace {

std::optional<std::string> hostOf(const std::string& link) {
    CURLU* u = curl_url();
    if (!u) return std::nullopt;
    std::optional<std::string> host;
    char* h = nullptr;
    if (curl_url_set(u, CURLUPART_URL, link.c_str(), 0) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_HOST, &h, 0) == CURLUE_OK && h && *h) {
        host = std::string(h);
    }
    if (h) curl_free(h);
    curl_url_cleanup(u);
    if (host) std::transform(host->begin(), host->end(), host->begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return host;
}

void ignoreReply(int, std::optional<JsonDict>) {}

} // namespace

void AppController::notify(const std::string& id, const std::string& title, const std::string& body,
                           const std::string& footer, const std::string& url) {
    if (seen.acked.count(id)) return;
    std::string b = Brand::fix(body), f = Brand::fix(footer);
    platform::UserNotification n;
    n.identifier = id + "-" + std::to_string(static_cast<int64_t>(std::floor(platform::clock().now())));
    n.title = Brand::fix(title);
    n.body = f.empty() ? b : b.empty() ? f : b + "\n" + f;
    n.sound = true;
    n.userInfo = JsonDict{{"pid", id}};
    if (!url.empty()) n.userInfo["url"] = url;
    platform::ui().addNotification(n);
}

void AppController::didReceive(const platform::NotificationResponse& response) {
    const JsonDict& info = response.notification.userInfo;
    if (info.is_object()) {
        auto pid = info.find("pid");
        if (pid != info.end() && pid->is_string() && !pid->get<std::string>().empty()) ackPopup(pid->get<std::string>());
        auto url = info.find("url");
        if (response.action != platform::NotificationResponse::Action::Dismiss && url != info.end() && url->is_string())
            open(url->get<std::string>());
    }
}

void AppController::ackPopup(const std::string& pid) {
    if (seen.acked.insert(pid).second) seen.save();
    withdrawDelivered(pid);
    if (key_ && !key_->empty()) Api::post("/qvpsa/tray/ack", JsonDict{{"key", pid}}, key_, ignoreReply);
}

void AppController::withdrawDelivered(const std::string& pid) {
    auto matching = [pid](const std::vector<platform::UserNotification>& list) {
        std::vector<std::string> ids;
        for (const auto& n : list) {
            if (!n.userInfo.is_object()) continue;
            auto p = n.userInfo.find("pid");
            if (p != n.userInfo.end() && p->is_string() && p->get<std::string>() == pid) ids.push_back(n.identifier);
        }
        return ids;
    };
    // The answers may come on the notification centre's own thread: they only remove.
    platform::ui().deliveredNotifications([matching](std::vector<platform::UserNotification> list) {
        auto ids = matching(list);
        if (!ids.empty()) platform::ui().removeDeliveredNotifications(ids);
    });
    platform::ui().pendingNotifications([matching](std::vector<platform::UserNotification> list) {
        auto ids = matching(list);
        if (!ids.empty()) platform::ui().removePendingNotifications(ids);
    });
}

void AppController::ackMessage(int64_t id, const std::string& title, const std::string& body,
                               const std::string& severity) {
    if (id < 1 || ackedMessages.count(id) || ackShownThisSession.count(id)) return;
    ackShownThisSession.insert(id);
    platform::Alert a;
    a.message = title.empty() ? "Message from Quorvell" : title;
    a.informative = body;
    a.style = severity == "critical"  ? platform::AlertStyle::Critical
              : severity == "warning" ? platform::AlertStyle::Warning
                                      : platform::AlertStyle::Informational;
    a.buttons = {"Got it", "Remind me later"};
    if (platform::runAlert(a).button != platform::alertFirstButton) return;
    ackedMessages.insert(id);
    if (key_) Api::post("/qvrmm/agent/message-ack", JsonDict{{"id", id}}, key_, ignoreReply);
}

void AppController::showNotices(const std::vector<JsonDict>& notices) {
    std::weak_ptr<AppController> weak = weak_from_this();
    auto later = [weak](std::function<void(AppController&)> work) {
        platform::dispatch().main().async([weak, work] {
            if (auto self = weak.lock()) work(*self);
        });
    };
    for (const auto& n : notices) {
        int64_t id = Json::asInt(n, "id");
        if (id < 1) continue;
        std::string title = Json::str(n, "title");
        if (title.empty()) title = "Message from Quorvell";
        std::string body = Json::str(n, "body"), key = Json::str(n, "key");
        bool critical = Json::asBool(n, "critical");
        if (Json::asBool(n, "ack")) {
            std::string severity = Json::str(n, "severity");
            later([=](AppController& c) { c.ackMessage(id, title, body, severity); });
            continue;
        }
        if (!shownNotices.insert(id).second) continue;
        std::string url = Json::str(n, "url"), label = Json::str(n, "url_label");
        if (critical)
            later([=](AppController& c) { c.criticalAlert(title, body, key, url, label); });
        else
            later([=](AppController& c) { c.noticeCard(title, body, key, url, label); });
    }
}

void AppController::criticalAlert(const std::string& title, const std::string& body, const std::string& key,
                                  const std::string& url, const std::string& urlLabel) {
    std::weak_ptr<AppController> weak = weak_from_this();
    NoticeWindow::show(title, body, true, "Critical alert", UiColor::named(platform::SystemColor::Red), url, urlLabel,
                       [weak](const std::string& link) {
                           if (auto self = weak.lock()) self->openIfSameHost(link);
                       });
    if (!key.empty()) Api::post("/qvpsa/tray/ack", JsonDict{{"key", key}}, key_, ignoreReply);
}

void AppController::noticeCard(const std::string& title, const std::string& body, const std::string& key,
                               const std::string& url, const std::string& urlLabel) {
    std::weak_ptr<AppController> weak = weak_from_this();
    auto accent = Brand::accent();
    UiColor colour = accent ? UiColor::fixed(*accent) : UiColor::named(platform::SystemColor::Orange);
    bool acknowledged = NoticeWindow::show(title, body, false, Brand::company(), colour, url, urlLabel,
                                           [weak](const std::string& link) {
                                               if (auto self = weak.lock()) self->openIfSameHost(link);
                                           });
    if (acknowledged && !key.empty()) Api::post("/qvpsa/tray/ack", JsonDict{{"key", key}}, key_, ignoreReply);
}

void AppController::openIfSameHost(const std::string& link) {
    auto linkHost = hostOf(link), serverHost = hostOf(Config::server());
    if (!linkHost || !serverHost || *linkHost != *serverHost) return;
    open(link);
}

void AppController::alert(const std::string& title, const std::string& body) {
    platform::Alert a;
    a.message = title;
    a.informative = body;
    a.buttons = {"OK"};
    platform::runAlert(a);
}

void AppController::open(const std::string& link) {
    // Addresses come from the server: only web pages are opened on the user's behalf.
    if (!platform::isWebUrl(link)) return;
    platform::ui().openURL(link);
}

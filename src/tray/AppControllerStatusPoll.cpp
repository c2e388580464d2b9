// The tray status poll and the reply it applies.
#include "tray/AppController.h"

#include "main/Api.h"
#include "main/Config.h"
#include "main/Keychain.h"
#include "main/Kind.h"
#include "platform/Dispatch.h"
#include "platform/Text.h"
#include "tray/Versions.h"

#include <algorithm>
#include <cstdlib>

namespace {

using platform::dec;

} // namespace

void AppController::startPolling() {
    if (pollTimer_) pollTimer_->cancel();
    pollTimer_.reset();
    if (key_) sendStatus();
    std::weak_ptr<AppController> weak = weak_from_this();
    auto& d = platform::dispatch();
    pollTimer_ = d.timer(d.main(), pollEvery, pollEvery, [weak] {
        auto self = weak.lock();
        if (self && self->key_) self->sendStatus();
    });
}

void AppController::sendStatus() {
    std::weak_ptr<AppController> weak = weak_from_this();
    // A reply that arrives after the key was forgotten (or replaced) belongs to an older sign-in.
    const uint64_t generation = signInGeneration_;
    Api::post("/qvpsa/tray/status", JsonDict::object(), key_,
              [weak, generation](int status, std::optional<JsonDict> reply) {
                  auto self = weak.lock();
                  if (self && self->signInGeneration_ == generation) self->statusReply(status, reply);
              });
}

void AppController::statusReply(int status, const std::optional<JsonDict>& reply) {
    if (!reply) return;
    if (status == 200 && Json::asBool(*reply, "ok")) {
        handle(*reply);
    } else if (status == 401 && Json::asBool(*reply, "signedOut")) {
        forgetKey();
    }
}

// The updater compares the same way, so that the offer and the install agree.
bool AppController::isNewer(const std::string& version, const std::string& than) {
    return Versions::isNewer(version, than);
}

void AppController::handle(const JsonDict& reply) {
    auto user = Json::obj(reply, "user");
    userName = user ? Json::str(*user, "name") : "";
    links = Json::obj(reply, "links").value_or(JsonDict::object());
    showNotices(Json::arr(reply, "notices"));

    checkRestartRequest();
    checkDiskSpace();

    if (auto assistant = Json::obj(reply, "assistant")) {
        assistantOn = Json::asBool(*assistant, "enabled");
        std::string name = Json::str(*assistant, "name");
        assistantName = name.empty() ? "QV AI" : name;
    }

    std::optional<JsonDict> mac;
    if (auto app = Json::obj(reply, "app")) mac = Json::obj(*app, "mac");
    if (mac && isNewer(Json::str(*mac, "version"), std::string(Kind::version)) && !Json::str(*mac, "url").empty()) {
        macUpdate = MacUpdate{Json::str(*mac, "version"), Json::str(*mac, "url"), Json::str(*mac, "sha256")};
        autoUpdate();
    } else {
        macUpdate.reset();
    }

    if (auto elevate = Json::obj(reply, "elevate")) {
        mayRequestAdmin = Json::asBool(*elevate, "may_request");
        elevateActiveSecs = Json::asInt(*elevate, "active_secs");
        elevatePendingSecs = Json::asInt(*elevate, "pending_secs");
        for (const auto& n : Json::arr(*elevate, "notices")) {
            int64_t id = Json::asInt(n, "id");
            std::string message = Json::str(n, "message");
            if (id > 0 && !shownElevateNotices.count(id) && !message.empty()) {
                shownElevateNotices.insert(id);
                notify("elevate-" + dec(id), "Admin rights", message, "", "");
            }
        }
    } else {
        mayRequestAdmin = false;
        elevateActiveSecs = 0;
        elevatePendingSecs = 0;
    }

    auto zt = Json::obj(reply, "zt");
    if (zt && Json::asBool(*zt, "active")) {
        ztActive = true;
        ztMayPause = Json::asBool(*zt, "may_pause");
        ztPaused = Json::asBool(*zt, "paused");
        ztUntil = Json::asInt(*zt, "until");
    } else {
        ztActive = ztMayPause = ztPaused = false;
        ztUntil = 0;
    }

    int64_t every = Json::asInt(reply, "every");
    if (every > 0) {
        double interval = double(std::max<int64_t>(std::min<int64_t>(every, 60), 3));
        if (interval != pollEvery) {
            // The fresh request of the restarted poll applies the rest.
            pollEvery = interval;
            startPolling();
            return;
        }
    }

    bool added = false;
    for (const auto& pid : Json::strArr(reply, "acked")) {
        if (seen.acked.insert(pid).second) {
            added = true;
            withdrawDelivered(pid);
        }
    }
    if (added) seen.save();

    tickets = Json::arr(reply, "tickets");
    waitingChats = int64_t(Json::arr(reply, "chats").size());

    if (Kind::isCustomer)
        applyCustomer(reply);
    else
        applyStaff(reply);

    applySignInPrompt(Json::obj(reply, "signin_prompt"));
    applyDrive(Json::obj(reply, "drive"), Keychain::key().value_or(""));

    seen.save();
    rebuildMenu();
}

namespace {

// A ticket's reply count against the memory: true when it moved on since the last sighting.
// The first sighting only remembers.
bool newReply(Seen& seen, const JsonDict& ticket) {
    std::string t = std::to_string(Json::asInt(ticket, "id"));
    int64_t n = Json::asInt(ticket, "lastReply");
    auto it = seen.reply.find(t);
    if (it == seen.reply.end()) {
        seen.reply[t] = n;
        return false;
    }
    if (it->second >= n) return false;
    it->second = n;
    return true;
}

} // namespace

void AppController::applyCustomer(const JsonDict& reply) {
    bool alerts = Config::option(Config::ticketAlertsKey);
    for (const auto& t : tickets) {
        if (newReply(seen, t) && Json::asBool(t, "fromUs") && alerts)
            notify("reply-" + dec(Json::asInt(t, "id")), "We have replied to your ticket", Json::str(t, "number"),
                   Json::str(t, "subject"), Json::str(t, "url"));
    }
    if (auto chat = Json::obj(reply, "chat")) {
        int64_t lastId = Json::asInt(*chat, "lastId");
        if (Json::str(*chat, "lastFrom") == "agent" && seen.chatMessage < lastId) {
            seen.chatMessage = lastId;
            std::string agent = Json::str(*chat, "agent");
            std::string url = Json::str(links, "chat");
            if (url.empty()) url = Config::server() + "/support/chat";
            notify("mychat", "Message from Quorvell", agent.empty() ? "Quorvell" : agent, Json::str(*chat, "lastWords"),
                   url);
        }
    }
}

void AppController::applyStaff(const JsonDict& reply) {
    std::set<int64_t> ringing;
    for (const auto& c : Json::arr(reply, "calls")) {
        if (Json::str(c, "state") != "ringing") continue;
        int64_t id = Json::asInt(c, "id");
        ringing.insert(id);
        if (!seen.calls.insert(id).second) continue;
        std::string name = Json::str(c, "name");
        std::string caller = name.empty() ? Json::str(c, "number") : name;
        std::string line = Json::str(c, "line");
        std::string title = line.empty() ? "Incoming call" : "Incoming — " + line;
        std::string via = line.empty() ? Json::str(c, "dialled") : line;
        std::string body = caller + (via.empty() ? "" : "   ·   rang " + via);
        std::string url = Json::str(c, "url");
        if (Config::option(Config::popupCallsKey)) notify("call-" + dec(id), title, body, Json::str(c, "client"), url);
        if (Config::openCalls() && !url.empty()) open(url);
    }
    std::erase_if(seen.calls, [&](int64_t id) { return !ringing.count(id); });

    handleReminders(Json::arr(reply, "reminders"));
    handleLunchAlert(Json::str(reply, "lunchAlert"));

    if (!Json::asBool(reply, "quiet")) {
        std::vector<int64_t> ids;
        for (const auto& t : tickets) ids.push_back(Json::asInt(t, "id"));
        if (seen.knownTickets && Config::option(Config::ticketAlertsKey)) {
            const auto& known = *seen.knownTickets;
            for (const auto& t : tickets) {
                int64_t id = Json::asInt(t, "id");
                if (std::find(known.begin(), known.end(), id) != known.end() || Json::asBool(t, "assignedBySelf"))
                    continue;
                std::string footer = Json::str(t, "subject");
                if (Json::asBool(t, "needsResponse")) {
                    int64_t m = Json::asInt(t, "responseMins");
                    footer += " · ⏱ Respond to the client within " + dec(m < 1 ? 15 : m) + " min";
                }
                notify("ticket-" + dec(id), "New ticket assigned to you",
                       Json::str(t, "number") + "  " + Json::str(t, "priorityLabel"), footer, Json::str(t, "url"));
            }
        }
        seen.knownTickets = ids;

        handleTicketSla(tickets);

        for (const auto& t : tickets) {
            if (newReply(seen, t) && Json::asBool(t, "waiting"))
                notify("reply-" + dec(Json::asInt(t, "id")), "A customer has replied", Json::str(t, "number"),
                       Json::str(t, "subject"), Json::str(t, "url"));
        }
    }

    if (auto team = Json::obj(reply, "team")) {
        teamUnread = Json::asInt(*team, "unread");
        int64_t lastId = Json::asInt(*team, "lastId");
        if (lastId > 0 && seen.teamMessage < lastId) {
            seen.teamMessage = lastId;
            if (!features_.conversations->chatWindowVisible())
                notify("team", "Message from a colleague", Json::str(*team, "from"), Json::str(*team, "words"),
                       Config::server() + "/admin/qvpsa/team-chat");
        }
    } else {
        teamUnread = 0;
    }

    std::set<int64_t> current;
    for (const auto& c : Json::arr(reply, "chats")) {
        int64_t id = Json::asInt(c, "id");
        current.insert(id);
        if (seen.chats.insert(id).second)
            notify("chat-" + dec(id), "Somebody wants to chat", Json::str(c, "name"), Json::str(c, "client"),
                   Json::str(c, "url"));
    }
    std::erase_if(seen.chats, [&](int64_t id) { return !current.count(id); });
}

// The simulator offers the AI assistant and team chat: the assistant thinks for one extra
// round, then answers in Markdown with an article and a harmless fix; its voice is a short
// silence; team chat has two chats, two colleagues, and keeps what is said while it runs.
#include "support/sim/Sim.h"

#include <atomic>
#include <cstdint>
#include <ctime>
#include <map>
#include <mutex>

using qvtest::FakeReply;
using qvtest::RecordedRequest;

namespace {

// A tenth of a second of silence: mono 8 kHz 16-bit PCM in a WAV file.
std::string silence() {
    const uint32_t samples = 800;
    auto le = [](std::string& s, uint32_t v, int bytes) {
        for (int i = 0; i < bytes; ++i) s += char((v >> (8 * i)) & 0xFF);
    };
    std::string s = "RIFF";
    le(s, 36 + samples * 2, 4);
    s += "WAVEfmt ";
    le(s, 16, 4);
    le(s, 1, 2);
    le(s, 1, 2);
    le(s, 8000, 4);
    le(s, 16000, 4);
    le(s, 2, 2);
    le(s, 16, 2);
    s += "data";
    le(s, samples * 2, 4);
    s.append(samples * 2, '\0');
    return s;
}

struct Chat {
    std::string name;
    std::vector<nlohmann::json> messages;
};

struct ChatStore {
    std::mutex lock;
    std::map<int64_t, Chat> chats;
    int64_t nextMessage = 1;

    void say(int64_t chat, const std::string& who, const std::string& text) {
        chats[chat].messages.push_back({{"id", nextMessage++}, {"who", who}, {"at", int64_t(std::time(nullptr))},
                                        {"text", text}});
    }
};

qvsim::Feature conversations("conversations", [](qvsim::Sim& sim) {
    sim.addStatusPart([](nlohmann::json& reply, int) { reply["assistant"] = {{"enabled", true}, {"name", "QV AI"}}; });

    sim.handle("POST", "/qvpsa/tray/assist", "", [](const RecordedRequest& rq) {
        auto body = rq.json();
        auto messages = body.is_object() ? body.value("messages", nlohmann::json::array()) : nlohmann::json::array();
        std::string last = messages.empty() ? "" : messages.back().value("text", std::string());
        qvsim::say("assistant asked: " + last.substr(0, 60));
        if (last.rfind("I pressed ", 0) == 0)
            return FakeReply::json({{"ok", true}, {"reply", "Thanks — that looks **healthy**. Anything else?"}});
        if (!body.contains("state"))
            return FakeReply::json({{"ok", true}, {"done", false}, {"state", {{"step", 1}}}});
        return FakeReply::json(
            {{"ok", true},
             {"reply", "I had a look.\n\n## What I found\n- Your disk has room to spare\n- Nothing is *stuck*\n\n"
                       "Press the button below to see how long this Mac has been up."},
             {"articles", {{{"title", "Keeping your Mac healthy"}, {"url", "https://help.example/mac-health"}}}},
             {"actions", {{{"label", "Show uptime"}, {"what", "Prints how long this Mac has been running."},
                           {"script", "uptime"}}}}});
    });

    sim.handle("POST", "/qvpsa/tray/assist/voice", "a short silence",
               [](const RecordedRequest&) { return FakeReply::raw(silence(), "audio/wav"); });

    auto store = std::make_shared<ChatStore>();
    {
        std::lock_guard<std::mutex> g(store->lock);
        store->chats[1].name = "Service desk";
        store->say(1, "Ann Lee", "Morning all — the new laptops arrive at ten.");
        store->chats[2].name = "Bo Chan";
        store->say(2, "Bo Chan", "Can you look at ticket 4711 when you have a minute?");
    }
    // The open window polls every 4 s: only the first few polls are logged.
    auto polls = std::make_shared<std::atomic<int>>(0);
    auto logPoll = [polls](const RecordedRequest& rq) {
        int n = ++*polls;
        if (n <= 3) qvsim::say(rq.method + " " + rq.path + (n == 3 ? " (later team-chat polls not logged)" : ""));
    };
    sim.server().handle("POST", "/qvpsa/team-chat/state", [store, logPoll](const RecordedRequest& rq) {
        logPoll(rq);
        std::lock_guard<std::mutex> g(store->lock);
        nlohmann::json chats = nlohmann::json::array();
        for (const auto& [id, c] : store->chats)
            chats.push_back({{"id", id}, {"name", c.name}, {"unread", id == 2 ? 1 : 0}});
        return FakeReply::json({{"ok", true},
                                {"chats", chats},
                                {"colleagues", {{{"uid", 41}, {"name", "Ann Lee"}}, {{"uid", 42}, {"name", "Bo Chan"}}}}});
    });
    sim.handle("POST", "/qvpsa/team-chat/start", "a chat with a colleague", [store](const RecordedRequest& rq) {
        std::lock_guard<std::mutex> g(store->lock);
        auto body = rq.json();
        int64_t uid = body.is_object() && body.contains("uids") && !body["uids"].empty() && body["uids"][0].is_number()
                          ? body["uids"][0].get<int64_t>()
                          : 0;
        store->chats[3].name = uid == 41 ? "Ann Lee" : "Bo Chan";
        return FakeReply::json({{"ok", true}, {"id", 3}});
    });
    for (int64_t id = 1; id <= 3; ++id) {
        std::string path = "/qvpsa/team-chat/" + std::to_string(id);
        sim.server().handle("POST", path, [store, id, logPoll](const RecordedRequest& rq) {
            logPoll(rq);
            std::lock_guard<std::mutex> g(store->lock);
            auto body = rq.json();
            int64_t after = body.is_object() && body["after"].is_number_integer() ? body["after"].get<int64_t>() : 0;
            nlohmann::json messages = nlohmann::json::array();
            for (const auto& m : store->chats[id].messages)
                if (m["id"].get<int64_t>() > after) messages.push_back(m);
            return FakeReply::json({{"ok", true}, {"id", id}, {"title", store->chats[id].name}, {"messages", messages}});
        });
        sim.handle("POST", path + "/do", "a message said", [store, id](const RecordedRequest& rq) {
            std::lock_guard<std::mutex> g(store->lock);
            auto body = rq.json();
            std::string html = body.is_object() ? body.value("message", std::string()) : "";
            qvsim::say("team chat " + std::to_string(id) + ": " + html);
            store->say(id, "Sam Simulator", html);
            return FakeReply::json({{"ok", true}});
        });
        sim.handle("POST", path + "/upload", "a file sent", [store, id](const RecordedRequest& rq) {
            std::lock_guard<std::mutex> g(store->lock);
            std::string name = rq.files.empty() ? "?" : rq.files[0].fileName;
            store->say(id, "Sam Simulator", "📎 " + name);
            return FakeReply::json({{"ok", true}});
        });
    }
});

} // namespace

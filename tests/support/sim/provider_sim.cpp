// A provider simulator for trying the agent on a machine without a provider server: the fake
// provider server as a small program on 127.0.0.1. It approves the browser sign-in at the
// second look, answers the tray status with a ticket that gets a reply and a ringing call,
// and answers RMM check-ins. Every request it answers is logged to standard output.
//
//   qv-provider-sim [--port N] [--url-file FILE]
//
// Writes the address to FILE, then prints "listening on http://127.0.0.1:PORT" once it answers,
// then runs until SIGINT or SIGTERM.
#include "platform/LibraryLog.h"
#include "support/sim/Sim.h"

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <chrono>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <unistd.h>

using qvtest::FakeReply;
using qvtest::RecordedRequest;

namespace {

volatile std::sig_atomic_t stopping = 0;
void onSignal(int) { stopping = 1; }

std::mutex outLock;

std::vector<std::pair<std::string, std::function<void(qvsim::Sim&)>>>& features() {
    static std::vector<std::pair<std::string, std::function<void(qvsim::Sim&)>>> all;
    return all;
}

} // namespace

namespace qvsim {

void say(const std::string& line) {
    std::lock_guard<std::mutex> g(outLock);
    std::printf("sim: %s\n", line.c_str());
    std::fflush(stdout);
}

int64_t unixNow() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::string field(const RecordedRequest& rq, const char* key) {
    const auto body = rq.json();
    return body.is_object() && body.contains(key) && body[key].is_string() ? body[key].get<std::string>() : "?";
}

void Sim::handle(const std::string& method, const std::string& path, const std::string& what,
                 qvtest::FakeHandler handler) {
    server_.handle(method, path, [what, handler](const RecordedRequest& rq) {
        say(rq.method + " " + rq.path + (what.empty() ? "" : " → " + what));
        return handler(rq);
    });
}

void Sim::applyStatusParts(nlohmann::json& reply, int n) const {
    for (const auto& p : statusParts_) p(reply, n);
}

void Sim::applyCheckinParts(nlohmann::json& reply, int n) const {
    for (const auto& p : checkinParts_) p(reply, n);
}

Feature::Feature(std::string name, std::function<void(Sim&)> setUp) {
    features().emplace_back(std::move(name), std::move(setUp));
}

void Feature::setUpAll(Sim& sim) {
    auto all = features();
    std::stable_sort(all.begin(), all.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (auto& f : all) f.second(sim);
}

} // namespace qvsim

using qvsim::kTrayKey;
using qvsim::say;

int main(int argc, char** argv) {
    int port = 0;
    std::string urlFile;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--port" && i + 1 < argc) {
            port = std::atoi(argv[++i]);
        } else if (a == "--url-file" && i + 1 < argc) {
            urlFile = argv[++i];
        } else {
            std::fprintf(stderr, "usage: qv-provider-sim [--port N] [--url-file FILE]\n");
            return 2;
        }
    }
    std::signal(SIGINT, onSignal);
    std::signal(SIGTERM, onSignal);
    // The viewer's media libraries print their warnings as simulator lines, never bare.
    platform::setLibraryLog([](const std::string& line) { say("library: " + line); });

    qvtest::FakeProviderServer server(port);
    qvsim::Sim sim(server);
    const std::string base = server.baseUrl();
    std::atomic<int> collects{0}, statuses{0}, checkins{0};

    auto logged = [](const std::string& what, qvtest::FakeHandler h) {
        return [what, h](const RecordedRequest& rq) {
            say(rq.method + " " + rq.path + (what.empty() ? "" : " → " + what));
            return h(rq);
        };
    };

    server.handle("POST", "/qvpsa/tray/start", logged("sign-in started", [base](const RecordedRequest&) {
        return FakeReply::json({{"ok", true},
                                {"approve", base + "/approve/QV-4821"},
                                {"code", "QV-4821"},
                                {"poll", "sim-poll-1"},
                                {"every", 2}});
    }));
    server.handle("POST", "/qvpsa/tray/collect", logged("", [&collects](const RecordedRequest&) {
        if (++collects < 2) {
            say("  the sign-in is pending approval");
            return FakeReply::json({{"ok", true}, {"status", "pending"}});
        }
        say("  approved: handing out the tray key");
        return FakeReply::json({{"ok", true}, {"status", "ok"}, {"key", kTrayKey}, {"name", "Sam Simulator"}});
    }));
    server.handle("POST", "/qvpsa/tray/deploy", logged("enrolled", [](const RecordedRequest&) {
        return FakeReply::json({{"ok", true}, {"key", kTrayKey}, {"name", "Simulated Ltd"}});
    }));
    server.handle("POST", "/qvpsa/tray/status", [&statuses, &sim, base](const RecordedRequest& rq) {
        if (rq.header("authorization") != std::string("Bearer ") + kTrayKey) {
            say("POST /qvpsa/tray/status → 401, unknown key");
            return FakeReply::json({{"ok", false}, {"error", "unknown key"}}, 401);
        }
        int n = ++statuses;
        // The poll runs every few seconds: only its first turns are logged.
        if (n <= 4) say("POST /qvpsa/tray/status #" + std::to_string(n) + (n == 4 ? " (later polls not logged)" : ""));
        nlohmann::json ticket = {{"id", 101},
                                 {"number", "T-101"},
                                 {"subject", "Printer on floor 2 is offline"},
                                 {"lastReply", n < 2 ? 1 : 2},
                                 {"fromUs", true},
                                 {"waiting", true},
                                 {"url", base + "/tickets/101"}};
        nlohmann::json calls = nlohmann::json::array();
        if (n >= 2 && n <= 4)
            calls.push_back({{"id", 7},
                             {"state", "ringing"},
                             {"name", "Dana Client"},
                             {"number", "+44 20 7946 0018"},
                             {"line", "Support"},
                             {"client", "Simulated Ltd"},
                             {"url", base + "/calls/7"}});
        nlohmann::json reply = {{"ok", true},
                                {"user", {{"name", "Sam Simulator"}}},
                                {"links", nlohmann::json::object()},
                                {"every", 5},
                                {"tickets", nlohmann::json::array({ticket})},
                                {"calls", calls},
                                {"chat", {{"lastId", n < 2 ? 0 : 1}, {"lastFrom", "agent"}, {"agent", "Alex"},
                                          {"lastWords", "We are looking at it now."}}}};
        sim.applyStatusParts(reply, n);
        return FakeReply::json(reply);
    });
    for (const char* path : {"/qvpsa/tray/ack", "/qvpsa/tray/signout", "/qvrmm/agent/message-ack"})
        server.handle("POST", path, logged("", [](const RecordedRequest&) { return FakeReply::json({{"ok", true}}); }));
    server.handle("POST", "/qvrmm/agent/checkin", logged("checked in", [&checkins, &sim](const RecordedRequest&) {
        nlohmann::json reply = {{"ok", true}, {"every", 300}};
        sim.applyCheckinParts(reply, ++checkins);
        return FakeReply::json(reply);
    }));
    // Each feature's own replies (tests/support/sim/sim_*.cpp); a later script replaces an earlier one.
    qvsim::Feature::setUpAll(sim);
    server.handle("GET", "/approve/QV-4821", logged("approval page", [](const RecordedRequest&) {
        return FakeReply::raw("<html><body>This Mac is approved.</body></html>", "text/html");
    }));

    if (!urlFile.empty()) {
        // The address is how scripts/run learns that the simulator started: without it, say why
        // and end (the run prints this last line). It is in place, whole (a rename), before the
        // line below: a reader that waits for the line finds it.
        const std::string tmp = urlFile + ".tmp";
        std::ofstream f(tmp, std::ios::trunc);
        f << base << "\n";
        f.close();
        if (!f || std::rename(tmp.c_str(), urlFile.c_str()) != 0) {
            const int err = errno;
            say("the address could not be written to " + urlFile + ": " + std::strerror(err));
            server.stop();
            return 1;
        }
    }
    say("listening on " + base);
    while (!stopping) ::usleep(100 * 1000);
    server.stop();
    return 0;
}

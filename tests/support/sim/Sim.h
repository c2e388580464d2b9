#pragma once
// The provider simulator's shared parts. Each feature teaches the simulator its replies in a
// file of its own (tests/support/sim/sim_<feature>.cpp) that registers one set-up function:
//
//   static qvsim::Feature vpn("vpn", [](qvsim::Sim& sim) {
//       sim.handle("POST", "/qvrmm/agent/vpn", "VPN policy", [](const qvtest::RecordedRequest&) { ... });
//       sim.addCheckinPart([](nlohmann::json& reply, int n) { reply["vpn"] = {...}; });
//   });
//
// The core (provider_sim.cpp) answers the sign-in, the tray status and the RMM check-in; the
// parts added here extend those two replies, applied in the order of the features' names.
#include "support/FakeProviderServer.h"

#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace qvsim {

// The tray key the simulator hands out.
inline constexpr const char* kTrayKey = "sim-tray-key-3f9a";

// One line on standard output, prefixed "sim: ".
void say(const std::string& line);
// Seconds since 1970 on the wall clock (the agent compares them with its own).
int64_t unixNow();
// A string member of a request's JSON body, "?" when absent.
std::string field(const qvtest::RecordedRequest& rq, const char* key);

class Sim {
public:
    explicit Sim(qvtest::FakeProviderServer& server) : server_(server) {}
    qvtest::FakeProviderServer& server() { return server_; }
    std::string base() const { return server_.baseUrl(); }

    // Answers METHOD path with `handler`, logging "METHOD path → what" for every request.
    void handle(const std::string& method, const std::string& path, const std::string& what,
                qvtest::FakeHandler handler);
    // Adds keys to the n-th (1-based) answered tray status or RMM check-in reply.
    using Part = std::function<void(nlohmann::json& reply, int n)>;
    void addStatusPart(Part part) { statusParts_.push_back(std::move(part)); }
    void addCheckinPart(Part part) { checkinParts_.push_back(std::move(part)); }
    void applyStatusParts(nlohmann::json& reply, int n) const;
    void applyCheckinParts(nlohmann::json& reply, int n) const;

private:
    qvtest::FakeProviderServer& server_;
    std::vector<Part> statusParts_, checkinParts_;
};

// A feature's set-up, registered at start-up by a static instance in its file.
class Feature {
public:
    Feature(std::string name, std::function<void(Sim&)> setUp);
    static void setUpAll(Sim& sim);  // in the order of the names
};

} // namespace qvsim

#pragma once
// A sandboxed Mac for the VPN client: temp root with the VPN folder as the install leaves it,
// virtual time, scripted tools, the fake provider server and a path monitor fired by hand.
#include "main/Kind.h"
#include "platform/Paths.h"
#include "policies/MacVpn.h"
#include "support/FakePathMonitor.h"
#include "support/FakeProviderServer.h"
#include "support/PlatformSandbox.h"
#include "support/RootAppleScript.h"
#include "support/ScriptedRunner.h"
#include "support/VirtualTime.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

namespace vpntest {

inline const std::string& kAdminAppleScript = qvtest::kAdminAppleScript;

inline const char* kProfile =
    "[Interface]\nPrivateKey = aGVsbG8=\nAddress = 10.99.0.2/32\nDNS = 10.99.0.1\nPostUp = echo hi\n\n"
    "[Peer]\nPublicKey = cGVlcg==\nAllowedIPs = 10.99.0.1/32\nEndpoint = 10.98.0.1:51820\n";

struct VpnEnv {
    PlatformSandbox sb;
    VirtualTime vt;
    qvtest::ScopedRunner runner;
    qvtest::FakeProviderServer server;
    ScopedPathMonitor monitor;
    std::string base, plist;
    std::shared_ptr<MacVpn> vpn;

    explicit VpnEnv(MacVpn::Options options = {}) {
        sb.defaults().set("qv_server", server.baseUrl());
        base = platform::path(MacVpn::basePath());
        plist = platform::path(MacVpn::plistPathValue());
        platform::makeDirs(base, 0755);
        platform::makeDirs(platform::path("/Library/LaunchDaemons"), 0755);
        vpn = MacVpn::make(std::move(options));
    }

    void put(const std::string& name, const std::string& text, unsigned mode = 0644) {
        ASSERT_TRUE(platform::writeFileAtomic(base + "/" + name, text, mode)) << name;
    }
    std::string get(const std::string& name) const {
        std::string s;
        platform::readFile(base + "/" + name, s);
        return s;
    }
    // The files the install leaves, with a current reconcile script and the stored hash of `config`.
    void installed(const std::string& config = kProfile, const std::string& state = "up") {
        put("state", state);
        put("alwayson", "0");
        put("qvvpn.conf", MacVpn::stripDns(MacVpn::stripWireGuardHooks(config)), 0600);
        put("reconcile.sh", std::string("#!/bin/sh\n# ") + MacVpn::reconcileMarker + "\n", 0755);
        ASSERT_TRUE(platform::writeFileAtomic(plist, MacVpn::launchdPlist(MacVpn::labelValue(), base)));
        sb.defaults().set("qv_vpn_config_hash", MacVpn::configHash(config));
    }
    void assign(const std::string& config = kProfile, bool alwaysOn = false, const std::string& type = "wireguard") {
        server.reply("POST", "/qvrmm/agent/vpn",
                     qvtest::FakeReply::json({{"ok", true},
                                              {"assigned", true},
                                              {"always_on", alwaysOn},
                                              {"name", "Office"},
                                              {"type", type},
                                              {"id", 7},
                                              {"config", config}}));
    }
    void unassign() {
        server.reply("POST", "/qvrmm/agent/vpn", qvtest::FakeReply::json({{"ok", true}, {"assigned", false}}));
    }
    // The state reports sent, as "state:until".
    std::vector<std::string> reports() const {
        std::vector<std::string> out;
        for (const auto& r : server.requestsTo("/qvrmm/agent/vpn-state"))
            out.push_back(r.json().value("state", "?") + ":" + std::to_string(r.json().value("until", int64_t{-1})));
        return out;
    }
    size_t prompts() { return runner->callsTo("/usr/bin/osascript").size(); }
    void answerPrompt(qvtest::Result r) { runner->on({"/usr/bin/osascript", "-e", kAdminAppleScript}, r); }
    std::string promptScript() {
        auto calls = runner->callsTo("/usr/bin/osascript");
        if (calls.empty() || !calls.back().environment) return "";
        return calls.back().environment->at("QVADM_SCRIPT");
    }
    int64_t now() const { return static_cast<int64_t>(vt.now()); }
};

} // namespace vpntest

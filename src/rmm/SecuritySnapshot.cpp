// The Security Centre's cards as last seen, kept for the next opening, and the text that
// explains a card.
#include "platform/Defaults.h"
#include "rmm/Rmm.h"

std::string Rmm::toneCode(const std::string& tone) {
    if (tone == "good") return "green";
    if (tone == "warn") return "amber";
    if (tone == "bad") return "red";
    return "grey";
}

std::string Rmm::bullets(const std::vector<std::string>& items) {
    std::string out;
    for (const auto& item : items) {
        if (item.empty()) continue;
        out += out.empty() ? "\n\nWhat to look at:\n • " : "\n • ";
        out += item;
    }
    return out;
}

void Rmm::saveSecuritySnapshot() {
    State s;
    std::shared_ptr<rmm::WebfilterLink> wf;
    std::shared_ptr<rmm::PolicyLink> policies;
    {
        std::lock_guard<std::mutex> g(stateLock_);
        s = state_;
        wf = handoffs_.webfilter;
        policies = handoffs_.policies;
    }

    nlohmann::json cards = nlohmann::json::array();
    auto card = [&](const char* icon, const char* title, const std::string& status, const std::string& dot) {
        cards.push_back({{"icon", icon}, {"title", title}, {"status", status}, {"dot", dot}});
    };

    if (s.webfilterEnabled && s.scWebFilter) {
        if (wf->userPaused())
            card("shield.lefthalf.filled", "Web Filtering", "Paused · " + wf->pauseRemainingLabel() + " left", "amber");
        else if (s.webfilterState == "on")
            card("shield.lefthalf.filled", "Web Filtering", "Active", "green");
        else if (s.webfilterState == "off")
            card("shield.lefthalf.filled", "Web Filtering", "Not active", "amber");
        else
            card("shield.lefthalf.filled", "Web Filtering", "Checking…", "grey");
    }
    if (s.lanztOn && s.scZeroTrust) {
        if (auto st = policies->lanztCardStatus()) card("lock.laptopcomputer", "LAN Zero Trust", st->second, st->first);
    }
    if (s.scVpn) {
        const rmm::VpnView v = policies->vpnView();
        if (v.assigned) {
            card("lock.shield", "VPN", v.statusLine(), v.state == "on" ? "green" : "amber");
        }
    }
    if (!s.complianceState.empty() && s.scCompliance) {
        const std::string& c = s.complianceState;
        card("checkmark.seal", "Cyber Essentials",
             c == "ok" ? "Compliant · CE+ ready" : c == "warn" ? "Minor warnings" : "Not compliant",
             c == "ok" ? "green" : c == "warn" ? "amber" : "red");
    }
    if (s.backupState && !s.backupState->state.empty() && s.scBackup) {
        const std::string& b = s.backupState->state;
        card("externaldrive.badge.timemachine", "Backup", s.backupState->label,
             b == "ok" ? "green" : b == "stale" ? "amber" : b == "fail" ? "red" : "grey");
    }
    if (!s.avTone.empty() && s.scAntivirus) card("checkmark.shield", "Managed Antivirus", s.avLabel, toneCode(s.avTone));
    if (s.healthScore >= 0 && s.scDeviceHealth)
        card("waveform.path.ecg", "Device Health", s.healthGrade + " · " + std::to_string(s.healthScore) + "/100",
             toneCode(s.healthTone));
    if (s.threatScore >= 0 && s.scThreatResponse)
        card("bolt.shield", "Threat Response", s.threatGrade + " · " + std::to_string(s.threatScore) + "/100",
             toneCode(s.threatTone));
    if (!s.fwTone.empty() && s.scFirewall) card("network", "Firewall", s.fwLabel, toneCode(s.fwTone));
    if (!s.ztnaTone.empty() && s.scZtna) card("link", "ZTNA", s.ztnaLabel, toneCode(s.ztnaTone));

    nlohmann::json shortcuts = nlohmann::json::array();
    if (s.scShortcuts)
        for (const auto& t : s.trayShortcuts) shortcuts.push_back({{"label", t.label}, {"icon", t.icon}, {"url", t.url}});

    platform::defaults().set(snapshotKey,
                             nlohmann::json{{"cards", cards}, {"shortcuts", shortcuts}, {"showShortcuts", s.scShortcuts}});
}

std::string Rmm::explain(const std::string& title, const std::string& status) const {
    const State s = state();
    if (title == "Cyber Essentials") {
        const std::string& c = s.complianceState;
        std::string text = c == "ok" ? complianceOkMessage : c == "warn" ? complianceWarnMessage : complianceBadMessage;
        std::vector<std::string> items;
        for (const auto& i : s.complianceItems) items.push_back(i.detail.empty() ? i.label : i.label + " — " + i.detail);
        return text + bullets(items);
    }
    if (title == "Device Health")
        return "This Mac's health score is " + std::to_string(s.healthScore) + "/100 (grade " + s.healthGrade +
               "). It combines the checks below; a lower score means more to tidy up." + bullets(s.healthFactors);
    if (title == "Threat Response")
        return "The threat-response score is " + std::to_string(s.threatScore) + "/100 (grade " + s.threatGrade +
               "). It reflects the security signals below." + bullets(s.threatFactors);
    if (title == "Web Filtering")
        return "DNS web filtering keeps this Mac away from malicious and blocked sites. Status: " + status + ".";
    if (title == "VPN") return "A secure VPN tunnel for this Mac, managed by Quorvell. Status: " + status + ".";
    if (title == "Managed Antivirus") return "Antivirus on this Mac, managed by Quorvell. Status: " + status + ".";
    if (title == "Backup") return "Backup protection for this Mac. Status: " + status + ".";
    if (title == "Firewall") return "The Mac firewall, managed by Quorvell. Status: " + status + ".";
    if (title == "ZTNA") return "Zero-trust network access for this Mac. Status: " + status + ".";
    return title + ": " + status + ".";
}

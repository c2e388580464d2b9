#pragma once
// Privacy-relevant changes: new startup items, a changed /etc/hosts, new Chrome or Edge
// extensions. What was seen last lives in a baseline file; only what is new since is reported,
// and the first scan only records the baseline.
//
// Threads: the policy fetch, the scan and the uploads run on the serial queue "qv.privacy".
#include "platform/Dispatch.h"

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

class MacPrivacy : public std::enable_shared_from_this<MacPrivacy> {
public:
    struct Baseline {
        std::vector<std::string> startup;
        std::vector<std::string> extensions;
        std::string hostsHash;
        bool seeded = false;
    };

    static MacPrivacy& shared();
    static std::shared_ptr<MacPrivacy> make();

    // Returns at once; on the queue, fetches the policy when due and, when it allows, scans.
    void poll(const std::string& key);

    static std::string baselinePath();
    // Nothing when the file is missing, unreadable or lacks a key of the right type.
    static std::optional<Baseline> readBaseline();
    static std::string hostsHash();

    struct View {
        double lastPoll = 0, pollEvery = 0;
        bool enabled = false;
        std::set<std::string> watch, ignorePublishers;
    };
    View view();

private:
    MacPrivacy();
    void pollNow(const std::string& key);
    void scanAndReport(const std::string& key);
    static void saveBaseline(const Baseline& b);

    std::shared_ptr<platform::Queue> queue_;
    // On queue_ only.
    double lastPoll_ = -1e18;
    double pollEvery_ = 3600;
    bool enabled_ = false;
    std::set<std::string> watch_;
    std::set<std::string> ignorePublishers_;
};

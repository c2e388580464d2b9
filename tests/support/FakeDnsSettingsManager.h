#pragma once
// The system DNS setting as tests script it; installs itself for its lifetime.
//
//     FakeDnsSettingsManager dns;
//     dns->enabledAfterSave = true;                 // the user has switched the setting on
//     dns->failNext("load", "denied");              // the next load reports this error
//     dns->hold("save");                            // saves never answer (the wait times out)
//     dns->preset({true, {"9.9.9.9"}, "https://a/q"}, /*enabled=*/true);   // already in place
//     EXPECT_EQ(dns->calls(), (std::vector<std::string>{"load", "save"}));
#include "platform/DnsSettingsManager.h"

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

class FakeDnsSettingsManager {
public:
    struct Manager : platform::DnsSettingsManager {
        mutable std::mutex m;
        // What the system has stored, and whether the user switched it on.
        std::optional<platform::DnsSettings> stored;
        bool storedEnabled = false;
        // What a save leaves switched on.
        bool enabledAfterSave = false;
        // The manager object's own view (as loaded or set).
        std::optional<platform::DnsSettings> view;
        std::vector<std::string> rules{"old-rule"};
        bool enabled = false;
        std::map<std::string, std::string> errors;  // operation -> error of its next call
        std::map<std::string, bool> held;           // operation -> never answers
        std::vector<Completion> heldCompletions;
        std::vector<std::string> log;

        // Answers or holds the call; the completion runs outside the lock.
        void finish(const std::string& op, Completion done, const std::function<void()>& effect) {
            std::optional<std::string> error;
            {
                std::lock_guard g(m);
                log.push_back(op);
                if (held[op]) {
                    heldCompletions.push_back(std::move(done));
                    return;
                }
                if (auto it = errors.find(op); it != errors.end()) {
                    error = it->second;
                    errors.erase(it);
                } else {
                    effect();
                }
            }
            if (done) done(error);
        }
        void loadFromPreferences(Completion done) override {
            finish("load", std::move(done), [this] {
                view = stored;
                enabled = stored && storedEnabled;
            });
        }
        void saveToPreferences(Completion done) override {
            finish("save", std::move(done), [this] {
                stored = view;
                storedEnabled = enabledAfterSave;
                enabled = enabledAfterSave;
            });
        }
        void removeFromPreferences(Completion done) override {
            finish("remove", std::move(done), [this] {
                stored.reset();
                storedEnabled = false;
                view.reset();
                enabled = false;
            });
        }
        bool isEnabled() const override {
            std::lock_guard g(m);
            return enabled;
        }
        std::optional<platform::DnsSettings> dnsSettings() const override {
            std::lock_guard g(m);
            return view;
        }
        void setDnsSettings(std::optional<platform::DnsSettings> s) override {
            std::lock_guard g(m);
            view = std::move(s);
        }
        std::vector<std::string> onDemandRules() const override {
            std::lock_guard g(m);
            return rules;
        }
        void setOnDemandRules(std::vector<std::string> r) override {
            std::lock_guard g(m);
            rules = std::move(r);
        }
    };

    FakeDnsSettingsManager() : m_(std::make_shared<Manager>()) { previous_ = platform::setDnsSettingsManager(m_); }
    ~FakeDnsSettingsManager() { platform::setDnsSettingsManager(previous_); }
    FakeDnsSettingsManager(const FakeDnsSettingsManager&) = delete;
    FakeDnsSettingsManager& operator=(const FakeDnsSettingsManager&) = delete;

    Manager* operator->() { return m_.get(); }
    void preset(platform::DnsSettings s, bool enabled) {
        std::lock_guard g(m_->m);
        m_->stored = std::move(s);
        m_->storedEnabled = enabled;
    }
    void failNext(const std::string& op, const std::string& error) {
        std::lock_guard g(m_->m);
        m_->errors[op] = error;
    }
    void hold(const std::string& op, bool on = true) {
        std::lock_guard g(m_->m);
        m_->held[op] = on;
    }
    // Answers every held call now, successfully (a late completion).
    void releaseHeld() {
        std::vector<platform::DnsSettingsManager::Completion> late;
        {
            std::lock_guard g(m_->m);
            late.swap(m_->heldCompletions);
        }
        for (auto& c : late)
            if (c) c(std::nullopt);
    }
    std::vector<std::string> calls() {
        std::lock_guard g(m_->m);
        return m_->log;
    }
    std::optional<platform::DnsSettings> stored() {
        std::lock_guard g(m_->m);
        return m_->stored;
    }

private:
    std::shared_ptr<Manager> m_;
    std::shared_ptr<platform::DnsSettingsManager> previous_;
};

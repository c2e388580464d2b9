#pragma once
// Scripted host-name lookups; installs itself for its lifetime. An unscripted name does not
// exist. Every lookup is recorded as "<host> v4" or "<host> any".
//
//     FakeHostResolver dns;
//     dns.answer("canary.example", {platform::HostLookup::Outcome::Found, {"192.0.2.53"}});
//     dns.sequence("apple.com", {found, failed, found});   // successive answers, the last repeats
#include "platform/HostResolver.h"

#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class FakeHostResolver {
public:
    using Lookup = platform::HostLookup;
    static Lookup found(std::vector<std::string> a = {"203.0.113.7"}) { return {Lookup::Outcome::Found, std::move(a)}; }
    static Lookup noSuchHost() { return {Lookup::Outcome::NoSuchHost, {}}; }
    static Lookup failed() { return {Lookup::Outcome::Failed, {}}; }

    struct Resolver : platform::HostResolver {
        std::mutex m;
        std::map<std::string, std::deque<Lookup>> answers;
        std::vector<std::string> log;
        Lookup lookup(const std::string& host, bool ipv4Only) override {
            std::lock_guard g(m);
            log.push_back(host + (ipv4Only ? " v4" : " any"));
            auto it = answers.find(host);
            if (it == answers.end() || it->second.empty()) return noSuchHost();
            Lookup a = it->second.front();
            if (it->second.size() > 1) it->second.pop_front();
            return a;
        }
    };

    FakeHostResolver() : r_(std::make_shared<Resolver>()) { previous_ = platform::setHostResolver(r_); }
    ~FakeHostResolver() { platform::setHostResolver(previous_); }
    FakeHostResolver(const FakeHostResolver&) = delete;
    FakeHostResolver& operator=(const FakeHostResolver&) = delete;

    void answer(const std::string& host, Lookup a) { sequence(host, {std::move(a)}); }
    void sequence(const std::string& host, std::vector<Lookup> list) {
        std::lock_guard g(r_->m);
        r_->answers[host] = std::deque<Lookup>(list.begin(), list.end());
    }
    std::vector<std::string> lookups() {
        std::lock_guard g(r_->m);
        return r_->log;
    }
    void clear() {
        std::lock_guard g(r_->m);
        r_->log.clear();
    }

private:
    std::shared_ptr<Resolver> r_;
    std::shared_ptr<platform::HostResolver> previous_;
};

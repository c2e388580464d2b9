#pragma once
// The system DNS-over-HTTPS setting: keeps the DNS configuration that this application saves in
// line with the web-filter policy. The callers decide whether filtering is wanted; this only
// saves or removes the setting, one change at a time on its own serial queue.
//
// macOS may leave a newly saved setting switched off (the user switches it on in System
// Settings); the program never switches it on itself. A setting left off is removed again.
//
// Threads: every change runs on the queue "com.quorvell.macdns". `applied` and
// `activationBlocked` are read and written under the object's lock.
#include "platform/Dispatch.h"

#include <memory>
#include <mutex>
#include <string>

class MacDns : public std::enable_shared_from_this<MacDns> {
public:
    // The filter provider's service domain: the question of the reachability probe.
    static constexpr const char* probeDomain = "filter.quorvell.example";
    // How long each platform call may take (the probe as a whole, and each load, save and
    // removal); tests shorten them.
    struct Limits {
        double probe = 8;
        double manager = 20;
    };

    static MacDns& shared();
    // A separate instance (tests), or the one shared() answers from now on.
    static std::shared_ptr<MacDns> make();
    static std::shared_ptr<MacDns> setSharedForTests(std::shared_ptr<MacDns> next);

    // Queues the change and returns at once: with `on` and a URL the setting is saved,
    // otherwise it is removed.
    void sync(bool on, const std::string& dohUrl, const std::string& resolverIp);
    // The same work; returns once it is done (behind anything queued). Never call on the queue.
    void syncNow(bool on, const std::string& dohUrl, const std::string& resolverIp);

    std::string applied() const;
    void setApplied(const std::string& url);
    bool activationBlocked() const;
    void setActivationBlocked(bool blocked);

    void setLimits(Limits limits);
    Limits limits() const;

    // One DNS-over-HTTPS request straight to `resolverIp` with the URL's host as the TLS name:
    // true when the endpoint answers with an HTTP/1.x 200 status line. Bounded by limits().probe.
    bool endpointReachable(const std::string& resolverIp, const std::string& dohUrl) const;
    // The probe's DNS question: ID 0, recursion desired, one A question for probeDomain.
    static std::string probeQuery();
    // True when the reply begins with an HTTP/1.x status line whose code is 200.
    static bool statusIs200(const std::string& replyStart);

private:
    MacDns();
    void work(bool on, const std::string& dohUrl, const std::string& resolverIp);
    void apply(const std::string& dohUrl, const std::string& resolverIp);
    void clear();
    bool load();
    bool save();
    void removeSync();
    static void note(const std::string& text);

    std::shared_ptr<platform::Queue> gate_;
    mutable std::mutex lock_;
    std::string applied_;
    bool activationBlocked_ = false;
    Limits limits_;
};

// The network fixes: the DNS flush, the DNS and proxy check with its reset, and the connection test.
#include "tray/Fixes.h"

#include "main/Brand.h"
#include "main/Kind.h"
#include "platform/Clock.h"
#include "platform/Dispatch.h"
#include "platform/HttpTransport.h"
#include "platform/Ui.h"
#include "tray/AppController.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <netdb.h>

namespace fixes {

namespace {

const char* const kFlushed = "Flushed the DNS cache. If a website still won't load, close and reopen your browser.";

bool flushDns() { return succeeded(Shell::run("/usr/bin/dscacheutil", {"-flushcache"}, 20)); }

// Seconds on the monotonic clock, to the microsecond (no rounding noise in the millisecond figures).
double since(double start) { return std::round((platform::clock().uptime() - start) * 1e6) / 1e6; }
int64_t ms(double seconds) { return int64_t(std::floor(seconds * 1000 + 1e-9)); }

std::string mbps(double v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1f", v);
    return buf;
}

// One connection test in flight. Each step (a probe, the download) is raced by its own wait;
// whichever ends first moves on, the other finds the step gone.
struct NetRun : std::enable_shared_from_this<NetRun> {
    std::function<void(NetResult)> done;
    std::string base;
    NetResult result;
    std::vector<int64_t> samples;
    std::mutex lock;
    int step = 0;  // generation: 1-4 the probes, 5 the download
    std::shared_ptr<platform::HttpTask> task;

    void start() {
        auto self = shared_from_this();
        platform::dispatch().global().async([self] {
            const double t0 = platform::clock().uptime();
            addrinfo hints{};
            hints.ai_socktype = SOCK_STREAM;
            addrinfo* found = nullptr;
            // The outcome is not looked at: only the time the lookup took.
            if (::getaddrinfo(dnsTimingHost().c_str(), nullptr, &hints, &found) == 0 && found) ::freeaddrinfo(found);
            self->result.dnsMs = ms(since(t0));
            if (platform::isWebUrl(self->base + "/__down?bytes=1")) self->probe(0);
            else self->download();
        });
    }

    // Starts `url` as generation `gen`; `ended` runs on the global queue with the response, or
    // with nothing when `wait` seconds passed first.
    void fetch(int gen, const std::string& url, double wait, size_t maxBody,
               std::function<void(std::optional<platform::HttpResponse>, double elapsed)> ended) {
        auto self = shared_from_this();
        const double t0 = platform::clock().uptime();
        platform::HttpRequest rq;
        rq.method = "GET";
        rq.url = url;
        rq.timeout = wait;
        rq.maxBody = maxBody;
        {
            std::lock_guard g(lock);
            step = gen;
        }
        auto task = platform::httpTransport().start(rq, [self, gen, t0, ended](platform::HttpResponse r) {
            const double elapsed = since(t0);
            {
                std::lock_guard g(self->lock);
                if (self->step != gen) return;
                self->step = -gen;  // ended
            }
            auto shared = std::make_shared<platform::HttpResponse>(std::move(r));
            platform::dispatch().global().async([ended, shared, elapsed] { ended(*shared, elapsed); });
        });
        {
            std::lock_guard g(lock);
            if (step == gen) this->task = task;
        }
        platform::dispatch().global().after(wait, [self, gen, ended] {
            std::shared_ptr<platform::HttpTask> late;
            {
                std::lock_guard g(self->lock);
                if (self->step != gen) return;
                self->step = -gen;
                late = std::move(self->task);
            }
            if (late) late->cancel();
            ended(std::nullopt, 0);
        });
    }

    void probe(int index) {
        if (index >= 4) {
            result.latencyMs = samples.empty() ? 0 : *std::min_element(samples.begin(), samples.end());
            download();
            return;
        }
        auto self = shared_from_this();
        fetch(index + 1, base + "/__down?bytes=1", 10, 1 << 20,
              [self, index](std::optional<platform::HttpResponse> r, double elapsed) {
                  // Only an HTTP answer counts; the first probe warms the connection up.
                  if (r && r->status > 0 && index != 0) self->samples.push_back(ms(elapsed));
                  self->probe(index + 1);
              });
    }

    void download() {
        auto self = shared_from_this();
        const std::string url = base + "/__down?bytes=10000000";
        if (!platform::isWebUrl(url)) {
            finish();
            return;
        }
        fetch(5, url, 30, 12u << 20, [self](std::optional<platform::HttpResponse> r, double elapsed) {
            if (r && r->status == 200 && !r->body.empty()) {
                const double seconds = std::max(elapsed, 0.05);
                self->result.downMbps = double(r->body.size()) * 8 / 1000000 / seconds;
                self->result.ok = true;
            }
            self->finish();
        });
    }

    void finish() {
        auto self = shared_from_this();
        platform::dispatch().main().async([self] {
            auto d = std::move(self->done);
            if (d) d(self->result);
        });
    }
};

} // namespace

std::string netVerdict(const NetResult& r) {
    if (!r.ok) return "Couldn’t reach the internet";
    if (r.downMbps >= 25 && r.latencyMs < 400) return "Your connection looks healthy.";
    if (r.downMbps >= 25)
        return "Good speed, but a high response time (latency) — this can make things feel laggy even on a fast "
               "connection.";
    if (r.downMbps >= 8) return "Your connection is usable but on the slower side.";
    return "Your connection looks slow — this may be why things feel sluggish.";
}

std::string netReport(const NetResult& r) {
    if (!r.ok) return "Connection test failed (offline?).";
    return "Connection test: " + mbps(r.downMbps) + " Mbps down, " + std::to_string(r.latencyMs) + " ms latency, " +
           std::to_string(r.dnsMs) + " ms DNS.";
}

void runNetTest(std::function<void(NetResult)> done) {
    auto run = std::make_shared<NetRun>();
    run->done = std::move(done);
    run->base = speedTestBase();
    while (!run->base.empty() && run->base.back() == '/') run->base.pop_back();
    run->start();
}

// ---- the actions -----------------------------------------------------------------------------

void Engine::addNetwork() {
    rows_.push_back({"fixFlushDns", "flush_dns", "Flush DNS cache", "",
                     [](Done done) { done(flushDns() ? kFlushed : "Couldn't flush the DNS cache."); }});
    Row check;
    check.action = "fixNetCheck";
    check.id = "net_check";
    check.label = "Check & fix DNS / proxy";
    check.custom = [this] { netCheck(); };
    rows_.push_back(std::move(check));
    Row test;
    test.action = "fixNetTest";
    test.id = "net_test";
    test.label = "Test my connection";
    test.custom = [this] { netTest(); };
    rows_.push_back(std::move(test));
}

void Engine::netCheck() {
    auto a = app();
    if (!a) return;
    std::shared_ptr<NetFixFeature> netFix = a->features().netFix;
    auto self = shared_from_this();
    platform::dispatch().global().async([self, netFix] {
        const bool flushed = flushDns();
        auto findings = netFix->check();
        platform::dispatch().main().async(
            [self, findings, flushed] { self->showNetCheck(findings, flushed); });
    });
}

void Engine::showNetCheck(const std::vector<NetFixFeature::Finding>& findings, bool flushed) {
    const size_t n = findings.size();
    platform::Alert alert;
    if (n > 0) {
        alert.message = "Found " + std::to_string(n) + " setting" + (n == 1 ? "" : "s") + " that can stop websites loading";
        std::string lines;
        for (const auto& f : findings) lines += (lines.empty() ? "" : "\n") + ("• " + f.service + ": " + f.detail);
        alert.informative = lines +
                            "\n\nReset these to automatic? macOS asks for an administrator’s password to change network "
                            "settings. Quorvell web filtering is not affected.";
        alert.buttons = {"Reset them", "Cancel"};
    } else {
        alert.message = "No problems found";
        const char* flush = flushed ? "and the DNS cache has been flushed." : "but the DNS cache couldn't be flushed.";
        alert.informative = std::string("The DNS and proxy settings look normal, ") + flush +
                            " If a website still won't load, restart your browser (Chrome keeps its own cache).";
        alert.buttons = {"Restart Chrome", "Close"};
    }
    if (platform::runAlert(alert).button != platform::alertFirstButton) return;
    auto self = shared_from_this();
    platform::dispatch().global().async([self, findings] { self->resetAfterNetCheck(findings); });
}

namespace {

struct NetReset {
    std::vector<NetFixFeature::Finding> findings;
    std::shared_ptr<NetFixFeature> netFix;
    bool hasChrome = false;
    std::vector<std::string> messages;

    // Checks up to `left` more times whether the browser still runs, half a second apart.
    static void waitForQuit(std::shared_ptr<NetReset> r, int left, std::function<void()> then) {
        if (left <= 0 || !r->netFix->chromeRunning()) {
            then();
            return;
        }
        platform::dispatch().global().after(0.5, [r, left, then] { waitForQuit(r, left - 1, then); });
    }
};

} // namespace

void Engine::resetAfterNetCheck(const std::vector<NetFixFeature::Finding>& findings) {
    auto a = app();
    if (!a) return;
    auto r = std::make_shared<NetReset>();
    r->findings = findings;
    r->netFix = a->features().netFix;
    std::vector<NetFixFeature::Finding> system;
    for (const auto& f : findings) {
        if (f.kind == "chrome") r->hasChrome = true;
        else system.push_back(f);
    }
    const bool running = r->netFix->chromeRunning();
    if (!system.empty()) {
        const std::string res = r->netFix->resetNetwork(system);
        r->messages.push_back(res.empty()         ? "Network DNS and proxy settings reset to automatic, and the DNS cache flushed."
                              : res == "cancelled" ? "Network settings left as they were (cancelled)."
                                                   : res);
    }
    auto self = shared_from_this();
    auto finishReset = [self, r] {
        const std::string text = r->messages.empty() ? "Nothing changed." : [&] {
            std::string t;
            for (const auto& m : r->messages) t += (t.empty() ? "" : " ") + m;
            return t;
        }();
        std::string summary;
        if (r->findings.empty()) summary = "No problems found. ";
        else {
            for (const auto& f : r->findings) summary += (summary.empty() ? "" : "; ") + (f.service + ": " + f.detail);
            summary += ". ";
        }
        self->finish("net_check", "Check & fix DNS / proxy", text, summary + text);
    };
    if (!(r->hasChrome || findings.empty()) || (!running && !r->hasChrome)) {
        finishReset();
        return;
    }
    auto reopen = [r, finishReset] {
        if (r->hasChrome) {
            const std::string res = r->netFix->resetChromeDns();
            r->messages.push_back(res.empty() ? "Chrome’s Secure DNS set back to automatic." : res);
        }
        Shell::sh("/usr/bin/open -a \"Google Chrome\" 2>/dev/null");
        r->messages.push_back("Chrome restarted.");
        finishReset();
    };
    if (running) {
        Shell::sh("/usr/bin/osascript -e 'tell application \"Google Chrome\" to quit' 2>/dev/null");
        NetReset::waitForQuit(r, 20, reopen);
    } else {
        reopen();
    }
}

void Engine::netTest() {
    auto a = app();
    if (!a || netTesting_) return;
    netTesting_ = true;
    a->notify("net-test", std::string(Kind::appName),
              "Testing your connection — download speed, delay and DNS. One moment…", "", "");
    auto self = shared_from_this();
    runNetTest([self](NetResult r) { self->showNetVerdict(r); });
}

void Engine::showNetVerdict(const NetResult& r) {
    netTesting_ = false;
    platform::Alert alert;
    alert.message = netVerdict(r);
    if (r.ok) {
        alert.informative = "Download: " + mbps(r.downMbps) + " Mbps\nResponse time: " + std::to_string(r.latencyMs) +
                            " ms\nDNS lookup: " + std::to_string(r.dnsMs) + " ms";
        alert.style = platform::AlertStyle::Informational;
    } else {
        alert.informative = "The connection test couldn’t complete — you may be offline. If this keeps happening, log a "
                            "ticket and we’ll take a look.";
        alert.style = platform::AlertStyle::Warning;
    }
    alert.buttons = {"OK"};
    const bool tickets = Brand::on("tickets");
    if (tickets) alert.buttons.push_back("Log a ticket about it");
    const int answer = platform::runAlert(alert).button;
    if (auto a = app()) a->logSelfFix("net_test", "Test my connection", netReport(r));
    if (tickets && answer == platform::alertSecondButton) openNewTicket();
}

} // namespace fixes

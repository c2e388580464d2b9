#pragma once
// The "Fix a problem" actions behind the tray's fix rows: one engine, and each fix one row of
// data (action, self-fix id, label, confirmation, work, texts).
//
// The common shape: the action runs on the main thread; a row with a confirmation asks first
// and "Cancel" ends it without a report; the work runs in one block on the global queue (waits
// are delayed steps, so virtual time drives them); its result text is posted as the fix-result
// notification (popup id "fix") from the main queue and reported to the provider as a self-fix.
// Actions whose result has details to read (the network check, the connection test, the
// security check, the quick scan) or that ask for input (the phishing report) run a flow of
// their own, still one row each.
//
// A command counts as done only when it started, exited 0 and did not time out; where a Part's
// text would claim success over a failed command, the row says "Couldn't …" instead.
#include "main/Shell.h"
#include "seams/TrayFeatures.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace fixes {

// Hands the result text to the engine, once.
using Done = std::function<void(const std::string& text)>;

struct Row {
    std::string action;   // the menu's action name ("fixClearTemp")
    std::string id;       // the self-fix id ("clear_temp")
    std::string label;    // the report's label ("Clear temporary files")
    std::string confirm;  // the question asked first; empty: none
    // The work: on the global queue (on the calling main thread when `onMain`); ends with done().
    std::function<void(Done done)> work;
    bool onMain = false;
    // An action with a flow of its own, run on the main thread in place of the common shape.
    std::function<void()> custom{};
};

// "Left as it was — the administrator prompt was declined."
extern const char* const kDeclined;

// Done: started, exited 0, not stopped at its time-out.
bool succeeded(const Shell::Result& r);
// An administrator script's outcome: success, declined ("-128" in the error output) or failure.
std::string adminOutcome(const Shell::Result& r, const std::string& success, const std::string& failure);
// A shell line through /bin/sh -c, with its exit status (Shell::sh keeps only the output).
Shell::Result shLine(const std::string& line, double timeout = 30);

// The user's temporary folder ($TMPDIR, else /tmp), without a trailing "/".
std::string temporaryDirectory();

// Deletes the files (never folders, never through a link) at the top level of `folder` last
// changed before `cutoff` (Unix seconds). Counts what went and the bytes it held.
struct Cleared {
    int64_t count = 0;
    int64_t bytes = 0;
};
Cleared clearOldFiles(const std::string& folder, double cutoff);
std::string clearTempText(const Cleared& c);

// Removes every top-level entry of `folder` whose lower-cased name contains `needle` (lower
// case), files and folders alike, a link as a link. False when the folder cannot be listed.
bool removeMatching(const std::string& folder, const std::string& needle);

// ---- connection test -------------------------------------------------------------------------

struct NetResult {
    double downMbps = 0;
    int64_t latencyMs = 0;
    int64_t dnsMs = 0;
    bool ok = false;
};
// The verdict's message text and the report's result.
std::string netVerdict(const NetResult& r);
std::string netReport(const NetResult& r);
// Settings: the host looked up to time DNS, and the speed-test base address ("https://host").
std::string dnsTimingHost();
std::string speedTestBase();
inline constexpr const char* kDnsHostKey = "qv_nettest_dns_host";
inline constexpr const char* kSpeedBaseKey = "qv_nettest_speed_base";
// The network time servers of "Fix the clock".
inline constexpr const char* kTimeServerKey = "qv_time_server";
inline constexpr const char* kTimeServerFallbackKey = "qv_time_server_fallback";
std::string timeServer();
std::string timeServerFallback();

// Runs the test asynchronously: the lookup on the global queue, then four probes (each waited
// for at most 10 s, the first never counted), then the download (30 s). `done` runs on the
// main queue with the result. Only a probe that brought an HTTP response counts, and the
// download only with status 200.
void runNetTest(std::function<void(NetResult)> done);

// ---- support bundle --------------------------------------------------------------------------

// "QV-Diagnostics-" + host ("Mac" when empty) + "-" + local "yyyyMMdd-HHmm", blanks and "/"
// replaced by "-".
std::string bundleName(const std::string& host, double now);
std::string healthText(const std::vector<HealthSnapshotFeature::Row>& rows);
std::string crashesText(const std::vector<CrashReportsFeature::Entry>& entries);

// ---- the engine ------------------------------------------------------------------------------

class Engine : public FixFeature, public std::enable_shared_from_this<Engine> {
public:
    Engine();
    void connect(std::weak_ptr<FixHost> host) override;
    bool present() const override { return true; }
    bool has(const std::string& action) const override;
    void run(const std::string& action) override;

    const std::vector<Row>& rows() const { return rows_; }
    const Row* row(const std::string& action) const;

private:
    std::shared_ptr<FixHost> app() const { return app_.lock(); }
    // The modal OK/Cancel question; true only for "OK".
    bool confirmFix(const std::string& text) const;
    // On the main queue: the fix-result notification, then the report (the text unless given).
    void finish(const std::string& id, const std::string& label, const std::string& text,
                const std::optional<std::string>& report = std::nullopt) const;
    Done doneFor(const Row& row) const;
    // The status reply's "new" link, else the edition's new-ticket page.
    std::string newTicketUrl() const;
    void openNewTicket() const;

    void addMaintenance();
    void addCleanUp();
    void addOpeners();
    void addNetwork();
    void addSecurity();
    void addBundle();
    Row restart(const std::string& action, const std::string& id, const std::string& label,
                std::vector<std::string> kill, const std::string& open);

    void toggleBatterySaver();
    void netCheck();
    // `flushed`: whether the DNS flush before the check succeeded.
    void showNetCheck(const std::vector<NetFixFeature::Finding>& findings, bool flushed);
    void resetAfterNetCheck(const std::vector<NetFixFeature::Finding>& findings);
    void netTest();
    void showNetVerdict(const NetResult& r);
    void secureCheck();
    void showSecureCheck(const std::vector<SecureFixFeature::Item>& items);
    void offerFileVault(const std::vector<std::string>& summary, const std::string& note);
    void quickScan();
    void reportPhish();
    void supportBundle();

    std::weak_ptr<FixHost> app_;
    std::vector<Row> rows_;
    bool netTesting_ = false;  // main thread
};

} // namespace fixes

#pragma once
// Replaces the running menu-bar application with a newer build offered by the PSA server:
// download, checksum, unpack, signature check, swap with rollback, relaunch.
//
// Before a build is installed all of this holds: the address and every redirect are http or
// https and the answer is 200; the checksum matches when the offer has one; the platform's code
// signature check accepts the bundle; the bundle's own (signed) version is newer than the running
// one; the archive unpacks only inside a private work folder, within size and entry caps. Each
// install step has a time-out; a step that runs over it is stopped and the swap rolled back, and
// one that does not stop within a few seconds more is left to end on its own.
//
// Threads: update() and busy() on the main thread (busy() anywhere); the download completes on a
// transport thread and the install runs on a worker thread of its own; the completion and the
// relaunch's quit are queued on the main queue.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

namespace MacUpdater {

struct UpdateError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// An update is being downloaded or installed (set and cleared on the main thread).
bool busy();

// Starts an update; `completion` gets nothing on success or a message for the user. The early
// refusals (busy, a link that is not a web address, a copy outside an application bundle, the
// skip rules) call it at once, before update() returns; every other outcome later, on the main
// queue.
void update(const std::string& version, const std::string& url, const std::string& sha256,
            std::function<void(const std::optional<std::string>&)> completion);

// Why an offer is not installed now, or nothing.
std::optional<std::string> skipReason(const std::string& version, const std::string& sha256);

// The install steps (run off the main thread).
void install(const std::shared_ptr<const std::string>& zipData);
void replaceContents(const std::string& app, const std::string& fresh);
void relaunch(const std::string& app);

// What the install works with; tests replace parts of it.
struct Environment {
    // The running application bundle ("" when this copy does not run from one).
    std::function<std::string()> runningBundle;
    // Whether this process may write to the folder or bundle.
    std::function<bool(const std::string& path)> writable;
    // Starts the bundle's executable as a new, detached process; false when it could not start.
    std::function<bool(const std::string& bundle, const std::atomic<bool>& cancel)> launch;
    // Runs on the main queue after a successful install: approve the quit, then terminate.
    std::function<void()> quit;
    double requestTimeout = 60;    // without data
    double resourceTimeout = 180;  // the whole transfer
    double stepTimeout = 300;      // unpack, verify, copy
    double relaunchTimeout = 10;
    uint64_t maxArchiveBytes = uint64_t(512) << 20;
    uint64_t maxUnpackedBytes = uint64_t(1) << 30;
    uint64_t maxEntries = 100000;
};
Environment& environment();
// Puts back the shipped environment (quit stays as set by the tray).
void resetEnvironment();

} // namespace MacUpdater

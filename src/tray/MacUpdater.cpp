#include "tray/MacUpdater.h"
#include "main/Kind.h"
#include "main/RemoteLog.h"
#include "platform/Archive.h"
#include "platform/ChildDescriptors.h"
#include "platform/ChildSignals.h"
#include "platform/Clock.h"
#include "platform/CodeSignature.h"
#include "platform/Crypto.h"
#include "platform/Defaults.h"
#include "platform/Dispatch.h"
#include "platform/HttpTransport.h"
#include "platform/Paths.h"
#include "platform/Plist.h"
#include "tray/Versions.h"

#include <atomic>
#include <cctype>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <plist/plist.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace fs = std::filesystem;

namespace MacUpdater {
namespace {

constexpr const char* kLastVersion = "qvtray.update.lastVersion";
constexpr const char* kLastAt = "qvtray.update.lastAt";
constexpr const char* kLastInstalledSha = "qvtray.update.lastInstalledSha";
constexpr int kMaxRedirects = 5;
constexpr const char* kNoBundle = "this copy does not run from an application bundle";

std::atomic<bool> gBusy{false};

std::mutex& envLock() {
    static std::mutex m;
    return m;
}

std::string lower(std::string s) {
    for (auto& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

std::optional<std::string> storedString(const char* key) {
    auto v = platform::defaults().get(key);
    if (v && v->is_string()) return v->get<std::string>();
    return std::nullopt;
}

double storedDouble(const char* key) {
    auto v = platform::defaults().get(key);
    return v && v->is_number() ? v->get<double>() : 0;
}

std::string plistString(const std::string& file, const char* key) {
    std::string data;
    if (!platform::readFile(file, data) || data.size() > (16u << 20)) return "";
    plist_t root = nullptr;
    plist_from_memory(data.data(), static_cast<uint32_t>(data.size()), &root);
    if (!root) return "";
    const std::string value = platform::plistDictString(root, key).value_or("");
    plist_free(root);
    return value;
}

std::string shippedRunningBundle() {
    fs::path exe = platform::executablePath();
    fs::path macos = exe.parent_path(), contents = macos.parent_path(), app = contents.parent_path();
    if (macos.filename() == "MacOS" && contents.filename() == "Contents" && app.extension() == ".app")
        return app.string();
    return "";
}

bool shippedWritable(const std::string& path) { return ::access(path.c_str(), W_OK) == 0; }

bool shippedLaunch(const std::string& bundle, const std::atomic<bool>&) {
    std::string name = plistString(bundle + "/Contents/Info.plist", "CFBundleExecutable");
    if (name.empty() || name.find('/') != std::string::npos) return false;
    std::string exe = bundle + "/Contents/MacOS/" + name;
    // A fresh start: no descriptor of this run's but 0–2, ...
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (platform::closeOthersAtSpawn(actions) != 0) {
        posix_spawn_file_actions_destroy(&actions);
        return false;
    }
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
    platform::defaultSignalsAtSpawn(attr);  // ... nor this run's SIGPIPE or its parent's ignores
    std::vector<char*> argv{exe.data(), nullptr};
    pid_t pid = 0;
    int rc = posix_spawn(&pid, exe.c_str(), &actions, &attr, argv.data(), environ);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return false;
    std::thread([pid] { ::waitpid(pid, nullptr, 0); }).detach();
    return true;
}

Environment shipped() {
    Environment e;
    e.runningBundle = shippedRunningBundle;
    e.writable = shippedWritable;
    e.launch = shippedLaunch;
    e.quit = [] {};
    return e;
}

Environment& envSlot() {
    static Environment e = shipped();
    return e;
}

Environment snapshot() {
    std::lock_guard<std::mutex> g(envLock());
    return envSlot();
}

// How long a step that was told to stop may take to stop before it is left behind.
constexpr double kStepStopGrace = 5;

// Runs one install step on a worker thread, bounded by `limit` seconds of dispatch time. Steps
// stop soon after `cancel` is set; a step that ran over its limit ends with an error, also when it
// happened to finish meanwhile. A step that ignores `cancel` is left running once the grace is
// over: it owns the state it shares with this call, and `step` must own (copy) whatever it works
// with, since the caller goes on and frees its own.
void runStep(const std::string& what, double limit, std::function<void(const std::atomic<bool>&)> step) {
    struct State {
        std::mutex m;
        std::condition_variable cv;
        bool done = false, timedOut = false, givenUp = false, inTime = false;
        std::exception_ptr error;
        std::atomic<bool> cancel{false};
        std::function<void(const std::atomic<bool>&)> step;
    };
    auto st = std::make_shared<State>();
    st->step = std::move(step);
    auto queue = platform::dispatch().serialQueue("qv.update");
    auto timer = platform::dispatch().timer(*queue, limit, 0, [st] {
        {
            std::lock_guard<std::mutex> g(st->m);
            st->timedOut = true;
        }
        st->cancel = true;
        st->cv.notify_all();
    });
    auto grace = platform::dispatch().timer(*queue, limit + kStepStopGrace, 0, [st] {
        {
            std::lock_guard<std::mutex> g(st->m);
            st->givenUp = true;
        }
        st->cv.notify_all();
    });
    std::thread worker([st] {
        std::exception_ptr error;
        try {
            st->step(st->cancel);
        } catch (...) {
            error = std::current_exception();
        }
        st->step = nullptr;  // what it holds goes now, not with the last reference
        {
            std::lock_guard<std::mutex> g(st->m);
            st->done = true;
            st->inTime = !st->timedOut;
            st->error = error;
        }
        st->cv.notify_all();
    });
    bool done;
    {
        std::unique_lock<std::mutex> l(st->m);
        st->cv.wait(l, [&] { return st->done || st->givenUp; });
        done = st->done;
    }
    timer->cancel();
    grace->cancel();
    if (!done) {
        worker.detach();
        RemoteLog::write("update: " + what + " did not stop when told to; left behind");
        throw UpdateError(what + " did not finish within " + std::to_string(int(limit)) + " s");
    }
    worker.join();
    if (!st->inTime) throw UpdateError(what + " did not finish within " + std::to_string(int(limit)) + " s");
    if (st->error) std::rethrow_exception(st->error);
}

void check(const std::atomic<bool>& cancel) {
    if (cancel) throw UpdateError("stopped");
}

// Copies a bundle tree: folders, regular files and links as they are.
void copyTree(const fs::path& from, const fs::path& to, const std::atomic<bool>& cancel) {
    std::error_code ec;
    fs::create_directory(to, from, ec);
    if (ec) throw UpdateError("could not copy the new copy into place: " + ec.message());
    for (fs::recursive_directory_iterator it(from, ec), end; !ec && it != end; it.increment(ec)) {
        check(cancel);
        const fs::path target = to / it->path().lexically_relative(from);  // a link by its own name
        const auto st = it->symlink_status(ec);
        if (ec) break;
        if (fs::is_symlink(st)) {
            fs::copy_symlink(it->path(), target, ec);
        } else if (fs::is_directory(st)) {
            fs::create_directory(target, it->path(), ec);
        } else if (fs::is_regular_file(st)) {
            fs::copy_file(it->path(), target, ec);
        } else {
            throw UpdateError("the new copy holds a special file");
        }
        if (ec) break;
    }
    if (ec) throw UpdateError("could not copy the new copy into place: " + ec.message());
}

// The in-place swap of Contents; leaves Contents.old for the caller to drop or roll back to.
void swapContents(const fs::path& app, const fs::path& fresh) {
    std::error_code ec;
    const fs::path c = app / "Contents", n = app / "Contents.new", o = app / "Contents.old";
    fs::remove_all(n, ec);
    fs::remove_all(o, ec);
    const double limit = snapshot().stepTimeout;
    try {
        runStep("copying", limit, [from = fresh / "Contents", n](const std::atomic<bool>& cancel) {
            copyTree(from, n, cancel);
        });
    } catch (...) {
        fs::remove_all(n, ec);
        throw;
    }
    fs::rename(c, o, ec);
    if (ec) {
        fs::remove_all(n, ec);
        throw UpdateError("could not move the old contents aside: " + ec.message());
    }
    fs::rename(n, c, ec);
    if (ec) {
        const std::string why = ec.message();
        fs::rename(o, c, ec);
        fs::remove_all(n, ec);
        throw UpdateError("could not put the new contents in place: " + why);
    }
}

void startNewCopy(const std::string& app) {
    const Environment env = snapshot();
    runStep("relaunching", env.relaunchTimeout, [launch = env.launch, app](const std::atomic<bool>& cancel) {
        if (!launch || !launch(app, cancel)) RemoteLog::write("update: could not start the new copy");
    });
}

void queueQuit() {
    auto quit = snapshot().quit;
    platform::dispatch().main().async([quit] {
        if (quit) quit();
    });
}

struct Attempt {
    std::string version, sha256, url;
    std::function<void(const std::optional<std::string>&)> completion;
    std::mutex m;
    bool downloading = true;
    int redirects = 0;
    std::shared_ptr<platform::HttpTask> task;
    std::shared_ptr<platform::Queue> queue;
    std::shared_ptr<platform::Timer> deadline;

    // Takes the download's end for the caller; false when another path already ended it.
    bool endDownload() {
        std::lock_guard<std::mutex> g(m);
        if (!downloading) return false;
        downloading = false;
        if (deadline) deadline->cancel();
        deadline.reset();
        return true;
    }
};

void finish(const std::shared_ptr<Attempt>& a, const std::optional<std::string>& message) {
    if (message) {
        RemoteLog::write("update: failed — " + *message);
    } else {
        if (!a->sha256.empty()) {
            platform::defaults().set(kLastInstalledSha, a->sha256);
            platform::defaults().synchronize();
        }
        RemoteLog::write("update: installed, relaunching");
        // Recorded and logged first: the quit may end the process before anything else runs.
        queueQuit();
    }
    {
        std::lock_guard<std::mutex> g(a->m);
        a->task.reset();
    }
    platform::dispatch().main().async([a, message] {
        {
            std::lock_guard<std::mutex> g(a->m);
            a->deadline.reset();
        }
        gBusy = false;
        if (a->completion) a->completion(message);
    });
}

void installDownloaded(const std::shared_ptr<Attempt>& a, const std::shared_ptr<const std::string>& body) {
    RemoteLog::write("update: downloaded " + std::to_string(body->size()) + " bytes");
    if (!a->sha256.empty() && platform::crypto::sha256Hex(*body) != lower(a->sha256)) {
        finish(a, "The downloaded update did not match its checksum, so it was not installed.");
        return;
    }
    try {
        install(body);
    } catch (const std::exception& e) {
        finish(a, std::string("The update could not be installed: ") + e.what());
        return;
    }
    finish(a, std::nullopt);
}

std::string resolveLocation(const std::string& base, const std::string& location) {
    if (location.find("://") != std::string::npos || location.rfind("file:", 0) == 0) return location;
    const size_t schemeEnd = base.find("://");
    if (schemeEnd == std::string::npos) return location;
    if (location.rfind("//", 0) == 0) return base.substr(0, schemeEnd + 1) + location;
    size_t pathStart = base.find('/', schemeEnd + 3);
    std::string origin = pathStart == std::string::npos ? base : base.substr(0, pathStart);
    if (!location.empty() && location[0] == '/') return origin + location;
    std::string path = pathStart == std::string::npos ? "/" : base.substr(pathStart);
    path = path.substr(0, path.find_first_of("?#"));
    return origin + path.substr(0, path.rfind('/') + 1) + location;
}

void fetch(const std::shared_ptr<Attempt>& a, const std::string& url);

void onResponse(const std::shared_ptr<Attempt>& a, const std::string& url, platform::HttpResponse r) {
    const int s = r.status;
    if ((s == 301 || s == 302 || s == 303 || s == 307 || s == 308) && r.headers.count("location")) {
        {
            std::lock_guard<std::mutex> g(a->m);
            if (!a->downloading) return;
        }
        const std::string next = resolveLocation(url, r.headers["location"]);
        std::optional<std::string> refusal;
        if (++a->redirects > kMaxRedirects) refusal = "Could not download the update: too many redirects.";
        else if (!platform::isWebUrl(next))
            refusal = "Could not download the update: it was redirected to an address that is not http or https.";
        if (!refusal) return fetch(a, next);
        if (a->endDownload()) finish(a, refusal);
        return;
    }
    if (!a->endDownload()) return;
    if (s != 200) {
        std::string why = s == 0 ? (r.error.empty() ? std::string("no answer from the server") : r.error)
                                 : "HTTP " + std::to_string(s);
        finish(a, "Could not download the update: " + why + ".");
        return;
    }
    std::thread([a, body = std::make_shared<const std::string>(std::move(r.body))] { installDownloaded(a, body); })
        .detach();
}

void fetch(const std::shared_ptr<Attempt>& a, const std::string& url) {
    const Environment env = snapshot();
    platform::HttpRequest rq;
    rq.method = "GET";
    rq.url = url;
    rq.timeout = env.requestTimeout;
    rq.maxBody = env.maxArchiveBytes;
    auto task = platform::httpTransport().start(rq, [a, url](platform::HttpResponse r) { onResponse(a, url, std::move(r)); });
    std::lock_guard<std::mutex> g(a->m);
    a->task = task;
    if (!a->downloading) task->cancel();
}

} // namespace

bool busy() { return gBusy; }

Environment& environment() { return envSlot(); }

void resetEnvironment() {
    std::lock_guard<std::mutex> g(envLock());
    auto quit = envSlot().quit;
    envSlot() = shipped();
    envSlot().quit = quit;
}

std::optional<std::string> skipReason(const std::string& version, const std::string& sha256) {
    const auto installed = storedString(kLastInstalledSha);
    if (!Versions::isOlder(std::string(Kind::version), version) && !sha256.empty() && installed && lower(*installed) == lower(sha256))
        return std::string("offered build is the one already installed (sha matches)");
    const auto lastVersion = storedString(kLastVersion);
    const double lastAt = storedDouble(kLastAt);
    if (lastVersion && *lastVersion == version && lastAt > 0 && platform::clock().now() - lastAt < 3600)
        return "already updated to " + version + " within the last hour";
    return std::nullopt;
}

void update(const std::string& version, const std::string& url, const std::string& sha256,
            std::function<void(const std::optional<std::string>&)> completion) {
    if (gBusy) return completion("An update is already being installed.");
    // Only web addresses are fetched: a file: or other scheme would install from anywhere.
    if (!platform::isValidUrl(url) || !platform::isWebUrl(url)) return completion("The update link is not valid.");
    // A copy that cannot be replaced is told so before anything is fetched, and before the
    // one-hour rule could give a reason that is not the real one.
    const Environment env = snapshot();
    if (!env.runningBundle || env.runningBundle().empty()) {
        RemoteLog::write("update: skipped — " + std::string(kNoBundle));
        return completion("The update could not be installed: " + std::string(kNoBundle));
    }
    if (auto reason = skipReason(version, sha256)) {
        RemoteLog::write("update: skipped — " + *reason);
        // Only the checksum rule means the build is in place; the hour also holds back failures.
        if (reason->rfind("offered build", 0) == 0) return completion("This build is already installed.");
        return completion("This update was tried less than an hour ago. Please try again later.");
    }
    gBusy = true;
    platform::defaults().set(kLastVersion, version);
    platform::defaults().set(kLastAt, platform::clock().now());
    platform::defaults().synchronize();
    RemoteLog::write("update: " + std::string(Kind::version) + " → " + version + ", downloading");

    auto a = std::make_shared<Attempt>();
    a->version = version;
    a->sha256 = sha256;
    a->url = url;
    a->completion = std::move(completion);
    a->queue = platform::dispatch().serialQueue("qv.update");
    a->deadline = platform::dispatch().timer(*a->queue, snapshot().resourceTimeout, 0, [a] {
        std::shared_ptr<platform::HttpTask> task;
        {
            std::lock_guard<std::mutex> g(a->m);
            if (!a->downloading) return;
            a->downloading = false;
            task = a->task;
        }
        if (task) task->cancel();
        finish(a, "Could not download the update: The request timed out.");
    });
    fetch(a, url);
}

void install(const std::shared_ptr<const std::string>& zipData) {
    const Environment env = snapshot();
    const std::string app = env.runningBundle ? env.runningBundle() : "";
    if (app.empty()) throw UpdateError(kNoBundle);
    const fs::path running(app);
    const std::string runningName = running.filename().string();

    platform::PrivateFolder work("qvupdate-");
    if (!work.ok()) throw UpdateError("could not create a work folder");
    if (!work.write("build.zip", *zipData)) throw UpdateError("could not write the downloaded archive");
    const fs::path out = fs::path(work.path()) / "out";
    if (::mkdir(out.c_str(), 0700) != 0) throw UpdateError("could not create a work folder");

    platform::ArchiveLimits limits;
    limits.maxBytes = env.maxUnpackedBytes;
    limits.maxEntries = env.maxEntries;
    runStep("unpacking", env.stepTimeout, [zipData, out, limits](const std::atomic<bool>& cancel) {
        std::string error = platform::archive().unzip(*zipData, out.string(), limits, cancel);
        if (!error.empty()) throw UpdateError("unpacking failed: " + error);
    });

    std::vector<fs::path> bundles;
    std::error_code ec;
    for (fs::directory_iterator it(out, ec), end; !ec && it != end; it.increment(ec))
        if (it->path().extension() == ".app" && fs::is_directory(it->symlink_status(ec))) bundles.push_back(it->path());
    fs::path fresh;
    for (const auto& b : bundles)
        if (b.filename() == runningName) fresh = b;
    if (fresh.empty() && bundles.size() == 1) fresh = bundles[0];
    if (fresh.empty()) throw UpdateError("the update did not contain " + runningName);

    runStep("verifying the signature", env.stepTimeout, [fresh](const std::atomic<bool>& cancel) {
        int status = platform::codeSignature().verify(fresh.string(), cancel);
        if (status != 0) throw UpdateError("codesign failed (" + std::to_string(status) + ")");
    });
    // The version inside the signed bundle decides, not the offer's text: no downgrade.
    const std::string freshVersion = platform::bundleVersion(fresh.string());
    if (!Versions::isOlder(std::string(Kind::version), freshVersion))
        throw UpdateError("the update's version " + (freshVersion.empty() ? std::string("(none)") : freshVersion) +
                          " is not newer than " + std::string(Kind::version));
    RemoteLog::write("update: " + fresh.filename().string() + " unpacked and QV signature verified");

    const fs::path parent = running.parent_path();
    const fs::path backup = parent / (running.stem().string() + ".old.app");
    std::function<void()> rollback, commit;
    if (env.writable(parent.string())) {
        fs::remove_all(backup, ec);
        fs::rename(running, backup, ec);
        if (ec) throw UpdateError("could not move the running copy aside: " + ec.message());
        rollback = [running, backup] {
            std::error_code e;
            fs::remove_all(running, e);
            fs::rename(backup, running, e);
        };
        try {
            runStep("copying", env.stepTimeout,
                    [fresh, running](const std::atomic<bool>& cancel) { copyTree(fresh, running, cancel); });
        } catch (...) {
            rollback();
            throw;
        }
        commit = [backup] {
            std::error_code e;
            fs::remove_all(backup, e);
        };
    } else {
        if (!env.writable(app)) throw UpdateError("this Mac's copy is managed and not writable here");
        RemoteLog::write("update: Applications folder not writable; replacing the app's contents in place");
        swapContents(running, fresh);
        rollback = [running] {
            std::error_code e;
            fs::remove_all(running / "Contents.bad", e);
            fs::rename(running / "Contents", running / "Contents.bad", e);
            fs::rename(running / "Contents.old", running / "Contents", e);
            fs::remove_all(running / "Contents.bad", e);
        };
        commit = [running] {
            std::error_code e;
            fs::remove_all(running / "Contents.old", e);
        };
    }
    // Quarantine attributes do not exist on this platform.
    try {
        startNewCopy(app);
    } catch (...) {
        rollback();
        throw;
    }
    commit();
}

void replaceContents(const std::string& app, const std::string& fresh) {
    swapContents(app, fresh);
    std::error_code ec;
    fs::remove_all(fs::path(app) / "Contents.old", ec);
}

void relaunch(const std::string& app) {
    startNewCopy(app);
    queueQuit();
}

} // namespace MacUpdater

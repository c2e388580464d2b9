#pragma once
// Remote support in the user's session: asks the RMM service over and over whether a
// technician wants this Mac, asks the user for consent when the server says so, and runs one
// live session at a time, over WebRTC (a video track and data channels) or over the tile
// transport (JPEG tiles over HTTPS), which is also WebRTC's fallback. Input and file operations
// serve both transports.
//
// The poll loop is a chain of steps on the serial queue "qv.remote" (a new "qv.remote.N" after
// the watchdog replaced a stalled one); every sleep is a delayed step, so virtual time drives
// it in tests. A session runs inside the loop: no poll goes out until it ends.
#include "main/Json.h"
#include "platform/Dispatch.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

class MacScreen;
class MacPerf;
class MacElevate;
class RtcSession;

class MacRemote : public std::enable_shared_from_this<MacRemote> {
public:
    using KeyProvider = std::function<std::optional<std::string>()>;
    using GuidePresenter = std::function<void(const std::optional<std::string>& reason)>;

    // What a remote-support agent works with; the shared instance uses the process-wide ones.
    struct Parts {
        std::shared_ptr<MacScreen> screen;
        MacPerf* perf = nullptr;
        MacElevate* elevate = nullptr;
        GuidePresenter presentGuide;  // the permissions guide
        std::function<void(int pid)> killProcess;  // End task: the kill signal
    };

    static MacRemote& shared();
    static std::shared_ptr<MacRemote> make(Parts parts);
    ~MacRemote();

    void start(KeyProvider keyProvider);
    void stop();
    // True while a tile session runs (the self-update waits for it to end); WebRTC sessions do
    // not set it.
    bool inSession() const;

    // ---- input injection (both transports) ----
    void applyInput(const std::vector<JsonDict>& events);
    void releaseButtons();

    // ---- file operations (both transports) ----
    static JsonDict handleFileOp(const std::string& op, const JsonDict& params);

    // ---- the WebRTC transport's "files" channel: answers one message through the session ----
    void handleFiles(RtcSession& session, const JsonDict& message);

    // ---- the tile transport's frame builder ----
    // The bundle for the current picture, or nothing when there is nothing to send.
    std::optional<std::string> buildBundle(int64_t width, int64_t quality, int64_t tile, bool full);
    void resetTiles();

    // ---- for tests ----
    int64_t loopGen() const { return loopGen_.load(); }
    std::string queueLabel() const;
    std::string note() const;
    bool inputOnFrames() const { return inputOnFrames_.load(); }
    std::set<std::string> heldButtons() const;
    // Waits (real time) until no input-channel thread of this agent is left; true when none is.
    bool waitForInputThreads(double seconds) const;
    // The session parameters as the tile transport bounds them.
    struct TileParams {
        int64_t width = 0, quality = 80, intervalMs = 400, tile = 128, monitor = 0;
    };
    static TileParams tileParams(const JsonDict& live);
    // The percent-encoding of a session id in a query (unreserved characters stay).
    static std::string encodeQuery(const std::string& text);

private:
    struct Session;
    struct RtcRun;
    // Input-channel threads still running (tests wait for them to leave).
    struct ThreadCount {
        mutable std::mutex m;
        mutable std::condition_variable cv;
        int live = 0;
    };
    explicit MacRemote(Parts parts);

    // poll loop
    void loopStart(int64_t gen, std::shared_ptr<platform::Queue> q);
    void turn(int64_t gen, std::shared_ptr<platform::Queue> q);
    void startWatchdog();
    void watchdogTick();
    void poll(const std::string& key, int64_t gen, std::shared_ptr<platform::Queue> q, std::function<void()> done);
    void askConsent(const JsonDict& consent, const std::string& key);
    void noteAxAtSessionStart();
    // Asks for Screen Recording once; without it, tells the Mac's user and the technician why.
    bool captureAllowedOrGuide(const std::string& logTag);
    void rtcLoop(const std::string& sid, const JsonDict& live, const std::string& key, int64_t gen,
                 std::shared_ptr<platform::Queue> q, std::function<void()> done);
    // `checked`: the WebRTC transport already looked at the permissions for this session.
    void liveLoop(const std::string& sid, const JsonDict& live, const std::string& key, int64_t gen,
                  std::shared_ptr<platform::Queue> q, std::function<void()> done, bool checked = false);

    // WebRTC transport steps
    void rtcTurn(std::shared_ptr<RtcRun> r);
    void rtcEnd(std::shared_ptr<RtcRun> r);
    void rtcFallBack(std::shared_ptr<RtcRun> r);

    // tile transport steps
    bool sessionGoesOn(const Session& s) const;
    void cycleStart(std::shared_ptr<Session> s);
    void frameStep(std::shared_ptr<Session> s);
    // True when the reply ends the session.
    bool handleFrameReply(std::shared_ptr<Session> s, const JsonDict& reply);
    void pace(std::shared_ptr<Session> s, double seconds, void (MacRemote::*next)(std::shared_ptr<Session>));
    void endSession(std::shared_ptr<Session> s);
    void startInputChannel(const std::string& sid, uint64_t token, const std::string& path, const std::string& key);
    void maybeSendPerf(const std::string& sid, const std::string& key);
    int64_t displayWidth() const;

    // input
    void mouseMove(double x, double y);
    void axBlockedInput();

    // shared state
    bool inputSessionIs(uint64_t token) const;
    void clearInputSession(uint64_t token);
    void setNote(std::string note);
    double now() const;

    const Parts parts_;

    mutable std::mutex stateLock_;  // guards the fields up to the next comment
    std::shared_ptr<platform::Queue> queue_;
    KeyProvider keyProvider_;
    std::optional<std::string> inputSession_;
    uint64_t inputToken_ = 0;  // which run of a session owns the input channel
    uint64_t lastToken_ = 0;
    std::string askedSid_;
    std::string note_;
    bool everStarted_ = false;
    uint64_t screenOwner_ = 0;  // the session run that started the capture
    std::shared_ptr<platform::Timer> watchdogTimer_;
    std::shared_ptr<platform::Queue> watchdogQueue_;

    std::atomic<double> lastBeat_;
    std::atomic<int64_t> loopGen_{0};
    std::atomic<bool> watchdogStarted_{false};
    std::atomic<bool> running_{false};
    std::atomic<bool> inputOnFrames_{false};
    std::atomic<double> fastUntil_{-1e300};
    std::atomic<int64_t> lastPollCode_{-1};
    std::atomic<double> lastPerf_{-1e300};
    std::atomic<double> lastAxSessionNote_{-1e300};
    std::shared_ptr<platform::Queue> perfQueue_;

    std::mutex tilesLock_;  // the frame builder's grid: one builder at a time
    std::optional<std::vector<uint64_t>> tileHash_;
    std::vector<char> tileKnown_;  // per tile: its hash is what the viewer has
    std::vector<uint8_t> prevRgba_;  // the picture the stored hashes were taken of
    int64_t tCols_ = 0, tRows_ = 0, tW_ = 0, tH_ = 0;

    mutable std::recursive_mutex inputLock_;  // every injection and release; guards the next two
    std::set<std::string> heldButtons_;
    double lastAxGuide_ = -1e300;

    std::shared_ptr<ThreadCount> inputThreads_;
};

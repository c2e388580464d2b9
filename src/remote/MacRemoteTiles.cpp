// The tile transport: one live session over plain HTTPS. Each frame step captures, scales,
// hashes 128-pixel tiles, encodes the changed ones as JPEG and uploads them as one bundle; the
// reply steers the session. Input comes over a long-poll on a thread of its own.
#include "main/Api.h"
#include "main/Kind.h"
#include "main/RemoteLog.h"
#include "platform/Clock.h"
#include "platform/Jpeg.h"
#include "platform/Memory.h"
#include "platform/Screen.h"
#include "platform/Text.h"
#include "remote/MacPerf.h"
#include "remote/MacRemote.h"
#include "remote/MacRemoteInternal.h"
#include "remote/MacScreen.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <csignal>
#include <thread>

namespace {

constexpr double kSessionLength = 7200;
// No display is wider or taller than this: widths and tile edges from the server stop here.
constexpr int64_t kMaxPictureEdge = 16384;
// One frame in ten minutes is as slow as a session may ask to be paced (a session lasts two hours).
constexpr int64_t kMaxIntervalMs = 600000;
constexpr size_t kMaxBundle = 1'900'000;
// Sleeps longer than this go in slices, each keeping the heartbeat fresh.
constexpr double kSlice = 10;

using platform::dec;

struct Tap {
    int first = 0;
    std::vector<uint32_t> weights;  // 16.16 fixed point, summing to 65536
};

// For each output position, the source pixels it covers and how much of each.
std::vector<Tap> taps(int src, int dst) {
    std::vector<Tap> out(static_cast<size_t>(dst));
    const double scale = double(src) / dst;
    for (int o = 0; o < dst; ++o) {
        double a = o * scale, b = (o + 1) * scale;
        int i0 = std::clamp(static_cast<int>(std::floor(a)), 0, src - 1);
        int i1 = std::clamp(static_cast<int>(std::ceil(b)) - 1, i0, src - 1);
        Tap& t = out[static_cast<size_t>(o)];
        t.first = i0;
        uint32_t sum = 0;
        for (int i = i0; i <= i1; ++i) {
            double cover = std::min<double>(i + 1, b) - std::max<double>(i, a);
            uint32_t w = static_cast<uint32_t>(std::lround(std::max(cover, 0.0) / scale * 65536));
            t.weights.push_back(w);
            sum += w;
        }
        // Rounding leftovers go to the largest share, so every output keeps full weight.
        auto big = std::max_element(t.weights.begin(), t.weights.end());
        *big += 65536 - sum;
    }
    return out;
}

} // namespace

namespace remote {

void killProcess(int pid) { ::kill(pid, SIGKILL); }

uint64_t tileHash(const uint8_t* rgba, int64_t W, int64_t x0, int64_t y0, int64_t w, int64_t h) {
    uint64_t hash = 0xcbf29ce484222325ULL;
    for (int64_t row = 0; row < h; ++row) {
        const uint8_t* p = rgba + ((y0 + row) * W + x0) * 4;
        const uint8_t* end = p + w * 4;
        for (; p < end; ++p) {
            hash ^= *p;
            hash *= 0x100000001b3ULL;
        }
    }
    return hash;
}

std::vector<uint8_t> drawScaled(const platform::Image& image, int W, int H) {
    std::vector<uint8_t> out(static_cast<size_t>(W) * H * 4);
    if (W == image.width && H == image.height) {
        for (int y = 0; y < H; ++y) {
            const uint8_t* s = image.row(y);
            uint8_t* d = out.data() + static_cast<size_t>(y) * W * 4;
            for (int x = 0; x < W; ++x, s += 4, d += 4) {
                d[0] = s[2];
                d[1] = s[1];
                d[2] = s[0];
                d[3] = 255;
            }
        }
        return out;
    }
    // Columns first into RGB rows of the source's height, then rows.
    auto cols = taps(image.width, W);
    auto rows = taps(image.height, H);
    std::vector<uint8_t> mid(static_cast<size_t>(W) * image.height * 3);
    for (int y = 0; y < image.height; ++y) {
        const uint8_t* s = image.row(y);
        uint8_t* d = mid.data() + static_cast<size_t>(y) * W * 3;
        for (int x = 0; x < W; ++x) {
            const Tap& t = cols[static_cast<size_t>(x)];
            uint64_t r = 0, g = 0, b = 0;
            const uint8_t* p = s + static_cast<size_t>(t.first) * 4;
            for (uint32_t w : t.weights) {
                b += uint64_t(p[0]) * w;
                g += uint64_t(p[1]) * w;
                r += uint64_t(p[2]) * w;
                p += 4;
            }
            d[x * 3 + 0] = static_cast<uint8_t>((r + 32768) >> 16);
            d[x * 3 + 1] = static_cast<uint8_t>((g + 32768) >> 16);
            d[x * 3 + 2] = static_cast<uint8_t>((b + 32768) >> 16);
        }
    }
    std::vector<uint32_t> acc(static_cast<size_t>(W) * 3);
    for (int y = 0; y < H; ++y) {
        const Tap& t = rows[static_cast<size_t>(y)];
        std::fill(acc.begin(), acc.end(), 0);
        for (size_t k = 0; k < t.weights.size(); ++k) {
            const uint8_t* s = mid.data() + static_cast<size_t>(t.first + static_cast<int>(k)) * W * 3;
            uint32_t w = t.weights[k];
            for (size_t i = 0; i < acc.size(); ++i) acc[i] += s[i] * w;
        }
        uint8_t* d = out.data() + static_cast<size_t>(y) * W * 4;
        for (int x = 0; x < W; ++x) {
            d[x * 4 + 0] = static_cast<uint8_t>((acc[x * 3 + 0] + 32768) >> 16);
            d[x * 4 + 1] = static_cast<uint8_t>((acc[x * 3 + 1] + 32768) >> 16);
            d[x * 4 + 2] = static_cast<uint8_t>((acc[x * 3 + 2] + 32768) >> 16);
            d[x * 4 + 3] = 255;
        }
    }
    return out;
}

std::string bundleHeader(int64_t W, int64_t H, int64_t tile, bool full, bool whole,
                         const std::vector<std::pair<int64_t, size_t>>& tiles) {
    std::string h = "{\"w\":" + dec(W) + ",\"h\":" + dec(H) + ",\"t\":" + dec(tile) +
                    ",\"full\":" + (full ? "true" : "false") + ",\"whole\":" + (whole ? "true" : "false") +
                    ",\"tiles\":[";
    for (size_t i = 0; i < tiles.size(); ++i) {
        if (i) h += ',';
        h += "[" + dec(tiles[i].first) + "," + dec(static_cast<int64_t>(tiles[i].second)) + "]";
    }
    return h + "]}";
}

} // namespace remote

// ---- parameters and paths ----

MacRemote::TileParams MacRemote::tileParams(const JsonDict& live) {
    TileParams p;
    p.width = std::clamp<int64_t>(Json::asInt(live, "width"), 0, kMaxPictureEdge);
    int64_t q = Json::asInt(live, "quality");
    p.quality = q < 1 ? 80 : std::clamp<int64_t>(q, 80, 90);
    int64_t interval = Json::asInt(live, "interval_ms");
    p.intervalMs = interval < 40 ? 400 : std::min(interval, kMaxIntervalMs);
    int64_t tile = Json::asInt(live, "tile");
    p.tile = tile < 32 ? 128 : std::min(tile, kMaxPictureEdge);
    p.monitor = live.contains("monitor") && live["monitor"].is_number_integer() ? live["monitor"].get<int64_t>() : 0;
    return p;
}

std::string MacRemote::encodeQuery(const std::string& text) {
    // Only unreserved characters pass: an id can never add parameters of its own.
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

struct MacRemote::Session {
    std::string sid, key, enc;
    int64_t gen = 0;
    std::shared_ptr<platform::Queue> q;
    std::function<void()> done;
    TileParams p;
    int64_t targetWidth = 0, quality = 80, monitor = 0, shown = 0, failures = 0;
    bool full = true;
    double deadline = 0, frameStart = 0;
    uint64_t token = 0;
    bool ended = false;
};

int64_t MacRemote::displayWidth() const {
    auto b = platform::screen().displayBounds(parts_.screen->activeDisplayID());
    return b ? static_cast<int64_t>(b->width) : 0;
}

// ---- the session ----

bool MacRemote::captureAllowedOrGuide(const std::string& logTag) {
    auto& screen = platform::screen();
    if (screen.captureAllowed()) return true;
    screen.requestCaptureAccess();
    if (screen.captureAllowed()) return true;
    const std::string app(Kind::appName);
    setNote("this Mac has not granted Screen Recording to " + app +
            ". On the Mac: System Settings ▸ Privacy & Security ▸ Screen & System Audio Recording ▸ turn on " + app +
            ", then quit and reopen it.");
    RemoteLog::write(logTag + ": no Screen Recording permission — showing the permissions guide on the Mac");
    parts_.presentGuide(std::string("A technician is connecting and needs permission to see this screen."));
    return false;
}

void MacRemote::liveLoop(const std::string& sid, const JsonDict& live, const std::string& key, int64_t gen,
                         std::shared_ptr<platform::Queue> q, std::function<void()> done, bool checked) {
    auto s = std::make_shared<Session>();
    s->sid = sid;
    s->key = key;
    s->enc = encodeQuery(sid);
    s->gen = gen;
    s->q = std::move(q);
    s->done = std::move(done);
    s->p = tileParams(live);

    // A session that falls back from WebRTC had its permissions looked at when it began.
    if (!checked && !captureAllowedOrGuide("capture")) {
        auto d = std::move(s->done);
        d();
        return;
    }
    setNote("");
    RemoteLog::write("capture: Screen Recording allowed; starting");
    if (!checked) noteAxAtSessionStart();
    parts_.screen->start(s->p.monitor);
    {
        std::lock_guard g(stateLock_);
        s->token = ++lastToken_;
        screenOwner_ = s->token;
    }
    s->monitor = s->p.monitor;
    s->quality = s->p.quality;
    s->targetWidth = s->p.width == 0 ? 0 : std::max(s->p.width, displayWidth());
    resetTiles();
    inputOnFrames_ = false;
    {
        std::lock_guard g(stateLock_);
        inputSession_ = sid;
        inputToken_ = s->token;
    }
    startInputChannel(sid, s->token, "/qvrmm/agent/input?s=" + s->enc, key);
    s->deadline = now() + kSessionLength;
    s->full = true;
    cycleStart(s);
}

bool MacRemote::sessionGoesOn(const Session& s) const { return running_ && s.gen == loopGen_; }

void MacRemote::cycleStart(std::shared_ptr<Session> s) {
    s->shown = s->monitor < 0 ? -1 : s->monitor + 1;
    s->failures = 0;
    frameStep(std::move(s));
}

void MacRemote::pace(std::shared_ptr<Session> s, double seconds, void (MacRemote::*next)(std::shared_ptr<Session>)) {
    std::weak_ptr<MacRemote> weak = weak_from_this();
    double step = seconds > kSlice ? kSlice : seconds;
    double rest = seconds - step;
    s->q->after(step, [weak, s, rest, next] {
        auto self = weak.lock();
        if (!self) return;
        if (!self->sessionGoesOn(*s)) return self->endSession(s);
        if (rest > 0) {
            self->lastBeat_ = self->now();
            return self->pace(s, rest, next);
        }
        (self.get()->*next)(s);
    });
}

void MacRemote::frameStep(std::shared_ptr<Session> s) {
    if (!sessionGoesOn(*s) || now() >= s->deadline) return endSession(s);
    lastBeat_ = now();
    s->frameStart = now();
    auto bundle = buildBundle(s->targetWidth, s->quality, s->p.tile, s->full);
    if (!bundle) return pace(s, s->p.intervalMs / 1000.0, &MacRemote::frameStep);
    if (bundle->size() > kMaxBundle && s->quality >= 46) {
        RemoteLog::write("frame: " + dec(static_cast<int64_t>(bundle->size())) + " bytes is too big; quality now " +
                         dec(s->quality - 10));
        s->quality -= 10;
        resetTiles();
        s->full = true;
        std::weak_ptr<MacRemote> weak = weak_from_this();
        s->q->async([weak, s] {
            if (auto self = weak.lock()) self->frameStep(s);
        });
        return;
    }
    if (s->full)
        RemoteLog::write("frame: first picture " + dec(static_cast<int64_t>(bundle->size())) + " bytes (quality " +
                         dec(s->quality) + ")");
    int64_t screens = std::max<int64_t>({parts_.screen->displayCount(), MacScreen::activeDisplayCount(), 1});
    std::string path = "/qvrmm/agent/frame?s=" + s->enc + (inputOnFrames_ ? "" : "&noinput=1") +
                       "&screens=" + dec(screens) + "&shown=" + dec(s->shown);
    auto reply = Api::postRawSync(path, *bundle, s->key, 30);
    if (!sessionGoesOn(*s)) return endSession(s);
    if (reply.status != 200 || !reply.json) {
        if (s->failures == 0) {
            RemoteLog::write("frame: upload failed, HTTP " + dec(reply.status));
            s->failures = 1;
        } else if (s->failures == 20) {
            return endSession(s);  // the 21st failure in a row
        } else {
            ++s->failures;
        }
        // The viewer may lack what was lost: the next bundle is a whole new picture.
        s->full = true;
        return pace(s, std::min(s->failures * 0.5, 5.0), &MacRemote::frameStep);
    }
    if (handleFrameReply(s, *reply.json)) return endSession(s);
    double remaining = s->p.intervalMs - (now() - s->frameStart) * 1000;
    if (remaining > 0) return pace(s, remaining / 1000, &MacRemote::cycleStart);
    std::weak_ptr<MacRemote> weak = weak_from_this();
    s->q->async([weak, s] {
        auto self = weak.lock();
        if (!self) return;
        if (!self->sessionGoesOn(*s)) return self->endSession(s);
        self->cycleStart(s);
    });
}

bool MacRemote::handleFrameReply(std::shared_ptr<Session> s, const JsonDict& r) {
    if (Json::asBool(r, "stop")) return true;
    s->full = Json::asBool(r, "full");
    bool control = Json::asBool(r, "control");
    if (inputOnFrames_) {
        if (control)
            applyInput(Json::arr(r, "input"));
        else
            releaseButtons();
    }
    int64_t want = Json::asInt(r, "want_width");
    if (want > 0 && want != s->targetWidth) {
        resetTiles();
        RemoteLog::write("frame: target width -> " + dec(want) + "px (viewer)");
        s->full = true;
        s->targetWidth = want;
    }
    if (r.contains("monitor") && r["monitor"].is_number_integer()) {
        int64_t m = r["monitor"].get<int64_t>();
        if (m != s->monitor) {
            parts_.screen->switchMonitor(m);
            s->targetWidth = std::max(s->targetWidth, displayWidth());
            resetTiles();
            RemoteLog::write("frame: viewer switched to monitor " + dec(m));
            s->full = true;
            s->monitor = m;
        }
    }
    if (Json::asBool(r, "want_perf")) maybeSendPerf(s->sid, s->key);
    if (control && r.contains("kill_pid") && r["kill_pid"].is_array()) {
        for (const auto& v : r["kill_pid"]) {
            if (!v.is_number()) continue;
            double n = v.get<double>();
            if (!(n >= 1) || n > INT32_MAX) continue;
            int pid = static_cast<int>(n);
            RemoteLog::write("perf: End task — kill(" + dec(pid) + ")");
            parts_.killProcess(pid);
        }
    }
    if (r.contains("file_ops") && r["file_ops"].is_array()) {
        for (const auto& e : r["file_ops"]) {
            if (!e.is_object()) continue;
            int64_t req = 0;
            if (e.contains("req") && e["req"].is_number()) {
                double v = e["req"].get<double>();
                if (std::isfinite(v) && std::fabs(v) < 9.0e15) req = static_cast<int64_t>(v);
            }
            std::string op = e.contains("op") && e["op"].is_string() ? e["op"].get<std::string>() : "";
            JsonDict params = e.contains("params") && e["params"].is_object() ? e["params"] : JsonDict::object();
            if (req < 1 || op.empty()) continue;
            JsonDict result = handleFileOp(op, params);
            Api::postRawSync("/qvrmm/agent/files-result?s=" + s->enc, Json::dump(JsonDict{{"req", req}, {"result", result}}),
                             s->key, 25);
        }
    }
    return false;
}

void MacRemote::endSession(std::shared_ptr<Session> s) {
    if (s->ended) return;
    s->ended = true;
    releaseButtons();
    clearInputSession(s->token);
    bool ownsScreen;
    {
        std::lock_guard g(stateLock_);
        ownsScreen = screenOwner_ == s->token;
        if (ownsScreen) screenOwner_ = 0;
    }
    // A session that a newer one replaced leaves the newer one's capture alone.
    if (ownsScreen) {
        parts_.screen->stop();
        // The kept picture only saves time while frames follow one another: give its memory back.
        std::lock_guard g(tilesLock_);
        std::vector<uint8_t>().swap(prevRgba_);
    }
    auto done = std::move(s->done);
    if (done) done();
    // The session's pictures, tiles and uploads are free now: their pages go back to the system.
    platform::releaseFreeMemory();
}

void MacRemote::resetTiles() {
    std::lock_guard g(tilesLock_);
    tileHash_.reset();
    tileKnown_.clear();
    std::vector<uint8_t>().swap(prevRgba_);
    tCols_ = tRows_ = tW_ = tH_ = 0;
}

std::optional<std::string> MacRemote::buildBundle(int64_t width, int64_t quality, int64_t tile, bool full) {
    std::lock_guard g(tilesLock_);
    auto image = parts_.screen->image();
    if (!image || image->width < 1 || image->height < 1) return std::nullopt;
    const int64_t W0 = image->width, H0 = image->height;
    int64_t W = W0, H = H0;
    if (width > 0 && width < W0) {
        W = width;
        H = std::llround(double(width) * double(H0) / double(W0));
    }
    W -= W % 2;
    if (W == 0 || H <= 1) return std::nullopt;
    H -= H % 2;
    if (tile < 1) return std::nullopt;
    std::vector<uint8_t> rgba = remote::drawScaled(*image, static_cast<int>(W), static_cast<int>(H));
    // Rounded up without adding to `tile` first: any edge from 1 up gives a grid.
    const int64_t cols = W / tile + (W % tile != 0), rows = H / tile + (H % tile != 0);
    if (!tileHash_ || cols != tCols_ || rows != tRows_ || W != tW_ || H != tH_) {
        tileHash_.emplace(static_cast<size_t>(cols * rows), 0);
        tileKnown_.assign(static_cast<size_t>(cols * rows), 0);
        prevRgba_.clear();
        tCols_ = cols;
        tRows_ = rows;
        tW_ = W;
        tH_ = H;
        full = true;
    }
    // Every stored hash is the hash of this picture's tile once the loop below has run, so the
    // picture is kept: a tile whose bytes equal the kept ones has the stored hash without
    // hashing it again (the byte-wise hash is most of an unchanged frame's cost).
    struct Keep {
        std::vector<uint8_t>& from;
        std::vector<uint8_t>& to;
        ~Keep() { to = std::move(from); }
    } keep{rgba, prevRgba_};
    const bool havePrev = prevRgba_.size() == rgba.size();
    const size_t rowBytes = static_cast<size_t>(W) * 4;
    auto sameAsPrev = [&](int64_t x0, int64_t y0, int64_t w, int64_t h) {
        for (int64_t y = y0; y < y0 + h; ++y) {
            size_t at = static_cast<size_t>(y) * rowBytes + static_cast<size_t>(x0) * 4;
            if (std::memcmp(rgba.data() + at, prevRgba_.data() + at, static_cast<size_t>(w) * 4) != 0) return false;
        }
        return true;
    };
    auto& hashes = *tileHash_;
    std::vector<int64_t> changed;
    for (int64_t r = 0; r < rows; ++r)
        for (int64_t c = 0; c < cols; ++c) {
            int64_t x0 = c * tile, y0 = r * tile;
            int64_t w = std::min(tile, W - x0), h = std::min(tile, H - y0);
            size_t index = static_cast<size_t>(r * cols + c);
            if (!full && tileKnown_[index] && havePrev && sameAsPrev(x0, y0, w, h)) continue;
            uint64_t hash = remote::tileHash(rgba.data(), W, x0, y0, w, h);
            if (!full && tileKnown_[index] && hash == hashes[index]) continue;
            changed.push_back(static_cast<int64_t>(index));
            hashes[index] = hash;
            tileKnown_[index] = 1;
        }
    if (changed.empty()) return std::nullopt;
    const bool whole = static_cast<int64_t>(changed.size()) * 100 >= cols * rows * 45;
    std::vector<std::pair<int64_t, size_t>> list;
    std::string images;
    const size_t stride = static_cast<size_t>(W) * 4;
    auto encode = [&](int64_t x0, int64_t y0, int64_t w, int64_t h) {
        return platform::jpeg::encode(rgba.data() + static_cast<size_t>(y0) * stride + static_cast<size_t>(x0) * 4,
                                      static_cast<int>(w), static_cast<int>(h), stride, platform::jpeg::PixelOrder::RGBA,
                                      static_cast<int>(quality));
    };
    if (whole) {
        if (auto jpeg = encode(0, 0, W, H)) {
            list.emplace_back(0, jpeg->size());
            images += *jpeg;
        } else {
            for (int64_t i : changed) tileKnown_[static_cast<size_t>(i)] = 0;  // not sent: not known
        }
    } else {
        for (int64_t index : changed) {
            int64_t r = index / cols, c = index % cols;
            int64_t x0 = c * tile, y0 = r * tile;
            auto jpeg = encode(x0, y0, std::min(tile, W - x0), std::min(tile, H - y0));
            if (!jpeg) {
                tileKnown_[static_cast<size_t>(index)] = 0;
                continue;
            }
            list.emplace_back(index, jpeg->size());
            images += *jpeg;
        }
    }
    if (list.empty()) return std::nullopt;
    std::string header = remote::bundleHeader(W, H, tile, full, whole, list);
    std::string out;
    out.reserve(4 + header.size() + images.size());
    uint32_t n = static_cast<uint32_t>(header.size());
    for (int i = 0; i < 4; ++i) out += static_cast<char>((n >> (8 * i)) & 0xff);
    out += header;
    out += images;
    return out;
}

// ---- the input channel ----

void MacRemote::startInputChannel(const std::string& sid, uint64_t token, const std::string& path,
                                  const std::string& key) {
    std::weak_ptr<MacRemote> weak = weak_from_this();
    auto count = inputThreads_;
    {
        std::lock_guard g(count->m);
        ++count->live;
    }
    std::thread([weak, token, path, key, count] {
        struct Leave {
            std::shared_ptr<ThreadCount> c;
            ~Leave() {
                {
                    std::lock_guard g(c->m);
                    --c->live;
                }
                c->cv.notify_all();
            }
        } leave{count};
        auto alive = [&] {
            auto self = weak.lock();
            return self && self->running_ && self->inputSessionIs(token);
        };
        // Sleeps follow the system clock in slices, leaving as soon as the session is over.
        auto nap = [&](double seconds) {
            double end = platform::clock().uptime() + seconds;
            while (platform::clock().uptime() < end) {
                if (!alive()) return false;
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            return alive();
        };
        int errors = 0, notFound = 0;
        while (alive()) {
            auto reply = Api::postRawSync(path, "", key, 15);
            if (!alive()) return;
            if (reply.status == 404 || reply.status == 405) {
                if (notFound == 2) {
                    RemoteLog::write("input: server has no input channel; using frame replies");
                    if (auto self = weak.lock()) self->inputOnFrames_ = true;
                    return;
                }
                ++notFound;  // never reset: the third of the session switches
                if (!nap(0.5)) return;
                continue;
            }
            if (reply.status == 200 && reply.json) {
                const JsonDict& r = *reply.json;
                if (Json::asBool(r, "stop")) return;
                auto self = weak.lock();
                if (!self) return;
                if (Json::asBool(r, "control")) {
                    auto events = Json::arr(r, "input");
                    if (!events.empty()) self->applyInput(events);
                } else {
                    self->releaseButtons();
                }
                errors = 0;
                continue;
            }
            ++errors;
            if (!nap(std::min(errors * 0.2, 3.0))) return;
        }
    }).detach();
}

void MacRemote::maybeSendPerf(const std::string& sid, const std::string& key) {
    if (now() - lastPerf_ < 2) return;
    lastPerf_ = now();
    MacPerf* perf = parts_.perf;
    std::string path = "/qvrmm/agent/perf?s=" + encodeQuery(sid);
    perfQueue_->async([perf, path, key] {
        JsonDict sample = perf->sample();
        Api::postRawSync(path, Json::dump(sample), key, 10);
    });
}

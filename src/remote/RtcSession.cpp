// The WebRTC session: offer and answer, candidates both ways, data channels, the screen track
// and its sender's bounds.
#include "remote/RtcSession.h"

#include "main/RemoteLog.h"
#include "platform/Clock.h"
#include "platform/Text.h"
#include "remote/MacScreen.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cmath>
#include <condition_variable>

namespace {

using platform::dec;

// The number of screens the window system lists, at least 1.
int64_t listedScreens() {
    auto displays = platform::screen().activeDisplays();
    return std::max<int64_t>(displays ? static_cast<int64_t>(displays->size()) : 0, 1);
}

} // namespace

std::shared_ptr<RtcSession> RtcSession::make(std::string sessionId, OnInput onInput, OnFiles onFiles) {
    return std::shared_ptr<RtcSession>(new RtcSession(std::move(sessionId), std::move(onInput), std::move(onFiles)));
}

RtcSession::RtcSession(std::string sessionId, OnInput onInput, OnFiles onFiles)
    : sessionId_(std::move(sessionId)), onInput_(std::move(onInput)), onFiles_(std::move(onFiles)),
      factory_(platform::webRtc()) {}

RtcSession::~RtcSession() { close(); }

bool RtcSession::closed() const {
    std::lock_guard g(lock_);
    return closed_;
}
bool RtcSession::connected() const {
    std::lock_guard g(lock_);
    return connected_;
}
int64_t RtcSession::monitor() const {
    std::lock_guard g(lock_);
    return monitor_;
}
void RtcSession::setMonitor(int64_t monitor) {
    std::lock_guard g(lock_);
    monitor_ = monitor;
}
int64_t RtcSession::quality() const {
    std::lock_guard g(lock_);
    return quality_;
}

// ---- pure pieces ----

std::string RtcSession::offerSdp(const std::string& offer) {
    size_t a = offer.find_first_not_of(" \t");
    if (a != std::string::npos && offer[a] == '{') {
        auto parsed = JsonDict::parse(offer, nullptr, false);
        if (parsed.is_object() && parsed.contains("sdp") && parsed["sdp"].is_string())
            return parsed["sdp"].get<std::string>();
    }
    return offer;
}

std::vector<platform::IceServer> RtcSession::parseIceServers(const JsonDict* value) {
    std::vector<platform::IceServer> out;
    if (!value || !value->is_array()) return out;
    for (const auto& e : *value)
        if (!e.is_object()) return {};
    for (const auto& e : *value) {
        platform::IceServer s;
        auto urls = e.find("urls");
        auto url = e.find("url");
        if (urls != e.end() && urls->is_array() &&
            std::all_of(urls->begin(), urls->end(), [](const JsonDict& u) { return u.is_string(); })) {
            for (const auto& u : *urls) s.urls.push_back(u.get<std::string>());
        } else if (urls != e.end() && urls->is_string()) {
            s.urls.push_back(urls->get<std::string>());
        } else if (url != e.end() && url->is_string()) {
            s.urls.push_back(url->get<std::string>());
        } else {
            continue;
        }
        if (e.contains("username") && e["username"].is_string()) s.username = e["username"].get<std::string>();
        if (e.contains("credential") && e["credential"].is_string()) s.credential = e["credential"].get<std::string>();
        out.push_back(std::move(s));
    }
    return out;
}

std::optional<std::pair<int, int>> RtcSession::sendSize(int w, int h) {
    if (w <= 0 || h <= 0) return std::nullopt;
    double scale = std::min(2560.0 / std::max(w, h), 1.0);
    auto W = static_cast<int64_t>(std::round(w * scale));
    auto H = static_cast<int64_t>(std::round(h * scale));
    if (W <= 1 || H <= 1) return std::nullopt;
    return std::make_pair(static_cast<int>(W & ~int64_t(1)), static_cast<int>(H & ~int64_t(1)));
}

int64_t RtcSession::maxBitrate(int64_t quality) {
    int64_t q = quality <= 0 ? 85 : quality > 99 ? 100 : quality <= 10 ? 10 : quality;
    return static_cast<int64_t>(static_cast<double>(q) / 100 * 10'000'000) + 2'000'000;
}

std::string RtcSession::connectionStateName(int s) {
    static const char* names[] = {"new", "connecting", "connected", "disconnected", "failed", "closed"};
    return s >= 0 && s < 6 ? names[s] : dec(s);
}

std::string RtcSession::iceStateName(int s) {
    static const char* names[] = {"new", "checking", "connected", "completed", "failed", "disconnected", "closed", "count"};
    return s >= 0 && s < 8 ? names[s] : dec(s);
}

// ---- answering ----

bool RtcSession::start(const JsonDict& live) {
    std::string offer = live.contains("offer") && live["offer"].is_string() ? live["offer"].get<std::string>() : "";
    if (offer.empty()) return false;
    std::string sdp = offerSdp(offer);
    if (sdp.empty()) return false;
    {
        std::lock_guard g(lock_);
        if (closed_) return false;
        if (displayCount_ == 0) displayCount_ = listedScreens();
    }
    platform::RtcConfiguration config;
    config.iceServers = parseIceServers(live.contains("ice_servers") ? &live["ice_servers"] : nullptr);

    std::weak_ptr<RtcSession> weak = weak_from_this();
    platform::PeerObserver obs;
    obs.onIceCandidate = [weak](const platform::IceCandidate& c) {
        if (auto s = weak.lock()) s->onCandidate(c);
    };
    obs.onConnectionState = [weak](int st) {
        if (auto s = weak.lock()) s->onConnectionState(st);
    };
    obs.onIceConnectionState = [weak](int st) {
        if (weak.lock()) RemoteLog::write("rtc: iceConnectionState -> " + iceStateName(st));
    };
    obs.onIceGatheringState = [weak](int st) {
        if (auto s = weak.lock()) s->onIceGathering(st);
    };
    obs.onDataChannel = [weak](std::shared_ptr<platform::DataChannel> ch) {
        if (auto s = weak.lock()) s->onChannel(ch);
    };
    obs.onMessage = [weak](std::shared_ptr<platform::DataChannel> ch, const std::string& data) {
        if (auto s = weak.lock()) s->onMessage(ch, data);
    };
    auto pc = factory_.makePeerConnection(config, std::move(obs));
    if (!pc) return false;
    auto source = factory_.makeVideoSource();
    {
        std::lock_guard g(lock_);
        pc_ = pc;
        videoSource_ = source;
    }

    // The answer chain runs on the library's thread; this one waits for it.
    struct Wait {
        std::mutex m;
        std::condition_variable cv;
        bool signalled = false, ok = false;
        void signal(bool result) {
            std::lock_guard g(m);
            ok = result;
            signalled = true;
            cv.notify_all();
        }
    };
    auto wait = std::make_shared<Wait>();
    JsonDict bIce = live.contains("b_ice") ? live["b_ice"] : JsonDict();
    pc->setRemoteOffer(sdp, [weak, wait, pc, source, bIce](const std::optional<std::string>& error) {
        auto self = weak.lock();
        if (!self) return wait->signal(false);
        if (error) {
            RemoteLog::write("rtc: setRemoteDescription FAILED — " + *error);
            return wait->signal(false);
        }
        if (source) pc->addVideoTrack(source, "qvvideo", "qvstream");
        self->applyRemoteIce(bIce.is_null() ? nullptr : &bIce);
        pc->createAnswer([weak, wait, pc](const std::optional<std::string>& answer, const std::optional<std::string>& error) {
            if (!answer || error) {
                RemoteLog::write("rtc: createAnswer FAILED — " + (error ? *error : std::string("nil")));
                return wait->signal(false);
            }
            std::string sdpText = *answer;
            pc->setLocalAnswer(sdpText, [weak, wait, sdpText](const std::optional<std::string>& error) {
                auto self = weak.lock();
                if (!self) return wait->signal(false);
                if (error) {
                    RemoteLog::write("rtc: setLocalDescription FAILED — " + *error);
                    return wait->signal(false);
                }
                {
                    std::lock_guard g(self->lock_);
                    self->answerSdp_ = sdpText;
                }
                RemoteLog::write("rtc: answer ready (" + dec(static_cast<int64_t>(sdpText.size())) +
                                 " chars) — posting + gathering ICE");
                wait->signal(true);
            });
        });
    });
    bool ok;
    {
        std::unique_lock lk(wait->m);
        wait->cv.wait_for(lk, std::chrono::duration<double>(answerWait), [&] { return wait->signalled; });
        ok = wait->signalled && wait->ok;
    }
    if (!ok) {
        RemoteLog::write("rtc: start() timed out or failed before an answer was ready");
        return false;
    }
    configureSender();
    requestCapture();
    return true;
}

// ---- signalling ----

JsonDict RtcSession::pollRtc() {
    JsonDict rtc = {{"session", sessionId_}};
    int64_t count, monitor;
    {
        std::lock_guard g(lock_);
        if (answerSdp_) {
            rtc["answer"] = *answerSdp_;
            answerSdp_.reset();
        }
        if (!localIce_.empty()) {
            rtc["ice"] = localIce_;
            localIce_.clear();
        }
        count = displayCount_;
        monitor = monitor_;
    }
    rtc["screens"] = std::max<int64_t>({1, count, MacScreen::activeDisplayCount(), listedScreens()});
    rtc["shown"] = monitor < 0 ? -1 : monitor + 1;
    return rtc;
}

void RtcSession::applyRemoteIce(const JsonDict* list) {
    if (!list || !list->is_array()) return;
    for (const auto& e : *list)
        if (!e.is_object()) return;
    std::shared_ptr<platform::PeerConnection> pc;
    int64_t applied;
    {
        std::lock_guard g(lock_);
        pc = pc_;
        applied = appliedRemoteIce_;
        appliedRemoteIce_ = std::max(applied, static_cast<int64_t>(list->size()));
    }
    for (int64_t i = applied; i < static_cast<int64_t>(list->size()); ++i) {
        const auto& e = (*list)[static_cast<size_t>(i)];
        auto c = e.find("candidate");
        if (c == e.end() || !c->is_string() || c->get<std::string>().empty()) continue;
        platform::IceCandidate cand;
        cand.candidate = c->get<std::string>();
        auto idx = e.find("sdpMLineIndex");
        if (idx != e.end() && idx->is_number_integer()) {
            // An index that does not fit is never applied truncated: the entry is skipped.
            if (idx->is_number_unsigned() ? idx->get<uint64_t>() > uint64_t(INT32_MAX)
                                          : (idx->get<int64_t>() > INT32_MAX || idx->get<int64_t>() < INT32_MIN))
                continue;
            cand.sdpMLineIndex = static_cast<int32_t>(idx->get<int64_t>());
        }
        auto mid = e.find("sdpMid");
        if (mid != e.end() && mid->is_string()) cand.sdpMid = mid->get<std::string>();
        if (pc) pc->addIceCandidate(cand);
    }
}

void RtcSession::onCandidate(const platform::IceCandidate& c) {
    std::lock_guard g(lock_);
    localIce_.push_back({{"candidate", c.candidate}, {"sdpMid", c.sdpMid.value_or("0")}, {"sdpMLineIndex", c.sdpMLineIndex}});
    if (c.candidate.find(" typ relay") != std::string::npos)
        ++localRelay_;
    else if (c.candidate.find(" typ srflx") != std::string::npos)
        ++localSrflx_;
    else
        ++localHost_;
}

void RtcSession::onConnectionState(int state) {
    RemoteLog::write("rtc: peerConnectionState -> " + connectionStateName(state));
    if (state == static_cast<int>(platform::PeerState::Failed) || state == static_cast<int>(platform::PeerState::Closed)) {
        close();
    } else if (state == static_cast<int>(platform::PeerState::Connected)) {
        {
            std::lock_guard g(lock_);
            connected_ = true;
        }
        RemoteLog::write("rtc: CONNECTED — streaming should start");
    }
}

void RtcSession::onIceGathering(int state) {
    std::string line = "rtc: iceGatheringState -> ";
    if (state == 1) {
        line += "gathering";
    } else if (state == 2) {
        std::lock_guard g(lock_);
        line += "complete (local host=" + dec(localHost_) + " srflx=" + dec(localSrflx_) + " relay=" + dec(localRelay_) + ")";
    } else {
        line += "new";
    }
    RemoteLog::write(line);
}

void RtcSession::onChannel(const std::shared_ptr<platform::DataChannel>& ch) {
    std::string label = ch->label();
    {
        std::lock_guard g(lock_);
        if (label == "input") inputChannel_ = ch;
        if (label == "files") filesChannel_ = ch;
    }
    RemoteLog::write("rtc: data channel '" + label + "' opened");
}

void RtcSession::onMessage(const std::shared_ptr<platform::DataChannel>& ch, const std::string& data) {
    auto msg = JsonDict::parse(data, nullptr, false);
    if (msg.is_discarded()) return;
    std::string label = ch->label();
    if (label == "input") {
        if (msg.is_object()) {
            if (onInput_) onInput_({msg});
        } else if (msg.is_array() && std::all_of(msg.begin(), msg.end(), [](const JsonDict& e) { return e.is_object(); })) {
            if (onInput_) onInput_(std::vector<JsonDict>(msg.begin(), msg.end()));
        }
    } else if (label == "files") {
        if (msg.is_object() && onFiles_) onFiles_(*this, msg);
    }
}

void RtcSession::replyFiles(const JsonDict& reply) {
    std::shared_ptr<platform::DataChannel> ch;
    {
        std::lock_guard g(lock_);
        ch = filesChannel_;
    }
    if (!ch || !ch->isOpen()) return;
    std::string text;
    try {
        text = reply.dump();
    } catch (const JsonDict::exception&) {
        return;  // not valid UTF-8: nothing is sent
    }
    ch->sendText(text);
}

void RtcSession::close() {
    std::shared_ptr<platform::CaptureStream> stream;
    std::shared_ptr<platform::DataChannel> in, files;
    std::shared_ptr<platform::PeerConnection> pc;
    {
        std::lock_guard g(lock_);
        if (closed_) return;
        closed_ = true;
        ++captureRequest_;  // a capture still being set up starts nothing
        stream.swap(stream_);
        in = inputChannel_;
        files = filesChannel_;
        pc.swap(pc_);
    }
    // A frame being pushed right now finishes first; none follows.
    { std::lock_guard f(frameLock_); }
    if (stream) stream->stop();
    if (in) in->close();
    if (files) files->close();
    if (pc) pc->close();
}

// ---- capture ----

void RtcSession::requestCapture() {
    uint64_t request;
    {
        std::lock_guard g(lock_);
        if (closed_) return;
        request = ++captureRequest_;
    }
    std::weak_ptr<RtcSession> weak = weak_from_this();
    platform::screen().shareableContent([weak, request](std::optional<platform::ShareableContent> content) {
        if (auto s = weak.lock()) s->startCapture(request, content);
    });
}

void RtcSession::startCapture(uint64_t request, const std::optional<platform::ShareableContent>& content) {
    if (!content || content->displays.empty()) return;
    auto& screen = platform::screen();
    std::unique_lock g(lock_);
    // Superseded by a newer request, a monitor switch or close(): nothing starts.
    if (closed_ || request != captureRequest_) return;
    const auto& displays = content->displays;
    const platform::DisplayInfo* chosen = &displays.front();
    if (monitor_ < 1) {
        auto mainId = screen.mainDisplay();
        for (const auto& d : displays)
            if (d.id == mainId) chosen = &d;
    } else if (monitor_ < static_cast<int64_t>(displays.size())) {
        chosen = &displays[static_cast<size_t>(monitor_)];
    }
    displayCount_ = static_cast<int64_t>(displays.size());
    auto source = videoSource_;
    g.unlock();

    int pw = static_cast<int>(chosen->bounds.width), ph = static_cast<int>(chosen->bounds.height);
    int w = pw, h = ph;
    if (auto px = screen.displayPixelSize(chosen->id)) {
        w = px->first;
        h = px->second;
    }
    if (w > 0 && h > 0 && source) {
        if (auto size = sendSize(w, h)) {
            source->adaptOutputFormat(size->first, size->second, 30);
            RemoteLog::write("rtc: sending " + dec(size->first) + "×" + dec(size->second) + " (capped from " + dec(w) +
                             "×" + dec(h) + ")");
        }
    }
    RemoteLog::write("rtc capture: display points " + dec(pw) + "×" + dec(ph) + ", capturing " + dec(w) + "×" +
                     dec(h) + " px (webrtc, adaptOutputFormat caps the send)");
    platform::CaptureConfig config;
    config.minFrameInterval = 1.0 / 30;
    config.queueDepth = 5;
    config.showsCursor = true;
    std::weak_ptr<RtcSession> weak = weak_from_this();
    platform::CaptureCallbacks callbacks;
    callbacks.onFrame = [weak](platform::ImagePtr frame, platform::FrameStatus) {
        if (auto s = weak.lock()) s->onFrame(frame);
    };
    std::string error;
    auto stream = screen.startCapture(chosen->id, config, std::move(callbacks), &error);
    if (!stream) {
        RemoteLog::write("rtc: capture start failed — " + error);
        return;
    }
    std::shared_ptr<platform::CaptureStream> stale;
    {
        std::lock_guard g2(lock_);
        if (closed_ || request != captureRequest_) {
            stale = stream;  // overtaken while starting: it must not run on unseen
        } else {
            stale.swap(stream_);
            stream_ = stream;
        }
    }
    if (stale) stale->stop();
}

void RtcSession::onFrame(const platform::ImagePtr& frame) {
    if (!frame) return;
    std::lock_guard f(frameLock_);
    std::shared_ptr<platform::VideoSource> source;
    {
        std::lock_guard g(lock_);
        if (closed_) return;
        source = videoSource_;
    }
    if (!source) return;
    auto ns = static_cast<int64_t>(platform::clock().uptime() * 1e9);
    source->pushFrame(frame, ns);
}

void RtcSession::switchMonitor(int64_t monitor) {
    std::shared_ptr<platform::CaptureStream> stream;
    {
        std::lock_guard g(lock_);
        if (monitor == monitor_) return;
        monitor_ = monitor;
        stream.swap(stream_);
    }
    RemoteLog::write("rtc: switching to monitor " + dec(monitor));
    if (stream) stream->stop();
    requestCapture();
}

// ---- sender ----

void RtcSession::configureSender() {
    std::shared_ptr<platform::PeerConnection> pc;
    int64_t q;
    {
        std::lock_guard g(lock_);
        pc = pc_;
        q = quality_;
    }
    if (!pc) return;
    std::shared_ptr<platform::RtpSender> sender;
    for (auto& s : pc->senders())
        if (s && s->hasTrack() && s->kind() == "video") {
            sender = s;
            break;
        }
    if (!sender) return;
    int64_t maxBps = maxBitrate(q);
    {
        std::lock_guard sg(senderLock_);
        auto p = sender->parameters();
        p.degradationPreference = platform::kMaintainResolution;
        for (auto& e : p.encodings) {
            e.maxBitrateBps = maxBps;
            e.minBitrateBps = 800'000;
            e.maxFramerate = 30;
        }
        sender->setParameters(p);
    }
    RemoteLog::write("rtc: sender tuned — maintainResolution, maxBitrate " + dec(maxBps / 1'000'000) + "Mbps");
}

void RtcSession::setQuality(int64_t quality) {
    {
        std::lock_guard g(lock_);
        if (quality == quality_) return;
        quality_ = quality;
    }
    configureSender();
}

void RtcSession::logStats() {
    std::shared_ptr<platform::PeerConnection> pc;
    {
        std::lock_guard g(lock_);
        if (closed_) return;
        pc = pc_;
    }
    if (!pc) return;
    pc->statistics([](std::vector<nlohmann::json> report) {
        const JsonDict* found = nullptr;
        for (const auto& s : report) {
            if (!s.is_object() || Json::str(s, "type") != "outbound-rtp") continue;
            std::string kind = s.contains("kind") && s["kind"].is_string() ? s["kind"].get<std::string>()
                               : Json::str(s, "mediaType");
            if (kind == "video") {
                found = &s;
                break;
            }
        }
        if (!found) {
            RemoteLog::write("rtc stats: NO outbound-rtp video track — the Mac is sending no video");
            return;
        }
        auto number = [&](const char* k) -> std::optional<int64_t> {
            auto it = found->find(k);
            if (it == found->end() || !it->is_number()) return std::nullopt;
            return static_cast<int64_t>(it->get<double>());
        };
        int64_t frames = number("framesSent").value_or(number("framesEncoded").value_or(0));
        int64_t bytes = number("bytesSent").value_or(0);
        RemoteLog::write("rtc stats: video framesSent=" + dec(frames) + " bytesSent=" + dec(bytes));
    });
}

#pragma once
// A scripted WebRTC platform: peer connections answer at once (or fail, or never answer, as
// told), record what they are given, and let the test play the library's side: gather
// candidates, change the connection state, open data channels and deliver messages.
// Callbacks run on the thread that triggers them.
//
//   auto rtc = std::make_shared<qvtest::FakeWebRtc>();
//   auto previous = platform::setWebRtc(rtc);
//   ... session->start(live) ...
//   auto pc = rtc->last();
//   auto files = pc->openChannel("files");
//   pc->message(files, R"({"op":"clip_get","id":7})");
#include "platform/WebRtc.h"

#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace qvtest {

class FakeDataChannel : public platform::DataChannel {
public:
    explicit FakeDataChannel(std::string label) : label_(std::move(label)) {}
    std::string label() const override { return label_; }
    bool isOpen() const override {
        std::lock_guard g(m_);
        return open_;
    }
    bool sendText(const std::string& text) override {
        std::lock_guard g(m_);
        sent_.push_back(text);
        return true;
    }
    void close() override {
        std::lock_guard g(m_);
        open_ = false;
        ++closes_;
    }
    std::vector<std::string> sent() const {
        std::lock_guard g(m_);
        return sent_;
    }
    int closes() const {
        std::lock_guard g(m_);
        return closes_;
    }

private:
    const std::string label_;
    mutable std::mutex m_;
    bool open_ = true;
    int closes_ = 0;
    std::vector<std::string> sent_;
};

class FakeVideoSource : public platform::VideoSource {
public:
    struct Size {
        int width, height, fps;
        bool operator==(const Size&) const = default;
    };
    void adaptOutputFormat(int width, int height, int fps) override {
        std::lock_guard g(m_);
        sizes_.push_back({width, height, fps});
    }
    void pushFrame(const platform::ImagePtr&, int64_t) override {
        std::lock_guard g(m_);
        ++frames_;
    }
    std::vector<Size> sizes() const {
        std::lock_guard g(m_);
        return sizes_;
    }
    int frames() const {
        std::lock_guard g(m_);
        return frames_;
    }

private:
    mutable std::mutex m_;
    std::vector<Size> sizes_;
    int frames_ = 0;
};

class FakeSender : public platform::RtpSender {
public:
    FakeSender() { params_.encodings.resize(1); }
    std::string kind() const override { return "video"; }
    bool hasTrack() const override { return true; }
    platform::RtpParameters parameters() override {
        std::lock_guard g(m_);
        return params_;
    }
    bool setParameters(const platform::RtpParameters& p) override {
        std::lock_guard g(m_);
        params_ = p;
        ++sets_;
        return true;
    }
    int sets() const {
        std::lock_guard g(m_);
        return sets_;
    }

private:
    mutable std::mutex m_;
    platform::RtpParameters params_;
    int sets_ = 0;
};

class FakePeer : public platform::PeerConnection {
public:
    enum class Answer { Now, Never, Fail };

    FakePeer(platform::RtcConfiguration config, platform::PeerObserver obs, Answer answer)
        : config_(std::move(config)), obs_(std::move(obs)), answer_(answer) {}

    void setRemoteOffer(const std::string& sdp, platform::DescriptionDone done) override {
        {
            std::lock_guard g(m_);
            remoteSdp_ = sdp;
        }
        if (answer_ == Answer::Never) return;
        // Like a real library: text that is not SDP is refused.
        if (sdp.rfind("v=0", 0) != 0) return done(std::string("Failed to parse SessionDescription."));
        done(std::nullopt);
    }
    void addVideoTrack(std::shared_ptr<platform::VideoSource> source, const std::string& trackId,
                       const std::string& streamId) override {
        std::lock_guard g(m_);
        source_ = source;
        track_ = trackId + "/" + streamId;
        sender_ = std::make_shared<FakeSender>();
    }
    void createAnswer(platform::AnswerDone done) override {
        if (answer_ == Answer::Fail) return done(std::nullopt, std::nullopt);
        done(std::string("v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\n"), std::nullopt);
    }
    void setLocalAnswer(const std::string&, platform::DescriptionDone done) override { done(std::nullopt); }
    void addIceCandidate(const platform::IceCandidate& c) override {
        std::lock_guard g(m_);
        remoteIce_.push_back(c);
    }
    std::vector<std::shared_ptr<platform::RtpSender>> senders() override {
        std::lock_guard g(m_);
        if (!sender_) return {};
        return {sender_};
    }
    void statistics(std::function<void(std::vector<nlohmann::json>)> done) override {
        std::vector<nlohmann::json> s;
        {
            std::lock_guard g(m_);
            s = stats_;
        }
        done(s);
    }
    void close() override {
        std::lock_guard g(m_);
        ++closes_;
    }

    // ---- the library's side ----
    void gather(const std::string& line, std::optional<std::string> mid = "0", int index = 0) {
        obs_.onIceCandidate(platform::IceCandidate{line, std::move(mid), index});
    }
    void setState(platform::PeerState s) { obs_.onConnectionState(static_cast<int>(s)); }
    void gathering(int s) { obs_.onIceGatheringState(s); }
    std::shared_ptr<FakeDataChannel> openChannel(const std::string& label) {
        auto ch = std::make_shared<FakeDataChannel>(label);
        obs_.onDataChannel(ch);
        return ch;
    }
    void message(const std::shared_ptr<FakeDataChannel>& ch, const std::string& data) { obs_.onMessage(ch, data); }
    void setStats(std::vector<nlohmann::json> s) {
        std::lock_guard g(m_);
        stats_ = std::move(s);
    }

    // ---- what it was given ----
    platform::RtcConfiguration config() const { return config_; }
    std::string remoteSdp() const {
        std::lock_guard g(m_);
        return remoteSdp_;
    }
    std::vector<platform::IceCandidate> remoteIce() const {
        std::lock_guard g(m_);
        return remoteIce_;
    }
    std::string track() const {
        std::lock_guard g(m_);
        return track_;
    }
    std::shared_ptr<FakeSender> sender() const {
        std::lock_guard g(m_);
        return sender_;
    }
    std::shared_ptr<FakeVideoSource> source() const {
        std::lock_guard g(m_);
        return std::dynamic_pointer_cast<FakeVideoSource>(source_);
    }
    int closes() const {
        std::lock_guard g(m_);
        return closes_;
    }

private:
    const platform::RtcConfiguration config_;
    const platform::PeerObserver obs_;
    const Answer answer_;
    mutable std::mutex m_;
    std::string remoteSdp_, track_;
    std::vector<platform::IceCandidate> remoteIce_;
    std::shared_ptr<platform::VideoSource> source_;
    std::shared_ptr<FakeSender> sender_;
    std::vector<nlohmann::json> stats_;
    int closes_ = 0;
};

class FakeWebRtc : public platform::WebRtc {
public:
    bool offered = true;
    FakePeer::Answer answer = FakePeer::Answer::Now;

    bool available() override { return offered; }
    std::shared_ptr<platform::PeerConnection> makePeerConnection(const platform::RtcConfiguration& config,
                                                                 platform::PeerObserver observer) override {
        auto pc = std::make_shared<FakePeer>(config, std::move(observer), answer);
        std::lock_guard g(m_);
        peers_.push_back(pc);
        return pc;
    }
    std::shared_ptr<platform::VideoSource> makeVideoSource() override { return std::make_shared<FakeVideoSource>(); }

    std::shared_ptr<FakePeer> last() const {
        std::lock_guard g(m_);
        return peers_.empty() ? nullptr : peers_.back();
    }
    size_t count() const {
        std::lock_guard g(m_);
        return peers_.size();
    }

private:
    mutable std::mutex m_;
    std::vector<std::shared_ptr<FakePeer>> peers_;
};

// Installs a FakeWebRtc for its lifetime.
struct WebRtcScope {
    std::shared_ptr<FakeWebRtc> rtc = std::make_shared<FakeWebRtc>();
    std::shared_ptr<platform::WebRtc> previous = platform::setWebRtc(rtc);
    ~WebRtcScope() { platform::setWebRtc(previous); }
};

} // namespace qvtest

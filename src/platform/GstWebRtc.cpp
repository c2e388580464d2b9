// WebRTC over GStreamer's webrtcbin (VP8 video, SCTP data channels, libnice ICE).
//
// webrtcbin is driven through GObject signals and properties only; the two calls of its helper
// library that make and free session descriptions are looked up at run time, so that the
// build needs no development files of the "bad" plugin set and a machine without them simply
// offers no WebRTC. Enum values are read by their nicks, never by number.
//
// Video: appsrc (BGRx frames of the capture) → videoconvert → videoscale → capsfilter (the
// adapted size) → vp8enc (target-bitrate from the sender's maximum) → rtpvp8pay (the payload
// type of the viewer's offer) → webrtcbin.
#include "platform/WebRtc.h"
#include "platform/LibraryLog.h"

#include <gst/gst.h>
#include <gst/sdp/sdp.h>

#include <dlfcn.h>
#include <ifaddrs.h>
#include <net/if.h>

#include <atomic>
#include <mutex>
#include <regex>
#include <thread>

namespace platform {

namespace {

// ---- the helper library, resolved at run time ----

struct SessionDescription {  // the public layout of a webrtcbin session description
    int type;
    GstSDPMessage* sdp;
};

struct Lib {
    bool ok = false;
    void* (*descriptionNew)(int type, GstSDPMessage* sdp) = nullptr;
    void (*descriptionFree)(void* desc) = nullptr;
    GType (*sdpTypeGetType)() = nullptr;
};

const Lib& lib() {
    static Lib l = [] {
        Lib r;
        routeLibraryMessages();
        if (!gst_init_check(nullptr, nullptr, nullptr)) return r;
        void* h = dlopen("libgstwebrtc-1.0.so.0", RTLD_NOW | RTLD_LOCAL);
        if (!h) return r;
        r.descriptionNew = reinterpret_cast<void* (*)(int, GstSDPMessage*)>(dlsym(h, "gst_webrtc_session_description_new"));
        r.descriptionFree = reinterpret_cast<void (*)(void*)>(dlsym(h, "gst_webrtc_session_description_free"));
        r.sdpTypeGetType = reinterpret_cast<GType (*)()>(dlsym(h, "gst_webrtc_sdp_type_get_type"));
        if (!r.descriptionNew || !r.descriptionFree || !r.sdpTypeGetType) return r;
        for (const char* e : {"webrtcbin", "appsrc", "videoconvert", "videoscale", "capsfilter", "vp8enc", "rtpvp8pay", "nicesrc"}) {
            GstElementFactory* f = gst_element_factory_find(e);
            if (!f) return r;
            gst_object_unref(f);
        }
        r.ok = true;
        return r;
    }();
    return l;
}

int enumByNick(GType type, const char* nick) {
    auto* klass = static_cast<GEnumClass*>(g_type_class_ref(type));
    GEnumValue* v = klass ? g_enum_get_value_by_nick(klass, nick) : nullptr;
    int out = v ? v->value : -1;
    if (klass) g_type_class_unref(klass);
    return out;
}

// The enum class of an enum property, referenced (unref when done); null for other properties.
// Tested through the value type: GObject's property-type macros read its data, which the
// editions cannot import (GLib is loaded on first call).
GEnumClass* enumClassOf(GObject* obj, const char* prop) {
    GParamSpec* property = g_object_class_find_property(G_OBJECT_GET_CLASS(obj), prop);
    if (!property || !G_TYPE_IS_ENUM(property->value_type)) return nullptr;
    return static_cast<GEnumClass*>(g_type_class_ref(property->value_type));
}

// An enum property's nick ("open", "connected" …); empty when unknown.
std::string enumNick(GObject* obj, const char* prop) {
    GEnumClass* klass = enumClassOf(obj, prop);
    if (!klass) return {};
    int value = 0;
    g_object_get(obj, prop, &value, nullptr);
    GEnumValue* v = g_enum_get_value(klass, value);
    std::string nick = v ? v->value_nick : "";
    g_type_class_unref(klass);
    return nick;
}

int enumValue(GObject* obj, const char* prop) {
    int value = 0;
    g_object_get(obj, prop, &value, nullptr);
    return value;
}

void setEnumByNick(GObject* obj, const char* prop, const char* nick) {
    GEnumClass* klass = enumClassOf(obj, prop);
    if (!klass) return;
    GEnumValue* v = g_enum_get_value_by_nick(klass, nick);
    if (v) g_object_set(obj, prop, v->value, nullptr);
    g_type_class_unref(klass);
}

// libnice maps ports through the router's UPnP by default; its agent sits behind the ICE
// object's "agent" property.
void turnOffUpnp(GObject* ice) {
    if (!g_object_class_find_property(G_OBJECT_GET_CLASS(ice), "agent")) return;
    GObject* agent = nullptr;
    g_object_get(ice, "agent", &agent, nullptr);
    if (!agent) return;
    if (g_object_class_find_property(G_OBJECT_GET_CLASS(agent), "upnp")) g_object_set(agent, "upnp", FALSE, nullptr);
    g_object_unref(agent);
}

// Loopback is offered as a candidate only where the machine has no other address (a test's
// network namespace); elsewhere libnice picks the interfaces itself.
bool onlyLoopback() {
    ifaddrs* ifs = nullptr;
    if (getifaddrs(&ifs) != 0) return false;
    bool other = false;
    for (ifaddrs* i = ifs; i; i = i->ifa_next)
        if (i->ifa_addr && (i->ifa_addr->sa_family == AF_INET || i->ifa_addr->sa_family == AF_INET6) &&
            (i->ifa_flags & IFF_UP) && !(i->ifa_flags & IFF_LOOPBACK))
            other = true;
    freeifaddrs(ifs);
    return !other;
}

std::optional<std::string> promiseError(const GstStructure* reply) {
    if (!reply || !gst_structure_has_field(reply, "error")) return std::nullopt;
    GError* err = nullptr;
    gst_structure_get(reply, "error", G_TYPE_ERROR, &err, nullptr);
    std::string text = err && err->message ? err->message : "unknown error";
    if (err) g_error_free(err);
    return text;
}

// A promise whose outcome goes to `fn` (on webrtcbin's thread): replied or not, and the reply,
// which may be nothing on success.
using PromiseFn = std::function<void(bool replied, const GstStructure* reply)>;
GstPromise* promiseTo(PromiseFn fn) {
    auto* heap = new PromiseFn(std::move(fn));
    return gst_promise_new_with_change_func(
        [](GstPromise* p, gpointer data) {
            bool replied = gst_promise_wait(p) == GST_PROMISE_RESULT_REPLIED;
            (*static_cast<PromiseFn*>(data))(replied, replied ? gst_promise_get_reply(p) : nullptr);
        },
        heap, [](gpointer data) { delete static_cast<PromiseFn*>(data); });
}

// Emits one of webrtcbin's requests that answer through a promise. webrtcbin holds a reference of
// its own while the request is pending, so ours is dropped at once (kept, every request leaked its
// promise and the reply in it: a statistics report every five seconds of a session).
void emitWithPromise(GstElement* bin, const char* signal, gpointer arg, GstPromise* promise) {
    g_signal_emit_by_name(bin, signal, arg, promise);
    gst_promise_unref(promise);
}

// The error of a description call: none when it was replied without one.
std::optional<std::string> outcome(bool replied, const GstStructure* reply) {
    if (!replied) return std::string("no reply from the connection");
    return promiseError(reply);
}

// Set while one of our callbacks runs on a GStreamer thread: teardown must not happen there.
thread_local int inCallback = 0;
struct CallbackScope {
    CallbackScope() { ++inCallback; }
    ~CallbackScope() { --inCallback; }
};

// ---- video ----

class GstVideo : public VideoSource {
public:
    ~GstVideo() override { detach(); }

    void adaptOutputFormat(int width, int height, int fps) override {
        std::lock_guard g(m_);
        width_ = width;
        height_ = height;
        fps_ = fps;
        if (filter_) applyOutputCaps();
    }

    void pushFrame(const ImagePtr& frame, int64_t) override {
        if (!frame || frame->width <= 0 || frame->height <= 0) return;
        std::lock_guard g(m_);
        if (!src_) return;
        if (frame->width != inW_ || frame->height != inH_) {
            inW_ = frame->width;
            inH_ = frame->height;
            GstCaps* caps = gst_caps_new_simple("video/x-raw", "format", G_TYPE_STRING, "BGRx", "width", G_TYPE_INT, inW_,
                                                "height", G_TYPE_INT, inH_, "framerate", gst_fraction_get_type(), 0,
                                                1, nullptr);
            g_object_set(src_, "caps", caps, nullptr);
            gst_caps_unref(caps);
        }
        size_t row = static_cast<size_t>(frame->width) * 4;
        GstBuffer* buf;
        if (frame->stride == row) {
            // The picture is shared read-only: wrap it, keeping it alive until the buffer goes.
            auto* keep = new ImagePtr(frame);
            buf = gst_buffer_new_wrapped_full(GST_MEMORY_FLAG_READONLY, const_cast<uint8_t*>(frame->bytes.data()),
                                              row * frame->height, 0, row * frame->height, keep,
                                              [](gpointer p) { delete static_cast<ImagePtr*>(p); });
        } else {
            buf = gst_buffer_new_allocate(nullptr, row * frame->height, nullptr);
            GstMapInfo map;
            gst_buffer_map(buf, &map, GST_MAP_WRITE);
            for (int y = 0; y < frame->height; ++y) memcpy(map.data + row * y, frame->row(y), row);
            gst_buffer_unmap(buf, &map);
        }
        GstFlowReturn ret;
        g_signal_emit_by_name(src_, "push-buffer", buf, &ret);
        gst_buffer_unref(buf);
    }

    // Builds the branch into `pipeline` and links it to `sink`; false when it cannot.
    bool attach(GstElement* pipeline, GstPad* sink, int payloadType) {
        std::lock_guard g(m_);
        src_ = gst_element_factory_make("appsrc", nullptr);
        GstElement* convert = gst_element_factory_make("videoconvert", nullptr);
        GstElement* scale = gst_element_factory_make("videoscale", nullptr);
        filter_ = gst_element_factory_make("capsfilter", nullptr);
        enc_ = gst_element_factory_make("vp8enc", nullptr);
        GstElement* pay = gst_element_factory_make("rtpvp8pay", nullptr);
        GstElement* rtpCaps = gst_element_factory_make("capsfilter", nullptr);
        if (!src_ || !convert || !scale || !filter_ || !enc_ || !pay || !rtpCaps) return false;
        // Kept beyond the pipeline's life: a late frame finds a stopped source, not freed memory.
        for (GstElement* e : {src_, filter_, enc_}) gst_object_ref_sink(e);
        // Two pictures wait at most (each is megabytes): a slower encoder drops the older one
        // rather than piling up the capture's frames.
        g_object_set(src_, "is-live", TRUE, "format", GST_FORMAT_TIME, "do-timestamp", TRUE, "max-bytes",
                     guint64(64) << 20, "max-buffers", guint64(2), "leaky-type", 2 /* downstream: drop the oldest */,
                     nullptr);
        g_object_set(enc_, "deadline", gint64(1), "cpu-used", 8, "target-bitrate", bitrate_.load(), "keyframe-max-dist",
                     60, "end-usage", 1 /* cbr */, nullptr);
        g_object_set(pay, "pt", payloadType, nullptr);
        GstCaps* caps = gst_caps_new_simple("application/x-rtp", "media", G_TYPE_STRING, "video", "encoding-name",
                                            G_TYPE_STRING, "VP8", "payload", G_TYPE_INT, payloadType, "clock-rate",
                                            G_TYPE_INT, 90000, nullptr);
        g_object_set(rtpCaps, "caps", caps, nullptr);
        gst_caps_unref(caps);
        applyOutputCaps();
        gst_bin_add_many(GST_BIN(pipeline), src_, convert, scale, filter_, enc_, pay, rtpCaps, nullptr);
        if (!gst_element_link_many(src_, convert, scale, filter_, enc_, pay, rtpCaps, nullptr)) return false;
        GstPad* out = gst_element_get_static_pad(rtpCaps, "src");
        bool linked = gst_pad_link(out, sink) == GST_PAD_LINK_OK;
        gst_object_unref(out);
        GstPad* encOut = gst_element_get_static_pad(enc_, "src");
        gst_pad_add_probe(
            encOut, GST_PAD_PROBE_TYPE_BUFFER,
            [](GstPad*, GstPadProbeInfo*, gpointer data) {
                static_cast<std::atomic<int64_t>*>(data)->fetch_add(1);
                return GST_PAD_PROBE_OK;
            },
            &encoded_, nullptr);
        gst_object_unref(encOut);
        for (GstElement* e : {src_, convert, scale, filter_, enc_, pay, rtpCaps}) gst_element_sync_state_with_parent(e);
        return linked;
    }

    void detach() {
        std::lock_guard g(m_);
        for (GstElement* e : {src_, filter_, enc_})
            if (e) gst_object_unref(e);
        src_ = filter_ = enc_ = nullptr;
    }

    void setBitrate(int64_t bps) {
        bitrate_ = static_cast<int>(std::clamp<int64_t>(bps, 1, INT32_MAX));
        std::lock_guard g(m_);
        if (enc_) g_object_set(enc_, "target-bitrate", bitrate_.load(), nullptr);
    }
    int64_t encoded() const { return encoded_.load(); }
    // The bitrate the encoder works to now (0 before the branch is built).
    int64_t targetBitrate() {
        std::lock_guard g(m_);
        gint bps = 0;
        if (enc_) g_object_get(enc_, "target-bitrate", &bps, nullptr);
        return bps;
    }

private:
    void applyOutputCaps() {  // m_ held
        GstCaps* caps = width_ > 0 && height_ > 0
                            ? gst_caps_new_simple("video/x-raw", "width", G_TYPE_INT, width_, "height", G_TYPE_INT, height_,
                                                  nullptr)
                            : gst_caps_new_empty_simple("video/x-raw");
        g_object_set(filter_, "caps", caps, nullptr);
        gst_caps_unref(caps);
    }

    std::mutex m_;
    GstElement *src_ = nullptr, *filter_ = nullptr, *enc_ = nullptr;
    int width_ = 0, height_ = 0, fps_ = 30, inW_ = 0, inH_ = 0;
    std::atomic<int> bitrate_{10'500'000};
    std::atomic<int64_t> encoded_{0};
};

class GstSender : public RtpSender {
public:
    explicit GstSender(std::shared_ptr<GstVideo> video) : video_(std::move(video)) { params_.encodings.resize(1); }
    std::string kind() const override { return "video"; }
    bool hasTrack() const override { return true; }
    RtpParameters parameters() override {
        std::lock_guard g(m_);
        return params_;
    }
    // The encoder takes the maximum as its target; the degradation preference and the minimum
    // have no counterpart here and are kept only as given.
    bool setParameters(const RtpParameters& p) override {
        std::lock_guard g(m_);
        params_ = p;
        if (!p.encodings.empty() && p.encodings[0].maxBitrateBps) video_->setBitrate(*p.encodings[0].maxBitrateBps);
        return true;
    }

private:
    std::mutex m_;
    RtpParameters params_;
    std::shared_ptr<GstVideo> video_;
};

// ---- peer connection ----

class GstPeer;

class GstChannel : public DataChannel {
public:
    explicit GstChannel(GObject* ch) : ch_(ch) {
        gchar* label = nullptr;
        g_object_get(ch_, "label", &label, nullptr);
        label_ = label ? label : "";
        g_free(label);
    }
    ~GstChannel() override { g_object_unref(ch_); }
    std::string label() const override { return label_; }
    bool isOpen() const override { return enumNick(ch_, "ready-state") == "open"; }
    bool sendText(const std::string& text) override {
        if (!isOpen()) return false;
        g_signal_emit_by_name(ch_, "send-string", text.c_str());
        return true;
    }
    void close() override { g_signal_emit_by_name(ch_, "close"); }
    GObject* object() const { return ch_; }

private:
    GObject* ch_;
    std::string label_;
};

class GstPeer : public PeerConnection, public std::enable_shared_from_this<GstPeer> {
public:
    GstPeer(PeerObserver obs) : obs_(std::move(obs)) {}

    ~GstPeer() override { close(); }

    bool build(const RtcConfiguration& config) {
        pipeline_ = gst_pipeline_new(nullptr);
        bin_ = gst_element_factory_make("webrtcbin", nullptr);
        if (!pipeline_ || !bin_) return false;
        gst_object_ref(bin_);
        setEnumByNick(G_OBJECT(bin_), "bundle-policy", "max-bundle");
        gst_bin_add(GST_BIN(pipeline_), bin_);
        for (const auto& server : config.iceServers)
            for (const auto& url : server.urls) addIceServer(url, server);
        GObject* ice = nullptr;
        g_object_get(bin_, "ice-agent", &ice, nullptr);
        if (ice) {
            // Host candidates and the configured servers only: never ask the router for ports.
            turnOffUpnp(ice);
            if (onlyLoopback()) {
                gboolean ok = FALSE;
                g_signal_emit_by_name(ice, "add-local-ip-address", "127.0.0.1", &ok);
            }
            g_object_unref(ice);
        }
        auto* self = new std::weak_ptr<GstPeer>(weak_from_this());
        weakHolder_ = self;
        g_signal_connect(bin_, "on-ice-candidate", G_CALLBACK(+[](GstElement*, guint mline, gchar* cand, gpointer d) {
                             if (auto p = static_cast<std::weak_ptr<GstPeer>*>(d)->lock()) p->candidate(mline, cand);
                         }),
                         self);
        g_signal_connect(bin_, "on-data-channel", G_CALLBACK(+[](GstElement*, GObject* ch, gpointer d) {
                             if (auto p = static_cast<std::weak_ptr<GstPeer>*>(d)->lock()) p->channel(ch);
                         }),
                         self);
        for (const char* prop : {"notify::connection-state", "notify::ice-connection-state", "notify::ice-gathering-state"})
            g_signal_connect(bin_, prop, G_CALLBACK(+[](GObject* o, GParamSpec* property, gpointer d) {
                                 if (auto p = static_cast<std::weak_ptr<GstPeer>*>(d)->lock()) p->stateChanged(o, property->name);
                             }),
                             self);
        return gst_element_set_state(pipeline_, GST_STATE_PLAYING) != GST_STATE_CHANGE_FAILURE;
    }

    void setRemoteOffer(const std::string& sdp, DescriptionDone done) override {
        GstElement* bin = binRef();
        if (!bin) return done(std::string("the connection is closed"));
        GstSDPMessage* msg = nullptr;
        gst_sdp_message_new(&msg);
        if (gst_sdp_message_parse_buffer(reinterpret_cast<const guint8*>(sdp.data()), static_cast<guint>(sdp.size()), msg) !=
                GST_SDP_OK ||
            gst_sdp_message_medias_len(msg) == 0) {
            gst_sdp_message_free(msg);
            gst_object_unref(bin);
            return done(std::string("the offer is not a session description"));
        }
        // The video m-line and its VP8 payload type: the answer's track must use them.
        for (guint i = 0; i < gst_sdp_message_medias_len(msg); ++i) {
            const GstSDPMedia* m = gst_sdp_message_get_media(msg, i);
            if (g_strcmp0(gst_sdp_media_get_media(m), "video") != 0 || videoMline_ >= 0) continue;
            for (guint a = 0; a < gst_sdp_media_attributes_len(m); ++a) {
                const GstSDPAttribute* attr = gst_sdp_media_get_attribute(m, a);
                int pt = 0;
                char enc[32] = {};
                if (g_strcmp0(attr->key, "rtpmap") == 0 && attr->value &&
                    sscanf(attr->value, "%d %31[^/]", &pt, enc) == 2 && g_ascii_strcasecmp(enc, "VP8") == 0) {
                    videoMline_ = static_cast<int>(i);
                    vp8Pt_ = pt;
                    break;
                }
            }
        }
        const Lib& l = lib();
        void* desc = l.descriptionNew(enumByNick(l.sdpTypeGetType(), "offer"), msg);  // takes msg
        emitWithPromise(bin, "set-remote-description", desc, promiseTo([done](bool replied, const GstStructure* reply) {
                                  CallbackScope scope;
                                  done(outcome(replied, reply));
                              }));
        l.descriptionFree(desc);
        gst_object_unref(bin);
    }

    void addVideoTrack(std::shared_ptr<VideoSource> source, const std::string&, const std::string&) override {
        auto video = std::dynamic_pointer_cast<GstVideo>(source);
        GstElement* bin = binRef();
        if (!bin) return;
        std::string name = "sink_" + std::to_string(videoMline_);
        GstPad* sink = video && vp8Pt_ >= 0 ? gst_element_request_pad_simple(bin, name.c_str()) : nullptr;
        GstElement* pipeline = GST_ELEMENT(gst_element_get_parent(bin));
        gst_object_unref(bin);
        if (!sink || !pipeline) {
            if (sink) gst_object_unref(sink);
            if (pipeline) gst_object_unref(pipeline);
            return;
        }
        GObject* trans = nullptr;
        g_object_get(sink, "transceiver", &trans, nullptr);
        if (trans) {
            setEnumByNick(trans, "direction", "sendonly");
            g_object_unref(trans);
        }
        if (video->attach(pipeline, sink, vp8Pt_)) {
            std::lock_guard g(m_);
            video_ = video;
            sender_ = std::make_shared<GstSender>(video);
        }
        gst_object_unref(sink);
        gst_object_unref(pipeline);
    }

    void createAnswer(AnswerDone done) override {
        GstElement* bin = binRef();
        if (!bin) return done(std::nullopt, std::string("the connection is closed"));
        emitWithPromise(bin, "create-answer", nullptr, promiseTo([done](bool replied, const GstStructure* reply) {
                                  CallbackScope scope;
                                  if (auto err = outcome(replied, reply)) return done(std::nullopt, err);
                                  const GValue* v = reply ? gst_structure_get_value(reply, "answer") : nullptr;
                                  auto* desc = v ? static_cast<SessionDescription*>(g_value_get_boxed(v)) : nullptr;
                                  if (!desc || !desc->sdp) return done(std::nullopt, std::nullopt);
                                  gchar* text = gst_sdp_message_as_text(desc->sdp);
                                  std::string sdp = text ? text : "";
                                  g_free(text);
                                  done(sdp, std::nullopt);
                              }));
        gst_object_unref(bin);
    }

    void setLocalAnswer(const std::string& sdp, DescriptionDone done) override {
        GstElement* bin = binRef();
        if (!bin) return done(std::string("the connection is closed"));
        GstSDPMessage* msg = nullptr;
        gst_sdp_message_new(&msg);
        if (gst_sdp_message_parse_buffer(reinterpret_cast<const guint8*>(sdp.data()), static_cast<guint>(sdp.size()), msg) !=
            GST_SDP_OK) {
            gst_sdp_message_free(msg);
            gst_object_unref(bin);
            return done(std::string("the answer is not a session description"));
        }
        const Lib& l = lib();
        void* desc = l.descriptionNew(enumByNick(l.sdpTypeGetType(), "answer"), msg);
        emitWithPromise(bin, "set-local-description", desc, promiseTo([done](bool replied, const GstStructure* reply) {
                                  CallbackScope scope;
                                  done(outcome(replied, reply));
                              }));
        l.descriptionFree(desc);
        gst_object_unref(bin);
    }

    void addIceCandidate(const IceCandidate& c) override {
        GstElement* bin = binRef();
        if (!bin) return;
        g_signal_emit_by_name(bin, "add-ice-candidate", static_cast<guint>(std::max(c.sdpMLineIndex, 0)), c.candidate.c_str());
        gst_object_unref(bin);
    }

    std::vector<std::shared_ptr<RtpSender>> senders() override {
        std::lock_guard g(m_);
        if (!sender_) return {};
        return {sender_};
    }

    void statistics(std::function<void(std::vector<nlohmann::json>)> done) override {
        GstElement* bin = binRef();
        if (!bin) return done({});
        std::shared_ptr<GstVideo> video;
        {
            std::lock_guard g(m_);
            video = video_;
        }
        emitWithPromise(bin, "get-stats", nullptr, promiseTo([done, video](bool, const GstStructure* reply) {
                                  CallbackScope scope;
                                  done(statsOf(reply, video ? video->encoded() : 0, video ? video->targetBitrate() : 0));
                              }));
        gst_object_unref(bin);
    }

    void close() override {
        GstElement *pipeline, *bin;
        std::vector<std::shared_ptr<GstChannel>> channels;
        {
            std::lock_guard cb(cbLock_);
            if (closed_) return;
            closed_ = true;
            pipeline = pipeline_;
            bin = bin_;
            pipeline_ = bin_ = nullptr;
            channels.swap(channels_);
        }
        if (!pipeline) return;
        for (auto& ch : channels) g_signal_handlers_disconnect_matched(ch->object(), G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr, weakHolder_);
        g_signal_handlers_disconnect_matched(bin, G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr, weakHolder_);
        auto* holder = weakHolder_;
        weakHolder_ = nullptr;
        auto teardown = [pipeline, bin, holder, channels] {
            gst_element_set_state(pipeline, GST_STATE_NULL);
            gst_object_unref(bin);
            gst_object_unref(pipeline);
            delete holder;
        };
        // webrtcbin cannot be stopped from inside one of its own callbacks.
        if (inCallback)
            std::thread(teardown).detach();
        else
            teardown();
    }

private:
    // webrtcbin with a reference of its own, or nothing once closed.
    GstElement* binRef() {
        std::lock_guard cb(cbLock_);
        return bin_ ? GST_ELEMENT(gst_object_ref(bin_)) : nullptr;
    }

    void addIceServer(const std::string& url, const IceServer& s) {
        auto colon = url.find(':');
        if (colon == std::string::npos) return;
        std::string scheme = url.substr(0, colon), rest = url.substr(colon + 1);
        while (!rest.empty() && rest[0] == '/') rest.erase(0, 1);
        if (scheme == "stun") {
            g_object_set(bin_, "stun-server", ("stun://" + rest).c_str(), nullptr);
        } else if (scheme == "turn" || scheme == "turns") {
            auto esc = [](const std::optional<std::string>& v) {
                gchar* e = g_uri_escape_string(v.value_or("").c_str(), nullptr, FALSE);
                std::string out = e;
                g_free(e);
                return out;
            };
            std::string uri = scheme + "://" + esc(s.username) + ":" + esc(s.credential) + "@" + rest;
            gboolean ok = FALSE;
            g_signal_emit_by_name(bin_, "add-turn-server", uri.c_str(), &ok);
        }
    }

    // Callbacks run only while the connection is open; close() waits for a running one.
    template <typename F>
    void deliver(F f) {
        CallbackScope scope;
        std::lock_guard cb(cbLock_);
        if (closed_) return;
        f();
    }

    void candidate(guint mline, const gchar* cand) {
        deliver([&] {
            if (obs_.onIceCandidate) obs_.onIceCandidate(IceCandidate{cand ? cand : "", std::nullopt, static_cast<int32_t>(mline)});
        });
    }

    void stateChanged(GObject* o, const std::string& prop) {
        int v = enumValue(o, prop.c_str());
        deliver([&] {
            if (prop == "connection-state" && obs_.onConnectionState) obs_.onConnectionState(v);
            if (prop == "ice-connection-state" && obs_.onIceConnectionState) obs_.onIceConnectionState(v);
            if (prop == "ice-gathering-state" && obs_.onIceGatheringState) obs_.onIceGatheringState(v);
        });
    }

    void channel(GObject* ch) {
        auto wrapped = std::make_shared<GstChannel>(G_OBJECT(g_object_ref(ch)));
        deliver([&] {
            channels_.push_back(wrapped);
            g_signal_connect(ch, "on-message-string", G_CALLBACK(+[](GObject* c, gchar* s, gpointer d) {
                                 if (auto p = static_cast<std::weak_ptr<GstPeer>*>(d)->lock()) p->message(c, s ? s : "");
                             }),
                             weakHolder_);
            g_signal_connect(ch, "on-message-data", G_CALLBACK(+[](GObject* c, GBytes* b, gpointer d) {
                                 gsize n = 0;
                                 const char* data = b ? static_cast<const char*>(g_bytes_get_data(b, &n)) : nullptr;
                                 if (auto p = static_cast<std::weak_ptr<GstPeer>*>(d)->lock())
                                     p->message(c, std::string(data ? data : "", n));
                             }),
                             weakHolder_);
            if (obs_.onDataChannel) obs_.onDataChannel(wrapped);
        });
    }

    void message(GObject* ch, const std::string& data) {
        deliver([&] {
            for (auto& c : channels_)
                if (c->object() == ch && obs_.onMessage) return obs_.onMessage(c, data);
        });
    }

    static std::vector<nlohmann::json> statsOf(const GstStructure* reply, int64_t encoded, int64_t targetBitrate) {
        std::vector<nlohmann::json> out;
        if (!reply) return out;
        for (int i = 0; i < gst_structure_n_fields(reply); ++i) {
            const GValue* v = gst_structure_get_value(reply, gst_structure_nth_field_name(reply, i));
            if (!v || !G_VALUE_HOLDS(v, gst_structure_get_type())) continue;
            const GstStructure* s = gst_value_get_structure(v);
            const GValue* type = gst_structure_get_value(s, "type");
            if (!type || !G_VALUE_HOLDS_ENUM(type)) continue;
            auto* klass = static_cast<GEnumClass*>(g_type_class_ref(G_VALUE_TYPE(type)));
            GEnumValue* ev = g_enum_get_value(klass, g_value_get_enum(type));
            nlohmann::json e = {{"type", ev ? ev->value_nick : ""}};
            g_type_class_unref(klass);
            if (e["type"] == "outbound-rtp") {
                // The only stream this connection sends is the screen's video.
                const gchar* kind = gst_structure_get_string(s, "kind");
                e["kind"] = kind ? kind : "video";
                guint64 bytes = 0;
                if (gst_structure_get_uint64(s, "bytes-sent", &bytes)) e["bytesSent"] = bytes;
                e["framesEncoded"] = encoded;
                e["targetBitrate"] = targetBitrate;
            }
            out.push_back(std::move(e));
        }
        return out;
    }

    const PeerObserver obs_;
    std::recursive_mutex cbLock_;  // guards closed_, channels_ and the elements below
    bool closed_ = false;
    std::vector<std::shared_ptr<GstChannel>> channels_;
    GstElement* pipeline_ = nullptr;
    GstElement* bin_ = nullptr;
    std::weak_ptr<GstPeer>* weakHolder_ = nullptr;
    int videoMline_ = -1, vp8Pt_ = -1;
    std::mutex m_;  // video_, sender_
    std::shared_ptr<GstVideo> video_;
    std::shared_ptr<GstSender> sender_;
};

class GstWebRtc : public WebRtc {
public:
    bool available() override { return lib().ok; }
    std::shared_ptr<PeerConnection> makePeerConnection(const RtcConfiguration& config, PeerObserver observer) override {
        if (!available()) return nullptr;
        auto pc = std::make_shared<GstPeer>(std::move(observer));
        if (!pc->build(config)) return nullptr;
        return pc;
    }
    std::shared_ptr<VideoSource> makeVideoSource() override {
        if (!available()) return nullptr;
        return std::make_shared<GstVideo>();
    }
};

} // namespace

std::shared_ptr<WebRtc> makeGstWebRtc() { return std::make_shared<GstWebRtc>(); }

} // namespace platform

// The viewer's webrtcbin. Like the agent's side, it is driven through GObject signals only; the
// helper library's session-description calls are looked up at run time.
#include "support/RtcViewer.h"

#include "platform/LibraryLog.h"

#include <gst/gst.h>
#include <gst/sdp/sdp.h>

#include <dlfcn.h>

#include <chrono>
#include <mutex>
#include <sstream>
#include <thread>

namespace qvtest {

namespace {

struct ViewerLib {
    bool ok = false;
    void* (*descriptionNew)(int type, GstSDPMessage* sdp) = nullptr;
    void (*descriptionFree)(void* desc) = nullptr;
    GType (*sdpType)() = nullptr;
    GType (*directionType)() = nullptr;
    std::string why;
};

const ViewerLib& viewerLib() {
    static ViewerLib l = [] {
        ViewerLib r;
        platform::routeLibraryMessages();
        if (!gst_init_check(nullptr, nullptr, nullptr)) {
            r.why = "GStreamer does not start";
            return r;
        }
        void* h = dlopen("libgstwebrtc-1.0.so.0", RTLD_NOW | RTLD_LOCAL);
        if (!h) {
            r.why = "libgstwebrtc-1.0.so.0 does not load";
            return r;
        }
        r.descriptionNew = reinterpret_cast<void* (*)(int, GstSDPMessage*)>(dlsym(h, "gst_webrtc_session_description_new"));
        r.descriptionFree = reinterpret_cast<void (*)(void*)>(dlsym(h, "gst_webrtc_session_description_free"));
        r.sdpType = reinterpret_cast<GType (*)()>(dlsym(h, "gst_webrtc_sdp_type_get_type"));
        r.directionType = reinterpret_cast<GType (*)()>(dlsym(h, "gst_webrtc_rtp_transceiver_direction_get_type"));
        if (!r.descriptionNew || !r.descriptionFree || !r.sdpType || !r.directionType) {
            r.why = "libgstwebrtc-1.0 lacks the session-description calls";
            return r;
        }
        for (const char* e : {"webrtcbin", "rtpvp8depay", "vp8dec", "fakesink", "nicesrc"}) {
            GstElementFactory* f = gst_element_factory_find(e);
            if (!f) {
                r.why = std::string("the GStreamer element ") + e + " is missing";
                return r;
            }
            gst_object_unref(f);
        }
        r.ok = true;
        return r;
    }();
    return l;
}

int nickValue(GType type, const char* nick) {
    auto* klass = static_cast<GEnumClass*>(g_type_class_ref(type));
    GEnumValue* v = klass ? g_enum_get_value_by_nick(klass, nick) : nullptr;
    int out = v ? v->value : -1;
    if (klass) g_type_class_unref(klass);
    return out;
}

std::string readyState(GObject* channel) {
    GParamSpec* property = g_object_class_find_property(G_OBJECT_GET_CLASS(channel), "ready-state");
    if (!property || !G_IS_PARAM_SPEC_ENUM(property)) return {};
    int value = 0;
    g_object_get(channel, "ready-state", &value, nullptr);
    GEnumValue* v = g_enum_get_value(G_PARAM_SPEC_ENUM(property)->enum_class, value);
    return v ? v->value_nick : "";
}

std::string enumNickOf(GObject* obj, const char* prop) {
    GParamSpec* property = g_object_class_find_property(G_OBJECT_GET_CLASS(obj), prop);
    if (!property || !G_IS_PARAM_SPEC_ENUM(property)) return {};
    int value = 0;
    g_object_get(obj, prop, &value, nullptr);
    GEnumValue* v = g_enum_get_value(G_PARAM_SPEC_ENUM(property)->enum_class, value);
    return v ? v->value_nick : "";
}

} // namespace

struct RtcViewer::State {
    mutable std::mutex m;
    GstElement* pipeline = nullptr;
    GstElement* bin = nullptr;
    GObject* input = nullptr;
    GObject* files = nullptr;
    std::optional<std::string> offer;
    bool answered = false;
    nlohmann::json local = nlohmann::json::array();
    std::vector<nlohmann::json> replies;
    int frames = 0, width = 0, height = 0;
    bool stopped = false;

    void decoded(GstPad* pad) {
        int w = 0, h = 0;
        if (GstCaps* caps = gst_pad_get_current_caps(pad)) {
            const GstStructure* s = gst_caps_get_structure(caps, 0);
            gst_structure_get_int(s, "width", &w);
            gst_structure_get_int(s, "height", &h);
            gst_caps_unref(caps);
        }
        std::lock_guard g(m);
        ++frames;
        width = w;
        height = h;
    }

    // The agent's video: depayload, decode, count.
    void padAdded(GstPad* pad) {
        if (GST_PAD_DIRECTION(pad) != GST_PAD_SRC) return;
        GstElement* depay = gst_element_factory_make("rtpvp8depay", nullptr);
        GstElement* dec = gst_element_factory_make("vp8dec", nullptr);
        GstElement* sink = gst_element_factory_make("fakesink", nullptr);
        if (!depay || !dec || !sink) return;
        g_object_set(sink, "sync", FALSE, "async", FALSE, nullptr);
        gst_bin_add_many(GST_BIN(pipeline), depay, dec, sink, nullptr);
        gst_element_link_many(depay, dec, sink, nullptr);
        GstPad* out = gst_element_get_static_pad(dec, "src");
        gst_pad_add_probe(
            out, GST_PAD_PROBE_TYPE_BUFFER,
            [](GstPad* p, GstPadProbeInfo*, gpointer d) {
                static_cast<State*>(d)->decoded(p);
                return GST_PAD_PROBE_OK;
            },
            this, nullptr);
        gst_object_unref(out);
        for (GstElement* e : {depay, dec, sink}) gst_element_sync_state_with_parent(e);
        GstPad* in = gst_element_get_static_pad(depay, "sink");
        gst_pad_link(pad, in);
        gst_object_unref(in);
    }

    void candidate(guint mline, const gchar* line) {
        if (!line || !isLoopbackCandidate(line)) return;
        std::lock_guard g(m);
        local.push_back({{"candidate", line}, {"sdpMLineIndex", mline}});
    }

    void message(const gchar* text) {
        auto parsed = nlohmann::json::parse(text ? text : "", nullptr, false);
        std::lock_guard g(m);
        replies.push_back(parsed.is_discarded() ? nlohmann::json() : parsed);
    }
};

bool RtcViewer::isLoopbackCandidate(const std::string& candidate) {
    // "candidate:<foundation> <component> <transport> <priority> <address> <port> typ …"
    std::istringstream in(candidate);
    std::string word, address;
    for (int i = 0; i < 5 && in >> word; ++i) address = word;
    return address.rfind("127.", 0) == 0 || address == "::1";
}

std::unique_ptr<RtcViewer> RtcViewer::start(std::string* why) {
    const ViewerLib& l = viewerLib();
    if (!l.ok) {
        if (why) *why = l.why;
        return nullptr;
    }
    std::unique_ptr<RtcViewer> v(new RtcViewer);
    v->s_ = std::make_shared<State>();
    State* s = v->s_.get();
    s->pipeline = gst_pipeline_new(nullptr);
    s->bin = gst_element_factory_make("webrtcbin", nullptr);
    GParamSpec* bundle = g_object_class_find_property(G_OBJECT_GET_CLASS(s->bin), "bundle-policy");
    if (bundle && G_IS_PARAM_SPEC_ENUM(bundle))
        if (GEnumValue* e = g_enum_get_value_by_nick(G_PARAM_SPEC_ENUM(bundle)->enum_class, "max-bundle"))
            g_object_set(s->bin, "bundle-policy", e->value, nullptr);
    gst_bin_add(GST_BIN(s->pipeline), s->bin);
    // libnice leaves loopback out unless it is named; once named, it is the only address used.
    // Its UPnP client would still ask the router for port mappings: off.
    GObject* ice = nullptr;
    g_object_get(s->bin, "ice-agent", &ice, nullptr);
    if (ice) {
        gboolean ok = FALSE;
        g_signal_emit_by_name(ice, "add-local-ip-address", "127.0.0.1", &ok);
        GObject* agent = nullptr;
        if (g_object_class_find_property(G_OBJECT_GET_CLASS(ice), "agent")) g_object_get(ice, "agent", &agent, nullptr);
        if (agent) {
            g_object_set(agent, "upnp", FALSE, nullptr);
            g_object_unref(agent);
        }
        g_object_unref(ice);
    }
    g_signal_connect(s->bin, "on-ice-candidate", G_CALLBACK(+[](GstElement*, guint mline, gchar* c, gpointer d) {
                         static_cast<State*>(d)->candidate(mline, c);
                     }),
                     s);
    g_signal_connect(s->bin, "pad-added", G_CALLBACK(+[](GstElement*, GstPad* pad, gpointer d) {
                         static_cast<State*>(d)->padAdded(pad);
                     }),
                     s);
    if (gst_element_set_state(s->pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
        if (why) *why = "the viewer's pipeline does not start";
        return nullptr;
    }
    GstCaps* caps = gst_caps_from_string("application/x-rtp,media=video,encoding-name=VP8,payload=96,clock-rate=90000");
    GstElement* transceiver = nullptr;
    g_signal_emit_by_name(s->bin, "add-transceiver", nickValue(l.directionType(), "recvonly"), caps, &transceiver);
    gst_caps_unref(caps);
    if (transceiver) gst_object_unref(transceiver);
    for (const char* label : {"input", "files"}) {
        GObject* ch = nullptr;
        g_signal_emit_by_name(s->bin, "create-data-channel", label, nullptr, &ch);
        if (!ch) {
            if (why) *why = std::string("the viewer could not make the ") + label + " channel";
            return nullptr;
        }
        (std::string(label) == "input" ? s->input : s->files) = ch;
    }
    g_signal_connect(s->files, "on-message-string", G_CALLBACK(+[](GObject*, gchar* text, gpointer d) {
                         static_cast<State*>(d)->message(text);
                     }),
                     s);
    std::weak_ptr<State> weak = v->s_;
    auto* holder = new std::weak_ptr<State>(weak);
    GstPromise* made = gst_promise_new_with_change_func(
        [](GstPromise* p, gpointer d) {
            auto st = static_cast<std::weak_ptr<State>*>(d)->lock();
            if (!st || gst_promise_wait(p) != GST_PROMISE_RESULT_REPLIED) return;
            const GstStructure* reply = gst_promise_get_reply(p);
            const GValue* value = reply ? gst_structure_get_value(reply, "offer") : nullptr;
            if (!value) return;
            void* desc = g_value_get_boxed(value);
            struct Layout {
                int type;
                GstSDPMessage* sdp;
            };
            gchar* text = gst_sdp_message_as_text(static_cast<Layout*>(desc)->sdp);
            g_signal_emit_by_name(st->bin, "set-local-description", desc, nullptr);
            std::lock_guard g(st->m);
            st->offer = text ? text : "";
            g_free(text);
        },
        holder, [](gpointer d) { delete static_cast<std::weak_ptr<State>*>(d); });
    g_signal_emit_by_name(s->bin, "create-offer", nullptr, made);
    gst_promise_unref(made);  // webrtcbin keeps its own reference until it replies
    return v;
}

RtcViewer::~RtcViewer() {
    if (!s_) return;
    {
        std::lock_guard g(s_->m);
        s_->stopped = true;
    }
    if (s_->pipeline) gst_element_set_state(s_->pipeline, GST_STATE_NULL);
    for (GObject* ch : {s_->input, s_->files})
        if (ch) {
            g_signal_handlers_disconnect_matched(ch, G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr, s_.get());
            g_object_unref(ch);
        }
    if (s_->bin) g_signal_handlers_disconnect_matched(s_->bin, G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr, s_.get());
    if (s_->pipeline) gst_object_unref(s_->pipeline);
}

std::optional<std::string> RtcViewer::offer(double seconds) {
    waitUntil(
        [&] {
            std::lock_guard g(s_->m);
            return s_->offer.has_value();
        },
        seconds);
    std::lock_guard g(s_->m);
    return s_->offer;
}

nlohmann::json RtcViewer::candidates() const {
    std::lock_guard g(s_->m);
    return s_->local;
}

void RtcViewer::takeAgentRtc(const nlohmann::json& rtc) {
    if (!rtc.is_object()) return;
    const ViewerLib& l = viewerLib();
    bool answerNow = false, answered;
    {
        std::lock_guard g(s_->m);
        if (s_->stopped) return;
        answerNow = !s_->answered && rtc.contains("answer") && rtc["answer"].is_string();
        if (answerNow) s_->answered = true;
        answered = s_->answered;
    }
    // Signals go out without the lock: webrtcbin's thread takes it in the callbacks.
    if (answerNow) {
        std::string sdp = rtc["answer"].get<std::string>();
        GstSDPMessage* msg = nullptr;
        gst_sdp_message_new(&msg);
        if (gst_sdp_message_parse_buffer(reinterpret_cast<const guint8*>(sdp.data()), static_cast<guint>(sdp.size()), msg) ==
            GST_SDP_OK) {
            void* desc = l.descriptionNew(nickValue(l.sdpType(), "answer"), msg);
            g_signal_emit_by_name(s_->bin, "set-remote-description", desc, nullptr);
            l.descriptionFree(desc);
        } else {
            gst_sdp_message_free(msg);
        }
    }
    if (!answered || !rtc.contains("ice") || !rtc["ice"].is_array()) return;
    for (const auto& c : rtc["ice"]) {
        if (!c.is_object() || !c.contains("candidate") || !c["candidate"].is_string()) continue;
        std::string line = c["candidate"].get<std::string>();
        if (!isLoopbackCandidate(line)) continue;
        guint mline = c.contains("sdpMLineIndex") && c["sdpMLineIndex"].is_number_unsigned()
                          ? c["sdpMLineIndex"].get<guint>()
                          : 0;
        g_signal_emit_by_name(s_->bin, "add-ice-candidate", mline, line.c_str());
    }
}

bool RtcViewer::send(const std::string& label, const std::string& text) {
    GObject* ch = label == "input" ? s_->input : label == "files" ? s_->files : nullptr;
    if (!ch || readyState(ch) != "open") return false;
    g_signal_emit_by_name(ch, "send-string", text.c_str());
    return true;
}

bool RtcViewer::channelOpen(const std::string& label) const {
    GObject* ch = label == "input" ? s_->input : label == "files" ? s_->files : nullptr;
    return ch && readyState(ch) == "open";
}

std::vector<nlohmann::json> RtcViewer::filesReplies() const {
    std::lock_guard g(s_->m);
    return s_->replies;
}

bool RtcViewer::connected() const { return enumNickOf(G_OBJECT(s_->bin), "connection-state") == "connected"; }

int RtcViewer::framesDecoded() const {
    std::lock_guard g(s_->m);
    return s_->frames;
}
int RtcViewer::frameWidth() const {
    std::lock_guard g(s_->m);
    return s_->width;
}
int RtcViewer::frameHeight() const {
    std::lock_guard g(s_->m);
    return s_->height;
}

bool RtcViewer::waitUntil(const std::function<bool()>& done, double seconds) const {
    auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!done()) {
        if (std::chrono::steady_clock::now() >= until) return done();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

} // namespace qvtest

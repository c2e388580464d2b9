// GStreamer playback of audio bytes: playbin reads them from an appsrc ("appsrc://"), so
// nothing is written to disk. Bus messages arrive on streaming threads and are handed to the
// main queue.
#include "platform/AudioPlayer.h"

#include "platform/Dispatch.h"
#include "platform/LibraryLog.h"

#include <gst/base/gsttypefindhelper.h>
#include <gst/gst.h>

#include <cstdint>
#include <cstring>
#include <mutex>

namespace platform {
namespace {

std::mutex& factoryLock() {
    static std::mutex m;
    return m;
}

AudioPlayerFactory& factorySlot() {
    static AudioPlayerFactory f;
    return f;
}

void ensureGst() {
    static std::once_flag once;
    std::call_once(once, [] {
        routeLibraryMessages();
        gst_init(nullptr, nullptr);
    });
}

// Whether the bytes are a kind of audio (or a container of it) that GStreamer recognises.
bool recognisedAudio(const std::string& bytes) {
    if (bytes.empty()) return false;
    GstTypeFindProbability probability = GST_TYPE_FIND_NONE;
    GstCaps* caps = gst_type_find_helper_for_data(nullptr, reinterpret_cast<const guint8*>(bytes.data()),
                                                  bytes.size(), &probability);
    if (!caps) return false;
    std::string name;
    if (gst_caps_get_size(caps) > 0) name = gst_structure_get_name(gst_caps_get_structure(caps, 0));
    gst_caps_unref(caps);
    if (name.rfind("audio/", 0) == 0) return true;
    for (const char* container : {"application/ogg", "application/x-id3", "application/x-apetag", "video/quicktime",
                                  "video/webm"})
        if (name == container) return true;
    return false;
}

class GstAudioPlayer : public AudioPlayer {
public:
    GstAudioPlayer(std::string bytes, std::string sink) : bytes_(std::move(bytes)), sink_(std::move(sink)) {}
    ~GstAudioPlayer() override { teardown(); }

    std::weak_ptr<GstAudioPlayer> self;

    bool play() override {
        teardown();
        GstElement* pipeline = gst_element_factory_make("playbin", nullptr);
        if (!pipeline) return false;
        GError* error = nullptr;
        GstElement* sink = gst_parse_bin_from_description(sink_.c_str(), TRUE, &error);
        if (!sink) {
            if (error) g_error_free(error);
            gst_object_unref(pipeline);
            return false;
        }
        // Audio only, with the software volume.
        g_object_set(pipeline, "uri", "appsrc://", "audio-sink", sink, "flags", 0x2 | 0x10, nullptr);
        g_signal_connect(pipeline, "source-setup", G_CALLBACK(&GstAudioPlayer::onSourceSetup), this);
        GstBus* bus = gst_element_get_bus(pipeline);
        gst_bus_set_sync_handler(bus, &GstAudioPlayer::onBus, this, nullptr);
        gst_object_unref(bus);
        {
            std::lock_guard<std::mutex> g(lock_);
            ++generation_;
            pipeline_ = pipeline;
        }
        if (gst_element_set_state(pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
            teardown();
            return false;
        }
        return true;
    }

    void stop() override { teardown(); }

    void setOnFinished(std::function<void(bool)> onFinished) override {
        std::lock_guard<std::mutex> g(lock_);
        onFinished_ = std::move(onFinished);
    }

private:
    void teardown() {
        GstElement* pipeline;
        {
            std::lock_guard<std::mutex> g(lock_);
            pipeline = pipeline_;
            pipeline_ = nullptr;
            ++generation_;  // a finish already on its way belongs to the old run
        }
        if (!pipeline) return;
        // Stops the streaming threads; no bus message comes after this.
        gst_element_set_state(pipeline, GST_STATE_NULL);
        GstBus* bus = gst_element_get_bus(pipeline);
        gst_bus_set_sync_handler(bus, nullptr, nullptr, nullptr);
        gst_object_unref(bus);
        gst_object_unref(pipeline);
    }

    static void onSourceSetup(GstElement*, GstElement* source, gpointer data) {
        auto* p = static_cast<GstAudioPlayer*>(data);
        GstBuffer* buffer = gst_buffer_new_allocate(nullptr, p->bytes_.size(), nullptr);
        gst_buffer_fill(buffer, 0, p->bytes_.data(), p->bytes_.size());
        GstFlowReturn ret;
        g_object_set(source, "size", static_cast<gint64>(p->bytes_.size()), nullptr);
        g_signal_emit_by_name(source, "push-buffer", buffer, &ret);
        gst_buffer_unref(buffer);
        g_signal_emit_by_name(source, "end-of-stream", &ret);
    }

    static GstBusSyncReply onBus(GstBus*, GstMessage* message, gpointer data) {
        auto* p = static_cast<GstAudioPlayer*>(data);
        GstMessageType type = GST_MESSAGE_TYPE(message);
        if (type == GST_MESSAGE_EOS || type == GST_MESSAGE_ERROR) {
            bool ok = type == GST_MESSAGE_EOS;
            uint64_t generation;
            {
                std::lock_guard<std::mutex> g(p->lock_);
                generation = p->generation_;
            }
            std::weak_ptr<GstAudioPlayer> weak = p->self;
            dispatch().main().async([weak, generation, ok] {
                if (auto s = weak.lock()) s->finished(generation, ok);
            });
        }
        gst_message_unref(message);
        return GST_BUS_DROP;
    }

    void finished(uint64_t generation, bool ok) {
        std::function<void(bool)> hook;
        {
            std::lock_guard<std::mutex> g(lock_);
            if (generation != generation_) return;
            hook = onFinished_;
        }
        teardown();
        if (hook) hook(ok);
    }

    std::string bytes_;
    std::string sink_;
    std::mutex lock_;  // pipeline_, generation_ and onFinished_: bus messages come on other threads
    GstElement* pipeline_ = nullptr;
    uint64_t generation_ = 0;
    std::function<void(bool)> onFinished_;
};

} // namespace

std::shared_ptr<AudioPlayer> makeSystemAudioPlayer(const std::string& bytes, const std::string& sink) {
    ensureGst();
    if (!recognisedAudio(bytes)) return nullptr;
    auto p = std::make_shared<GstAudioPlayer>(bytes, sink);
    p->self = p;
    return p;
}

std::shared_ptr<AudioPlayer> makeAudioPlayer(const std::string& bytes) {
    AudioPlayerFactory f;
    {
        std::lock_guard<std::mutex> g(factoryLock());
        f = factorySlot();
    }
    return f ? f(bytes) : makeSystemAudioPlayer(bytes);
}

AudioPlayerFactory setAudioPlayerFactory(AudioPlayerFactory factory) {
    std::lock_guard<std::mutex> g(factoryLock());
    std::swap(factorySlot(), factory);
    return factory;
}

} // namespace platform

#include "platform/LibraryLog.h"

#include <glib.h>

#include <cstring>
#include <mutex>

namespace platform {
namespace {

std::mutex& sinkLock() {
    static std::mutex m;
    return m;
}

std::function<void(const std::string&)>& sinkSlot() {
    static auto* s = new std::function<void(const std::string&)>();
    return *s;
}

const char* levelName(GLogLevelFlags level) {
    if (level & G_LOG_LEVEL_ERROR) return "error";
    if (level & G_LOG_LEVEL_CRITICAL) return "critical";
    if (level & G_LOG_LEVEL_WARNING) return "warning";
    return "message";
}

GLogWriterOutput writeToSink(GLogLevelFlags level, const GLogField* fields, gsize count, gpointer data) {
    std::function<void(const std::string&)> sink;
    {
        std::lock_guard<std::mutex> g(sinkLock());
        sink = sinkSlot();
    }
    if (!sink) return g_log_writer_default(level, fields, count, data);
    if (!(level & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_WARNING | G_LOG_LEVEL_MESSAGE)))
        return G_LOG_WRITER_HANDLED;
    std::string domain, message;
    for (gsize i = 0; i < count; ++i) {
        const auto& f = fields[i];
        if (!f.value) continue;
        const char* text = static_cast<const char*>(f.value);
        const std::string value = f.length < 0 ? std::string(text) : std::string(text, static_cast<size_t>(f.length));
        if (std::strcmp(f.key, "GLIB_DOMAIN") == 0) domain = value;
        else if (std::strcmp(f.key, "MESSAGE") == 0) message = value;
    }
    sink((domain.empty() ? "" : domain + " ") + levelName(level) + ": " + message);
    return G_LOG_WRITER_HANDLED;
}

} // namespace

void setLibraryLog(std::function<void(const std::string&)> sink) {
    std::lock_guard<std::mutex> g(sinkLock());
    sinkSlot() = std::move(sink);
}

void routeLibraryMessages() {
    // GLib takes one writer per process, for good.
    static std::once_flag once;
    std::call_once(once, [] { g_log_set_writer_func(writeToSink, nullptr, nullptr); });
}

} // namespace platform

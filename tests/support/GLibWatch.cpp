#include "support/GLibWatch.h"

#include <glib-object.h>

#include <mutex>

namespace qvtest {

void logGLibWarning(const std::string& domain, const std::string& text) {
    g_log(domain.c_str(), G_LOG_LEVEL_WARNING, "%s", text.c_str());
}

struct IceAgentWatch::State {
    guint signal = 0;
    gulong hook = 0;
    mutable std::mutex m;
    int candidates = 0, withUpnp = 0;
};

IceAgentWatch::IceAgentWatch() : s_(std::make_unique<State>()) {
    const GType agentType = g_type_from_name("NiceAgent");
    if (!agentType) return;
    // The class must exist for its signals to be found.
    gpointer klass = g_type_class_ref(agentType);
    s_->signal = g_signal_lookup("new-candidate-full", agentType);
    g_type_class_unref(klass);
    if (!s_->signal) return;
    s_->hook = g_signal_add_emission_hook(
        s_->signal, 0,
        [](GSignalInvocationHint*, guint count, const GValue* params, gpointer data) -> gboolean {
            auto* s = static_cast<State*>(data);
            GObject* agent = count > 0 && G_VALUE_HOLDS_OBJECT(&params[0]) ? G_OBJECT(g_value_get_object(&params[0])) : nullptr;
            gboolean upnp = FALSE;
            if (agent) g_object_get(agent, "upnp", &upnp, nullptr);
            std::lock_guard g(s->m);
            ++s->candidates;
            if (upnp) ++s->withUpnp;
            return TRUE;
        },
        s_.get(), nullptr);
}

IceAgentWatch::~IceAgentWatch() {
    if (s_->hook) g_signal_remove_emission_hook(s_->signal, s_->hook);
}

bool IceAgentWatch::watching() const { return s_->hook != 0; }

int IceAgentWatch::candidates() const {
    std::lock_guard g(s_->m);
    return s_->candidates;
}

int IceAgentWatch::withUpnp() const {
    std::lock_guard g(s_->m);
    return s_->withUpnp;
}

} // namespace qvtest

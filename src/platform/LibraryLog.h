#pragma once
// Where the warnings of GLib and GStreamer go. Left alone, those libraries print them to standard
// error, in between the lines of the headless interface; once the application names a sink they
// go there (its diagnostic log) instead.
#include <functional>
#include <string>

namespace platform {

// The sink for the libraries' warnings, one line each ("<domain> <level>: <message>"); without
// one (nothing set, or set back to nothing) they print as they would. Any thread.
void setLibraryLog(std::function<void(const std::string& line)> sink);

// Takes over the libraries' messages; called once by every user of GStreamer before its first
// GStreamer call (it loads GLib, which the editions open only when first needed). Messages below
// warnings are dropped, as the libraries drop them by default.
void routeLibraryMessages();

} // namespace platform

#pragma once
// The white label pushed by the RMM check-in, cached for the next start. State is guarded:
// update() runs on the agent's queue while the main thread reads.
#include "main/Json.h"
#include "platform/Window.h"

#include <map>
#include <optional>
#include <string>

namespace Brand {

inline constexpr const char* changed = "qv_brand_changed";

bool custom();
std::string company();
std::string psaName();
std::string rmmName();
std::string prefix();
std::string supportName();
std::string phone();
std::string builtInPhone();

void loadCache();
void update(const std::optional<JsonDict>& brand, const std::optional<JsonDict>& features);
bool on(const std::string& feature);
std::string fix(const std::string& text);
std::optional<platform::Color> accent();
// Path of the logo file while a custom brand with a logo version is in force and the file
// holds an image; nothing otherwise.
std::optional<std::string> logo();
struct Image { std::string path; double size = 18; bool isTemplate = false; };
std::optional<Image> menuBarImage(double size = 18);
std::string dir();
std::string logoFile();
std::optional<platform::Color> colorFromHex(const std::string& hex);

// Built-in values again, nothing read from the cache (tests).
void resetForTests();

} // namespace Brand

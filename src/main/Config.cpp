// Settings read afresh from the user defaults on every call.
#include "main/Config.h"

#include "main/Kind.h"
#include "platform/Defaults.h"
#include "platform/Text.h"
#include "platform/Ui.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>

namespace Config {
namespace {

std::string storedString(const char* key) {
    auto v = platform::defaults().get(key);
    return v && v->is_string() ? v->get<std::string>() : std::string();
}

std::string trimChars(const std::string& s, const char* chars) {
    size_t b = s.find_first_not_of(chars);
    if (b == std::string::npos) return "";
    size_t e = s.find_last_not_of(chars);
    return s.substr(b, e - b + 1);
}

std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return s;
}

// The Boolean reading of a stored value, the way user defaults read one: a Boolean as it is,
// a number when non-zero, a string when it says yes/true (any case) or starts with a non-zero
// integer after optional white space and sign ("1", " 2", "-1"). Anything else is false.
bool booleanReading(const nlohmann::json& v) {
    if (v.is_boolean()) return v.get<bool>();
    if (v.is_number()) return v.get<double>() != 0.0;
    if (!v.is_string()) return false;
    std::string s = lower(trimChars(v.get<std::string>(), " \t\r\n"));
    if (s == "yes" || s == "true") return true;
    size_t i = 0;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    size_t digits = i;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i;
    if (i == digits) return false;
    return s.find_first_not_of('0', digits) < i;  // some non-zero digit among the leading ones
}

} // namespace

std::string server() {
    std::string s = trimChars(storedString(serverKey), " \t");
    if (s.empty()) s = std::string(Kind::defaultServer);
    if (!s.empty() && s.back() == '/') s.pop_back();
    return s;
}

std::optional<std::string> knownServer() {
    // Asked first: once read, the settings answer with what they last held for good, so the
    // address read next is never a stand-in.
    if (!platform::defaults().hasBeenRead()) return std::nullopt;
    return server();
}

bool setServer(const std::string& value) {
    std::string s = trimChars(value, " \t");
    if (!s.empty() && lower(s).rfind("http", 0) != 0) s = "https://" + s;
    return platform::defaults().set(serverKey, s);
}

std::optional<std::string> managedDeployKey() {
    std::string s = platform::trimWhitespace(storedString(deployKeyKey));
    if (s.empty()) return std::nullopt;
    return s;
}

bool openCalls() { return option(openCallsKey); }
bool setOpenCalls(bool on) { return setOption(openCallsKey, on); }

bool option(const std::string& key) {
    auto v = platform::defaults().get(key);
    if (!v || v->is_null()) return true;
    return booleanReading(*v);
}

bool setOption(const std::string& key, bool on) { return platform::defaults().set(key, on); }

void tellNotSaved() {
    platform::notifyNow("Setting not saved",
                        "The settings file cannot be read or written just now, so this change is not kept.");
}

} // namespace Config

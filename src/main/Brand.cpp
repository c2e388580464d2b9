#include "main/Brand.h"

#include "platform/Dispatch.h"
#include "platform/HttpTransport.h"
#include "platform/NotificationCenter.h"
#include "platform/Paths.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

namespace Brand {
namespace {

constexpr const char* builtInCompany = "Quorvell";
constexpr const char* builtInPsa = "DA VEV";
constexpr const char* builtInRmm = "DO DUV";
constexpr const char* builtInPrefix = "QV";
constexpr double logoTimeout = 30;
constexpr size_t logoMaxBytes = 4194304;  // exclusive

struct State {
    bool custom = false;
    std::string company = builtInCompany;
    std::string psaName = builtInPsa;
    std::string rmmName = builtInRmm;
    std::string prefix = builtInPrefix;
    std::string supportName = std::string(builtInCompany) + " Support";
    std::string phone = QV_SUPPORT_PHONE;
    std::string logoVer;
    std::string accentHex;
    std::map<std::string, bool> features;
    std::optional<std::string> cachedLogo;

    std::string signature() const {
        return std::string(custom ? "1" : "0") + "|" + company + "|" + psaName + "|" + rmmName + "|" + prefix +
               "|" + supportName + "|" + phone + "|" + logoVer + "|" + accentHex;
    }
};

// update() runs on the agent's queue while the main thread reads: every access goes through this lock.
std::mutex& lock() {
    static std::mutex m;
    return m;
}

State& state() {
    static State s;
    return s;
}

// Serialises whole updates (apply, download, cache write) without holding the state lock
// across the network.
std::mutex& updateLock() {
    static std::mutex m;
    return m;
}

std::string stringValue(const JsonDict& d, const char* key) {
    auto it = d.find(key);
    if (it == d.end() || !it->is_string()) return {};
    return it->get<std::string>();
}

// Called with the lock held.
void applyBrand(State& s, const std::optional<JsonDict>& brand) {
    bool custom = false;
    if (brand && brand->is_object()) {
        auto it = brand->find("custom");
        if (it != brand->end() && it->is_boolean()) custom = it->get<bool>();
    }
    s.custom = custom;
    if (custom) {
        auto pick = [&](const char* key, const std::string& fallback) {
            std::string v = stringValue(*brand, key);
            return v.empty() ? fallback : v;
        };
        s.company = pick("company", builtInCompany);
        s.psaName = pick("psa_name", builtInPsa);
        s.rmmName = pick("rmm_name", builtInRmm);
        s.prefix = pick("prefix", builtInPrefix);
        s.supportName = pick("support_name", s.company + " Support");
        s.phone = pick("phone", QV_SUPPORT_PHONE);
        s.logoVer = stringValue(*brand, "logo_ver");
        s.accentHex = stringValue(*brand, "accent");
    } else {
        State fresh;
        s.company = fresh.company;
        s.psaName = fresh.psaName;
        s.rmmName = fresh.rmmName;
        s.prefix = fresh.prefix;
        s.supportName = fresh.supportName;
        s.phone = fresh.phone;
        s.logoVer.clear();
        s.accentHex.clear();
    }
    s.cachedLogo.reset();
}

void applyFeatures(State& s, const std::optional<JsonDict>& features) {
    s.features.clear();
    if (!features || !features->is_object()) return;
    for (auto it = features->begin(); it != features->end(); ++it) {
        const auto& v = it.value();
        if (v.is_boolean()) {
            s.features[it.key()] = v.get<bool>();
        } else if (v.is_number_integer()) {
            auto n = v.get<int64_t>();
            if (n == 0 || n == 1) s.features[it.key()] = n == 1;
        } else if (v.is_number_float()) {
            double n = v.get<double>();
            if (n == 0.0 || n == 1.0) s.features[it.key()] = n == 1.0;
        }
    }
}

bool fileExists(const std::string& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::optional<JsonDict> readCache() {
    std::string text;
    if (!platform::readFile(dir() + "/tray-brand.json", text)) return std::nullopt;
    JsonDict j = nlohmann::json::parse(text, nullptr, false);
    if (j.is_discarded() || !j.is_object()) return std::nullopt;
    return j;
}

std::optional<JsonDict> objectAt(const std::optional<JsonDict>& d, const char* key) {
    if (!d) return std::nullopt;
    auto it = d->find(key);
    if (it == d->end() || !it->is_object()) return std::nullopt;
    return *it;
}

std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
}

// Fetches the whole resource; nothing on any failure.
std::optional<std::string> fetch(const std::string& url) {
    platform::HttpRequest req;
    req.method = "GET";
    req.url = url;
    req.timeout = logoTimeout;
    // The transport's own time-out bounds each wait for data; this bounds the whole fetch.
    auto response = platform::exchange(req, logoTimeout * 4);
    if (!response || response->status < 200 || response->status >= 300) return std::nullopt;
    return std::move(response->body);
}

void downloadLogo(const std::string& url) {
    if (!platform::isValidUrl(url)) return;
    auto data = fetch(url);
    if (!data) return;
    if (data->size() <= 8 || data->size() >= logoMaxBytes) return;
    if (static_cast<unsigned char>((*data)[0]) != 0x89 || static_cast<unsigned char>((*data)[1]) != 0x50) return;
    platform::makeDirs(dir());
    platform::writeFileAtomic(logoFile(), *data);
    std::lock_guard<std::mutex> g(lock());
    state().cachedLogo.reset();
}

bool looksLikePng(const std::string& file) {
    std::ifstream in(file, std::ios::binary);
    char head[8] = {};
    if (!in.read(head, sizeof head)) return false;
    return std::string(head, sizeof head) == std::string("\x89PNG\r\n\x1a\n", 8);
}

void replaceAll(std::string& s, const std::string& from, const std::string& to) {
    if (from.empty()) return;
    size_t pos = 0;
    while ((pos = s.find(from, pos)) != std::string::npos) {
        s.replace(pos, from.size(), to);
        pos += to.size();
    }
}

// Every word-initial "QV" followed by a blank and a capital letter or digit becomes `prefix`.
std::string replacePrefix(const std::string& text, const std::string& prefix) {
    static const char* pattern = "\\bQV(?= [A-Z0-9])";
    struct Compiled {
        pcre2_code* code = nullptr;
        Compiled() {
            int err = 0;
            PCRE2_SIZE off = 0;
            code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern), PCRE2_ZERO_TERMINATED,
                                 PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF, &err, &off, nullptr);
        }
        ~Compiled() { pcre2_code_free(code); }
    };
    static const Compiled rx;  // read-only after construction; each call has its own match data
    if (!rx.code) return text;
    std::unique_ptr<pcre2_match_data, void (*)(pcre2_match_data*)> md(
        pcre2_match_data_create_from_pattern(rx.code, nullptr), pcre2_match_data_free);
    if (!md) return text;
    std::string out;
    PCRE2_SIZE start = 0, copied = 0;
    while (start < text.size()) {
        int rc = pcre2_match(rx.code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), start, 0, md.get(),
                             nullptr);
        if (rc < 0) break;
        PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md.get());
        out.append(text, copied, ov[0] - copied);
        out += prefix;  // inserted as it is, never read as a template
        copied = ov[1];
        start = ov[1] > ov[0] ? ov[1] : ov[1] + 1;
    }
    out.append(text, copied, std::string::npos);
    return out;
}

std::string trimBlanks(const std::string& s) {
    size_t b = s.find_first_not_of(" \t");
    if (b == std::string::npos) return {};
    size_t e = s.find_last_not_of(" \t");
    return s.substr(b, e - b + 1);
}

} // namespace

bool custom() {
    std::lock_guard<std::mutex> g(lock());
    return state().custom;
}
std::string company() {
    std::lock_guard<std::mutex> g(lock());
    return state().company;
}
std::string psaName() {
    std::lock_guard<std::mutex> g(lock());
    return state().psaName;
}
std::string rmmName() {
    std::lock_guard<std::mutex> g(lock());
    return state().rmmName;
}
std::string prefix() {
    std::lock_guard<std::mutex> g(lock());
    return state().prefix;
}
std::string supportName() {
    std::lock_guard<std::mutex> g(lock());
    return state().supportName;
}
std::string phone() {
    std::lock_guard<std::mutex> g(lock());
    return state().phone;
}
std::string builtInPhone() { return QV_SUPPORT_PHONE; }

std::string dir() { return platform::home() + "/Library/Application Support/Quorvell"; }
std::string logoFile() { return dir() + "/tray-logo.png"; }

void loadCache() {
    auto cache = readCache();
    if (!cache) return;
    std::lock_guard<std::mutex> g(lock());
    applyBrand(state(), objectAt(cache, "brand"));
    applyFeatures(state(), objectAt(cache, "features"));
}

void update(const std::optional<JsonDict>& brandArg, const std::optional<JsonDict>& featuresArg) {
    // A value that is not an object counts as missing.
    std::optional<JsonDict> brand = brandArg && brandArg->is_object() ? brandArg : std::nullopt;
    std::optional<JsonDict> features = featuresArg && featuresArg->is_object() ? featuresArg : std::nullopt;
    if (!brand && !features) return;

    std::lock_guard<std::mutex> serial(updateLock());
    std::string before, oldVer, after;
    bool custom = false;
    std::string logoVer;
    {
        std::lock_guard<std::mutex> g(lock());
        State& s = state();
        before = s.signature();
        oldVer = s.logoVer;
        if (brand) applyBrand(s, brand);
        if (features) applyFeatures(s, features);
        custom = s.custom;
        logoVer = s.logoVer;
    }

    if (brand) {
        if (custom && !logoVer.empty() && (logoVer != oldVer || !fileExists(logoFile()))) {
            std::string url = stringValue(*brand, "logo_url");
            if (lower(url).rfind("https://", 0) == 0) downloadLogo(url);
        } else if (!custom) {
            ::unlink(logoFile().c_str());
            std::lock_guard<std::mutex> g(lock());
            state().cachedLogo.reset();
        }
    }

    auto cache = (brand && features) ? std::nullopt : readCache();
    JsonDict file = JsonDict::object();
    file["brand"] = brand ? *brand : objectAt(cache, "brand").value_or(JsonDict::object());
    file["features"] = features ? *features : objectAt(cache, "features").value_or(JsonDict::object());
    platform::makeDirs(dir());
    platform::writeFileAtomic(dir() + "/tray-brand.json",
                              file.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));

    {
        std::lock_guard<std::mutex> g(lock());
        after = state().signature();
    }
    if (after != before) {
        platform::dispatch().main().async([] { platform::notificationCenter().post(changed); });
    }
}

bool on(const std::string& feature) {
    std::lock_guard<std::mutex> g(lock());
    auto it = state().features.find(feature);
    return it == state().features.end() || it->second;
}

std::string fix(const std::string& text) {
    State s;
    {
        std::lock_guard<std::mutex> g(lock());
        if (!state().custom || text.empty()) return text;
        s = state();
    }
    const std::string builtIn = QV_SUPPORT_PHONE;
    const std::string areaCode = builtIn.substr(0, builtIn.find(' '));
    if (text.find("QV") == std::string::npos && text.find("Quorvell") == std::string::npos &&
        (areaCode.empty() || text.find(areaCode) == std::string::npos))
        return text;

    std::string r = text;
    replaceAll(r, "Quorvell Support", s.supportName);
    replaceAll(r, "Quorvell", s.company);
    replaceAll(r, builtInPsa, s.psaName);
    replaceAll(r, builtInRmm, s.rmmName);
    replaceAll(r, builtIn, s.phone);
    size_t lastBlank = builtIn.rfind(' ');
    if (lastBlank != std::string::npos) {
        std::string joined = builtIn.substr(0, lastBlank) + builtIn.substr(lastBlank + 1);
        replaceAll(r, joined, s.phone);
    }
    if (s.prefix == "QV") return r;
    return replacePrefix(r, s.prefix);
}

std::optional<platform::Color> accent() {
    std::string hex;
    {
        std::lock_guard<std::mutex> g(lock());
        if (!state().custom) return std::nullopt;
        hex = state().accentHex;
    }
    return colorFromHex(hex);
}

std::optional<std::string> logo() {
    std::lock_guard<std::mutex> g(lock());
    State& s = state();
    if (s.cachedLogo) return s.cachedLogo;
    if (!s.custom || s.logoVer.empty()) return std::nullopt;
    std::string file = logoFile();
    if (!fileExists(file) || !looksLikePng(file)) return std::nullopt;
    s.cachedLogo = file;
    return file;
}

std::optional<Image> menuBarImage(double size) {
    auto path = logo();
    if (!path) return std::nullopt;
    return Image{*path, size, false};
}

std::optional<platform::Color> colorFromHex(const std::string& hex) {
    std::string t = trimBlanks(hex);
    if (t.size() != 7 || t[0] != '#') return std::nullopt;
    unsigned value = 0;
    for (size_t i = 1; i < t.size(); ++i) {
        char c = t[i];
        if (!std::isxdigit(static_cast<unsigned char>(c))) return std::nullopt;
        value = value * 16 + static_cast<unsigned>(std::isdigit(static_cast<unsigned char>(c)) ? c - '0'
                                                                                            : std::tolower(c) - 'a' + 10);
    }
    return platform::Color::rgb255((value >> 16) & 0xFF, (value >> 8) & 0xFF, value & 0xFF);
}

void resetForTests() {
    std::lock_guard<std::mutex> g(lock());
    state() = State{};
}

} // namespace Brand

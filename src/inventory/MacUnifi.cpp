// The password travels only on curl's standard input and only to an https:// address; the
// session cookie lives in a 0600 jar inside a private 0700 folder that is removed on every path.
#include "inventory/MacUnifi.h"

#include "inventory/Collect.h"
#include "inventory/MacFacts.h"
#include "main/Json.h"
#include "main/Shell.h"
#include "platform/Crypto.h"
#include "platform/Paths.h"
#include "platform/Text.h"

#include <cctype>

namespace MacUnifi {
namespace {

const char* kRejected = "The console rejected the sign-in: it needs a LOCAL admin account with two-factor off.";

std::optional<nlohmann::json> getJson(const std::string& address) {
    const auto r = Shell::run("/usr/bin/curl", {"-sk", "-m", "4", "-H", "Accept: application/json", address}, 8);
    auto parsed = nlohmann::json::parse(r.out, nullptr, false);
    if (!parsed.is_object()) return std::nullopt;
    return parsed;
}

// A private folder holding an empty 0600 jar; both gone when it goes out of scope.
class CookieJar {
public:
    CookieJar() : CookieJar(platform::crypto::uuid().substr(0, 8)) {}
    const std::string& path() const { return file_; }

private:
    explicit CookieJar(const std::string& id) : dir_("qvrmm-unifi-" + id + "-") {
        const std::string name = "qvrmm-unifi-" + id + ".jar";
        if (dir_.write(name, "")) file_ = dir_.file(name);
    }
    platform::PrivateFolder dir_;
    std::string file_;
};

nlohmann::ordered_json failure(const std::string& error) {
    nlohmann::ordered_json r;
    r["ok"] = false;
    r["error"] = error;
    r["health"] = nlohmann::ordered_json::array();
    r["devices"] = nlohmann::ordered_json::array();
    r["clients"] = nlohmann::ordered_json::array();
    r["networks"] = nlohmann::ordered_json::array();
    return r;
}

} // namespace

std::optional<nlohmann::ordered_json> console() {
    const std::string gw = MacFacts::gateway();
    if (gw.empty() || !std::isdigit(static_cast<unsigned char>(gw[0]))) return std::nullopt;
    const std::string base = "https://" + gw;
    auto described = [](const std::string& url, const std::string& kind, const std::string& name,
                        const std::string& model, const std::string& version) {
        nlohmann::ordered_json c;
        c["found"] = true;
        c["url"] = url;
        c["kind"] = kind;
        c["name"] = name;
        c["model"] = model;
        c["version"] = version;
        return c;
    };
    if (auto sys = getJson(base + "/api/system"); sys && (sys->contains("name") || sys->contains("hardware"))) {
        const auto hw = Json::obj(*sys, "hardware").value_or(nlohmann::json::object());
        const std::string shortName = Json::str(hw, "shortname");
        return described(base, "os", Json::str(*sys, "name"), shortName.empty() ? Json::str(hw, "name") : shortName,
                         Json::str(*sys, "version"));
    }
    if (auto status = getJson(base + ":8443/status")) {
        if (auto meta = Json::obj(*status, "meta"); meta && !Json::str(*meta, "server_version").empty())
            return described(base + ":8443", "classic", "", "", Json::str(*meta, "server_version"));
    }
    const auto page = Shell::run("/usr/bin/curl", {"-sk", "-m", "4", base + "/"}, 8);
    if (collect::contains(collect::lower(page.out), "unifi")) return described(base, "os", "", "", "");
    return std::nullopt;
}

nlohmann::ordered_json collect(const nlohmann::json& config) {
    std::string base = Json::str(config, "url");
    if (collect::endsWith(base, "/")) base.pop_back();
    const bool os = Json::asBool(config, "os");
    std::string siteName = Json::str(config, "siteName");
    if (siteName.empty()) siteName = "default";
    const bool verify = Json::asBool(config, "verify");

    // The password goes to the console only over TLS, and curl must read the address as one.
    if (!collect::startsWith(base, "https://")) return failure("Could not sign in: the console address must begin with https://");

    CookieJar jar;
    if (jar.path().empty()) return failure("Could not make the sign-in request.");

    std::string body;
    try {
        nlohmann::json login{{"username", Json::str(config, "user")}, {"password", Json::str(config, "pass")}};
        body = login.dump();
    } catch (const nlohmann::json::exception&) {
        return failure("Could not make the sign-in request.");
    }

    const std::vector<std::string> addresses =
        os ? std::vector<std::string>{"/api/auth/login", "/api/login"} : std::vector<std::string>{"/api/login", "/api/auth/login"};
    int status = 0;
    std::string answered;
    bool exhausted = true;
    for (const auto& address : addresses) {
        std::vector<std::string> args{"-s", "-m", "25"};
        if (!verify) args.push_back("-k");
        args.insert(args.end(), {"-c", jar.path(), "-X", "POST", "-H", "Content-Type: application/json", "--data-binary",
                                 "@-", "-o", "/dev/null", "-w", "%{http_code}", base + address});
        const auto r = Shell::run("/usr/bin/curl", args, 30, body);
        status = int(collect::decimal(platform::trimWhitespace(r.out)).value_or(0));
        if (status == 404 || status == 501) continue;
        answered = address;
        exhausted = false;
        break;
    }
    if (exhausted) return failure("Could not sign in: no sign-in address answered");

    if (status < 200 || status > 299) {
        // Judged on the status itself: a console address holding "401" is no rejection.
        if (status == 401 || status == 403) return failure(kRejected);
        return failure("Could not sign in: " +
                       (status != 0 ? "the console answered " + std::to_string(status) : "no answer from " + base));
    }

    const std::string site = answered == "/api/auth/login" ? base + "/proxy/network/api/s/" + siteName : base + "/api/s/" + siteName;
    auto list = [&](const std::string& path) {
        std::vector<std::string> args{"-s", "-m", "25"};
        if (!verify) args.push_back("-k");
        args.insert(args.end(), {"-b", jar.path(), "-H", "Accept: application/json", site + path});
        // A large site's lists run to megabytes: read whole, as one document.
        const auto r = Shell::run("/usr/bin/curl", args, 40, std::nullopt, std::nullopt, platform::OutputKeep::document());
        if (r.outDropped > 0) return nlohmann::ordered_json::array();
        auto parsed = nlohmann::json::parse(r.out, nullptr, false);
        if (parsed.is_object()) {
            auto data = parsed.find("data");
            if (data != parsed.end() && data->is_array()) return nlohmann::ordered_json(*data);
        }
        return nlohmann::ordered_json::array();
    };
    nlohmann::ordered_json result = failure("");
    result["health"] = list("/stat/health");
    result["devices"] = list("/stat/device");
    result["clients"] = list("/stat/sta");
    result["networks"] = list("/rest/networkconf");
    result["ok"] = true;
    return result;
}

} // namespace MacUnifi

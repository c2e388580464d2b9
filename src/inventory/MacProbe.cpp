// Only checked addresses enter the shell loops: the own address's octets and every live
// address are dotted quads of numbers 0–255. Names from outside travel as arguments.
#include "inventory/MacProbe.h"

#include "inventory/Collect.h"
#include "inventory/MacFacts.h"
#include "inventory/MacHealth.h"
#include "main/Regex.h"
#include "main/Shell.h"
#include "platform/Text.h"

#include <algorithm>
#include <map>
#include <set>

namespace MacProbe {
namespace {

// dig's first answer line. dig also prints its failures (";; connection timed out …") on
// standard output: those are no answer.
std::string digAnswer(const platform::CommandResult& r) {
    if (r.exit != 0 || r.timedOut) return "";
    for (const auto& line : collect::splitNonEmpty(r.out, '\n')) {
        const std::string t = platform::trimWhitespace(line);
        if (t.empty()) continue;
        return t[0] == ';' ? "" : t;
    }
    return "";
}

std::string normaliseMac(const std::string& raw) {
    std::string out;
    for (const auto& piece : collect::splitNonEmpty(raw, ':')) {
        if (!out.empty()) out += ":";
        out += piece.size() == 1 ? "0" + piece : piece;
    }
    return collect::upper(out);
}

} // namespace

int64_t lastOctet(const std::string& address) {
    const auto pieces = collect::splitNonEmpty(address, '.');
    if (pieces.empty()) return 0;
    return collect::decimal(pieces.back()).value_or(0);
}

bool isDottedQuad(const std::string& address) {
    const auto pieces = collect::splitNonEmpty(address, '.');
    if (pieces.size() != 4 || std::count(address.begin(), address.end(), '.') != 3) return false;
    for (const auto& p : pieces) {
        if (p.empty() || p.size() > 3 || !std::all_of(p.begin(), p.end(), [](char c) { return c >= '0' && c <= '9'; }))
            return false;
        if (std::stoi(p) > 255) return false;
    }
    return true;
}

nlohmann::ordered_json sweep() {
    nlohmann::ordered_json r;
    r["hosts"] = nlohmann::ordered_json::array();
    r["dns_ok"] = false;
    r["dhcp_server"] = "";
    r["domain"] = "";
    r["dc"] = "";
    r["secure_channel"] = -1;
    r["gateway"] = "";
    r["subnet"] = "";

    const std::string iface = MacFacts::defaultInterface();
    if (iface.empty()) return r;
    const auto own = MacFacts::ipAddress();
    if (!own) return r;
    r["gateway"] = MacFacts::gateway();
    r["dhcp_server"] = platform::trimWhitespace(
        Shell::run("/usr/sbin/ipconfig", {"getoption", iface, "server_identifier"}, 30).out);
    r["dns_ok"] = collect::contains(
        Shell::run("/usr/bin/dscacheutil", {"-q", "host", "-a", "name", MacHealth::dnsCheckHost}, 10).out, "ip_address");

    if (auto domain = Regex::first("Active Directory Domain\\s*=\\s*(\\S+)", Shell::sh("/usr/sbin/dsconfigad -show 2>/dev/null", 20))) {
        r["domain"] = *domain;
        const auto srv = Shell::run("/usr/bin/dig", {"+short", "+time=2", "_ldap._tcp.dc._msdcs." + *domain, "SRV"}, 15);
        const auto fields = collect::words(digAnswer(srv));
        if (fields.size() >= 4) {
            std::string dc = fields[3];
            while (!dc.empty() && dc.front() == '.') dc.erase(dc.begin());
            while (!dc.empty() && dc.back() == '.') dc.pop_back();
            r["dc"] = dc;
        }
        const auto nodes = Shell::lines("/usr/bin/dscl localhost -list '/Active Directory' 2>/dev/null", 15);
        if (!nodes.empty()) {
            const auto read = Shell::run("/usr/bin/dscl", {"/Active Directory/" + nodes[0] + "/All Domains", "-read", "/Users"}, 20);
            r["secure_channel"] = read.exit == 0 && !read.timedOut ? 1 : 0;
        }
    }

    // The own address enters the shell lines below: only as four checked octets.
    if (!isDottedQuad(*own)) return r;
    const auto octets = collect::splitNonEmpty(*own, '.');
    const std::string prefix = octets[0] + "." + octets[1] + "." + octets[2];
    r["subnet"] = prefix + ".0/24";

    std::set<std::string> live;
    for (const auto& line : Shell::lines("for i in $(/usr/bin/seq 1 254); do ( /sbin/ping -c 1 -W 400 -q " + prefix +
                                             ".$i >/dev/null 2>&1 && echo " + prefix + ".$i ) & done; wait",
                                         60)) {
        const std::string a = collect::trimBlanks(line);
        if (isDottedQuad(a) && collect::startsWith(a, prefix + ".")) live.insert(a);
    }

    std::map<std::string, std::string> macs;
    for (const auto& line : Shell::lines("/usr/sbin/arp -an 2>/dev/null", 20)) {
        auto g = Regex::groups("\\((\\d+\\.\\d+\\.\\d+\\.\\d+)\\) at ([0-9a-fA-F:]{11,17})", line);
        if (!g) continue;
        const std::string mac = normaliseMac((*g)[2]);
        if (mac == "FF:FF:FF:FF:FF:FF" || collect::startsWith(mac, "01:00:5E")) continue;
        macs[(*g)[1]] = mac;
        if (collect::startsWith((*g)[1], prefix + ".") && isDottedQuad((*g)[1])) live.insert((*g)[1]);
    }

    std::vector<std::string> ordered(live.begin(), live.end());
    std::stable_sort(ordered.begin(), ordered.end(),
                     [](const std::string& a, const std::string& b) { return lastOctet(a) < lastOctet(b); });
    if (ordered.size() > 254) ordered.resize(254);

    std::string portList;
    for (int p : ports) portList += (portList.empty() ? "" : " ") + std::to_string(p);
    auto hosts = nlohmann::ordered_json::array();
    for (const auto& address : ordered) {
        std::vector<int64_t> open;
        for (const auto& line : Shell::lines("for p in " + portList + "; do ( /usr/bin/nc -z -G 1 -w 1 " + address +
                                                 " $p >/dev/null 2>&1 && echo $p ) & done; wait",
                                             15))
            if (auto v = collect::decimal(collect::trimBlanks(line))) open.push_back(*v);
        std::sort(open.begin(), open.end());
        std::string name = digAnswer(Shell::run("/usr/bin/dig", {"+short", "+time=1", "-x", address}, 8));
        if (collect::endsWith(name, ".")) name.pop_back();
        nlohmann::ordered_json h;
        h["ip"] = address;
        auto m = macs.find(address);
        h["mac"] = m == macs.end() ? "" : m->second;
        h["hostname"] = name;
        h["ports"] = open;
        h["me"] = address == *own;
        hosts.push_back(std::move(h));
    }
    r["hosts"] = hosts;
    return r;
}

} // namespace MacProbe

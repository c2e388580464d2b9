#pragma once
// A VPN folder under a temp folder with the reconcile script (Linux commands) and stand-ins for
// the tunnel tools in its bin/, as the install would place the real ones. The stand-ins record
// every call in <t>/calls and keep their state in small files under <t>:
//   if-qvvpn        the tunnel interface exists (wg-quick up creates it, down removes it)
//   addrs           what `ip -o -4 addr show up` prints
//   handshake       what `wg show qvvpn latest-handshakes` prints
//   reach-<host>    the probe reaches <host>:443
//   boot_id         the boot this run sees (bound over the kernel's file for the run)
//   sys/<if>/device the interface is a physical one (the script's list of interfaces; eth0 is)
// The wg-quick and OpenVPN stand-ins run hook commands the way the real tools would (PostUp
// and friends; OpenVPN's `up`), and wg-quick's stand-in expands Address as the shell does, so a
// file that slipped through the check would run them.
// Runs need root: each goes through a private mount namespace to see its own boot id.
#include "main/Shell.h"
#include "platform/CommandRunner.h"
#include "platform/Paths.h"
#include "policies/MacVpn.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace vpntest {

inline const char* kWgQuickStub = R"SH(#!/bin/bash
# Stand-in for wg-quick: splits keys as the real one does, expands Address unquoted into
# <t>/addresses as the real one does, and runs the hook commands.
T="@T@"
echo "wg-quick $1 $2" >>"$T/calls"
shopt -s extglob nocasematch
while read -r line || [[ -n $line ]]; do
  stripped="${line%%\#*}"
  key="${stripped%%=*}"; key="${key##*([[:space:]])}"; key="${key%%*([[:space:]])}"
  value="${stripped#*=}"; value="${value##*([[:space:]])}"; value="${value%%*([[:space:]])}"
  if [[ $1 == up && $key == Address ]]; then addrs=( ${value//,/ } ); echo "${addrs[*]}" >>"$T/addresses"; fi
  if [[ $1 == up && ( $key == PreUp || $key == PostUp ) ]]; then eval "$value"; fi
  if [[ $1 == down && ( $key == PreDown || $key == PostDown ) ]]; then eval "$value"; fi
done <"$2"
case "$1" in up) : >"$T/if-qvvpn" ;; down) rm -f "$T/if-qvvpn" ;; esac
exit "$(cat "$T/wgq-exit" 2>/dev/null || echo 0)"
)SH";

inline const char* kOpenVpnStub = R"SH(#!/bin/bash
# Stand-in for OpenVPN. It reads its configuration the way OpenVPN does in outline: words split
# at blanks with quotes taken off, a leading "--" dropped, "setenv opt <directive>" read as the
# directive, "config <file>" read in place, inline <blocks> skipped. It loads every `plugin`
# (appends to <t>/ran), runs the hook commands (up, route-up, ipchange, ...) when the last
# script-security setting is 2 or more (the command line's after its --config file's), then
# stays in the background with the configuration on its command line and its pid in the
# --writepid file.
T="@T@"
if [ "$1" = --stay ]; then
  # The pid is written once this process runs as itself, as the real daemon writes it after
  # detaching: a reader never sees the pid of a process still between execs. Every process this
  # stand-in leaves running is listed in <t>/ovpn-pids with its start time, for the teardown.
  trap 'kill $! 2>/dev/null; exit 0' TERM
  sleep 600 &
  s=$!
  { echo "$$ $(cut -d' ' -f22 /proc/$$/stat)"; echo "$s $(cut -d' ' -f22 /proc/$s/stat)"; } >>"$T/ovpn-pids"
  echo $$ >"$3.tmp" && mv "$3.tmp" "$3"
  wait
  exit 0
fi
echo "openvpn $*" >>"$T/calls"
sec=1
hooks=()
read_conf() {
  local depth=$1 file=$2 line w k blk=""
  [ "$depth" -lt 5 ] || return
  while IFS= read -r line || [ -n "$line" ]; do
    if [ -n "$blk" ]; then
      [[ $line =~ ^[[:space:]]*\</$blk\> ]] && blk=""
      continue
    fi
    read -r -a w <<<"$line"
    [ ${#w[@]} -gt 0 ] || continue
    for i in "${!w[@]}"; do w[i]=${w[i]#[\"\']}; w[i]=${w[i]%[\"\']}; done
    case "${w[0]}" in \#*|\;*) continue ;; esac
    [ "${w[0]#--}" != "${w[0]}" ] && [ ${#w[0]} -ge 3 ] && w[0]=${w[0]#--}
    if [ "${w[0]}" = setenv ] && [ "${w[1]}" = opt ]; then w=("${w[@]:2}"); fi
    k=${w[0]}
    case "$k" in
      \<*\>) blk=${k:1:${#k}-2} ;;
      script-security) sec=${w[1]} ;;
      config) read_conf $((depth + 1)) "${w[1]}" ;;
      plugin) echo "plugin ${w[1]}" >>"$T/ran" ;;
      up|down|route-up|route-pre-down|ipchange|tls-verify|learn-address|client-connect|client-disconnect|auth-user-pass-verify)
        hooks+=("${w[1]}") ;;
    esac
  done <"$file"
}
conf="" pidf=""
while [ $# -gt 0 ]; do
  case "$1" in
    --config) conf=$2; read_conf 0 "$2"; shift ;;
    --script-security) sec=$2; shift ;;
    --writepid) pidf=$2; shift ;;
  esac
  shift
done
if [ "$sec" -ge 2 ]; then
  for h in "${hooks[@]}"; do echo "script $h" >>"$T/ran"; sh -c "$h"; done
fi
rm -f "$pidf"
nohup "$0" --stay "$conf" "$pidf" >/dev/null 2>&1 &
i=0
while [ ! -s "$pidf" ] && [ $i -lt 500 ]; do sleep 0.01; i=$((i + 1)); done
)SH";

inline const char* kIpStub = R"SH(#!/bin/sh
T="@T@"
echo "ip $*" >>"$T/calls"
case "$*" in
  "link show dev qvvpn") [ -e "$T/if-qvvpn" ] ;;
  "link del dev qvvpn") rm -f "$T/if-qvvpn" ;;
  "-o -4 addr show up") cat "$T/addrs" 2>/dev/null ;;
  *) exit 1 ;;
esac
)SH";

inline const char* kWgStub = R"SH(#!/bin/sh
T="@T@"
[ "$*" = "show qvvpn latest-handshakes" ] && cat "$T/handshake" 2>/dev/null
exit 0
)SH";

inline const char* kNcStub = R"SH(#!/bin/sh
T="@T@"
echo "nc $*" >>"$T/calls"
[ -e "$T/reach-$4" ]
)SH";

inline const char* kDateStub = R"SH(#!/bin/sh
if [ "$1" = "+%s" ] && [ -n "$QV_FAKE_NOW" ]; then echo "$QV_FAKE_NOW"; else exec /bin/date "$@"; fi
)SH";

inline void writeFile(const std::string& path, const std::string& text, mode_t mode = 0644) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    ::chmod(path.c_str(), mode);
}

inline std::string readFile(const std::string& path) {
    std::string out;
    platform::readFile(path, out);
    return out;
}

inline bool exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

inline std::string replaceAll(std::string s, const std::string& from, const std::string& to) {
    for (size_t p = s.find(from); p != std::string::npos; p = s.find(from, p + to.size())) s.replace(p, from.size(), to);
    return s;
}

inline const char* kProbe1 = "198.51.100.1";
inline const char* kProbe2 = "198.51.100.2";

// A WireGuard configuration that passes the check.
inline const char* kGoodWg =
    "[Interface]\nPrivateKey = aGVsbG8taGVsbG8taGVsbG8taGVsbG8taGVsbG8tMTI=\nAddress = 10.99.0.2/32\n\n"
    "[Peer]\nPublicKey = cGVlci1wZWVyLXBlZXItcGVlci1wZWVyLXBlZXItMTI=\nAllowedIPs = 10.99.0.1/32\n"
    "Endpoint = 10.98.0.1:51820\n";

class ScriptBench {
public:
    static constexpr int64_t kNow = 1700000000;

    ScriptBench() : t(dir.path() + "/t"), base(dir.path() + "/Application Support/qvvpn") {
        ::mkdir(t.c_str(), 0755);
        ::mkdir((dir.path() + "/Application Support").c_str(), 0755);
        ::mkdir(base.c_str(), 0755);
        ::mkdir((base + "/bin").c_str(), 0755);
        stub("wg-quick", kWgQuickStub);
        stub("openvpn", kOpenVpnStub);
        stub("ip", kIpStub);
        stub("wg", kWgStub);
        stub("nc", kNcStub);
        stub("date", kDateStub);
        ::symlink("/bin/bash", (base + "/bin/bash").c_str());
        MacVpn::ReconcileParams p;
        p.base = base;
        p.probeHosts = {kProbe1, kProbe2};
        p.macCommands = false;
        p.sysNet = t + "/sys";
        physical("eth0");
        writeFile(base + "/reconcile.sh", MacVpn::reconcileScript(p), 0755);
        writeFile(t + "/boot_id", "boot-A\n");
        writeFile(base + "/type", "wireguard");
        writeFile(base + "/alwayson", "0");
        writeFile(base + "/qvvpn.conf", kGoodWg, 0600);
    }
    // Ends every process the OpenVPN stand-in left running: by pid, and only while that pid still
    // names the process it recorded (same start time), then waits until each is gone.
    ~ScriptBench() {
        std::istringstream pids(readFile(t + "/ovpn-pids"));
        std::vector<int> ended;
        for (std::string start; true;) {
            int pid = 0;
            if (!(pids >> pid >> start)) break;
            if (pid > 1 && startTime(pid) == start && ::kill(pid, SIGKILL) == 0) ended.push_back(pid);
        }
        for (int pid : ended)
            for (int i = 0; i < 500 && exists("/proc/" + std::to_string(pid)) && !isZombie(pid); ++i) ::usleep(10000);
    }
    static std::string startTime(int pid) {
        const std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
        const size_t close = stat.rfind(')');
        if (close == std::string::npos) return "";
        std::istringstream rest(stat.substr(close + 2));
        std::string field;
        for (int i = 3; i <= 22 && (rest >> field); ++i) {}
        return field;
    }
    static bool isZombie(int pid) {
        const std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
        const size_t close = stat.rfind(')');
        return close != std::string::npos && stat.compare(close + 2, 1, "Z") == 0;
    }

    // Lists interface `name` as one with a device behind it.
    void physical(const std::string& name) { platform::makeDirs(t + "/sys/" + name + "/device", 0755); }

    void stub(const std::string& name, const std::string& text) {
        writeFile(base + "/bin/" + name, replaceAll(text, "@T@", t), 0755);
    }

    // One run of the script at `now`, booted as `boot`.
    int run(int64_t now = kNow, const std::string& boot = "boot-A") {
        writeFile(t + "/boot_id", boot + "\n");
        platform::Command c;
        c.path = "/usr/bin/unshare";
        c.args = {"-m", "/bin/sh", "-c", "mount --bind \"$1\" /proc/sys/kernel/random/boot_id && exec dash \"$2\"",
                  "sh", t + "/boot_id", base + "/reconcile.sh"};
        c.timeout = 30;
        c.environment = std::map<std::string, std::string>{{"QV_FAKE_NOW", std::to_string(now)}};
        const auto r = platform::makeRealCommandRunner()->run(c);
        if (r.exit != 0) ADD_FAILURE() << "reconcile.sh exited " << r.exit << ": " << r.err;
        lastErr = r.err;
        return r.exit;
    }

    std::string get(const std::string& name) const { return readFile(base + "/" + name); }
    void put(const std::string& name, const std::string& text, mode_t mode = 0644) {
        writeFile(base + "/" + name, text, mode);
    }
    bool has(const std::string& name) const { return exists(base + "/" + name); }
    void tunnelUp(bool up) {
        if (up)
            writeFile(t + "/if-qvvpn", "");
        else
            ::unlink((t + "/if-qvvpn").c_str());
    }
    bool tunnelIsUp() const { return exists(t + "/if-qvvpn"); }

    // The recorded tunnel calls (wg-quick, openvpn, ip link del), in order; probes with `nc`.
    std::vector<std::string> calls(bool withProbes = false) const {
        std::vector<std::string> out;
        std::istringstream in(readFile(t + "/calls"));
        for (std::string line; std::getline(in, line);) {
            const bool tunnel = line.rfind("wg-quick", 0) == 0 || line.rfind("openvpn", 0) == 0 ||
                                line.rfind("ip link del", 0) == 0;
            if (tunnel || (withProbes && line.rfind("nc ", 0) == 0)) out.push_back(line);
        }
        return out;
    }
    void clearCalls() { writeFile(t + "/calls", ""); }
    std::string up() const { return "wg-quick up " + base + "/root/qvvpn.conf"; }
    std::string down() const { return "wg-quick down " + base + "/root/qvvpn.conf"; }

    TempDir dir;
    std::string t, base;
    std::string lastErr;
};

inline bool canRun() { return ::geteuid() == 0 && exists("/usr/bin/unshare") && exists("/usr/bin/dash"); }

} // namespace vpntest

// The VPN's root job: one short reconciliation per run, as launchd starts it (at load, every
// 10 s, and when `state` or `qvvpn.conf` changes). Its memory between runs is a few small files
// in the VPN folder.
//
// The platform's commands (boot, interfaces and addresses, interface check and removal, port
// probe, hash, tunnel name, a process's command line) sit in one block of shell functions: the
// macOS block, and a Linux block with the same meaning.
//
// Root never hands the user-writable qvvpn.conf to a tool: every run checks it against an
// allow-list of keys and works only on a root-only copy in a 0700 folder.
#include "policies/MacVpn.h"

namespace {

const char* kHead = R"QV(#!/bin/sh
# qvvpn-reconcile v8: brings the VPN tunnel up or down as the tray asked, as root.
# launchd runs it at load, every 10 s and when state or qvvpn.conf changes; each run is one
# short pass. Only a checked, root-only copy of qvvpn.conf ever reaches wg-quick or OpenVPN.
)QV";

const char* kSettings = R"QV(PATH="$BASE/bin:/usr/bin:/bin:/usr/sbin:/sbin"
export PATH
WG_QUICK_USERSPACE_IMPLEMENTATION="$BASE/bin/wireguard-go"
export WG_QUICK_USERSPACE_IMPLEMENTATION
umask 022
# The first line of a file into a variable, "" when it cannot be read (no extra process).
qv_get() {
  eval "$1=''"
  IFS= read -r "$1" 2>/dev/null <"$2" || :
}
STATE="$BASE/state"
TYPE=wireguard
if [ -f "$BASE/type" ]; then qv_get TYPE "$BASE/type"; fi
USERCONF="$BASE/qvvpn.conf"
SAFE="$BASE/root"
CONF="$SAFE/qvvpn.conf"
PID="$BASE/openvpn.pid"
BASH="$BASE/bin/bash"
WG=""
if [ -x "$BASE/bin/wg-quick" ] && [ -x "$BASH" ]; then WG="$BASE/bin/wg-quick"; fi
OVPN=""
if [ -x "$BASE/bin/openvpn" ]; then OVPN="$BASE/bin/openvpn"; fi
LOG="$BASE/wg.log"
)QV";

const char* kMacBlock = R"QV(
# ---- macOS commands
qv_boot() { CURBOOT=$(sysctl -n kern.boottime 2>/dev/null | awk '{ for (i = 1; i <= NF; i++) if ($i == "sec") { print $(i + 2); exit } }' | tr -d ','); }
qv_tunnel() { qv_get N /var/run/wireguard/qvvpn.name; }
qv_forget_tunnel() { rm -f /var/run/wireguard/qvvpn.name; }
qv_if_exists() { ifconfig "$1" >/dev/null 2>&1; }
qv_if_destroy() { ifconfig "$1" destroy; }
qv_fingerprint() {
  for i in $(ifconfig -lu 2>/dev/null); do
    case "$i" in
      en*|bridge*) a=$(ipconfig getifaddr "$i" 2>/dev/null); [ -n "$a" ] && echo "$i=$a" ;;
    esac
  done | sort | tr '\n' ','
}
qv_probe() { nc -z -G 4 "$1" 443 >/dev/null 2>&1; }
qv_hash() { shasum -a 256 "$1" 2>/dev/null | awk '{ print $1 }'; }
qv_cmdline() { ps -p "$1" -o command= 2>/dev/null; }
)QV";

const char* kLinuxBlock = R"QV(
# ---- Linux commands
qv_boot() { qv_get CURBOOT /proc/sys/kernel/random/boot_id; }
qv_tunnel() { N=qvvpn; }
qv_forget_tunnel() { :; }
qv_if_exists() { ip link show dev "$1" >/dev/null 2>&1; }
qv_if_destroy() { ip link del dev "$1"; }
qv_fingerprint() {
  ip -o -4 addr show up 2>/dev/null | awk '$2 != "lo" && $2 != "qvvpn" { split($4, a, "/"); print $2 "=" a[1] }' | sort | tr '\n' ','
}
qv_probe() { nc -z -w 4 "$1" 443 >/dev/null 2>&1; }
qv_hash() { sha256sum "$1" 2>/dev/null | awk '{ print $1 }'; }
qv_cmdline() { tr '\000' ' ' <"/proc/$1/cmdline" 2>/dev/null; }
)QV";

const char* kBody = R"QV(
# ---- The configuration check
# WireGuard: keys are split from their values as wg-quick splits them (up to "#", then up to
# "="), trimmed of all white space and compared ignoring case; any key off the list refuses
# the file.
qv_check_wireguard() {
  awk '{
    line = $0; sub(/#.*/, "", line)
    k = line; i = index(k, "="); if (i > 0) k = substr(k, 1, i - 1)
    gsub(/^[[:space:]]+|[[:space:]]+$/, "", k); k = tolower(k)
    if (k == "" || k == "[interface]" || k == "[peer]" || k == "privatekey" || k == "address" ||
        k == "listenport" || k == "mtu" || k == "fwmark" || k == "publickey" || k == "presharedkey" ||
        k == "allowedips" || k == "endpoint" || k == "persistentkeepalive") next
    print "key " substr(k, 1, 40); exit
  }' "$1"
}
# OpenVPN: client directives with inline keys. Nothing that runs a program, loads a plugin,
# names a file or another configuration, or moves OpenVPN's output.
qv_check_openvpn() {
  awk 'BEGIN {
    ok = " client dev dev-type proto remote remote-random remote-random-hostname resolv-retry nobind float port lport rport " \
         "persist-key persist-tun persist-remote-ip persist-local-ip remote-cert-tls remote-cert-ku remote-cert-eku ns-cert-type " \
         "verify-x509-name peer-fingerprint cipher ncp-ciphers data-ciphers data-ciphers-fallback auth keysize key-direction " \
         "tls-client tls-version-min tls-version-max tls-cipher tls-ciphersuites tls-groups tls-timeout hand-window tran-window " \
         "reneg-sec reneg-bytes reneg-pkts comp-lzo compress allow-compression verb mute mute-replay-warnings replay-window " \
         "keepalive ping ping-restart ping-exit inactive connect-retry connect-retry-max connect-timeout server-poll-timeout " \
         "explicit-exit-notify pull pull-filter route-nopull route route-ipv6 route-metric route-delay redirect-gateway " \
         "block-ipv6 dhcp-option tun-mtu link-mtu mssfix fragment mtu-disc sndbuf rcvbuf txqueuelen topology tun-ipv6 " \
         "auth-nocache auth-retry push-peer-info setenv setenv-safe user group fast-io "
    inl = " ca cert key tls-auth tls-crypt tls-crypt-v2 extra-certs pkcs12 secret auth-user-pass "
  }
  blk != "" { if (index($0, "</") > 0) blk = ""; next }
  {
    line = $0; gsub(/^[[:space:]]+|[[:space:]]+$/, "", line)
    c = substr(line, 1, 1)
    if (line == "" || c == "#" || c == ";") next
    if (c == "<") {
      t = line
      if (t ~ /^<[a-z0-9-]+>$/) { t = substr(t, 2, length(t) - 2); if (index(inl, " " t " ") > 0) { blk = t; next } }
      print "block " substr(line, 1, 40); exit
    }
    n = split(line, w, /[[:space:]]+/); k = w[1]; sub(/^--/, "", k)
    if (k !~ /^[a-z0-9-]+$/) { print "directive " substr(k, 1, 40); exit }
    if (index(inl, " " k " ") > 0) { if (n == 1 || w[2] == "[inline]") next; print "file " k; exit }
    if (index(ok, " " k " ") > 0) next
    print "directive " k; exit
  }' "$1"
}
# The reason a candidate file is refused, or nothing.
qv_check() {
  n=$(LC_ALL=C tr -d '\011-\015\040-\377' <"$1" | wc -c | tr -d ' ')
  if [ "$n" != 0 ]; then echo "control characters"; return; fi
  n=$(wc -c <"$1" | tr -d ' ')
  if [ "$n" -gt 65536 ]; then echo "too large"; return; fi
  if [ "$TYPE" = openvpn ]; then LC_ALL=C qv_check_openvpn "$1"; else LC_ALL=C qv_check_wireguard "$1"; fi
}
# Takes a changed qvvpn.conf into the root-only copy when it passes the check. A refused file
# is logged once and not applied: the last accepted copy stays in force.
qv_accept_conf() {
  [ -f "$USERCONF" ] || return
  if [ ! -d "$SAFE" ]; then
    mkdir -p "$SAFE" || return
  fi
  chmod 700 "$SAFE" || return
  rm -f "$SAFE/incoming"
  head -c 65537 "$USERCONF" >"$SAFE/incoming" 2>/dev/null || { rm -f "$SAFE/incoming"; return; }
  if cmp -s "$SAFE/incoming" "$CONF"; then rm -f "$SAFE/incoming"; return; fi
  why=$(qv_check "$SAFE/incoming")
  if [ -n "$why" ]; then
    h=$(qv_hash "$SAFE/incoming")
    qv_get OLDREFUSED "$SAFE/refused"
    if [ "$h" != "$OLDREFUSED" ]; then
      echo "--- $(date) qvvpn.conf refused ($why): keeping the last accepted configuration" >>"$LOG"
      printf '%s' "$h" >"$SAFE/refused"
    fi
    rm -f "$SAFE/incoming"
    return
  fi
  chmod 600 "$SAFE/incoming"
  mv -f "$SAFE/incoming" "$CONF"
  rm -f "$SAFE/refused"
}

# ---- Tunnel
# The pid file's process, when it is OpenVPN running on the root copy; nothing otherwise.
qv_ovpn_pid() {
  qv_get p "$PID"
  case "$p" in ''|*[!0-9]*) return ;; esac
  case "$(qv_cmdline "$p")" in *openvpn*"$CONF"*) echo "$p" ;; esac
}
is_up() {
  if [ "$TYPE" = openvpn ]; then
    [ -f "$PID" ] || return 1
    p=$(qv_ovpn_pid)
    if [ -z "$p" ]; then rm -f "$PID"; return 1; fi
    kill -0 "$p" 2>/dev/null
    return
  fi
  qv_tunnel
  [ -n "$N" ] && qv_if_exists "$N"
}
bring_up() {
  [ -f "$CONF" ] || return
  if [ "$TYPE" = openvpn ]; then
    if [ -n "$OVPN" ]; then "$OVPN" --config "$CONF" --daemon qvvpn --writepid "$PID" --log "$BASE/openvpn.log"; fi
  elif [ -n "$WG" ]; then
    { echo "--- $(date) bring_up (WG=$WG)"; "$BASH" "$WG" up "$CONF" 2>&1; echo "exit=$?"; } >>"$LOG"
  fi
}
bring_down() {
  if [ "$TYPE" = openvpn ]; then
    if [ -f "$PID" ]; then
      p=$(qv_ovpn_pid)
      if [ -n "$p" ]; then kill "$p" 2>/dev/null; fi
      rm -f "$PID"
    fi
    return
  fi
  if [ -n "$WG" ]; then
    { echo "--- $(date) bring_down (WG=$WG)"; "$BASH" "$WG" down "$CONF" 2>&1; echo "exit=$?"; } >>"$LOG"
  fi
  qv_tunnel
  if [ -n "$N" ] && qv_if_exists "$N"; then
    { echo "--- $(date) forcing $N down"; qv_if_destroy "$N" 2>&1; echo "destroy exit=$?"; } >>"$LOG"
    qv_forget_tunnel
  fi
}
# The latest handshake of tunnel $1 in epoch seconds, 0 when there is none.
qv_handshake() {
  hs=$("$BASE/bin/wg" show "$1" latest-handshakes 2>/dev/null | awk '{ print $2 }' | sort -n | tail -n 1)
  case "$hs" in ''|*[!0-9]*) hs=0 ;; esac
  echo "$hs"
}
is_dead() {
  [ "$TYPE" = openvpn ] && return 1
  qv_tunnel
  [ -n "$N" ] || return 1
  [ -x "$BASE/bin/wg" ] || return 1
  qv_get UPAT "$BASE/upat"
  case "$UPAT" in
    ''|*[!0-9]*) printf '%s' "$NOW" >"$BASE/upat"; return 1 ;;
  esac
  [ $((NOW - UPAT)) -lt 90 ] && return 1
  HS=$(qv_handshake "$N")
  if [ "$HS" -gt 0 ] && [ $((NOW - HS)) -le 180 ]; then return 1; fi
  qv_probe "$RESOLVER1" && return 1
  qv_probe "$RESOLVER2" && return 1
  return 0
}

# ---- One run
qv_boot
DESIRED=$(cat "$STATE" 2>/dev/null) || DESIRED=down
NOW=$(date +%s)
case "$NOW" in ''|*[!0-9]*) NOW=0 ;; esac
qv_get AON "$BASE/alwayson"
qv_accept_conf
CONFHASH=$(qv_hash "$CONF")

# Always-on: nothing local turns the tunnel off.
if [ "$AON" = 1 ]; then
  DESIRED=up
  printf 'up' >"$STATE"
fi

# "up" holds only for the boot in which it was asked.
if [ "$DESIRED" = up ]; then
  qv_get UB "$BASE/upboot"
  if [ -z "$UB" ]; then
    if [ -n "$CURBOOT" ]; then printf '%s' "$CURBOOT" >"$BASE/upboot"; fi
  elif [ "$UB" != "$CURBOOT" ] && [ "$AON" != 1 ] && [ -n "$CURBOOT" ]; then
    DESIRED=down
    printf 'down' >"$STATE"
    rm -f "$BASE/upboot"
  fi
else
  rm -f "$BASE/upboot"
fi
# "reboot" is judged against the boot in which it was first seen.
[ "$DESIRED" = reboot ] || rm -f "$BASE/rebootboot"

case "$DESIRED" in
  up) WANT=up ;;
  down) WANT=down ;;
  reboot)
    WANT=down
    qv_get RB "$BASE/rebootboot"
    if [ -z "$RB" ]; then
      if [ -n "$CURBOOT" ]; then printf '%s' "$CURBOOT" >"$BASE/rebootboot"; fi
    elif [ -n "$CURBOOT" ] && [ "$RB" != "$CURBOOT" ]; then
      printf 'down' >"$STATE"
    fi
    ;;
  ''|*[!0-9]*) WANT=down ;;
  *)
    qv_get SB "$BASE/snoozeboot"
    if [ "${SB%%:*}" != "$DESIRED" ]; then
      SB="$DESIRED:$CURBOOT"
      printf '%s' "$SB" >"$BASE/snoozeboot"
    fi
    if [ -n "$CURBOOT" ] && [ "${SB#*:}" != "$CURBOOT" ]; then
      WANT=down
      printf 'down' >"$STATE"
    elif [ "${#DESIRED}" -le 12 ] && [ "$NOW" -ge "$DESIRED" ]; then
      WANT=up
      printf 'up' >"$STATE"
      printf '%s' "$CURBOOT" >"$BASE/upboot"
    else
      WANT=down
    fi
    ;;
esac

CURFP=$(qv_fingerprint)
qv_get OLDFP "$BASE/netfp"
if [ -n "$CURFP" ]; then printf '%s' "$CURFP" >"$BASE/netfp"; fi

# Fail open: a manual WireGuard tunnel whose server stopped answering is dropped on the 6th
# dead run so the Mac keeps its internet. An always-on tunnel is never dropped here.
if [ "$WANT" = up ] && [ "$AON" != 1 ]; then
  if is_up && is_dead; then
    qv_get DC "$BASE/deadcount"
    case "$DC" in ''|*[!0-9]*) DC=0 ;; esac
    DC=$((DC + 1))
    printf '%s' "$DC" >"$BASE/deadcount"
    if [ "$DC" -ge 6 ]; then
      echo "--- $(date) VPN server not answering (no handshake, no internet): dropping tunnel so the Mac keeps its internet" >>"$LOG"
      bring_down
      printf 'down' >"$STATE"
      WANT=down
      rm -f "$BASE/deadcount" "$BASE/upat"
    fi
  else
    rm -f "$BASE/deadcount"
  fi
fi
is_up || rm -f "$BASE/upat"

if [ "$WANT" = up ]; then
  if is_up; then
    if [ -n "$OLDFP" ] && [ -n "$CURFP" ] && [ "$OLDFP" != "$CURFP" ]; then
      if [ "$AON" = 1 ]; then
        echo "--- $(date) network changed ($OLDFP -> $CURFP): re-establishing tunnel (always-on)" >>"$LOG"
        bring_down
        bring_up
      else
        echo "--- $(date) network changed ($OLDFP -> $CURFP): dropping tunnel (manual reconnect)" >>"$LOG"
        bring_down
        printf 'down' >"$STATE"
      fi
    elif [ "$(cat "$STATE" 2>/dev/null)" = up ] && is_up; then
      qv_get OH "$BASE/confhash"
      if [ -n "$CONFHASH" ] && [ -n "$OH" ] && [ "$CONFHASH" != "$OH" ]; then
        echo "--- $(date) VPN config changed on the server: re-applying" >>"$LOG"
        bring_down
        bring_up
      fi
    fi
  else
    bring_up
  fi
elif is_up; then
  bring_down
fi
if [ "$WANT" = up ]; then printf '%s' "$CONFHASH" >"$BASE/confhash"; fi

# Publish for the tray, which cannot ask wg itself: a WireGuard tunnel counts only while its
# peer answered within 180 s, or for 25 s after this script first saw it up.
C=0
if is_up; then
  if [ "$TYPE" = openvpn ]; then
    C=1
  else
    qv_tunnel
    CHS=0
    if [ -n "$N" ] && [ -x "$BASE/bin/wg" ]; then CHS=$(qv_handshake "$N"); fi
    qv_get UPA "$BASE/upat"
    case "$UPA" in ''|*[!0-9]*) UPA=0 ;; esac
    if [ "$CHS" -gt 0 ] && [ $((NOW - CHS)) -le 180 ]; then
      C=1
    elif [ "$UPA" -gt 0 ] && [ $((NOW - UPA)) -le 25 ]; then
      C=1
    fi
  fi
fi
printf '%s' "$C" >"$BASE/connected"
chmod 644 "$BASE/connected" 2>/dev/null
exit 0
)QV";

// The text as one double-quoted shell word: only the characters special inside double quotes
// are escaped.
std::string doubleQuoted(const std::string& s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\' || c == '$' || c == '`') out += '\\';
        out += c;
    }
    return out + "\"";
}

} // namespace

std::string MacVpn::reconcileScript(const ReconcileParams& p) {
    std::string s = kHead;
    s += "BASE=" + doubleQuoted(p.base) + "\n";
    const std::string r1 = p.probeHosts.size() > 0 ? p.probeHosts[0] : "";
    const std::string r2 = p.probeHosts.size() > 1 ? p.probeHosts[1] : r1;
    s += "# The dead-tunnel probe's resolvers (TCP port 443).\n";
    s += "RESOLVER1=" + doubleQuoted(r1) + "\n";
    s += "RESOLVER2=" + doubleQuoted(r2) + "\n";
    s += kSettings;
    s += p.macCommands ? kMacBlock : kLinuxBlock;
    s += kBody;
    return s;
}

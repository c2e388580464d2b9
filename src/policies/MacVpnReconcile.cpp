// The VPN's root job: one short reconciliation per run, as launchd starts it (at load, every
// 10 s, and when `state` or `qvvpn.conf` changes). Its memory between runs is a few small files
// in the VPN folder.
//
// The platform's commands (boot, interfaces and addresses, interface check and removal, port
// probe, hash, tunnel name, a process's command line) sit in one block of shell functions: the
// macOS block, and a Linux block with the same meaning.
//
// Root never hands the user-writable qvvpn.conf to a tool: every run checks it against an
// allow-list of keys, each with the shape of its values, and works only on a root-only copy in
// a 0700 folder.
#include "policies/MacVpn.h"

namespace {

const char* kHead = R"QV(#!/bin/sh
# qvvpn-reconcile v10: brings the VPN tunnel up or down as the tray asked, as root.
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
# Physical interfaces only, as on the Mac: a container bridge or a virtual link coming up is no
# move to another network.
qv_fingerprint() {
  ip -o -4 addr show up 2>/dev/null | awk '$2 != "lo" && $2 != "qvvpn" { n = $2; sub(/@.*/, "", n); split($4, a, "/"); print n, a[1] }' |
    while read -r i a; do
      if [ -e "$SYSNET/$i/device" ]; then echo "$i=$a"; fi
    done | sort | tr '\n' ','
}
qv_probe() { nc -z -w 4 "$1" 443 >/dev/null 2>&1; }
qv_hash() { sha256sum "$1" 2>/dev/null | awk '{ print $1 }'; }
qv_cmdline() { tr '\000' ' ' <"/proc/$1/cmdline" 2>/dev/null; }
)QV";

const char* kBody = R"QV(
# ---- The configuration check
# WireGuard: keys are split from their values as wg-quick splits them (up to "#", then up to
# "="), trimmed of all white space and compared ignoring case; any key off the list refuses
# the file, and so does a value outside its key's shape: wg-quick hands Address to the shell
# unquoted, where a "*" would list a folder into the log. A file without an [Interface] holding
# a PrivateKey and at least one [Peer] with its PublicKey (one cut short while it was written)
# is refused too.
qv_check_wireguard() {
  awk '
  # A key: 32 bytes in Base64.
  function key(v) { return length(v) == 44 && v ~ /^[A-Za-z0-9+\/]+[AEIMQUYcgkosw048]=$/ }
  function num(v, most) { return v ~ /^[0-9]+$/ && length(v) <= most }
  # host:port, the host a name, an IPv4 address or an IPv6 address in brackets.
  function endpoint(v,   i) {
    i = match(v, /:[0-9]+$/)
    if (i == 0 || !num(substr(v, i + 1), 5)) return 0
    v = substr(v, 1, i - 1)
    return length(v) <= 253 && (v ~ /^[A-Za-z0-9][A-Za-z0-9.-]*$/ || v ~ /^\[[0-9A-Fa-f:.]+\]$/)
  }
  {
    line = $0; sub(/#.*/, "", line)
    k = line; v = ""; i = index(k, "="); if (i > 0) { v = substr(k, i + 1); k = substr(k, 1, i - 1) }
    gsub(/^[[:space:]]+|[[:space:]]+$/, "", k); k = tolower(k)
    gsub(/^[[:space:]]+|[[:space:]]+$/, "", v)
    if (k == "[interface]") { sec = "i"; next }
    if (k == "[peer]") { sec = "p"; peers++; next }
    if (k == "" && v == "") next
    if (k == "privatekey" || k == "publickey" || k == "presharedkey") ok = key(v)
    else if (k == "address") ok = v ~ /^[0-9A-Fa-f.:\/, \t]+$/
    else if (k == "allowedips") ok = v ~ /^[0-9A-Fa-f.:\/, \t]*$/
    else if (k == "listenport" || k == "mtu") ok = num(v, 5)
    else if (k == "persistentkeepalive") ok = v == "off" || num(v, 5)
    else if (k == "fwmark") ok = v == "off" || num(v, 10) || (v ~ /^0x[0-9A-Fa-f]+$/ && length(v) <= 10)
    else if (k == "endpoint") ok = endpoint(v)
    else { why = "key " substr(k, 1, 40); exit }
    if (!ok) { why = "value of " k; exit }
    if (k == "privatekey" && sec == "i") pk = 1
    if (k == "publickey" && sec == "p") pub[peers] = 1
  }
  END {
    if (why == "" && !pk) why = "no [Interface] with a PrivateKey"
    if (why == "" && !peers) why = "no [Peer]"
    for (i = 1; why == "" && i <= peers; i++) if (!pub[i]) why = "a [Peer] without a PublicKey"
    if (why != "") print why
  }' "$1"
}
# OpenVPN: root's copy is rebuilt from what OpenVPN would read, line by line, split into words
# as OpenVPN splits them (quotes, backslash escapes, comments, a leading "--"). Only client
# directives on the list pass, each with its arguments in their own shapes and written back
# quoted: the device only a tun device (OpenVPN opens /dev/<dev> read-write as root), numbers
# only digits, hosts only host names and addresses, setenv only the names OpenVPN reads. Key and
# certificate files only inline: "ca [inline]" passes only beside its <ca> block and is left
# out, as OpenVPN would read a file of that name. Nothing that runs a program, loads a plug-in
# or library, names a file or another configuration, or moves OpenVPN's output; "setenv opt" is
# refused, as OpenVPN reads it as the directive that follows. Lines stay short of OpenVPN's
# 256-byte line buffer, so it never splits one. A client needs a remote, a device and something
# to trust the server by.
qv_build_openvpn() {
  awk -v out="$2" '
  function sp(c) { return c == "" || c == " " || c == "\t" || c == "\n" || c == "\v" || c == "\f" || c == "\r" }
  # The words of s into w[1..]: their count, or -1 for a line OpenVPN refuses.
  function lex(s,   i, L, c, st, bs, o, t, n) {
    split("", w); n = 0; st = 0; bs = 0; t = ""; L = length(s)
    for (i = 1; i <= L + 1; i++) {
      c = i <= L ? substr(s, i, 1) : ""
      if (!bs && c == "\\" && st != 4) { bs = 1; continue }
      o = ""
      if (st == 0) {
        if (!sp(c)) {
          if (c == ";" || c == "#") break
          if (!bs && c == "\"") st = 1
          else if (!bs && c == "\047") st = 4
          else { o = c; st = 2 }
        }
      } else if (st == 2) {
        if (!bs && sp(c)) st = 3; else o = c
      } else if (st == 1) {
        if (!bs && c == "\"") st = 3; else o = c
      } else if (c == "\047") st = 3
      else o = c
      if (st == 3) { w[++n] = t; t = ""; st = 0 }
      if (bs && o != "" && o != "\\" && o != "\"" && !sp(o)) return -1
      bs = 0
      t = t o
    }
    return st == 0 ? n : -1
  }
  function q(s,   i, c, r) {
    if (s ~ /^[A-Za-z0-9_.:\/@+,=%-]+$/) return s
    r = "\""
    for (i = 1; i <= length(s); i++) { c = substr(s, i, 1); if (c == "\\" || c == "\"") r = r "\\"; r = r c }
    return r "\""
  }
  function emit(s) {
    if (length(s) > 250) { why = "line " NR " too long"; return 0 }
    print s >out
    return 1
  }
  # Whether argument a has shape t.
  function shape(t, a,   l) {
    if (t == "n") return a ~ /^[0-9]+$/ && length(a) <= 10
    if (t == "host") return a ~ /^[A-Za-z0-9_][A-Za-z0-9_.:-]*$/ && length(a) <= 253
    if (t == "net6") return a ~ /^[0-9A-Fa-f:.]+(\/[0-9]+)?$/ && length(a) <= 60
    if (t == "name") return a ~ /^[A-Za-z0-9_.:+!@=-]+$/
    if (t == "hex") return a ~ /^[0-9A-Fa-f:]+$/
    if (t == "text") return a ~ /^[ -~]+$/
    if (t == "eku") return a ~ /^[A-Za-z0-9. ]+$/
    if (t == "opt") return a ~ /^[A-Za-z][A-Za-z0-9_-]*$/
    if (t == "user") return a ~ /^[A-Za-z_][A-Za-z0-9_.-]*$/ && length(a) <= 32
    if (t == "dev") return a ~ /^u?tun[0-9]*$/ && length(a) <= 8
    if (t == "env") return (a ~ /^UV_[A-Za-z0-9_]+$/ && length(a) <= 64) || index(envs, " " a " ") > 0
    if (substr(t, 1, 2) != "w:" || a ~ /,/) return 0
    l = "," substr(t, 3) ","
    return index(l, "," a ",") > 0 || (index(l, ",#,") > 0 && a ~ /^[0-9]+$/ && length(a) <= 10)
  }
  # Whether the arguments w[2..n] of directive k fit its list of shapes: "?" before a shape makes
  # it optional, "*" after it takes any number of further arguments.
  function fits(k, n,   f, m, i, j, t, rep) {
    m = split(allowed[k], f, " ")
    j = 1
    for (i = 2; i <= n; i++) {
      if (j > m) return 0
      t = f[j]; rep = 0
      if (substr(t, 1, 1) == "?") t = substr(t, 2)
      if (substr(t, length(t), 1) == "*") { t = substr(t, 1, length(t) - 1); rep = 1 }
      if (!shape(t, w[i])) return 0
      if (!rep) j++
    }
    for (; j <= m; j++) if (substr(f[j], 1, 1) != "?" && substr(f[j], length(f[j]), 1) != "*") return 0
    return 1
  }
  function specs(names, shapes,   a, i, m) {
    m = split(names, a, " ")
    for (i = 1; i <= m; i++) allowed[a[i]] = shapes
  }
  BEGIN {
    proto = "w:udp,tcp,udp4,tcp4,udp6,tcp6,tcp-client,tcp4-client,tcp6-client"
    specs("client nobind float persist-key persist-tun persist-remote-ip persist-local-ip remote-random " \
          "remote-random-hostname tls-client mute-replay-warnings pull route-nopull block-ipv6 tun-ipv6 " \
          "auth-nocache push-peer-info fast-io", "")
    specs("port lport rport keysize tls-timeout hand-window tran-window reneg-bytes reneg-pkts verb mute ping " \
          "ping-restart ping-exit connect-retry-max connect-timeout server-poll-timeout route-metric link-mtu " \
          "sndbuf rcvbuf txqueuelen", "n")
    specs("reneg-sec replay-window inactive connect-retry tun-mtu", "n ?n")
    specs("keepalive", "n n")
    specs("explicit-exit-notify", "?n")
    specs("route-delay", "?n ?n")
    specs("dev", "dev")
    specs("dev-type", "w:tun")
    specs("proto", proto)
    specs("remote", "host ?n ?" proto)
    specs("resolv-retry", "w:infinite,#")
    specs("remote-cert-tls ns-cert-type", "w:server,client")
    specs("remote-cert-ku", "hex hex*")
    specs("remote-cert-eku", "eku")
    specs("verify-x509-name", "text ?w:name,name-prefix,subject")
    specs("peer-fingerprint", "hex")
    specs("cipher ncp-ciphers data-ciphers data-ciphers-fallback auth tls-cipher tls-ciphersuites tls-groups", "name")
    specs("key-direction", "w:0,1")
    specs("tls-version-min", "w:1.0,1.1,1.2,1.3 ?w:or-highest")
    specs("tls-version-max", "w:1.0,1.1,1.2,1.3")
    specs("comp-lzo", "?w:yes,no,adaptive")
    specs("compress", "?w:lzo,lz4,lz4-v2,stub,stub-v2,migrate")
    specs("allow-compression", "w:yes,no,asym")
    specs("pull-filter", "w:accept,ignore,reject text")
    specs("route", "host ?host ?host ?n")
    specs("route-ipv6", "net6 ?host ?n")
    specs("redirect-gateway", "?w:local,autolocal,def1,bypass-dhcp,bypass-dns,block-local,ipv4,!ipv4,ipv6,!ipv6*")
    specs("dhcp-option", "opt ?host ?host")
    specs("mssfix", "?n ?w:mtu,fixed")
    specs("fragment", "n ?w:mtu")
    specs("mtu-disc", "w:no,maybe,yes")
    specs("topology", "w:net30,p2p,subnet")
    specs("auth-retry", "w:none,nointeract,interact")
    specs("setenv setenv-safe", "env ?text")
    specs("user group", "user")
    # Besides UV_ names (handed to the server), the names OpenVPN itself reads from setenv.
    envs = " FORWARD_COMPATIBLE IV_GUI_VER IV_SSO PUSH_PEER_INFO CLIENT_CERT "
    inl = " ca cert key tls-auth tls-crypt tls-crypt-v2 extra-certs pkcs12 secret auth-user-pass "
    trusts = " ca pkcs12 secret "
  }
  {
    line = $0
    if (NR == 1 && substr(line, 1, 3) == "\357\273\277") line = substr(line, 4)
    if (length(line) > 250) { why = "line " NR " too long"; exit }
    if (blk != "") {
      l = line; sub(/^[[:space:]]+/, "", l)
      if (substr(l, 1, length(blk) + 3) == "</" blk ">") { l = "</" blk ">"; blk = ""; if (!emit(l)) exit; next }
      if (!emit(line)) exit
      next
    }
    n = lex(line)
    if (n < 0) { why = "line " NR " unreadable"; exit }
    if (n == 0) next
    if (n > 12) { why = "line " NR " has too many words"; exit }
    k = w[1]
    if (length(k) >= 3 && substr(k, 1, 2) == "--") k = substr(k, 3)
    if (n == 1 && k ~ /^<.*>$/) {
      t = substr(k, 2, length(k) - 2)
      if (t !~ /^[a-z0-9-]+$/ || index(inl, " " t " ") == 0) { why = "block"; if (t ~ /^[a-z0-9-]+$/) why = why " " t; exit }
      blk = t
      inlined[t] = 1
      if (index(trusts, " " t " ") > 0) trust = 1
      if (!emit("<" t ">")) exit
      next
    }
    if (k !~ /^[a-z0-9-]+$/) { why = "directive with other characters"; exit }
    if ((k == "setenv" || k == "setenv-safe") && n >= 2 && w[2] == "opt") { why = k " opt"; exit }
    if (index(inl, " " k " ") > 0) {
      if (n > 2 || (n == 2 && w[2] != "[inline]")) { why = "file " k; exit }
      needs[k] = 1
      next
    }
    if (!(k in allowed)) { why = "directive " k; exit }
    if (!fits(k, n)) { why = "arguments of " k; if (k == "setenv" || k == "setenv-safe") why = k " of a name OpenVPN does not read"; exit }
    if (k == "remote") remote = 1
    if (k == "dev") dev = 1
    if (k == "peer-fingerprint") trust = 1
    s = k
    for (i = 2; i <= n; i++) s = s " " q(w[i])
    if (!emit(s)) exit
  }
  END {
    close(out)
    if (why == "" && blk != "") why = "block " blk " not closed"
    for (k in needs) if (why == "" && !(k in inlined)) why = k " without its inline block"
    if (why == "" && !remote) why = "no remote"
    if (why == "" && !dev) why = "no dev"
    if (why == "" && !trust) why = "nothing to trust the server by (ca, pkcs12, secret or peer-fingerprint)"
    if (why != "") print why
  }' "$1"
}
# Checks candidate $1 and writes root's copy of it to $2. Prints why it is refused, "-" for a
# file the tray is still writing (it puts a NUL byte first until the rest is in place), or
# nothing.
qv_check() {
  : >"$2"
  n=$(LC_ALL=C tr -d '\011-\015\040-\377' <"$1" | wc -c | tr -d ' ')
  if [ "$n" != 0 ]; then
    if [ "$(head -c 1 "$1" | LC_ALL=C tr -d '\000' | wc -c | tr -d ' ')" = 0 ]; then echo -; return; fi
    echo "control characters"; return
  fi
  n=$(wc -c <"$1" | tr -d ' ')
  if [ "$n" -gt 65536 ]; then echo "too large"; return; fi
  if [ "$TYPE" = openvpn ]; then LC_ALL=C qv_build_openvpn "$1" "$2"; return; fi
  why=$(LC_ALL=C qv_check_wireguard "$1")
  if [ -n "$why" ]; then echo "$why"; return; fi
  cat "$1" >"$2"
}
# Takes a changed qvvpn.conf into the root-only copy when it passes the check. A refused file
# is logged once and not applied: the last accepted copy, and the tunnel, stay as they are.
# It is read twice and taken only when both reads agree: a read that overlapped the tray's
# rewrite holds the old start and the new end, and the read after it differs (the rewrite
# itself starts another run). A file starting with NUL is still being written (qv_check).
qv_accept_conf() {
  [ -f "$USERCONF" ] || return
  if [ ! -d "$SAFE" ]; then
    mkdir -p "$SAFE" || return
  fi
  chmod 700 "$SAFE" || return
  rm -f "$SAFE/incoming" "$SAFE/again" "$SAFE/built"
  if ! head -c 65537 "$USERCONF" >"$SAFE/incoming" 2>/dev/null ||
    ! head -c 65537 "$USERCONF" >"$SAFE/again" 2>/dev/null ||
    ! cmp -s "$SAFE/incoming" "$SAFE/again"; then
    rm -f "$SAFE/incoming" "$SAFE/again"
    return
  fi
  rm -f "$SAFE/again"
  if [ -f "$CONF" ] && cmp -s "$SAFE/incoming" "$SAFE/source"; then rm -f "$SAFE/incoming"; return; fi
  why=$(qv_check "$SAFE/incoming" "$SAFE/built")
  if [ -z "$why" ] && [ ! -s "$SAFE/built" ]; then why="nothing to apply"; fi
  if [ "$why" = - ]; then
    rm -f "$SAFE/incoming" "$SAFE/built"
    return
  fi
  if [ -n "$why" ]; then
    h=$(qv_hash "$SAFE/incoming")
    qv_get OLDREFUSED "$SAFE/refused"
    if [ "$h" != "$OLDREFUSED" ]; then
      echo "--- $(date) qvvpn.conf refused ($why): keeping the last accepted configuration" >>"$LOG"
      printf '%s' "$h" >"$SAFE/refused"
    fi
    rm -f "$SAFE/incoming" "$SAFE/built"
    return
  fi
  chmod 600 "$SAFE/built" "$SAFE/incoming"
  if ! cmp -s "$SAFE/built" "$CONF"; then mv -f "$SAFE/built" "$CONF"; fi
  mv -f "$SAFE/incoming" "$SAFE/source"
  rm -f "$SAFE/built" "$SAFE/refused"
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
    # After --config, so that nothing in a file can raise it: only OpenVPN's built-in tools run.
    if [ -n "$OVPN" ]; then "$OVPN" --config "$CONF" --script-security 1 --daemon qvvpn --writepid "$PID" --log "$BASE/openvpn.log"; fi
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
    if (!p.macCommands) s += "# Where the kernel lists network interfaces.\nSYSNET=" + doubleQuoted(p.sysNet) + "\n";
    s += p.macCommands ? kMacBlock : kLinuxBlock;
    s += kBody;
    return s;
}

#!/bin/bash
# Loads the DNS forwarder (qvagent --dns-proxy) against a real DNS-over-HTTPS server on loopback
# and compares it, in the same run, with
#   (a) that DoH server queried directly, one fresh TLS connection per query (doh_direct_client)
#   (b) dnsdist itself configured as a UDP-to-DoH forwarder.
# The DoH server is dnsdist with addDOHLocal (HTTP/1.1) answering by itself with SpoofAction.
# Nothing leaves the machine: every address is 127.0.0.1 and dnsdist's security poll is off.
#
#   [REPEAT=3] [LOADED=1|0|only] bench/dns_forwarder.sh [build-dir] [seconds-per-run]   (medians of REPEAT rounds)
# The rounds run on the machine as it is, then again while N-2 cores run a CPU-bound load each.
set -euo pipefail

HERE="$(cd "$(dirname "$0")" && pwd)"
BUILD="${1:-$HERE/../build}"
SECS="${2:-10}"
EXE="$BUILD/qvagent-staff"
[ -x "$EXE" ] || { echo "no $EXE: build the project first" >&2; exit 1; }

need=()
command -v dnsperf >/dev/null || need+=(dnsperf)
command -v dnsdist >/dev/null || need+=(dnsdist)
command -v openssl >/dev/null || need+=(openssl)
command -v g++ >/dev/null || need+=(g++)
if [ ${#need[@]} -gt 0 ]; then
    DEBIAN_FRONTEND=noninteractive apt-get install -y "${need[@]}" >/dev/null
fi

W="$(mktemp -d /tmp/qv-dnsbench.XXXXXX)"
PIDS=()
cleanup() {
    for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
    for p in "${PIDS[@]}"; do wait "$p" 2>/dev/null || true; done
    rm -rf "$W"
}
trap cleanup EXIT

freeport() { python3 -c 'import socket,sys; s=socket.socket(socket.AF_INET, getattr(socket, sys.argv[1])); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])' "$1"; }
DOH_PORT=$(freeport SOCK_STREAM)
A_UDP=$(freeport SOCK_DGRAM)
B_UDP=$(freeport SOCK_DGRAM)
FWD_UDP=$(freeport SOCK_DGRAM)
DEAD_UDP=$(freeport SOCK_DGRAM)

# A throw-away CA and a certificate for the DoH server's name.
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$W/ca.key" -out "$W/ca.pem" \
    -days 2 -subj "/CN=qv bench CA" -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign 2>/dev/null
openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$W/doh.key" -out "$W/doh.csr" \
    -subj "/CN=doh.bench.test" 2>/dev/null
printf 'subjectAltName=DNS:doh.bench.test\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' > "$W/ext.cnf"
openssl x509 -req -in "$W/doh.csr" -CA "$W/ca.pem" -CAkey "$W/ca.key" -CAcreateserial -out "$W/doh.pem" \
    -days 2 -extfile "$W/ext.cnf" 2>/dev/null

cat > "$W/server.conf" <<CONF
setSecurityPollSuffix("")
setLocal("127.0.0.1:$A_UDP")
addDOHLocal("127.0.0.1:$DOH_PORT", "$W/doh.pem", "$W/doh.key", "/dns-query")
addAction(AllRule(), SpoofAction("192.0.2.1"))
CONF
cat > "$W/forwarder.conf" <<CONF
setSecurityPollSuffix("")
setLocal("127.0.0.1:$B_UDP")
newServer({address="127.0.0.1:$DOH_PORT", tls="openssl", subjectName="doh.bench.test", dohPath="/dns-query", caStore="$W/ca.pem", validateCertificates=true})
CONF
dnsdist --supervised --disable-syslog -C "$W/server.conf" > "$W/server.log" 2>&1 &
PIDS+=($!)
sleep 1

# The forwarder under a temp root, with a silent stand-in for networksetup.
ROOT="$W/root"
mkdir -p "$ROOT/Library/Application Support/Quorvell/qvdns" "$W/tools/usr/sbin" "$W/tools/usr/bin"
printf '#!/bin/sh\n[ "$1" = -listallnetworkservices ] && echo "An asterisk (*) denotes that a network service is disabled."\nexit 0\n' \
    > "$W/tools/usr/sbin/networksetup"
chmod 755 "$W/tools/usr/sbin/networksetup"
printf '{"on":true,"doh_url":"https://doh.bench.test:%s/dns-query","resolver_ip":"127.0.0.1"}' "$DOH_PORT" \
    > "$ROOT/Library/Application Support/Quorvell/qvdns/state.json"
QV_ROOT="$ROOT" QV_TOOL_ROOT="$W/tools" HOME="$W" TMPDIR="$W" QV_DNS_PORT="$FWD_UDP" \
    QV_DNS_FALLBACK="127.0.0.1:$DEAD_UDP" QV_DNS_EXTRA_CA="$W/ca.pem" QV_DNS_SELFTEST_NAME=selftest.bench.test \
    "$EXE" --dns-proxy > "$W/forwarder.out" 2>&1 &
FWD_PID=$!
PIDS+=($FWD_PID)

dnsdist --supervised --disable-syslog -C "$W/forwarder.conf" > "$W/dnsdist-fwd.log" 2>&1 &
PIDS+=($!)

g++ -O2 -std=c++20 -o "$W/client" "$HERE/doh_direct_client.cpp" -lssl -lcrypto -lpthread
sleep 2

for i in $(seq 1 2000); do echo "q$i.example.com A"; done > "$W/queries.txt"

# dnsperf at `in-flight` outstanding queries; prints "qps p50 p99 lost".
perf_run() {
    local port=$1 inflight=$2
    dnsperf -s 127.0.0.1 -p "$port" -d "$W/queries.txt" -c "$inflight" -q "$inflight" -T 1 -l "$SECS" -v \
        > "$W/dnsperf.out" 2>&1 || true
    awk '/^> /{printf "%.3f\n", $NF*1000}' "$W/dnsperf.out" | sort -n > "$W/lat.txt"
    local n qps lost p50 p99
    n=$(wc -l < "$W/lat.txt")
    qps=$(awk '/Queries per second/{print $4}' "$W/dnsperf.out")
    lost=$(awk '/Queries lost/{print $3}' "$W/dnsperf.out")
    p50=$(sed -n "$(( n > 0 ? (n + 1) / 2 : 1 ))p" "$W/lat.txt")
    p99=$(sed -n "$(( n > 0 ? (n * 99 + 99) / 100 : 1 ))p" "$W/lat.txt")
    printf '%s %s %s %s\n' "${qps:-0}" "${p50:-0}" "${p99:-0}" "${lost:-?}"
}

# CPU seconds (user + system) a process has used so far.
cpu() { awk -v t="$(getconf CLK_TCK)" '{printf "%.3f\n", ($14 + $15) / t}' "/proc/$1/stat"; }
# Private memory (kB) of a process: what it costs beside the libraries it shares.
private_kb() { awk '/^Private_(Clean|Dirty):/{s += $2} END {print s}' "/proc/$1/smaps_rollup"; }
# The part of it that is clean pages of shared libraries: private here only because no other
# process on this machine maps those libraries (on a Mac the system's libraries are shared).
library_clean_kb() {
    awk '/^[0-9a-f]+-[0-9a-f]+ /{lib = ($6 ~ /\.so/)} lib && /^Private_Clean:/{s += $2} END {print s + 0}' "/proc/$1/smaps"
}
median() { sort -g | awk '{v[NR] = $1} END {print (NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2)}'; }

REPEAT="${REPEAT:-3}"
# LOADED=1 (default): the rounds once on a quiet machine, then again while N-2 cores run a
# CPU-bound load; LOADED=0: quiet only; LOADED=only: loaded only.
LOADED="${LOADED:-1}"
DNSDIST_FWD_PID=${PIDS[-1]}
echo "DNS forwarder benchmark: ${SECS}s per run, $REPEAT rounds, DoH server dnsdist $(dnsdist --version | head -1 | awk '{print $2}') on 127.0.0.1:$DOH_PORT"
echo "forwarder private memory before any load: $(private_kb "$FWD_PID") kB"
# Runs one load against a UDP port; prints "qps p50 p99 lost cpu-per-1000" for the process `pid`.
measured() {
    local pid=$1 kind=$2 port=$3 inflight=$4 before after q p5 p9 lost n
    before=$(cpu "$pid")
    if [ "$kind" = dnsperf ]; then
        read -r q p5 p9 lost <<< "$(perf_run "$port" "$inflight")"
    else
        read -r n q p5 p9 lost <<< "$("$W/client" udp 127.0.0.1 "$port" "$inflight" "$SECS")"
    fi
    after=$(cpu "$pid")
    awk -v q="$q" -v p5="$p5" -v p9="$p9" -v l="$lost" -v b="$before" -v a="$after" -v s="$SECS" \
        'BEGIN { n = q * s; printf "%s %s %s %s %.3f\n", q, p5, p9, l, (n > 0 ? (a - b) * 1000 / n : 0) }'
}
row() { printf '%-44s %9s %9s %9s %7s %10s\n' "$@"; }
med() { tr ' ' '\n' <<< "$1" | grep . | median; }
# Private memory by where it lies: heap (brk and malloc's arenas), thread stacks, shared libraries
# (clean, dirty) and the rest; "kind=kB ..." for the process `pid`.
private_split() {
    awk '
        /^[0-9a-f]+-[0-9a-f]+ / {
            n = $6
            if (n == "[heap]") k = "heap"
            else if (n ~ /\.so/) k = "lib"
            else if (n == "[stack]") k = "stack"
            else if (n == "") k = "anon"
            else k = "other"
        }
        /^Private_Clean:/ { c[k] += $2 }
        /^Private_Dirty:/ { d[k] += $2 }
        END { printf "heap=%d anon(arenas,thread-stacks)=%d lib-clean=%d lib-dirty=%d stack=%d other=%d\n",
                     c["heap"] + d["heap"], c["anon"] + d["anon"], c["lib"], d["lib"], c["stack"] + d["stack"],
                     c["other"] + d["other"] }' "/proc/$1/smaps"
}
threads() { awk '/^Threads:/{print $2}' "/proc/$1/status"; }

# The rounds; `label` names them in the summary.
rounds() {
    local label=$1 round inflight q p5 p9 lost c n fail
    local -A P50=() QPS=() CPU=()
    local PRIV="" LIBCLEAN=""
    echo "== $label"
    printf '%-44s %9s %9s %9s %7s %10s\n' "run" "qps" "p50 ms" "p99 ms" "lost" "cpu s/1k"
    for round in $(seq 1 "$REPEAT"); do
        echo "-- round $round ($label; load average $(cut -d' ' -f1 /proc/loadavg))"
        for inflight in 1 64; do
            read -r q p5 p9 lost c <<< "$(measured "$FWD_PID" dnsperf "$FWD_UDP" "$inflight")"
            row "forwarder, dnsperf, $inflight in flight" "$q" "$p5" "$p9" "$lost" "$c"
            read -r q p5 p9 lost c <<< "$(measured "$FWD_PID" client "$FWD_UDP" "$inflight")"
            row "forwarder, bench client, $inflight in flight" "$q" "$p5" "$p9" "$lost" "$c"
            P50[fwd$inflight]+="$p5 "; QPS[fwd$inflight]+="$q "; CPU[fwd$inflight]+="$c "
            if [ "$inflight" = 64 ]; then
                # Right after the load, before the reference runs: what the load left behind.
                local pk
                pk=$(private_kb "$FWD_PID")
                PRIV+="$pk "; LIBCLEAN+="$(library_clean_kb "$FWD_PID") "
                echo "   forwarder after the 64-in-flight load: $pk kB private, $(threads "$FWD_PID") threads: $(private_split "$FWD_PID")"
            fi
            read -r n q p5 p9 fail <<< "$("$W/client" 127.0.0.1 "$DOH_PORT" doh.bench.test /dns-query "$inflight" "$SECS" "$W/ca.pem")"
            row "(a) direct DoH, fresh TLS, $inflight in flight" "$q" "$p5" "$p9" "$fail" "-"
            P50[a$inflight]+="$p5 "; QPS[a$inflight]+="$q "
            read -r q p5 p9 lost c <<< "$(measured "$DNSDIST_FWD_PID" dnsperf "$B_UDP" "$inflight")"
            row "(b) dnsdist UDP->DoH, dnsperf, $inflight in flight" "$q" "$p5" "$p9" "$lost" "$c"
            read -r q p5 p9 lost c <<< "$(measured "$DNSDIST_FWD_PID" client "$B_UDP" "$inflight")"
            row "(b) dnsdist UDP->DoH, bench client, $inflight" "$q" "$p5" "$p9" "$lost" "$c"
            P50[b$inflight]+="$p5 "; QPS[b$inflight]+="$q "; CPU[b$inflight]+="$c "
        done
    done
    local RSS
    RSS=$(awk '/VmHWM/{print $2}' "/proc/$FWD_PID/status")
    echo "== $label: medians of $REPEAT rounds (bench client rows)"
    echo "forwarder peak RSS: $((RSS / 1024)).$(( (RSS % 1024) * 10 / 1024 )) MB; private memory after the 64-in-flight load: $(med "$PRIV") kB (goal: under 6144 kB in every round; rounds: $PRIV)"
    echo "  of which clean pages of shared libraries mapped by no other process here: $(med "$LIBCLEAN") kB (rounds: $LIBCLEAN)"
    for inflight in 1 64; do
        awk -v f="$(med "${P50[fwd$inflight]}")" -v a="$(med "${P50[a$inflight]}")" -v b="$(med "${P50[b$inflight]}")" \
            -v fq="$(med "${QPS[fwd$inflight]}")" -v bq="$(med "${QPS[b$inflight]}")" \
            -v fc="$(med "${CPU[fwd$inflight]}")" -v bc="$(med "${CPU[b$inflight]}")" -v n="$inflight" -v l="$label" \
            'BEGIN { printf "%s, %d in flight: p50 forwarder %.3f ms, (a) %.3f ms, (b) %.3f ms; forwarder/(a) = %.2fx (goal <= 1.0x at 1), forwarder/(b) = %.2fx (goal < 1 at 64)\n", l, n, f, a, b, f / a, f / b;
                     printf "%s, %d in flight: qps forwarder %.0f, (b) %.0f: forwarder/(b) = %.2fx (goal > 1 at 64); CPU s per 1,000 queries forwarder %.3f, (b) %.3f\n", l, n, fq, bq, fq / bq, fc, bc }'
    done
}

if [ "$LOADED" != only ]; then rounds "quiet machine"; fi
if [ "$LOADED" != 0 ]; then
    # N-2 cores busy with a CPU-bound loop each (the machine's other work comes on top).
    BUSY=$(( $(nproc) > 2 ? $(nproc) - 2 : 1 ))
    LOAD_PIDS=()
    for _ in $(seq 1 "$BUSY"); do
        bash -c 'while :; do :; done' &
        LOAD_PIDS+=($!)
        PIDS+=($!)
    done
    sleep 1
    rounds "loaded: $BUSY of $(nproc) cores busy"
    for p in "${LOAD_PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
    for p in "${LOAD_PIDS[@]}"; do wait "$p" 2>/dev/null || true; done
fi

#!/usr/bin/env bash
# Checkers on a lossy, slow link, as on a shop's Wi-Fi: five checkers in a
# network namespace of their own reach kestrel (in this script's namespace)
# through two vde2 switches joined by a wirefilter that delays every packet by
# 50 +- 20 ms, and nftables drops 5 % of the TCP packets each way. Every scan
# must be answered, each by its own text, and no checker dropped. The bridge
# runs on a "till" host of its own behind a link of 200 ms each way: the
# answers still reach the checker that asked, each its own. Skipped
# (77) where no namespace can be made or nftables or vde2 is missing.
#   lossy-checkers.sh BUILD_DIR
set -euo pipefail
build="$(cd "$1" && pwd)"
if [ "${2:-}" != --inside ]; then
    if ! unshare --net true 2>/dev/null || ! command -v nft >/dev/null || ! command -v wirefilter >/dev/null; then
        echo "SKIP: no network namespace can be made here, or no nft (nftables) or wirefilter (vde2)"
        exit 77
    fi
    exec unshare --net "$0" "$build" --inside
fi
work="$(mktemp -d "${KESTREL_TEST_ROOT:-${TMPDIR:-/tmp}}/lossy.XXXXXX")"
chmod 755 "$work"
aisle=""
till=""
helpers=()
cleanup() {
    local pid
    for pid in "${helpers[@]}" $aisle $till $(cat "$work"/*.pid 2>/dev/null); do kill "$pid" 2>/dev/null || true; done
    pkill -f -- "--config $work/kestrel.ini" 2>/dev/null || true
    wait 2>/dev/null || true
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; tail -n 30 "$work/pclog.txt" "$work"/*.out >&2 2>/dev/null || true; exit 1; }
wait_for() {  # FILE TEXT SECONDS
    local start=$SECONDS
    until grep -qF -- "$2" "$1" 2>/dev/null; do
        [ $((SECONDS - start)) -ge "$3" ] && return 1
        sleep 0.1
    done
}

ip link set lo up
unshare --net sleep 3600 </dev/null >/dev/null 2>&1 &
aisle=$!
unshare --net sleep 3600 </dev/null >/dev/null 2>&1 &
till=$!
for pid in $aisle $till; do
    for _ in $(seq 50); do [ "$(readlink /proc/$pid/ns/net)" != "$(readlink /proc/self/ns/net)" ] && break; sleep 0.02; done
done
in_till() { nsenter -t "$till" -n "$@"; }
# The till: a link of 200 ms each way.
vde_switch --hub --tap store2 --sock "$work/store2.sw" --daemon --pidfile "$work/store2-switch.pid"
in_till vde_switch --hub --tap till0 --sock "$work/till.sw" --daemon --pidfile "$work/till-switch.pid"
for _ in $(seq 50); do ip link show store2 >/dev/null 2>&1 && in_till ip link show till0 >/dev/null 2>&1 && break; sleep 0.05; done
wirefilter -v "$work/store2.sw:$work/till.sw" -d 200 --daemon --pidfile "$work/till-wirefilter.pid"
ip addr add 10.77.2.1/24 dev store2
ip link set store2 up
in_till ip link set lo up
in_till ip addr add 10.77.2.2/24 dev till0
in_till ip link set till0 up
in_aisle() { nsenter -t "$aisle" -n "$@"; }
# A tap on a hub in each namespace, the hubs joined by the wirefilter.
vde_switch --hub --tap store1 --sock "$work/store.sw" --daemon --pidfile "$work/store-switch.pid"
in_aisle vde_switch --hub --tap aisle0 --sock "$work/aisle.sw" --daemon --pidfile "$work/aisle-switch.pid"
for _ in $(seq 50); do ip link show store1 >/dev/null 2>&1 && in_aisle ip link show aisle0 >/dev/null 2>&1 && break; sleep 0.05; done
wirefilter -v "$work/store.sw:$work/aisle.sw" -d 50+20 --daemon --pidfile "$work/wirefilter.pid"
ip addr add 10.77.1.1/24 dev store1
ip link set store1 up
in_aisle ip link set lo up
for i in $(seq 11 15); do in_aisle ip addr add "10.77.1.$i/24" dev aisle0; done
in_aisle ip link set aisle0 up
# 5 % of the TCP packets lost, each way.
in_aisle nft add table inet wifi
in_aisle nft add chain inet wifi out '{ type filter hook output priority 0; }'
in_aisle nft add chain inet wifi in '{ type filter hook input priority 0; }'
in_aisle nft add rule inet wifi out meta l4proto tcp numgen random mod 100 '<' 5 counter drop
in_aisle nft add rule inet wifi in meta l4proto tcp numgen random mod 100 '<' 5 counter drop

cat >"$work/kestrel.ini" <<INI
[ControlServer]
port=4700
address=127.0.0.1
[DBServer]
port=4701
address=0.0.0.0
[ConnectManager]
port=9101
address=0.0.0.0
[Metrics]
port=9102
INI
(cd "$work" && "$build/kestrel" --config "$work/kestrel.ini" >"$work/kestrel.out" 2>&1)
wait_for "$work/pclog.txt" "socketserver Connection_Manager (port 9101)" 10 || fail "kestrel did not start"
nsenter -t "$till" -n "$build/tools/kestrel-pricedb" --host 10.77.2.1 --port 4701 --db "$work/prices.db" --demo \
    </dev/null >"$work/pricedb.out" 2>&1 &
helpers+=($!)
wait_for "$work/pclog.txt" "Server 'DB_Server' (port 4701): accepted connection from 10.77.2.2" 15 ||
    fail "the bridge on the till was not served"

# 20 scans each, 300 ms apart, waiting up to 5 s for each answer (a
# retransmission takes 200 ms or more): every other one a code of its own
# that the database does not know, whose not-found text names it.
checkers=()
for i in $(seq 11 15); do
    for n in $(seq 20); do
        if [ $((n % 2)) = 0 ]; then echo 4006381333931; else echo "77${i}0$n"; fi
    done >"$work/codes-$i.txt"
    nsenter -t "$aisle" -n "$build/tools/kestrel-device" --host 10.77.1.1 --port 9101 --source "10.77.1.$i" \
        --codes "$work/codes-$i.txt" --every 300 --wait 5000 </dev/null >"$work/aisle-$i.out" 2>&1 &
    checkers+=($!)
done
for pid in "${checkers[@]}"; do wait "$pid" || fail "a checker failed"; done
for i in $(seq 11 15); do
    out="$work/aisle-$i.out"
    found="$(grep -cF "<ESC>%<ESC>'00Pencil HB" "$out" || true)"
    [ "$found" = 10 ] || fail "checker 10.77.1.$i got $found prices of 10"
    for n in $(seq 1 2 19); do
        grep -qxF "77${i}0$n" "$out" || fail "checker 10.77.1.$i did not get its own answer for 77${i}0$n"
    done
    [ "$(grep -cE '^77[0-9]+$' "$out")" = 10 ] || fail "checker 10.77.1.$i got answers that were not its own"
    grep -qF "closed the connection" "$out" && fail "checker 10.77.1.$i was dropped"
done
dropped="$(in_aisle nft list ruleset | sed -n 's/.*counter packets \([0-9]*\).*/\1/p' | awk '{s += $1} END {print s + 0}')"
[ "${dropped:-0}" -gt 0 ] || fail "the link lost nothing: the test tested nothing"
# kestrel's own answer times (from a code's arrival to its answer's), as the status page has them.
times="$(python3 -c 'import json, urllib.request
hour = json.load(urllib.request.urlopen("http://127.0.0.1:9102/status.json", timeout=5))["last_hour"]
print("median %.0f ms, p99 %.0f ms" % (hour["answer_ms_median"], hour["answer_ms_p99"]))' 2>/dev/null || echo "answer times unknown")"
echo "5 checkers x 20 scans over a link of 50 +- 20 ms losing 5 % each way ($dropped packets dropped), the bridge 200 ms away: all 100 answered, each with its own text, none dropped; answers $times"

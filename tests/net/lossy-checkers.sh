#!/usr/bin/env bash
# Checkers on a lossy, slow link, as on a shop's Wi-Fi: five checkers in a
# network namespace of their own reach kestrel (in this script's namespace)
# through two vde2 switches joined by a wirefilter that delays every packet by
# 50 +- 20 ms, and nftables drops 5 % of the TCP packets each way. Every scan
# must be answered, each by its own text, and no checker dropped. The bridge
# runs on a "till" host of its own behind a link of 200 ms each way: the
# answers still reach the checker that asked, each its own. Skipped (77)
# where no namespace can be made or nftables or vde2 is missing.
#   lossy-checkers.sh BUILD_DIR
set -euo pipefail
build="$(cd "$1" && pwd)"
. "$(dirname "$0")/netbed.sh"
NETBED_NEEDS="nft vde_switch wirefilter"
netbed_enter "$0" "$@"
netbed_folder lossy
cleanup() {
    netbed_cleanup
}
trap cleanup EXIT
fail() { netbed_fail "$@"; }

ip link set lo up
netbed_host aisle
netbed_host till
netbed_slow_link "$till" store2 10.77.2.1 till0 10.77.2.2 200
netbed_slow_link "$aisle" store1 10.77.1.1 aisle0 10.77.1.11 50+20
for i in $(seq 12 15); do nsenter -t "$aisle" -n ip addr add "10.77.1.$i/24" dev aisle0; done
netbed_lossy "$aisle" 5

netbed_kestrel "$build" 127.0.0.1 0.0.0.0 0.0.0.0 "$(printf '[Metrics]\nport=9102')"
netbed_run "$till" "$build/tools/kestrel-pricedb" --host 10.77.2.1 --port 4701 --db "$work/prices.db" --demo \
    </dev/null >"$work/pricedb.out" 2>&1
netbed_wait_for "$work/pclog.txt" "Server 'DB_Server' (port 4701): accepted connection from 10.77.2.2" 15 >/dev/null ||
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
    # A not-found text ends with its code; an answer that came after the
    # checker's wait (a retransmission backed off) is read with the next one,
    # so the code may have that answer right after it on its line.
    for n in $(seq 1 2 19); do
        grep -qE "^77${i}0$n(\$|<ESC>)" "$out" || fail "checker 10.77.1.$i did not get its own answer for 77${i}0$n"
    done
    [ "$(grep -cE '^77[0-9]+($|<ESC>)' "$out")" = 10 ] || fail "checker 10.77.1.$i got answers that were not its own"
    grep -qF "closed the connection" "$out" && fail "checker 10.77.1.$i was dropped"
done
dropped="$(netbed_dropped "$aisle")"
[ "${dropped:-0}" -gt 0 ] || fail "the link lost nothing: the test tested nothing"
# kestrel's own answer times (from a code's arrival to its answer's), as the status page has them.
times="$(python3 -c 'import json, urllib.request
hour = json.load(urllib.request.urlopen("http://127.0.0.1:9102/status.json", timeout=5))["last_hour"]
print("median %.0f ms, p99 %.0f ms" % (hour["answer_ms_median"], hour["answer_ms_p99"]))' 2>/dev/null || echo "answer times unknown")"
echo "5 checkers x 20 scans over a link of 50 +- 20 ms losing 5 % each way ($dropped packets dropped), the bridge 200 ms away: all 100 answered, each with its own text, none dropped; answers $times"

#!/usr/bin/env bash
# Peers that vanish without a word, between network namespaces of this
# test's own: kestrel in a "store" namespace (this script's), the price
# database bridge, an operator's console client and a checker on a "till"
# host behind a veth pair. The till's link goes down (a cable pulled, the
# power gone: no FIN, no RST); kestrel must close the database application's
# and the console's connections within its keep-alive's limit (19 s by
# default), the bridge its connection to kestrel likewise, and the checker
# at its alive poll (AliveTimeout 5 here, then a second). Once the link is
# back the bridge's new connection is served at once, and the checker's.
# Skipped (77) where no namespace can be made.
#   vanishing-peers.sh BUILD_DIR
set -euo pipefail
build="$(cd "$1" && pwd)"
. "$(dirname "$0")/netbed.sh"
netbed_enter "$0" "$@"
netbed_folder vanishing
cleanup() {
    netbed_cleanup
}
trap cleanup EXIT
fail() { netbed_fail "$@"; }
wait_for() { netbed_wait_for "$@"; }

ip link set lo up
netbed_host till
netbed_cable "$till" store0 10.77.0.1 till0 10.77.0.2

netbed_kestrel "$build" 0.0.0.0 0.0.0.0 0.0.0.0 "$(printf '[ControlServer]\nIdleTimeout=0\n[Socket]\nAliveTimeout=5')"

netbed_run "$till" "$build/tools/kestrel-pricedb" --host 10.77.0.1 --port 4701 --db "$work/prices.db" --demo \
    </dev/null >"$work/pricedb.out" 2>&1
wait_for "$work/pclog.txt" "Server 'DB_Server' (port 4701): accepted connection from 10.77.0.2" 10 >/dev/null ||
    fail "the bridge on the till was not served"
cat >"$work/console.py" <<'PY'
import socket, time
s = socket.create_connection(("10.77.0.1", 4700))
s.recv(200)
time.sleep(600)
PY
netbed_run "$till" python3 "$work/console.py" </dev/null >"$work/console.out" 2>&1
wait_for "$work/pclog.txt" "Server 'Control_Server' (port 4700): accepted connection from 10.77.0.2" 10 >/dev/null ||
    fail "the console client on the till was not served"
netbed_run "$till" "$build/tools/kestrel-device" --host 10.77.0.1 --port 9101 --source 10.77.0.2 --reconnect \
    --listen 300 </dev/null >"$work/checker.out" 2>&1
wait_for "$work/pclog.txt" "Connected PC_Device type: VX310, ID: 10.77.0.2:" 10 >/dev/null || fail "the till's checker was not identified"
"$build/tools/kestrel-device" --port 9101 4006381333931 >"$work/scan-1.out" 2>&1 || true
grep -qF "Pencil HB" "$work/scan-1.out" || fail "no price before the cut"

# The till's cable is pulled: nothing arrives from it, nothing says it went.
netbed_cut "$till" till0
cut=$SECONDS
"$build/tools/kestrel-device" --port 9101 --wait 300 5000112637922 >"$work/scan-2.out" 2>&1 || true  # a request into the dead link
# Soonest first: the checker at its alive poll, then the keep-alive's three.
checker_s="$(wait_for "$work/pclog.txt" "Removed PC_Device type: VX310, ID: 10.77.0.2:" 40 "$cut")" || fail "kestrel kept the vanished checker"
db_s="$(wait_for "$work/pclog.txt" "Server 'DB_Server' (port 4701): connection from 10.77.0.2 closed: no answer from the peer for 19 s" 40 "$cut")" ||
    fail "kestrel kept the vanished database application"
console_s="$(wait_for "$work/pclog.txt" "Server 'Control_Server' (port 4700): connection from 10.77.0.2 closed: no answer from the peer for 19 s" 40 "$cut")" ||
    fail "kestrel kept the vanished console client"
bridge_s="$(wait_for "$work/pricedb.out" "no answer from kestrel for 19 s" 40 "$cut")" || fail "the bridge kept its vanished kestrel"

# Back: the bridge's new connection from the same host is served at once, and the checker's.
netbed_mend "$till" till0
count_of() { grep -cF -- "$1" "$work/pclog.txt" || true; }
for _ in $(seq 150); do
    [ "$(count_of "Server 'DB_Server' (port 4701): accepted connection from 10.77.0.2")" -ge 2 ] &&
        [ "$(count_of "Connected PC_Device type: VX310, ID: 10.77.0.2:")" -ge 2 ] && break
    sleep 0.1
done
[ "$(count_of "Server 'DB_Server' (port 4701): accepted connection from 10.77.0.2")" -ge 2 ] ||
    fail "the bridge's new connection was not served"
[ "$(count_of "Connected PC_Device type: VX310, ID: 10.77.0.2:")" -ge 2 ] || fail "the checker's new connection was not served"
"$build/tools/kestrel-device" --port 9101 4006381333931 >"$work/scan-3.out" 2>&1 || true
grep -qF "Pencil HB" "$work/scan-3.out" || fail "no price after the link came back"
echo "found after the cut: database application ${db_s} s, console client ${console_s} s, kestrel (by the bridge) ${bridge_s} s, checker ${checker_s} s; bridge and checker served again after the link came back"

#!/usr/bin/env bash
# ./run.sh --ports on a machine where kestrel's own ports are taken: in a
# network namespace of its own (only its loopback), where something listens
# on 4700 as it might on a shop's server. Skipped (77) where no namespace can
# be made.
#   run-ports.sh SOURCE_DIR
set -euo pipefail
source_dir="$1"
if [ "${1:-}" != --inside ]; then
    if ! unshare --net true 2>/dev/null; then
        echo "SKIP: no network namespace can be made here (unshare --net)"
        exit 77
    fi
    exec unshare --net "$0" --inside "$source_dir"
fi
source_dir="$2"
ip link set lo up
work="$(mktemp -d "${KESTREL_TEST_ROOT:-${TMPDIR:-/tmp}}/run-ports.XXXXXX")"
export KESTREL_RUN_DIR="$work/run"
fail() { echo "FAIL: $*" >&2; cat "$work"/*.out >&2 2>/dev/null || true; exit 1; }

# Something else has the console's default port.
python3 -c 'import socket,time; s=socket.socket(); s.bind(("0.0.0.0",4700)); s.listen(); time.sleep(120)' &
squatter=$!
trap 'kill $squatter 2>/dev/null || true; "$source_dir/run.sh" stop --ports 27000 >/dev/null 2>&1 || true' EXIT
for _ in $(seq 100); do
    (exec 3<>/dev/tcp/127.0.0.1/4700) 2>/dev/null && break
    sleep 0.05
done

"$source_dir/run.sh" --ports 27000 >"$work/start.out" 2>&1 || fail "run.sh --ports 27000 did not start"
for line in "devices connect to   port 27002" "the price database   port 27001" \
            "operator console     telnet localhost 27000" "status page          http://127.0.0.1:27003/"; do
    grep -qF "$line" "$work/start.out" || fail "run.sh did not say '$line'"
done
"$source_dir/build/tools/kestrel-device" --port 27002 4006381333931 >"$work/scan.out" 2>&1 || fail "the scan failed"
grep -qF "Pencil HB" "$work/scan.out" || fail "the scan showed no price"
"$source_dir/build/tools/kestrelctl" --port 27000 status >"$work/status.out" || fail "the console on 27000 did not answer"
# kestrel reads the demo price database's state on 27004.
for _ in $(seq 50); do
    grep -qF "price database: up (sqlite sqlite:$KESTREL_RUN_DIR/prices.db)" "$work/status.out" && break
    sleep 0.1
    "$source_dir/build/tools/kestrelctl" --port 27000 status >"$work/status.out" || true
done
grep -qF "price database: up (sqlite " "$work/status.out" || fail "kestrel does not see the demo price database: $(cat "$work/status.out")"
grep -qF "To stop everything: ./run.sh --ports 27000 stop" "$work/start.out" ||
    fail "run.sh --ports did not name its ports in the line that says how to stop it"
"$source_dir/run.sh" stop --ports 27000 >"$work/stop.out" 2>&1 || fail "run.sh stop --ports 27000 failed"
grep -qF "kestrel quit" "$work/stop.out" || fail "run.sh stop did not quit kestrel"
echo "run.sh --ports 27000: started beside a listener on 4700, served a scan, saw the price database, stopped"

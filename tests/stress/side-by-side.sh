#!/usr/bin/env bash
# The suite as a shared CI machine runs it: two fresh clones of this checkout's
# HEAD, each built on its own, their suites run side by side RUNS times, while
# a third of the cores are kept busy and (with --noise) other programs bind and
# release ports in the range the tests use. Lists every failure by run and
# test; exit status 0 only if every run of both was green.
#
#   tests/stress/side-by-side.sh [--runs N] [--noise] [--sanitize address|thread]
set -euo pipefail
cd "$(dirname "$0")/../.."

runs=4 noise=0 sanitize=""
while [ $# -gt 0 ]; do
    case "$1" in
        --runs) runs="$2"; shift 2 ;;
        --noise) noise=1; shift ;;
        --sanitize) sanitize="$2"; shift 2 ;;
        *) echo "unknown option: $1" >&2; exit 2 ;;
    esac
done

work="$(mktemp -d "${TMPDIR:-/tmp}/kestrel-side-by-side.XXXXXX")"
pids=()
stop() {
    local pid
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
}
trap stop EXIT

for clone in a b; do
    git clone -q --no-hardlinks "$PWD" "$work/$clone"
done
busy=$(( $(nproc) / 3 ))
[ "$busy" -lt 1 ] && busy=1
for _ in $(seq 1 "$busy"); do
    (while :; do :; done) &
    pids+=($!)
done
if [ "$noise" -eq 1 ]; then
    cmake --build build --target port-noise >/dev/null
    build/tests/port-noise &
    pids+=($!)
fi

runners=()
for clone in a b; do
    (cd "$work/$clone" && KESTREL_SANITIZE="$sanitize" ./test.sh --repeat "$runs" >"$work/$clone.log" 2>&1) &
    runners+=($!)
done
status=0
for runner in "${runners[@]}"; do
    wait "$runner" || status=1
done
for clone in a b; do
    echo "== clone $clone: $(grep -c '^== kestrel tests' "$work/$clone.log") runs"
    sed -n '/^== some tests FAILED/,$p;/^== all tests passed/p' "$work/$clone.log"
done
echo "(logs in $work)"
exit "$status"

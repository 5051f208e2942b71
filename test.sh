#!/usr/bin/env bash
# Builds kestrel and runs every test. KESTREL_SANITIZE=address (ASan+UBSan) or
# KESTREL_SANITIZE=thread (TSan) builds and runs the same suite in build-asan/
# or build-tsan/. --repeat N (or KESTREL_TEST_REPEAT=N) runs the suite N times
# from the one build and lists every failure of every run by its test's name.
# Exit status 0 only if every test passed (in every run).
set -euo pipefail
cd "$(dirname "$0")"

repeat="${KESTREL_TEST_REPEAT:-1}"
while [ $# -gt 0 ]; do
    case "$1" in
        --repeat) repeat="${2:-}"; shift 2 || { echo "--repeat needs a number" >&2; exit 2; } ;;
        --repeat=*) repeat="${1#--repeat=}"; shift ;;
        -h|--help) sed -n '2,6p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
        *) echo "unknown option: $1 (see --help)" >&2; exit 2 ;;
    esac
done
case "$repeat" in
    ''|*[!0-9]*|0) echo "--repeat needs a number of runs, 1 or more" >&2; exit 2 ;;
esac
. scripts/ensure-deps.sh
# The bridge's tests start throw-away PostgreSQL and MariaDB servers of their own.
# The package tests: lintian, man, systemd-analyze, and what the packages depend on;
# promtool (from the package prometheus) for the alerting rules; Chromium and
# its WebDriver for the status page's browser test, nlohmann's JSON for its checks.
kestrel_ensure_packages postgresql-15 mariadb-server lintian man-db systemd adduser init-system-helpers \
                        iproute2 nftables vde2 debootstrap systemd-container \
                        chromium chromium-driver nlohmann-json3-dev
kestrel_ensure_monitoring_tools

sanitize="${KESTREL_SANITIZE:-}"
case "$sanitize" in
    "") build=build ;;
    address) build=build-asan ;;
    thread) build=build-tsan ;;
    *) echo "KESTREL_SANITIZE must be address, thread or empty" >&2; exit 2 ;;
esac

cmake -S . -B "$build" -DKESTREL_WERROR=ON -DKESTREL_SANITIZE="$sanitize" >/dev/null
cmake --build "$build" -j "$(nproc)"

# Every kestrel a test starts lives in a directory under this root; whatever
# is still running there when the suite ends is killed.
export KESTREL_TEST_ROOT
KESTREL_TEST_ROOT="$(mktemp -d "${TMPDIR:-/tmp}/kestrel-tests.XXXXXX")"
# The SQL servers run as an unprivileged user in folders of their own under it.
chmod 711 "$KESTREL_TEST_ROOT"
cleanup() {
    local pid cwd
    for pid in $(pgrep -x kestrel; pgrep -x postgres; pgrep -x mariadbd) ; do
        cwd="$(readlink "/proc/$pid/cwd" 2>/dev/null || true)"
        case "$cwd" in "$KESTREL_TEST_ROOT"/*) kill -9 "$pid" 2>/dev/null || true ;; esac
    done
    # The chain tests' Prometheus servers keep their data under the root.
    for pid in $(pgrep -x prometheus) ; do
        case "$(tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null || true)" in
            *"--storage.tsdb.path=$KESTREL_TEST_ROOT/"*) kill -9 "$pid" 2>/dev/null || true ;;
        esac
    done
    rm -rf "$KESTREL_TEST_ROOT"
}
trap cleanup EXIT

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}"
export LSAN_OPTIONS="${LSAN_OPTIONS:-suppressions=$PWD/tests/lsan.supp:print_suppressions=0}"
export TSAN_OPTIONS="${TSAN_OPTIONS:-suppressions=$PWD/tests/tsan.supp:halt_on_error=0:exitcode=66}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"

status=0
rm -f "$build"/failed-run-*.log
failures="$KESTREL_TEST_ROOT/failures"
: >"$failures"
for run in $(seq 1 "$repeat"); do
    label="${sanitize:-plain}"
    if [ "$repeat" -gt 1 ]; then label="$label, run $run of $repeat"; fi
    echo "== kestrel tests ($label build in $build/)"
    result=0
    (cd "$build" && ctest --output-on-failure -j "$(nproc)" --timeout 300) | tee "$KESTREL_TEST_ROOT/ctest.out" || result=$?
    if [ "$result" -ne 0 ]; then
        status=$result
        # ctest's closing list: "  12 - Suite.Name (Failed)"
        sed -n '/The following tests FAILED:/,$p' "$KESTREL_TEST_ROOT/ctest.out" |
            sed -n 's/^[[:space:]]*[0-9]* - \(.*\)$/\1/p' | sed "s/^/run $run: /" >>"$failures"
        # The failing tests' output, kept for reading after the run.
        cp "$KESTREL_TEST_ROOT/ctest.out" "$build/failed-run-$run.log"
        echo "run $run: output in $build/failed-run-$run.log" >>"$failures"
    fi
done
if [ "$status" -eq 0 ]; then
    runs=""
    if [ "$repeat" -gt 1 ]; then runs=", $repeat runs"; fi
    echo "== all tests passed (${sanitize:-plain}$runs)"
else
    echo "== some tests FAILED (${sanitize:-plain}):"
    sed 's/^/   /' "$failures"
fi
exit "$status"

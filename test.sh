#!/usr/bin/env bash
# Builds kestrel and runs every test. KESTREL_SANITIZE=address (ASan+UBSan) or
# KESTREL_SANITIZE=thread (TSan) builds and runs the same suite in build-asan/
# or build-tsan/. Exit status 0 only if every test passed.
set -euo pipefail
cd "$(dirname "$0")"
. scripts/ensure-deps.sh
# The bridge's tests start throw-away PostgreSQL and MariaDB servers of their own.
kestrel_ensure_packages postgresql-15 mariadb-server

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
    rm -rf "$KESTREL_TEST_ROOT"
}
trap cleanup EXIT

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}"
export LSAN_OPTIONS="${LSAN_OPTIONS:-suppressions=$PWD/tests/lsan.supp:print_suppressions=0}"
export TSAN_OPTIONS="${TSAN_OPTIONS:-suppressions=$PWD/tests/tsan.supp:halt_on_error=0:exitcode=66}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"

echo "== kestrel tests (${sanitize:-plain} build in $build/)"
status=0
(cd "$build" && ctest --output-on-failure -j "$(nproc)" --timeout 300) || status=$?
if [ "$status" -eq 0 ]; then
    echo "== all tests passed (${sanitize:-plain})"
else
    echo "== some tests FAILED (${sanitize:-plain})"
fi
exit "$status"

#!/usr/bin/env bash
# Audit rows a second into one PostgreSQL (a throw-away cluster with fsync
# on), from one bridge and from many, the batch as one INSERT of its rows
# ("one") beside one INSERT per row in the batch's transaction ("per-row"),
# alternating in one run, each RUNS times. Then head office away: one
# bridge's whole queue (100 000 rows, a day of a busy store) and MANY bridges
# with an hour of a store's peak each (4 320 rows: the chain's 3 000 rows a
# second over 2 500 stores) wait while the server is stopped, and go in once
# it is back. AWAY_ONLY: only that part.
#   bench/audit-rows-bench.sh [ROWS_PER_BRIDGE] [MANY_BRIDGES] [RUNS] [away-only]
set -euo pipefail
cd "$(dirname "$0")/.."
rows="${1:-20000}"
many="${2:-50}"
runs="${3:-3}"
only="${4:-}"
cmake --build build -j "$(nproc)" --target audit-rows-bench >/dev/null
. bench/pg-cluster.sh
pg_cluster_available || { echo "PostgreSQL 15's server is not installed" >&2; exit 1; }
dir="$(mktemp -d /tmp/audit-rows-bench.XXXXXX)"
server=""
cleanup() {
    [ -n "$server" ] && kill -INT "$server" 2>/dev/null && wait "$server" 2>/dev/null || true
    rm -rf "$dir"
}
trap cleanup EXIT
pg_cluster_start "$dir" -c max_connections=200
psql -c "CREATE DATABASE audit"
export KESTREL_PRICEDB_AUDIT_PASSWORD="$password"
url="postgresql://postgres@127.0.0.1:$port/audit"
[ "$only" = away-only ] && runs=0
for run in $(seq "$runs"); do
    for bridges in 1 "$many"; do
        for mode in one per-row; do
            psql -d audit -c "DROP TABLE IF EXISTS kestrel_lookups"
            build/bench/audit-rows-bench "$url" "$((rows / bridges > 2000 ? rows / bridges : 2000))" "$bridges" "$mode" 2>/dev/null
        done
    done
done
echo "== head office away"
for away in "1 100000" "$many 4320"; do
    read -r bridges each <<<"$away"
    psql -d audit -c "DROP TABLE IF EXISTS kestrel_lookups"
    pg_cluster_stop
    build/bench/audit-rows-bench "$url" "$each" "$bridges" one away >"$dir/away.out" 2>/dev/null &
    bench=$!
    until grep -q '^queued' "$dir/away.out"; do sleep 0.1; done
    pg_cluster_restart
    wait "$bench"
    cat "$dir/away.out"
done

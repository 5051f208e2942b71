#!/usr/bin/env bash
# Audit rows a second into one PostgreSQL (a throw-away cluster with fsync
# on), from one bridge and from many, the batch as one INSERT of its rows
# ("one") beside one INSERT per row in the batch's transaction ("per-row"),
# alternating in one run, each RUNS times.
#   bench/audit-rows-bench.sh [ROWS_PER_BRIDGE] [MANY_BRIDGES] [RUNS]
set -euo pipefail
cd "$(dirname "$0")/.."
rows="${1:-20000}"
many="${2:-50}"
runs="${3:-3}"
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
for run in $(seq "$runs"); do
    for bridges in 1 "$many"; do
        for mode in one per-row; do
            psql -d audit -c "DROP TABLE IF EXISTS kestrel_lookups"
            build/bench/audit-rows-bench "$url" "$((rows / bridges > 2000 ? rows / bridges : 2000))" "$bridges" "$mode" 2>/dev/null
        done
    done
done

#!/usr/bin/env bash
# The reports over head office's audit trail for a chain's day: ROWS rows
# (default 25 000 000: 2 500 stores x 20 checkers x 500 scans, 07:00 to
# 22:00) in a throw-away PostgreSQL 15 cluster (fsync on), in the bridge's
# own table with the indexes it makes. Each report section over the whole
# day, and one store's, timed with its peak memory.
#   bench/chain-report-bench.sh [ROWS] [STORES]
set -euo pipefail
cd "$(dirname "$0")/.."
rows="${1:-25000000}"
stores="${2:-2500}"
cmake --build build -j "$(nproc)" --target kestrel-pricedb >/dev/null
. bench/pg-cluster.sh
pg_cluster_available || { echo "PostgreSQL 15's server is not installed" >&2; exit 1; }
dir="$(mktemp -d /tmp/chain-report-bench.XXXXXX)"
server=""
cleanup() {
    [ -n "$server" ] && kill -INT "$server" 2>/dev/null && wait "$server" 2>/dev/null || true
    rm -rf "$dir"
}
trap cleanup EXIT
pg_cluster_start "$dir" -c shared_buffers=1GB -c work_mem=64MB -c maintenance_work_mem=1GB -c max_wal_size=8GB
psql -c "CREATE DATABASE audit"
export KESTREL_PRICEDB_AUDIT_PASSWORD="$password"
url="postgresql://postgres@127.0.0.1:$port/audit"
sqlite3 "$dir/none.db" "CREATE TABLE items (code TEXT PRIMARY KEY, description TEXT, price TEXT)"
# The bridge makes its table and indexes at its first start; the rows go in
# without the indexes, which the bridge then makes again (as it would).
build/tools/kestrel-pricedb --database "sqlite:$dir/none.db" --audit "$url" --port 1 --once >/dev/null 2>&1 || true
indexes="$(psql -d audit -At -c "SELECT indexname FROM pg_indexes WHERE tablename = 'kestrel_lookups'" | tr '\n' ' ')"
[ -n "$indexes" ] || { echo "the bridge did not make its table" >&2; exit 1; }
for index in $indexes; do psql -d audit -c "DROP INDEX $index"; done
start=$(date +%s.%N)
psql -d audit -c "
INSERT INTO kestrel_lookups (at, device, device_name, model, code, outcome, shown, ms, store)
SELECT timestamp '2026-12-20 07:00' + (i * (54000.0 / $rows)) * interval '1 second',
       convert_to('10.' || (i % $stores / 250) || '.' || (i % $stores % 250) || '.' || (10 + i / $stores % 20) || ':40000', 'UTF8'),
       convert_to('lane-' || (i / $stores % 20), 'UTF8'), convert_to('VX310', 'UTF8'),
       convert_to(CASE WHEN (i * 7919 + i / $stores) % 50 = 0 THEN '9' || (i * 7919 % 200000) ELSE (i * 7919 % 60000)::text END, 'UTF8'),
       CASE WHEN (i * 7919 + i / $stores) % 50 = 0 THEN 'not-found' WHEN i % 20011 < 3 THEN 'error' ELSE 'found' END,
       convert_to('Item ' || (i % 10000), 'UTF8'), 0.4, 'store-' || lpad((i % $stores)::text, 4, '0')
FROM generate_series(0::bigint, $rows - 1) AS i"
made=$(echo "$(date +%s.%N) - $start" | bc)
start=$(date +%s.%N)
build/tools/kestrel-pricedb --database "sqlite:$dir/none.db" --audit "$url" --port 1 --once >/dev/null 2>&1 || true
psql -d audit -c "VACUUM ANALYZE kestrel_lookups"
indexed=$(echo "$(date +%s.%N) - $start" | bc)
echo "$rows rows made in $made s, indexed and analysed in $indexed s; table $(psql -d audit -At -c \
    "SELECT pg_size_pretty(pg_table_size('kestrel_lookups')) || ', indexes ' || pg_size_pretty(pg_indexes_size('kestrel_lookups'))")"
span=(--since "2026-12-20" --until "2026-12-21")
for section in not-found top devices outages stores; do
    /usr/bin/time -f "$section, the chain's day: %e s, %M KiB peak" build/tools/kestrel-pricedb report --audit "$url" \
        "${span[@]}" --limit 20 "$section" >"$dir/report-$section.txt"
done
for section in not-found top devices outages; do
    /usr/bin/time -f "$section, one store's day: %e s, %M KiB peak" build/tools/kestrel-pricedb report --audit "$url" \
        "${span[@]}" --store store-0042 --limit 20 "$section" >"$dir/report-store-$section.txt"
done
head -6 "$dir/report-stores.txt"

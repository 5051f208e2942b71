#!/usr/bin/env bash
# What the audit trail costs, and how long a report over a large one takes.
#  1. kestrel-bench with kestrel-pricedb answering from an SQLite file of
#     10 000 items, side by side in one run: without --audit, with an SQLite
#     audit trail, and (when PostgreSQL 15's server is installed) with one in
#     a throw-away PostgreSQL cluster.
#  2. An SQLite audit trail of ROWS rows (default 10 000 000: a year of a large
#     store) made with the bridge's own table and indexes, then each report
#     section over all of it, timed, with the report's peak memory.
#   bench/pricedb-audit-bench.sh [DEVICES] [ROWS]
set -euo pipefail
cd "$(dirname "$0")/.."
devices="${1:-100}"
rows="${2:-10000000}"
cmake --build build -j "$(nproc)" --target kestrel kestrel-pricedb kestrel-bench >/dev/null

. bench/pg-cluster.sh
dir="$(mktemp -d /tmp/pricedb-audit-bench.XXXXXX)"
server=""
cleanup() {
    [ -n "$server" ] && kill -INT "$server" 2>/dev/null && wait "$server" 2>/dev/null || true
    rm -rf "$dir"
}
trap cleanup EXIT

sqlite3 "$dir/items.db" "CREATE TABLE items (code TEXT PRIMARY KEY, description TEXT NOT NULL, price TEXT NOT NULL);
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 9999)
INSERT INTO items SELECT i, 'Item ' || i, printf('%.2f', (i % 1000) / 10.0) FROM n;"

variants=(none sqlite)
if pg_cluster_available; then
    pg_cluster_start "$dir"
    psql -d postgres -c "CREATE ROLE shop LOGIN PASSWORD '$password'" -c "CREATE DATABASE audit OWNER shop"
    export KESTREL_PRICEDB_AUDIT_PASSWORD="$password"
    variants+=(postgresql)
fi
chmod -R a+rwX "$dir"

for variant in "${variants[@]}"; do
    audit=""
    case "$variant" in
        sqlite) audit="audit = sqlite:$dir/audit.db" ;;
        postgresql) audit="audit = postgresql://shop@127.0.0.1:$port/audit" ;;
    esac
    # The benchmark's codes are its own; each is looked up as one of the 10 000 items.
    cat >"$dir/pricedb-$variant.conf" <<CONF
database = sqlite:$dir/items.db
query = SELECT description, price FROM items WHERE code = CAST(length(:code) * 997 % 10000 AS TEXT)
format = {code} {description} {price}
$audit
CONF
    echo "== kestrel-pricedb, audit: $variant, $devices devices"
    build/bench/kestrel-bench --devices "$devices" --against none --pricedb "$dir/pricedb-$variant.conf"
done
[ -f "$dir/audit.db" ] && echo "audit rows written to SQLite: $(sqlite3 "$dir/audit.db" 'SELECT COUNT(*) FROM kestrel_lookups')"

echo "== reports over $rows audit rows (SQLite)"
# The bridge makes its table at its first start; then the rows go straight in.
build/tools/kestrel-pricedb --database "sqlite:$dir/items.db" --audit "sqlite:$dir/year.db" --port 1 --once \
    >/dev/null 2>&1 || true
start=$(date +%s.%N)
sqlite3 "$dir/year.db" "PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF;
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < $rows - 1)
INSERT INTO kestrel_lookups
SELECT strftime('%Y-%m-%d %H:%M:%f', 1766000000 + i * (31536000.0 / $rows), 'unixepoch'),
       '10.0.0.' || (i % 40) || ':' || (40000 + i % 7), CASE WHEN i % 40 < 30 THEN 'till-' || (i % 40) ELSE '' END,
       'VX310', CASE WHEN i % 50 = 0 THEN '9' || (i * 7919 % 200000) ELSE CAST(i * 7919 % 60000 AS TEXT) END,
       CASE WHEN i % 50 = 0 THEN 'not-found' WHEN i % 2000 BETWEEN 1 AND 5 THEN 'error' ELSE 'found' END,
       'Item ' || (i % 10000), 0.4, '' FROM n;" >/dev/null
echo "made in $(echo "$(date +%s.%N) - $start" | bc) s: $(du -h "$dir/year.db" | cut -f1)"
for section in not-found top devices outages; do
    /usr/bin/time -f "$section: %e s, %M KiB peak" build/tools/kestrel-pricedb report --audit "sqlite:$dir/year.db" \
        --limit 20 "$section" >"$dir/report-$section.txt"
done
/usr/bin/time -f "all four, since 30d: %e s, %M KiB peak" build/tools/kestrel-pricedb report \
    --audit "sqlite:$dir/year.db" --since 30d --limit 20 >"$dir/report-30d.txt"
head -8 "$dir/report-not-found.txt"

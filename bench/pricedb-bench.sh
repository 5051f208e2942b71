#!/usr/bin/env bash
# The price database bridge on PostgreSQL under load: makes a throw-away
# PostgreSQL 15 cluster on a free loopback port with 10 000 items, then runs
# kestrel-bench with kestrel-pricedb answering from it, once with one SQL
# connection and once with four (the default), side by side; after each,
# pgbench with the same query and connections (simple and prepared), and the
# bridge's burst as a share of what the database itself serves.
#   bench/pricedb-bench.sh [DEVICES] [extra kestrel-bench options]
set -euo pipefail
cd "$(dirname "$0")/.."
devices="${1:-100}"
shift || true
. bench/pg-cluster.sh
pg_cluster_available || { echo "needs PostgreSQL 15's server (apt-get install postgresql-15)" >&2; exit 2; }
cmake --build build -j "$(nproc)" --target kestrel kestrel-pricedb kestrel-bench >/dev/null

dir="$(mktemp -d /tmp/pricedb-bench.XXXXXX)"
server=""
cleanup() {
    [ -n "$server" ] && kill -INT "$server" 2>/dev/null && wait "$server" 2>/dev/null || true
    rm -rf "$dir"
}
trap cleanup EXIT
pg_cluster_start "$dir" -c fsync=off
psql -d postgres -c "CREATE ROLE shop LOGIN PASSWORD '$password'" -c "CREATE DATABASE shopdb OWNER shop"
psql -d shopdb -c "CREATE TABLE items (code TEXT PRIMARY KEY, description TEXT NOT NULL, price NUMERIC(10,4) NOT NULL)" \
    -c "INSERT INTO items SELECT i::text, 'Item ' || i, round((random() * 100)::numeric, 4) FROM generate_series(0, 9999) i" \
    -c "ALTER TABLE items OWNER TO shop" -c "ANALYZE items"

# pgbench's lookup: the bridge's query for a code of its own.
cat >"$dir/lookup.sql" <<'SQL'
\set n random(0, 999999)
SELECT description, price FROM items WHERE code = (abs(hashtext(:n::text)) % 10000)::text;
SQL
for connections in 1 4; do
    # The benchmark's codes are its own; each is looked up as one of the 10 000 items.
    cat >"$dir/pricedb-$connections.conf" <<CONF
database = postgresql://shop@127.0.0.1:$port/shopdb
query = SELECT description, price FROM items WHERE code = (abs(hashtext(:code)) % 10000)::text
format = {code} {description} {price:.2f}
not-found = {code} not found
connections = $connections
CONF
    echo "== kestrel-pricedb with $connections SQL connection(s), $devices devices"
    KESTREL_PRICEDB_PASSWORD="$password" build/bench/kestrel-bench --devices "$devices" --against none \
        --pricedb "$dir/pricedb-$connections.conf" "$@" | tee "$dir/bench-$connections.out"
    # The database's own limit for the same query and connections, in the same run.
    burst="$(sed -n 's/^burst throughput (scans\/s) *\([0-9]*\).*/\1/p' "$dir/bench-$connections.out")"
    for mode in simple prepared; do
        tps="$(PGPASSWORD="$password" pgbench -n -M "$mode" -c "$connections" -j "$connections" -T 10 \
                   -f "$dir/lookup.sql" -h 127.0.0.1 -p "$port" -U shop shopdb 2>/dev/null |
               sed -n 's/^tps = \([0-9.]*\) (without initial connection time)/\1/p')"
        awk -v b="$burst" -v t="$tps" -v m="$mode" -v c="$connections" 'BEGIN {
            printf "pgbench -M %s, %d connection(s): %.0f lookups/s; the bridge'"'"'s burst %d scans/s: %.2f of it\n", m, c, t, b, b / t }'
    done
done

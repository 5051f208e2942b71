#!/usr/bin/env bash
# What head office's PostgreSQL spends on its stores' subscriptions: STORES
# publications made with examples/chain/headoffice.sql, each subscribed to
# by a store (one database each in a second server, with store.sql), ROWS
# chain-wide prices; then one UPDATE of every row at head office, and the
# CPU each WAL sender spent until every store had confirmed the change.
#   bench/chain-senders-bench.sh [STORES] [ROWS]
set -euo pipefail
cd "$(dirname "$0")/.."
stores="${1:-10}"
rows="${2:-6000}"
. bench/pg-cluster.sh
pg_cluster_available || { echo "needs PostgreSQL 15 (postgresql-15)" >&2; exit 2; }
dir="$(mktemp -d /tmp/chain-senders.XXXXXX)"
chmod 755 "$dir"
mkdir -p "$dir/head" "$dir/stores"
stop_all() {
    kill -INT "${head_server:-}" "${stores_server:-}" 2>/dev/null || true
    wait 2>/dev/null || true
    rm -rf "$dir"
}
trap stop_all EXIT
room=$((stores + 10))
pg_cluster_start "$dir/head" -c wal_level=logical -c max_wal_senders=$room -c max_replication_slots=$room \
    -c max_connections=$((room + 20))
head_port=$port head_password=$password head_server=$server
server=""
pg_cluster_start "$dir/stores" -c max_logical_replication_workers=$room -c max_worker_processes=$((room + 10)) \
    -c max_connections=$((room + 20)) -c max_replication_slots=$room
stores_port=$port stores_password=$password stores_server=$server
server=""
on_head() { PGPASSWORD="$head_password" command psql -q -h 127.0.0.1 -p "$head_port" -U postgres -v ON_ERROR_STOP=1 "$@"; }
on_stores() { PGPASSWORD="$stores_password" command psql -q -h 127.0.0.1 -p "$stores_port" -U postgres -v ON_ERROR_STOP=1 "$@"; }

on_head -d postgres -f packaging/examples/chain/prices.sql >/dev/null
on_head -d postgres -c "CREATE ROLE chain_replica LOGIN REPLICATION PASSWORD '$head_password'" >/dev/null
on_head -d postgres -c "INSERT INTO prices SELECT '*', i::text, 'Item ' || i, 1 + i % 100 FROM generate_series(1, $rows) i" >/dev/null
for i in $(seq "$stores"); do
    on_head -d postgres -v store="store-$i" -f packaging/examples/chain/headoffice.sql >/dev/null
    on_stores -d postgres -c "CREATE DATABASE store_$i" >/dev/null
    on_stores -d "store_$i" -f packaging/examples/chain/prices.sql >/dev/null
    on_stores -d "store_$i" -v store="store-$i" \
        -v headoffice="host=127.0.0.1 port=$head_port dbname=postgres user=chain_replica password=$head_password" \
        -f packaging/examples/chain/store.sql >/dev/null 2>&1
done
caught_up() {  # every slot has confirmed head office's WAL up to $1
    [ "$(on_head -d postgres -At -c "SELECT count(*) FROM pg_replication_slots
          WHERE confirmed_flush_lsn >= '$1'")" = "$stores" ]
}
for _ in $(seq 600); do
    [ "$(on_stores -d "store_$stores" -At -c 'SELECT count(*) FROM prices')" = "$rows" ] &&
        caught_up "$(on_head -d postgres -At -c 'SELECT pg_current_wal_lsn()')" && break
    sleep 0.1
done
senders=($(on_head -d postgres -At -c "SELECT pid FROM pg_stat_replication"))
cpu_ns() { local t=0 p; for p in "${senders[@]}"; do t=$((t + $(cut -d' ' -f1 "/proc/$p/schedstat"))); done; echo "$t"; }
before=$(cpu_ns)
start=$(date +%s%N)
on_head -d postgres -c "UPDATE prices SET price = price + 0.01" >/dev/null
target="$(on_head -d postgres -At -c 'SELECT pg_current_wal_lsn()')"
for _ in $(seq 6000); do caught_up "$target" && break; sleep 0.05; done
took=$(( ($(date +%s%N) - start) / 1000000 ))
after=$(cpu_ns)
awk -v n="$stores" -v s="${#senders[@]}" -v r="$rows" -v cpu=$((after - before)) -v ms="$took" 'BEGIN {
    printf "%d stores (%d WAL senders), an UPDATE of %d rows: every store confirmed in %d ms; the senders spent %.1f ms of CPU, %.1f ms each\n",
           n, s, r, ms, cpu / 1e6, cpu / 1e6 / s }'

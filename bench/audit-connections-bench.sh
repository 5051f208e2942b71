#!/usr/bin/env bash
# The connections a chain's bridges hold at head office's audit database:
# STORES stores (each its kestrel, its bridge with its own INSERT-only role
# from examples/chain/audit.sql, and a checker scanning twice a second) write
# their lookups into one PostgreSQL for SECONDS, with --audit-interval
# INTERVAL; the connections of the stores' roles are counted each second.
#   bench/audit-connections-bench.sh [STORES] [INTERVAL] [SECONDS]
set -euo pipefail
cd "$(dirname "$0")/.."
stores="${1:-50}"
interval="${2:-1}"
seconds="${3:-60}"
. bench/pg-cluster.sh
pg_cluster_available || { echo "needs PostgreSQL 15 (postgresql-15)" >&2; exit 2; }
dir="$(mktemp -d /tmp/audit-connections.XXXXXX)"
chmod 755 "$dir"
trap 'kill $(jobs -p) 2>/dev/null || true; wait 2>/dev/null || true; pg_cluster_stop; rm -rf "$dir"' EXIT
mkdir -p "$dir/pg"
pg_cluster_start "$dir/pg" -c max_connections=$((stores + 20))
psql -d postgres -f packaging/examples/chain/audit.sql >/dev/null 2>&1
free_ports() {
    python3 -c 'import socket,sys
ss=[socket.socket() for _ in range(int(sys.argv[1]))]
[s.bind(("127.0.0.1", 0)) for s in ss]
print(" ".join(str(s.getsockname()[1]) for s in ss))' "$1"
}
for i in $(seq "$stores"); do
    psql -d postgres -v store="store-$i" -v role="kestrel_s$i" -f packaging/examples/chain/audit.sql >/dev/null 2>&1
    psql -d postgres -c "ALTER ROLE kestrel_s$i PASSWORD 'bench-$i'" >/dev/null
    read -r control db devices < <(free_ports 3)
    mkdir -p "$dir/store-$i"
    printf '[ControlServer]\nport=%s\naddress=127.0.0.1\n[DBServer]\nport=%s\naddress=127.0.0.1\n[ConnectManager]\nport=%s\naddress=127.0.0.1\n[Socket]\nAliveTimeout=3600\n' \
        "$control" "$db" "$devices" >"$dir/store-$i/kestrel.ini"
    build/kestrel --foreground --directory "$dir/store-$i" >/dev/null 2>&1 &
    for _ in $(seq 50); do (exec 3<>"/dev/tcp/127.0.0.1/$db") 2>/dev/null && break; sleep 0.1; done
    KESTREL_PRICEDB_AUDIT_PASSWORD="bench-$i" build/tools/kestrel-pricedb --port "$db" --demo \
        --database "sqlite:$dir/store-$i/prices.db" --store "store-$i" --audit-keep-days 0 \
        --audit "postgresql://kestrel_s$i@127.0.0.1:$port/postgres" --audit-interval "$interval" \
        >"$dir/store-$i/pricedb.out" 2>&1 &
    printf '123\n%.0s' $(seq $((seconds * 2 + 20))) >"$dir/store-$i/codes"
    build/tools/kestrel-device --port "$devices" --every 500 --codes "$dir/store-$i/codes" >/dev/null 2>&1 &
done
sleep 5  # every checker identified and scanning
counts=()
for _ in $(seq "$seconds"); do
    counts+=("$(psql -d postgres -At -c "SELECT count(*) FROM pg_stat_activity WHERE usename LIKE 'kestrel_s%'")")
    sleep 1
done
rows="$(psql -d postgres -At -c 'SELECT count(*) FROM kestrel_lookups')"
printf '%s\n' "${counts[@]}" | sort -n | awk -v n="$stores" -v i="$interval" -v r="$rows" -v s="$seconds" '
    { c[NR] = $1; sum += $1 } END {
    printf "%d stores, --audit-interval %d, %d s: connections held median %d, mean %.1f, most %d; %d rows written\n",
           n, i, s, c[int((NR + 1) / 2)], sum / NR, c[NR], r }'

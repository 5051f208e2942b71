#!/usr/bin/env bash
# The price database across a link that goes dark: PostgreSQL on a "head
# office" host (a network namespace of this test's own, behind a veth pair)
# holds the items and the audit trail; the bridge beside kestrel has an SQLite
# copy as its fallback. The head office's link goes down without a word: every
# scan is still answered within the lookup time-out, from the fallback once
# the outage is seen, and the audit rows wait and all arrive when the link is
# back. Skipped (77) where no namespace can be made or PostgreSQL 15 is missing.
#   dark-head-office.sh BUILD_DIR
set -euo pipefail
build="$(cd "$1" && pwd)"
pg=/usr/lib/postgresql/15/bin
. "$(dirname "$0")/netbed.sh"
if [ ! -x "$pg/initdb" ] || ! id postgres >/dev/null 2>&1; then
    echo "SKIP: no PostgreSQL 15 server"
    exit 77
fi
netbed_enter "$0" "$@"
netbed_folder head-office
cleanup() {
    # PostgreSQL's own immediate stop (its runuser parent would leave it running).
    [ -f "$work/pg/data/postmaster.pid" ] && kill -QUIT "$(head -n 1 "$work/pg/data/postmaster.pid")" 2>/dev/null
    netbed_cleanup
}
trap cleanup EXIT
fail() { netbed_fail "$@"; }
wait_for() { netbed_wait_for "$@" >/dev/null; }

ip link set lo up
netbed_host office
netbed_cable "$office" store3 10.77.3.1 office0 10.77.3.2

# Head office's PostgreSQL, reachable only inside these namespaces (trust
# for the one network of this test).
mkdir "$work/pg"
chown postgres "$work/pg"
runuser -u postgres -- "$pg/initdb" -D "$work/pg/data" -U postgres --auth-local=trust --auth-host=trust \
    --no-sync --no-instructions >"$work/initdb.out" 2>&1 || fail "initdb failed"
echo "host all all 10.77.3.0/24 trust" >>"$work/pg/data/pg_hba.conf"
netbed_run "$office" runuser -u postgres -- "$pg/postgres" -D "$work/pg/data" -k "$work/pg" -c listen_addresses=10.77.3.2 \
    -c fsync=off -c synchronous_commit=off </dev/null >"$work/postgres.out" 2>&1
for _ in $(seq 100); do
    "$pg/pg_isready" -h 10.77.3.2 -q && break
    sleep 0.1
done
psql() { command psql -h 10.77.3.2 -U postgres -v ON_ERROR_STOP=1 -qAt "$@"; }
psql -c "CREATE DATABASE shop" postgres >/dev/null || fail "no database at head office"
psql shop >/dev/null <<'SQL' || fail "no items at head office"
CREATE TABLE items (code text PRIMARY KEY, description text, price numeric(10,2));
INSERT INTO items VALUES ('4006381333931', 'Pencil HB', 1.05);
SQL

netbed_kestrel "$build" 127.0.0.1 127.0.0.1 127.0.0.1 "$(printf '[Socket]\nAliveTimeout=3600')"
# The store's copy, a price older than head office's.
printf 'code,description,price\n4006381333931,Pencil HB,0.99\n' >"$work/copy.csv"
"$build/tools/kestrel-pricedb" --db "$work/copy.db" --import "$work/copy.csv" </dev/null >"$work/copy.out" 2>&1 ||
    fail "no store copy"
"$build/tools/kestrel-pricedb" --port 4701 --database postgresql://postgres@10.77.3.2:5432/shop \
    --fallback-database "sqlite:$work/copy.db" --audit postgresql://postgres@10.77.3.2:5432/shop \
    --lookup-timeout 2000 </dev/null >"$work/pricedb.out" 2>&1 &
netbed_pids+=($!)
wait_for "$work/pclog.txt" "Server 'DB_Server' (port 4701): accepted" 10 || fail "the bridge was not served"

scan() {  # NAME: one scan, its display in $work/scan-NAME.out
    "$build/tools/kestrel-device" --port 9101 --wait 3000 4006381333931 >"$work/scan-$1.out" 2>&1 || true
}
scan before
grep -qF "1.05" "$work/scan-before.out" || fail "head office's price was not shown"

# The link goes dark: no FIN, no RST, nothing.
netbed_cut "$office" office0
scans=1
for n in $(seq 1 6); do
    scan "dark-$n"
    scans=$((scans + 1))
    grep -qF "<ESC>%" "$work/scan-dark-$n.out" || fail "scan $n in the dark got no answer within 3 s"
done
grep -qF "0.99" "$work/scan-dark-6.out" || fail "the fallback did not answer while head office was dark"
# Back: the rows that waited all arrive.
netbed_mend "$office" office0
back=$SECONDS
for _ in $(seq 300); do
    rows="$(psql -c "SELECT count(*) FROM kestrel_lookups" shop 2>/dev/null || echo 0)"
    [ "$rows" = "$scans" ] && break
    sleep 0.1
done
[ "$rows" = "$scans" ] || fail "$rows audit rows at head office of $scans scans"
fallback="$(grep -lF "0.99" "$work"/scan-dark-*.out | wc -l)"
echo "head office dark: $((scans - 1)) scans answered within 3 s each ($fallback from the store's copy); all $scans audit rows at head office $((SECONDS - back)) s after the link was back"

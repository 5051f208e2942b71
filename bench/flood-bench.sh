#!/usr/bin/env bash
# One device flooding beside 100 ordinary ones, with the price database
# bridge answering from SQLite: the ordinary devices' round trips without and
# with the flood, for kestrel as it is (each device's share of unanswered
# scans, MaxPendingScans=8) and with the share turned off (0), alternately.
#   bench/flood-bench.sh [RUNS] [extra kestrel-bench options]
set -euo pipefail
cd "$(dirname "$0")/.."
runs="${1:-3}"
shift || true
cmake --build build -j "$(nproc)" --target kestrel kestrel-pricedb kestrel-bench >/dev/null
dir="$(mktemp -d /tmp/flood-bench.XXXXXX)"
trap 'rm -rf "$dir"' EXIT
# The bridge answers every code from an empty shop (the not-found text).
sqlite3 "$dir/items.db" "CREATE TABLE items (code TEXT PRIMARY KEY, description TEXT NOT NULL, price TEXT NOT NULL)"
cat >"$dir/pricedb.conf" <<CONF
database = sqlite:$dir/items.db
format = {code} {description} {price}
not-found = {code}
CONF
for run in $(seq 1 "$runs"); do
    for share in 8 0; do
        echo "== run $run, MaxPendingScans=$share"
        build/bench/kestrel-bench --devices 100 --rate 2 --duration 10 --burst 1 --idle 0.5 --against none \
            --pricedb "$dir/pricedb.conf" --flood --max-pending "$share" "$@" |
            grep -E "devices,|round trip|flooding|scans answered"
    done
done

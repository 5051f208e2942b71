#!/usr/bin/env bash
# Two builds of kestrel-bench against the same kestrel, alternating, so that
# their yardsticks (the limit relay and the client) can be compared in one run.
#   bench/yardstick-compare.sh OTHER/kestrel-bench [ROUNDS]
set -euo pipefail
cd "$(dirname "$0")/.."
other="${1:?the other build's kestrel-bench}"
rounds="${2:-2}"
for round in $(seq "$rounds"); do
    for devices in 100 1100; do
        for bench in "$other" build/bench/kestrel-bench; do
            echo "=== round $round, $devices devices, $bench"
            "$bench" --kestrel build/kestrel --devices "$devices" --duration 5 --burst 3 --idle 1 --against limit 2>&1 |
                grep -E "round trip median|99th percentile \(ms\)  |burst throughput|scans answered \(rate"
        done
    done
done

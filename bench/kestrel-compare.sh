#!/usr/bin/env bash
# Two builds of kestrel under the same kestrel-bench, alternating, so that
# they are compared in one run, each beside the limit relay in the same run.
#   bench/kestrel-compare.sh OTHER/kestrel [ROUNDS] [DEVICES...]
# (default: 2 rounds of 100 and 1100 devices; 10000 devices run at 0.2 scans
# per device per second, the others at 2)
set -euo pipefail
cd "$(dirname "$0")/.."
other="$(realpath "${1:?the other build\'s kestrel}")"
rounds="${2:-2}"
shift 2 || shift $#
counts=("$@")
[ ${#counts[@]} -gt 0 ] || counts=(100 1100)
for round in $(seq "$rounds"); do
    for devices in "${counts[@]}"; do
        rate=2
        [ "$devices" -lt 5000 ] || rate=0.2
        for kestrel in "$other" "$PWD/build/kestrel"; do
            echo "=== round $round, $devices devices, $kestrel"
            build/bench/kestrel-bench --kestrel "$kestrel" --devices "$devices" --rate "$rate" --duration 10 --burst 3 \
                --idle 2 --against limit 2>&1 | sed -n '/^ *kestrel  *limit relay/,$p'
        done
    done
done

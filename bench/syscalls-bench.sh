#!/usr/bin/env bash
# System calls per scan of kestrel and of the limit relay, counted by strace
# in one kestrel-bench run (100 devices at 2 scans a second for 5 s, then a
# 3 s burst): kestrel traced from its start (the detached daemon followed),
# the relay's process (both its threads) from a moment after it is forked. Scans: the rate run's
# answered ones and the burst's rate times its 3 s. strace slows both, so
# the burst is slower than without it; the counts per scan are the figure.
#   bench/syscalls-bench.sh [DEVICES]
set -euo pipefail
cd "$(dirname "$0")/.."
command -v strace >/dev/null || { echo "needs strace (apt-get install strace)" >&2; exit 2; }
devices="${1:-100}"
dir="$(mktemp -d /tmp/syscalls.XXXXXX)"
trap 'rm -rf "$dir"' EXIT
printf '#!/bin/sh\nexec strace -D -f -qq -c -o %s/kestrel.strace %s "$@"\n' "$dir" "${KESTREL:-$PWD/build/kestrel}" >"$dir/kestrel"
chmod +x "$dir/kestrel"
"${BENCH:-build/bench/kestrel-bench}" --kestrel "$dir/kestrel" --devices "$devices" --rate 2 --duration 5 --burst 3 --idle 1 \
    --against limit >"$dir/bench.out" 2>&1 &
bench=$!
relay=""
while [ -z "$relay" ]; do
    kill -0 "$bench" 2>/dev/null || { echo "the benchmark ended before its relay started" >&2; cat "$dir/bench.out" >&2; exit 1; }
    relay="$(pgrep -P "$bench" -f kestrel-bench || true)"
    [ -n "$relay" ] || sleep 0.05
done
# Its every thread (the relay's serving thread comes a moment after the fork).
until [ "$(ls "/proc/$relay/task" 2>/dev/null | wc -l)" -ge 2 ]; do sleep 0.01; done
tasks=()
for task in /proc/"$relay"/task/*; do tasks+=(-p "${task##*/}"); done
strace -c -f -qq -o "$dir/relay.strace" "${tasks[@]}" 2>/dev/null || true
wait "$bench"
for _ in $(seq 50); do [ -s "$dir/kestrel.strace" ] && break; sleep 0.1; done
scans() {  # COLUMN (1: kestrel, 2: the relay)
    awk -v c="$1" '/^scans answered \(rate run\)/ { split($0, f, /  +/); split(f[1 + c], a, " / "); rate = a[1] }
                   /^burst throughput/ { n = split($0, f, /  +/); burst = f[1 + c] }
                   END { print rate + burst * 3 }' "$dir/bench.out"
}
report() {  # NAME STRACE SCANS: the total a scan, and the five most frequent calls a scan
    local total
    total="$(awk '$NF == "total" { print $4 }' "$2")"
    awk -v name="$1" -v scans="$3" -v total="$total" '
        $1 ~ /^[0-9.]+$/ && $NF != "total" { print $4, $NF }' "$2" | sort -rn | head -5 |
        awk -v name="$1" -v scans="$3" -v total="$total" '
            { line = line sprintf("%s%s %.2f", NR > 1 ? ", " : "", $2, $1 / scans) }
            END { printf "%s: %d system calls for %d scans, %.2f a scan (%s)\n", name, total, scans, total / scans, line }'
    awk -v total="$total" -v scans="$3" 'BEGIN { print total / scans }' >&2
}
k=$(report kestrel "$dir/kestrel.strace" "$(scans 1)" 2>"$dir/k.per")
r=$(report "the relay" "$dir/relay.strace" "$(scans 2)" 2>"$dir/r.per")
echo "$k"
echo "$r"
awk -v k="$(cat "$dir/k.per")" -v r="$(cat "$dir/r.per")" 'BEGIN { printf "kestrel / relay: %.2f system calls a scan\n", k / r }'

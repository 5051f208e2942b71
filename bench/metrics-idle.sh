#!/usr/bin/env bash
# Scrapes of the metrics listener while idle clients hold connections open:
# starts KESTREL (default build/kestrel) in a temporary directory with
# [Metrics] on a free port, opens IDLE connections that send nothing, then
# times SCRAPES scrapes one after another (curl's total time). Prints the
# median and the slowest.
#   bench/metrics-idle.sh [KESTREL] [IDLE] [SCRAPES]
set -euo pipefail
kestrel="$(realpath "${1:-build/kestrel}")"
idle="${2:-50}"
scrapes="${3:-20}"
command -v curl >/dev/null || { echo "needs curl" >&2; exit 2; }
dir="$(mktemp -d /tmp/metrics-idle.XXXXXX)"
ports=($(python3 -c 'import socket
ss=[socket.socket() for _ in range(4)]
[s.bind(("127.0.0.1", 0)) for s in ss]
print(" ".join(str(s.getsockname()[1]) for s in ss))'))
cat >"$dir/kestrel.ini" <<INI
[ControlServer]
port=${ports[0]}
address=127.0.0.1
[DBServer]
port=${ports[1]}
address=127.0.0.1
[ConnectManager]
port=${ports[2]}
address=127.0.0.1
[Metrics]
port=${ports[3]}
INI
(cd "$dir" && "$kestrel" 2>"$dir/stderr.txt")
trap 'exec 3<>/dev/tcp/127.0.0.1/${ports[0]}; printf "quit\r\n" >&3; sleep 0.5; rm -rf "$dir"' EXIT
for _ in $(seq 50); do curl -s -o /dev/null "http://127.0.0.1:${ports[3]}/metrics" && break; sleep 0.1; done
fds=()
for _ in $(seq "$idle"); do
    exec {fd}<>"/dev/tcp/127.0.0.1/${ports[3]}"
    fds+=("$fd")
done
times=()
for _ in $(seq "$scrapes"); do
    times+=("$(curl -s -o /dev/null -m 60 -w '%{time_total}' "http://127.0.0.1:${ports[3]}/metrics" || echo timeout)")
done
for fd in "${fds[@]}"; do exec {fd}>&-; done
printf '%s\n' "${times[@]}" | sort -g | awk -v idle="$idle" '{ t[NR] = $1 } END {
    printf "%d idle connections, %d scrapes: median %.3f s, slowest %.3f s\n", idle, NR, t[int((NR + 1) / 2)], t[NR] }'

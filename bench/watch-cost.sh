#!/usr/bin/env bash
# What reading the bridge's status costs kestrel: starts KESTREL (default
# build/kestrel) with [DBServer] BridgeStatusURL at a small HTTP server that
# answers as the bridge does, lets it read for SECONDS (a reading every 2 s),
# and prints kestrel's CPU time per reading and its resident memory, beside
# the same kestrel without the URL for the same time.
#   bench/watch-cost.sh [KESTREL] [SECONDS]
set -euo pipefail
kestrel="$(realpath "${1:-build/kestrel}")"
seconds="${2:-60}"
dir="$(mktemp -d /tmp/watch-cost.XXXXXX)"
trap 'kill $(jobs -p) 2>/dev/null || true; rm -rf "$dir"' EXIT
ports=($(python3 -c 'import socket
ss=[socket.socket() for _ in range(4)]
[s.bind(("127.0.0.1", 0)) for s in ss]
print(" ".join(str(s.getsockname()[1]) for s in ss))'))
cat >"$dir/status.py" <<'PY'
import http.server, sys
body = b'{"price_database":{"up":true,"since":"2027-01-03T10:00:00Z"},"lookups":{"answered":0}}'
class Status(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def log_message(self, *args):
        pass
http.server.ThreadingHTTPServer(("127.0.0.1", int(sys.argv[1])), Status).serve_forever()
PY
python3 "$dir/status.py" "${ports[3]}" &
cpu_ns() {  # every thread's time on a CPU so far, in ns (threads that ended are not counted)
    cat /proc/"$1"/task/*/schedstat 2>/dev/null | awk '{ t += $1 } END { printf "%d\n", t }'
}
run() {  # $1: with the URL (1) or not (0); prints "CPU-µs RSS-KiB"
    rm -f "$dir/kestrel.ini" "$dir"/*.txt
    {
        printf '[ControlServer]\nport=%s\naddress=127.0.0.1\n' "${ports[0]}"
        printf '[DBServer]\nport=%s\naddress=127.0.0.1\n' "${ports[1]}"
        [ "$1" = 1 ] && printf 'BridgeStatusURL=http://127.0.0.1:%s/status.json\n' "${ports[3]}"
        printf '[ConnectManager]\nport=%s\naddress=127.0.0.1\n' "${ports[2]}"
    } >"$dir/kestrel.ini"
    "$kestrel" --foreground --directory "$dir" 2>"$dir/stderr.txt" >/dev/null &
    local pid=$!
    for _ in $(seq 50); do (exec 3<>"/dev/tcp/127.0.0.1/${ports[0]}") 2>/dev/null && break; sleep 0.1; done
    local start end
    start=$(cpu_ns "$pid")
    sleep "$seconds"
    end=$(cpu_ns "$pid")
    local rss
    rss=$(awk '/VmRSS/ { print $2 }' "/proc/$pid/status")
    kill -TERM "$pid"
    wait "$pid" || true
    echo "$(( (end - start) / 1000 )) $rss"
}
read -r idle_ms idle_rss < <(run 0)
read -r watch_ms watch_rss < <(run 1)
readings=$(( seconds / 2 ))
awk -v i="$idle_ms" -v w="$watch_ms" -v n="$readings" -v ir="$idle_rss" -v wr="$watch_rss" -v s="$seconds" 'BEGIN {
    printf "%d s: CPU %.1f ms without the URL, %.1f ms with it (%d readings): %.0f µs a reading; resident %.1f / %.1f MiB\n",
           s, i / 1000, w / 1000, n, (w - i) / n, ir / 1024, wr / 1024 }'

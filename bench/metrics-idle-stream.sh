#!/usr/bin/env bash
# Scrapes while a client keeps opening idle connections (ones that send
# nothing, left open): starts KESTREL (default build/kestrel) with [Metrics]
# on a free port, opens RATE connections a second for SECONDS seconds, and
# scrapes every 200 ms meanwhile. Prints how many scrapes, their median and
# the slowest.
#   bench/metrics-idle-stream.sh [KESTREL] [RATE] [SECONDS]
set -euo pipefail
kestrel="$(realpath "${1:-build/kestrel}")"
rate="${2:-100}"
seconds="${3:-10}"
dir="$(mktemp -d /tmp/metrics-stream.XXXXXX)"
ports=($(python3 -c 'import socket
ss=[socket.socket() for _ in range(4)]
[s.bind(("127.0.0.1", 0)) for s in ss]
print(" ".join(str(s.getsockname()[1]) for s in ss))'))
printf '[ControlServer]\nport=%s\naddress=127.0.0.1\n[DBServer]\nport=%s\naddress=127.0.0.1\n[ConnectManager]\nport=%s\naddress=127.0.0.1\n[Metrics]\nport=%s\n' \
    "${ports[@]}" >"$dir/kestrel.ini"
(cd "$dir" && "$kestrel" --config "$dir/kestrel.ini" 2>/dev/null)
trap 'pkill -f -- "--config $dir/kestrel.ini" || true; rm -rf "$dir"' EXIT
for _ in $(seq 100); do grep -q "metrics: http" "$dir/pclog.txt" 2>/dev/null && break; sleep 0.05; done
python3 - "${ports[3]}" "$rate" "$seconds" <<'PY'
import socket, sys, threading, time, urllib.request
port, rate, seconds = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
held, stop = [], False
def opener():
    start, n = time.time(), 0
    while not stop:
        try:
            held.append(socket.create_connection(("127.0.0.1", port)))
        except OSError:
            pass
        n += 1
        time.sleep(max(0, start + n / rate - time.time()))
        if len(held) > 3000:  # the test process's own descriptors
            for s in held[:1000]:
                s.close()
            del held[:1000]
threading.Thread(target=opener, daemon=True).start()
times, end = [], time.time() + seconds
while time.time() < end:
    t = time.time()
    urllib.request.urlopen("http://127.0.0.1:%d/metrics" % port, timeout=60).read()
    times.append(time.time() - t)
    time.sleep(0.2)
stop = True
times.sort()
print("%d idle connections a second, %d s: %d scrapes, median %.3f s, slowest %.3f s"
      % (rate, seconds, len(times), times[len(times) // 2], times[-1]))
PY

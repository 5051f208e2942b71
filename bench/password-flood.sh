#!/usr/bin/env bash
# Wrong passwords over TLS against the metrics listener: starts each KESTREL
# given (default build/kestrel) in a temporary directory with a web
# configuration of TLS and one user (a bcrypt hash of cost 10), then floods
# it for SECONDS with THREADS clients sending wrong passwords, once from one
# address and once spread over THREADS addresses, while a scraper with the
# right password asks every 100 ms from an address of its own. Prints, for
# each kestrel and each flood, its CPU over the flood (core-seconds, from
# /proc), the flood's answers by status, and the scraper's answers.
#   bench/password-flood.sh [SECONDS] [THREADS] KESTREL...
set -euo pipefail
seconds="${1:-10}"
threads="${2:-64}"
shift 2 || true
[ $# -gt 0 ] || set -- build/kestrel
command -v openssl >/dev/null && command -v python3 >/dev/null || { echo "needs openssl and python3" >&2; exit 2; }
dir="$(mktemp -d /tmp/password-flood.XXXXXX)"
trap 'pkill -f -- "--config $dir/" 2>/dev/null || true; rm -rf "$dir"' EXIT
openssl req -x509 -newkey rsa:2048 -nodes -keyout "$dir/key.pem" -out "$dir/cert.pem" -days 1 \
    -subj "/CN=127.0.0.1" -addext "subjectAltName=IP:127.0.0.1" >/dev/null 2>&1
hash="$(python3 -W ignore -c 'import crypt; print(crypt.crypt("right", crypt.mksalt(crypt.METHOD_BLOWFISH, rounds=1024)))')"
printf 'tls_server_config:\n  cert_file: %s\n  key_file: %s\nbasic_auth_users:\n  prometheus: %s\n' \
    "$dir/cert.pem" "$dir/key.pem" "'$hash'" >"$dir/web.yml"
cat >"$dir/flood.py" <<'PY'
import base64, socket, ssl, sys, threading, time
port, seconds, threads, spread = int(sys.argv[1]), float(sys.argv[2]), int(sys.argv[3]), sys.argv[4] == "spread"
context = ssl.create_default_context(cafile=sys.argv[5])
stop = time.time() + seconds
def ask(source, password):
    try:
        raw = socket.create_connection(("127.0.0.1", port), timeout=3, source_address=(source, 0))
        tls = context.wrap_socket(raw, server_hostname="127.0.0.1")
        login = base64.b64encode(b"prometheus:" + password).decode()
        tls.sendall(("GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Basic %s\r\n"
                     "Connection: close\r\n\r\n" % login).encode())
        status = tls.recv(64).split(b" ")[1].decode()
        tls.close()
        return status
    except Exception:
        return "refused"
flood, scraper = {}, {}
def flooder(i):
    source = "127.0.%d.%d" % (1 + i // 200, 2 + i % 200) if spread else "127.0.0.9"
    while time.time() < stop:
        status = ask(source, b"wrong%d" % i)
        flood[status] = flood.get(status, 0) + 1
def scrape():
    while time.time() < stop:
        status = ask("127.0.250.1", b"right")
        scraper[status] = scraper.get(status, 0) + 1
        time.sleep(0.1)
workers = [threading.Thread(target=flooder, args=(i,)) for i in range(threads)] + [threading.Thread(target=scrape)]
[w.start() for w in workers]
[w.join() for w in workers]
print("flood", dict(sorted(flood.items())), "scraper", dict(sorted(scraper.items())))
PY
n=0
for kestrel in "$@"; do
    n=$((n + 1))
    ports=($(python3 -c 'import socket
ss=[socket.socket() for _ in range(4)]
[s.bind(("127.0.0.1", 0)) for s in ss]
print(" ".join(str(s.getsockname()[1]) for s in ss))'))
    mkdir "$dir/$n"
    printf '[ControlServer]\nport=%s\naddress=127.0.0.1\n[DBServer]\nport=%s\naddress=127.0.0.1\n[ConnectManager]\nport=%s\naddress=127.0.0.1\n[Metrics]\nport=%s\nWebConfig=%s\n' \
        "${ports[0]}" "${ports[1]}" "${ports[2]}" "${ports[3]}" "$dir/web.yml" >"$dir/$n/kestrel.ini"
    binary="$(realpath "$kestrel")"
    (cd "$dir/$n" && "$binary" --config "$dir/$n/kestrel.ini" >/dev/null 2>&1)
    for _ in $(seq 100); do pid="$(pgrep -f -- "--config $dir/$n/" | head -1)"; [ -n "$pid" ] && break; sleep 0.05; done
    python3 - "${ports[3]}" <<'PY'
import socket, sys, time
for _ in range(100):
    try:
        socket.create_connection(("127.0.0.1", int(sys.argv[1])), timeout=1).close(); break
    except OSError:
        time.sleep(0.05)
PY
    for how in one spread; do
        before="$(awk '{print $14 + $15}' "/proc/$pid/stat")"
        counts="$(python3 "$dir/flood.py" "${ports[3]}" "$seconds" "$threads" "$how" "$dir/cert.pem")"
        after="$(awk '{print $14 + $15}' "/proc/$pid/stat")"
        echo "$kestrel, $threads clients from $( [ "$how" = one ] && echo one address || echo $threads addresses): " \
             "$(awk -v t=$((after - before)) -v hz="$(getconf CLK_TCK)" 'BEGIN {printf "%.1f", t / hz}') core-seconds in $seconds s; $counts"
    done
    kill "$pid"
done

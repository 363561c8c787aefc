#!/usr/bin/env bash
# A demonstration on loopback: sets up the machine, builds quorvex, starts a
# server and a client with a handful of sessions, lets both report for a few
# seconds, then sends both Ctrl-C (SIGINT) so that they print their summaries.
# It stops by itself.
#
#   QUORVEX_BUILD_DIR   build directory (default: build)
#   DEMO_SESSIONS       sessions of server and client (default: 5)
#   DEMO_SECONDS        how long the client reports (default: 4)
set -euo pipefail
cd "$(dirname "$0")/.."

build=${QUORVEX_BUILD_DIR:-build}
sessions=${DEMO_SESSIONS:-5}
seconds=${DEMO_SECONDS:-4}
key=42

bash scripts/setup.sh
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
ninja -C "$build" quorvex >/dev/null
bin=$build/quorvex

# A block of free UDP ports on loopback.
ports_in_use() { ss -Hnul "sport >= :$1 and sport <= :$(($1 + sessions - 1))" | grep -q .; }
port=16000
while ports_in_use "$port"; do
  port=$((port + 100))
  if [ "$port" -gt 60000 ]; then echo "demo: no free ports" >&2; exit 1; fi
done

server_pid=
client_pid=
cleanup() {
  for pid in $client_pid $server_pid; do kill -KILL "$pid" 2>/dev/null || true; done
}
trap cleanup EXIT

export NO_COLOR=1
echo "== server: $bin --server --key $key --port $port --sessions $sessions 127.0.0.1"
"$bin" --server --key "$key" --port "$port" --sessions "$sessions" 127.0.0.1 \
  > >(sed -u 's/^/[server] /') 2>&1 &
server_pid=$!

# The client starts once every bouncer is listening.
for _ in $(seq 100); do
  [ "$(ss -Hnul "sport >= :$port and sport <= :$((port + sessions - 1))" | wc -l)" -ge "$sessions" ] && break
  sleep 0.05
done

echo "== client: $bin --key $key --port $port --sessions $sessions 127.0.0.1"
"$bin" --key "$key" --port "$port" --sessions "$sessions" 127.0.0.1 \
  > >(sed -u 's/^/[client] /') 2>&1 &
client_pid=$!

sleep "$seconds"
echo "== Ctrl-C to the client"
kill -INT "$client_pid"
wait "$client_pid" || echo "client ended with status $?"
client_pid=
echo "== Ctrl-C to the server"
kill -INT "$server_pid"
wait "$server_pid" || echo "server ended with status $?"
server_pid=
sleep 0.1  # let the prefixing finish its last lines
echo "== demo done"

#!/usr/bin/env bash
# scripts/run-sandbox on a port someone already listens on: one sentence
# naming how to choose another port, before anything is installed, built or
# started. The script runs from a copy whose install step only leaves a
# mark, so a failing check cannot start a build in the source tree.
#
#   sandbox_port_test.sh SOURCE_DIR
set -euo pipefail
src=$1
work=$(mktemp -d "${TMPDIR:-/tmp}/qorn-port.XXXXXX")
listener=
# shellcheck disable=SC2317  # run by the EXIT trap
cleanup() {
  [ -n "$listener" ] && kill -TERM "$listener" 2>/dev/null && wait "$listener" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/scripts"
cp "$src/scripts/run-sandbox" "$work/scripts/"
printf '#!/bin/sh\ntouch "%s/started"\nexit 3\n' "$work" >"$work/scripts/install-deps"
chmod +x "$work/scripts/install-deps"

# A listener on a free port of its own choosing; it prints the port.
python3 -c '
import socket, sys, time
s = socket.socket(); s.bind(("127.0.0.1", 0)); s.listen(8)
print(s.getsockname()[1], flush=True)
time.sleep(120)' >"$work/port" &
listener=$!
for _ in $(seq 50); do [ -s "$work/port" ] && break; sleep 0.1; done
port=$(cat "$work/port")
[ -n "$port" ] || { echo "FAIL: no listener"; exit 1; }

failures=0
check() { # name, expected status, expected stderr pattern, command...
  local name=$1 want=$2 pattern=$3
  shift 3
  local status=0
  timeout 20 "$@" >"$work/out" 2>"$work/err" || status=$?
  local lines
  lines=$(wc -l <"$work/err")
  if [ "$status" -ne "$want" ] || [ -s "$work/out" ] || [ "$lines" -ne 1 ] ||
     ! grep -Eq "$pattern" "$work/err" || [ -e "$work/started" ]; then
    echo "FAIL $name: status $status, stdout $(wc -c <"$work/out") bytes, started: $([ -e "$work/started" ] && echo yes || echo no), stderr:"
    cat "$work/err"
    failures=$((failures + 1))
  else
    echo "ok   $name: $(cat "$work/err")"
  fi
  rm -f "$work/started"
}

busy="port $port on 127.0.0.1 is already in use; choose another with --port N or QORN_SANDBOX_PORT=N\.$"
check "busy port by option" 1 "$busy" "$work/scripts/run-sandbox" --port "$port"
check "busy port by option=" 1 "$busy" "$work/scripts/run-sandbox" "--port=$port"
check "busy port by environment" 1 "$busy" env QORN_SANDBOX_PORT="$port" "$work/scripts/run-sandbox"
check "not a port" 2 "is not a port number" "$work/scripts/run-sandbox" --port 80x
check "out of range" 2 "is not a port number" "$work/scripts/run-sandbox" --port 70000

# A free port goes on to the install step (here the mark, then a stop).
kill -TERM "$listener"; wait "$listener" 2>/dev/null || true; listener=
status=0
timeout 20 "$work/scripts/run-sandbox" --port "$port" >/dev/null 2>&1 || status=$?
if [ -e "$work/started" ] && [ "$status" -eq 3 ]; then
  echo "ok   free port goes on to the install step"
else
  echo "FAIL free port: status $status, started: $([ -e "$work/started" ] && echo yes || echo no)"
  failures=$((failures + 1))
fi

exit $((failures ? 1 : 0))

# shellcheck shell=bash
# The DEVICE_STACK_* variables are set here for the scripts that source this
# file, which read them.
# shellcheck disable=SC2034
#
# The device's web stack for shell users, sourced (bash): the store set up
# with the custom picture enabled, the picture service stand-in answering,
# and lighttpd from config/lighttpd.conf.in starting loadpicture itself.
# scripts/run-sandbox and the browser test use it; the C++ tests and the
# benchmarks have the same in tests/support/device_stack.h.
#
#   device_stack_config SRC BIN PORT RUN_DIR   writes RUN_DIR/lighttpd.conf
#   device_stack_prepare BIN [SERVICE_LOG]     store, picture enabled, service
#                                              (sets DEVICE_STACK_SERVICE)
#   device_stack_free_port                     prints a free loopback port
#   device_stack_serve SRC BIN RUN_DIR LOG     lighttpd on a free port, in the
#                                              background, once it answers
#                                              (sets DEVICE_STACK_PORT and
#                                              DEVICE_STACK_SERVER)
#
# Everything it starts runs in the caller's namespaces: call it inside
# qorn_sandbox, never on the host's own store.

# The web server's configuration for PORT; its FastCGI socket in RUN_DIR,
# outside the served folder, on a path short enough for a socket name, and
# its upload folder there too.
device_stack_config() {
  local src=$1 bin=$2 port=$3 run_dir=$4
  mkdir -p "$run_dir/uploads"
  sed -e "s#@PORT@#$port#" \
      -e "s#@LOADPICTURE@#$bin/loadpicture#" \
      -e "s#@SOCKET@#$run_dir/loadpicture.sock#" \
      -e "s#@UPLOADS@#$run_dir/uploads#" \
      "$src/config/lighttpd.conf.in" >"$run_dir/lighttpd.conf"
}

# What the device's set-up process leaves before the web server starts: the
# store and the queue table, the custom picture enabled, and the picture
# service answering in the background. With SERVICE_LOG, what they say goes
# there (the set-up's lines are dropped); without, it shows here.
device_stack_prepare() {
  local bin=$1 log=${2:-}
  if [ -n "$log" ]; then
    "$bin/qornctl" setup >/dev/null
    "$bin/qornctl" set picture_enable 1
    "$bin/picture_service" >"$log" 2>&1 &
  else
    "$bin/qornctl" setup
    "$bin/qornctl" set picture_enable 1
    "$bin/picture_service" &
  fi
  DEVICE_STACK_SERVICE=$!
}

device_stack_free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# Starts lighttpd in the background on a free port and returns once the page
# answers. Other programs may take the port between choosing and binding
# it: a few ports are tried. Fails, with the server's messages in LOG, when
# none worked.
device_stack_serve() {
  local src=$1 bin=$2 run_dir=$3 log=$4 candidate server
  DEVICE_STACK_PORT=
  DEVICE_STACK_SERVER=
  for _ in 1 2 3 4 5; do
    candidate=$(device_stack_free_port)
    device_stack_config "$src" "$bin" "$candidate" "$run_dir"
    lighttpd -D -f "$run_dir/lighttpd.conf" >"$log" 2>&1 &
    server=$!
    for _ in $(seq 100); do
      if curl -s -o /dev/null "http://127.0.0.1:$candidate/"; then
        DEVICE_STACK_PORT=$candidate
        DEVICE_STACK_SERVER=$server
        return 0
      fi
      kill -0 "$server" 2>/dev/null || break
      sleep 0.1
    done
    kill -TERM "$server" 2>/dev/null || true
    wait "$server" 2>/dev/null || true
  done
  return 1
}

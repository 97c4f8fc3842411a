#!/usr/bin/env bash
# Brings up the device's web stack inside the test sandbox (store and queues
# set up, custom picture enabled, picture service stand-in answering,
# lighttpd starting loadpicture) and lets a headless Chromium use the upload
# page against it.
#
#   run_browser_test.sh SOURCE_DIR BIN_DIR WORK_DIR          the test
#   run_browser_test.sh SOURCE_DIR BIN_DIR WORK_DIR bench    the page's bench
#                                                            rows (scripts/bench)
#
# WORK_DIR (in the build tree) keeps the pinned npm packages between runs
# and the screenshots under WORK_DIR/artifacts.
set -euo pipefail

src=$1
bin=$2
work=$3
mode=${4:-test}
here=$src/tests/browser

# It writes the device's real paths: only ever inside the sandbox.
[ "$(stat -f -c %T /qorn 2>/dev/null)" = tmpfs ] || { echo "run_browser_test: run it inside qorn_sandbox" >&2; exit 1; }

command -v /usr/bin/chromium >/dev/null || { echo "run_browser_test: /usr/bin/chromium is missing (scripts/install-deps)" >&2; exit 1; }
command -v node >/dev/null || { echo "run_browser_test: node is missing (scripts/install-deps)" >&2; exit 1; }

# The pinned packages, installed again only when the lock file changed. The
# browser is Debian's; npm never fetches one.
mkdir -p "$work"
if ! cmp -s "$here/package-lock.json" "$work/package-lock.json" || [ ! -d "$work/node_modules/playwright-core" ]; then
  cp -f "$here/package.json" "$here/package-lock.json" "$work/"
  (cd "$work" && PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund --loglevel=error)
fi
cp -f "$here/upload_page_test.js" "$here/page_bench.js" "$here/picture_metrics.js" "$here/chromium_session.js" "$work/"

run=$(mktemp -d "${TMPDIR:-/tmp}/qorn-browser.XXXXXX")
artefacts=$work/artifacts
rm -rf "$artefacts"
mkdir -p "$artefacts"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$run"
}
trap cleanup EXIT

# The pictures, made now: the page's file input takes them from disk.
mkdir -p "$run/pictures"
if [ "$mode" = bench ]; then
  python3 "$here/make_fixtures.py" "$run/pictures" photo
else
  python3 "$here/make_fixtures.py" "$run/pictures"
fi

# The page as the device serves it.
cp -f "$src"/www/* /var/www/

# The device's web stack, as scripts/run-sandbox brings it up.
source "$src/scripts/device-stack.sh"
device_stack_prepare "$bin" "$artefacts/picture_service.log"
pids+=("$DEVICE_STACK_SERVICE")
if ! device_stack_serve "$src" "$bin" "$run" "$artefacts/lighttpd.log"; then
  echo "run_browser_test: lighttpd did not start" >&2
  cat "$artefacts/lighttpd.log" >&2
  exit 1
fi
pids+=("$DEVICE_STACK_SERVER")
port=$DEVICE_STACK_PORT

if [ "$mode" = bench ]; then
  node "$work/page_bench.js" "http://127.0.0.1:$port/" "$run/pictures"
  exit
fi

# Another site on a second loopback port, whose page posts to the device.
mkdir -p "$run/elsewhere"
cat >"$run/elsewhere/index.html" <<HTML
<!DOCTYPE html><title>Another site</title>
<form action="http://127.0.0.1:$port/cgi/loadpicture.cgi" method="post" enctype="multipart/form-data">
<input type="file" name="file"><button type="submit">Send</button></form>
HTML
other_port=$(device_stack_free_port)
python3 -m http.server --bind 127.0.0.1 --directory "$run/elsewhere" "$other_port" >"$artefacts/elsewhere.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do
  curl -s -o /dev/null "http://127.0.0.1:$other_port/" && break
  sleep 0.1
done

echo "screenshots: $artefacts"
node "$work/upload_page_test.js" "http://127.0.0.1:$port/" "$run/pictures" "$artefacts" "$bin/qornctl" \
  "http://127.0.0.1:$other_port/"

# shellcheck shell=bash
# The device's arm64 packages for scripts/device-test and scripts/run-device.
#
#   device_packages TOP OUT_DIR     builds them into OUT_DIR
#
# The tree's own packages (scripts/build-packages); in a tree without it,
# the single stand-in package of tests/device/standin-packages.
device_packages() {
  local top=$1 out=$2
  if [ -x "$top/scripts/build-packages" ]; then
    "$top/scripts/build-packages" --arch arm64 --out "$out"
  else
    "$top/tests/device/standin-packages" "$out" >/dev/null
  fi
}

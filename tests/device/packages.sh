# shellcheck shell=bash
# The device's arm64 packages for scripts/device-test and scripts/run-device.
#
#   device_packages TOP OUT_DIR     builds them into OUT_DIR
#
# STAND-IN: until the tree builds its own packages, the single stand-in
# package of tests/device/standin-packages.
device_packages() {
  local top=$1 out=$2
  "$top/tests/device/standin-packages" "$out" >/dev/null
}

# shellcheck shell=bash
# The device's arm64 packages for scripts/device-test and scripts/run-device.
#
#   device_packages TOP OUT_DIR     builds them into OUT_DIR
device_packages() {
  "$1/scripts/build-packages" --arch arm64 --out "$2"
}

"""The device as shipped, booted: the arm64 image with systemd, this tree's
packages installed on a throwaway overlay, and the upload served through
the web server from this machine's loopback.

  python3 device_test.py --image DIR --debs DIR --work DIR --source TOP

Uploads a real JPEG and BMP (made by ImageMagick) and checks the reply
bytes, the stored picture, the /qorn copy, the picture service's line for
the reload request in the journal and `qornctl get picture_type` on the
device; reboots and checks that the copies survived and the page serves
again; uploads once more from Chromium with the page's fill and keeps a
screenshot; prints `systemd-analyze security` for the running services.
Exits 1 when a check failed.
"""

import argparse
import hashlib
import json
import os
import subprocess
import sys
import time
import urllib.error
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from device_vm import Device, DeviceError  # noqa: E402

SUCCESS = b'{"STATUS":"OK",\n'
FAILURE = b'{"STATUS":"301",\n'
REPLY_TYPE = "text/plain; charset=UTF-8"

failures = []


def check(ok, what, detail=None):
    print(("ok   " if ok else "FAIL ") + what + ("" if ok or detail is None else f": {detail}"), flush=True)
    if not ok:
        failures.append(what)
    return ok


def step(text):
    print(f"-- {text}", flush=True)


def sha(data):
    return hashlib.sha256(data).hexdigest()


def convert(path, size, gradient, fmt, *options):
    subprocess.run(["convert", "-size", size, "gradient:" + gradient, "-strip", *options, f"{fmt}:{path}"],
                   check=True)
    with open(path, "rb") as f:
        return f.read()


def upload(port, picture, content_type, name):
    """Posts PICTURE as a browser's form does; gives (status, type, body)."""
    boundary = "----qorndevice" + sha(picture)[:16]
    body = (f"--{boundary}\r\nContent-Disposition: form-data; name=\"file\"; filename=\"{name}\"\r\n"
            f"Content-Type: {content_type}\r\n\r\n").encode() + picture + f"\r\n--{boundary}--\r\n".encode()
    request = urllib.request.Request(f"http://127.0.0.1:{port}/cgi/loadpicture.cgi", data=body, method="POST",
                                     headers={"Content-Type": f"multipart/form-data; boundary={boundary}"})
    try:
        with urllib.request.urlopen(request, timeout=120) as r:
            return r.status, r.headers.get("Content-Type"), r.read()
    except urllib.error.HTTPError as e:
        return e.code, e.headers.get("Content-Type"), e.read()


def get(port, path):
    try:
        with urllib.request.urlopen(f"http://127.0.0.1:{port}{path}", timeout=60) as r:
            return r.status, r.read()
    except urllib.error.HTTPError as e:
        return e.code, e.read()


def device_sha(device, path):
    status, out = device.run(f"sha256sum {path}", check=False)
    return out.split()[0] if status == 0 and out.strip() else f"(missing: {out.strip()})"


def picture_type(device):
    status, out = device.run("qornctl get picture_type --json", check=False)
    try:
        return json.loads(out)["value"] if status == 0 else f"(exit {status}: {out.strip()})"
    except ValueError:
        return f"(not JSON: {out.strip()!r})"


def reload_lines(device):
    """The picture service's line per reload request, this boot."""
    _, out = device.run("journalctl -b -o cat --no-pager | grep -E '^request [0-9]+ header=' || true")
    return [line for line in out.splitlines() if line.startswith("request ")]


def crop_distance(picture, crop, stored):
    """Normalised RMSE between CROP of PICTURE and STORED, both at 192 x 108."""
    small = []
    for source, options in ((picture, ["-crop", crop, "+repage"]), (stored, [])):
        out = subprocess.run(["convert", source, *options, "-resize", "192x108!", "PPM:-"],
                             capture_output=True, check=True).stdout
        small.append(out)
    a, b = (os.path.join(os.path.dirname(stored), name) for name in ("expected-small.ppm", "stored-small.ppm"))
    for path, data in ((a, small[0]), (b, small[1])):
        with open(path, "wb") as f:
            f.write(data)
    result = subprocess.run(["compare", "-metric", "RMSE", a, b, "null:"], capture_output=True, text=True)
    return float(result.stderr.split("(")[1].split(")")[0])


def stored_check(device, port, what, data, name):
    status, served = get(port, f"/images/{name}")
    check(status == 200 and served == data, f"{what}: the web server serves the stored picture, byte for byte",
          f"HTTP {status}, {len(served)} bytes, sha256 {sha(served)[:12]} (sent {sha(data)[:12]})")
    check(device_sha(device, f"/var/www/images/{name}") == sha(data),
          f"{what}: /var/www/images/{name} on the device is the picture sent")
    check(device_sha(device, f"/qorn/{name}") == sha(data), f"{what}: /qorn/{name} is the same picture")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--image", required=True)
    parser.add_argument("--debs", required=True)
    parser.add_argument("--work", required=True)
    parser.add_argument("--source", required=True)
    parser.add_argument("--node-modules", required=True, help="folder holding playwright-core")
    args = parser.parse_args()
    pictures = os.path.join(args.work, "pictures")
    os.makedirs(pictures, exist_ok=True)
    artefacts = os.path.join(args.work, "artifacts")
    os.makedirs(artefacts, exist_ok=True)

    # Real encoders, as the other tests use.
    jpeg = convert(os.path.join(pictures, "device.jpg"), "1920x1080", "navy-orange", "JPEG")
    bmp = convert(os.path.join(pictures, "device.bmp"), "1920x1080", "darkgreen-khaki", "BMP3", "-type", "truecolor")
    tall = convert(os.path.join(pictures, "tall.jpg"), "1920x1200", "purple-white", "JPEG")
    photo = os.path.join(pictures, "photo_1600x1200.jpg")
    subprocess.run(["convert", "-size", "1600x1200", "-seed", "7", "plasma:fractal", "-quality", "90",
                    "JPEG:" + photo], check=True)
    with open(os.path.join(args.source, "www", "index.html"), "rb") as f:
        page = f.read()

    device = Device(args.image, os.path.join(args.work, "vm"), debs=args.debs)
    times = {}
    try:
        step(f"boot (console: {device.console}); the web server is forwarded to 127.0.0.1:{device.port}")
        t = time.monotonic()
        state = device.boot()
        times["first boot"] = time.monotonic() - t
        check(state in ("running", "degraded"), "systemd finished the boot", state)
        t = time.monotonic()
        print(device.install_packages(), end="")
        times["installing the packages"] = time.monotonic() - t
        device.wait_page()
        _, failed = device.run("systemctl --failed --no-legend --plain")
        check(failed.strip() == "", "no unit failed", failed.strip())

        step("uploads through the web server")
        status, served = get(device.port, "/")
        check(status == 200 and served == page, "the page the device serves is www/index.html")
        # The custom picture enabled, as the sandbox does: then each upload
        # sends the picture service a reload request.
        device.run("qornctl set picture_enable 1")
        lines_before = len(reload_lines(device))
        for what, data, content_type, name, kind in (("JPEG", jpeg, "image/jpeg", "CustomImage.jpg", 2),
                                                     ("BMP", bmp, "image/bmp", "CustomImage.bmp", 1)):
            status, reply_type, reply = upload(device.port, data, content_type, "device." + name[-3:])
            check(status == 200 and reply == SUCCESS and reply_type == REPLY_TYPE,
                  f"{what}: the success reply, byte for byte", f"HTTP {status}, {reply_type!r}, {reply!r}")
            stored_check(device, device.port, what, data, name)
            value = picture_type(device)
            check(value == kind, f"{what}: qornctl get picture_type on the device gives {kind}", value)
        lines = reload_lines(device)
        new = lines[lines_before:]
        check(len(new) == 2 and all(" header=2e001000 argument=0 " in line for line in new),
              "the picture service logged one reload request per upload (header 2e001000, argument 0)", new)
        status, reply_type, reply = upload(device.port, tall, "image/jpeg", "tall.jpg")
        check(status == 400 and reply == FAILURE, "1920 x 1200 JPEG: the failure reply, byte for byte",
              f"HTTP {status}, {reply!r}")
        check(picture_type(device) == 1, "1920 x 1200 JPEG: the picture type stays 1")

        step("reboot")
        t = time.monotonic()
        state = device.reboot()
        times["reboot"] = time.monotonic() - t
        check(state in ("running", "degraded"), "systemd finished the second boot", state)
        device.wait_page()
        status, served = get(device.port, "/")
        check(status == 200 and served == page, "after the reboot the page serves again")
        check(device_sha(device, "/qorn/CustomImage.jpg") == sha(jpeg), "after the reboot /qorn/CustomImage.jpg survived")
        check(device_sha(device, "/qorn/CustomImage.bmp") == sha(bmp), "after the reboot /qorn/CustomImage.bmp survived")
        _, failed = device.run("systemctl --failed --no-legend --plain")
        check(failed.strip() == "", "no unit failed after the reboot", failed.strip())

        step("Chromium on this machine: the page's fill, then Upload")
        shot = os.path.join(artefacts, "device-upload.png")
        env = dict(os.environ, NODE_PATH=args.node_modules)
        t = time.monotonic()
        browser = subprocess.run(["node", os.path.join(args.source, "tests", "device", "device_browser.js"),
                                  f"http://127.0.0.1:{device.port}/", photo, shot], env=env)
        times["Chromium upload"] = time.monotonic() - t
        check(browser.returncode == 0, "Chromium: the page fitted, sent and showed the stored picture")
        status, stored = get(device.port, "/images/CustomImage.jpg")
        stored_path = os.path.join(artefacts, "chromium-stored.jpg")
        with open(stored_path, "wb") as f:
            f.write(stored)
        size = subprocess.run(["identify", "-format", "%m %w %h %[interlace]", stored_path],
                              capture_output=True).stdout.decode()
        check(status == 200 and size == "JPEG 1920 1080 None",
              "Chromium: the stored picture is a baseline JPEG of 1920 x 1080", f"HTTP {status}, {size}")
        # Fill keeps the middle 1600 x 900 of the 1600 x 1200 photograph.
        # Compared at a tenth of the size, where the browser's and
        # ImageMagick's resampling agree; the top 1600 x 900, a crop the page
        # did not make, is measured beside it to show the margin.
        middle = crop_distance(photo, "1600x900+0+150", stored_path)
        top = crop_distance(photo, "1600x900+0+0", stored_path)
        check(middle < 0.02, "Chromium: the stored picture is the photograph's middle 16:9 part "
              f"(RMSE {middle:.4f} at 192 x 108; the top part: {top:.4f})", f"{middle:.4f}")
        check(device_sha(device, "/qorn/CustomImage.jpg") == sha(stored), "Chromium: /qorn/CustomImage.jpg is it too")
        check(picture_type(device) == 2, "Chromium: qornctl get picture_type gives 2")

        step("who runs the web side")
        print(device.run("ps -o user:14,group:14,pid,args -C lighttpd,loadpicture,picture_service")[1], end="")

        step("systemd-analyze security of the running services")
        _, running = device.run("systemctl list-units --type=service --state=running --no-legend --plain "
                                "| cut -d' ' -f1")
        units = running.split()
        # The overview rows of the running ones; every running unit's
        # setting by setting report goes to the artefacts.
        _, overview = device.run("systemd-analyze security --no-pager")
        rows = overview.splitlines()
        print("\n".join(rows[:1] + [row for row in rows[1:] if row.split() and row.split()[0] in units]))
        _, detail = device.run("systemd-analyze security --no-pager " + " ".join(units), check=False)
        with open(os.path.join(artefacts, "security.txt"), "w") as f:
            f.write(overview + "\n" + detail)
        print(f"(each unit's settings: {os.path.join(artefacts, 'security.txt')})")

        step("power off")
        t = time.monotonic()
        device.poweroff()
        times["power off"] = time.monotonic() - t
    except DeviceError as error:
        check(False, "the device answered", str(error))
    finally:
        device.kill()
        for name, seconds in times.items():
            print(f"time: {name}: {seconds:.0f} s")
    if failures:
        print(f"device test: {len(failures)} checks failed (console: {device.console})")
        return 1
    print("device test: all checks passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())

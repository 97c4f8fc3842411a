"""The virtual device: the image of scripts/device-image booted under
qemu-system-aarch64 on a throwaway overlay, the device's packages handed in
on a read-only disk, its web server reachable on a loopback port of this
machine, and a root shell on a virtio port to drive it (the image starts
one there; there is no login and no network way in).

Used by tests/device/device_test.py (the test command's device stage) and
by scripts/run-device (`python3 device_vm.py serve ...`).
"""

import argparse
import os
import re
import select
import shlex
import shutil
import signal
import socket
import subprocess
import sys
import tarfile
import time
import urllib.request

CONTROL_PORT = "org.qorn.control"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class DeviceError(Exception):
    pass


class Device:
    """One overlay, booted once or more."""

    def __init__(self, image, work, debs=None, port=None, smp=2, memory=1024):
        self.image = image
        self.work = work
        self.port = port or free_port()
        self.smp = smp
        self.memory = memory
        self.qemu = None
        self.sock = None
        self.buffer = b""
        self.counter = 0
        os.makedirs(work, exist_ok=True)
        self.overlay = os.path.join(work, "overlay.qcow2")
        self.console = os.path.join(work, "console.log")
        self.control_path = os.path.join(work, "control.sock")
        if os.path.exists(self.overlay):
            os.unlink(self.overlay)
        subprocess.run(["qemu-img", "create", "-q", "-f", "qcow2", "-F", "qcow2",
                        "-b", os.path.join(image, "root.qcow2"), self.overlay], check=True)
        # The packages as one tar archive on a disk of their own: the guest
        # reads it straight from the block device.
        self.debs_disk = None
        if debs:
            self.debs_disk = os.path.join(work, "debs.tar")
            with tarfile.open(self.debs_disk, "w", format=tarfile.USTAR_FORMAT) as tar:
                for name in sorted(os.listdir(debs)):
                    if name.endswith(".deb"):
                        tar.add(os.path.join(debs, name), arcname=name)
            # A whole number of sectors.
            size = os.path.getsize(self.debs_disk)
            with open(self.debs_disk, "ab") as f:
                f.write(b"\0" * ((-size) % 512 + 1024))

    def start(self):
        if os.path.exists(self.control_path):
            os.unlink(self.control_path)
        drives = [
            "-drive", f"file={self.overlay},if=none,format=qcow2,id=root,cache=unsafe,discard=unmap",
            "-device", "virtio-blk-pci,drive=root,serial=qorn-root",
        ]
        if self.debs_disk:
            drives += ["-drive", f"file={self.debs_disk},if=none,format=raw,id=debs,readonly=on",
                       "-device", "virtio-blk-pci,drive=debs,serial=qorn-debs"]
        # User networking with nothing routed out (restrict=on); only the
        # web server's port is forwarded, from this machine's loopback.
        cmd = [
            "qemu-system-aarch64", "-machine", "virt", "-cpu", "cortex-a72",
            "-smp", str(self.smp), "-m", str(self.memory),
            "-accel", "tcg,thread=multi", "-nographic", "-nodefaults", "-no-reboot",
            # Appended to, so that a reboot's console follows the first.
            "-chardev", f"file,id=console,path={self.console},append=on", "-serial", "chardev:console",
            "-kernel", os.path.join(self.image, "vmlinuz"),
            "-initrd", os.path.join(self.image, "initrd.img"),
            "-append", "root=/dev/vda rw console=ttyAMA0 quiet",
            *drives,
            "-netdev", f"user,id=net,restrict=on,hostfwd=tcp:127.0.0.1:{self.port}-:80",
            # No option ROM: the kernel is booted directly.
            "-device", "virtio-net-pci,netdev=net,romfile=",
            "-device", "virtio-serial-pci",
            "-chardev", f"socket,id=control,path={self.control_path},server=on,wait=off",
            "-device", f"virtserialport,chardev=control,name={CONTROL_PORT}",
        ]
        self.qemu = subprocess.Popen(cmd, stdin=subprocess.DEVNULL,
                                     stdout=open(os.path.join(self.work, "qemu.log"), "ab"),
                                     stderr=subprocess.STDOUT, start_new_session=True)
        deadline = time.monotonic() + 30
        while not os.path.exists(self.control_path):
            if self.qemu.poll() is not None:
                raise DeviceError(f"qemu exited with {self.qemu.returncode} (see {self.work}/qemu.log)")
            if time.monotonic() > deadline:
                raise DeviceError("qemu made no control socket")
            time.sleep(0.05)
        self.sock = socket.socket(socket.AF_UNIX)
        self.sock.connect(self.control_path)
        self.buffer = b""

    def _receive(self, timeout):
        """Adds what the guest sent within TIMEOUT seconds to the buffer."""
        if self.qemu is not None and self.qemu.poll() is not None:
            raise DeviceError(f"qemu exited with {self.qemu.returncode} (console: {self.console})")
        ready, _, _ = select.select([self.sock], [], [], max(0.0, min(timeout, 1.0)))
        if ready:
            try:
                data = self.sock.recv(65536)
            except OSError as error:
                data = b""
                if self.qemu is not None:
                    time.sleep(0.5)
                    if self.qemu.poll() is not None:
                        raise DeviceError(f"qemu exited with {self.qemu.returncode} "
                                          f"(see {os.path.dirname(self.console)}/qemu.log)") from error
                raise DeviceError(f"the control socket failed: {error}") from error
            if not data:
                raise DeviceError("the control socket closed")
            self.buffer += data

    def _read_until(self, marker, timeout):
        deadline = time.monotonic() + timeout
        while marker not in self.buffer:
            left = deadline - time.monotonic()
            if left <= 0:
                return False
            self._receive(left)
        return True

    def wait_shell(self, timeout=300):
        """Waits for the guest's shell on the control port: asks again every
        few seconds, as a shell that was not there yet never saw the ask."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            self.counter += 1
            token = f"QORN-READY-{self.counter}".encode()
            self.sock.sendall(b"echo " + token + b"\n")
            if self._read_until(token + b"\n", 3):
                self.buffer = b""
                return
        raise DeviceError(f"no shell on the control port within {timeout} s (console: {self.console})")

    def run(self, command, timeout=120, check=True):
        """Runs COMMAND in the guest's root shell; gives (status, output)."""
        self.counter += 1
        end = f"QORN-END-{self.counter}"
        # In a subshell so that an exit or set -e ends only the command; its
        # input is not the port, which holds the commands that follow.
        script = f"( {command}\n) </dev/null 2>&1; s=$?; echo; echo \"{end} $s\"\n"
        self.buffer = b""
        self.sock.sendall(script.encode())
        pattern = re.compile(rb"\n" + end.encode() + rb" (\d+)\n")
        deadline = time.monotonic() + timeout
        while not (m := pattern.search(self.buffer)):
            left = deadline - time.monotonic()
            if left <= 0:
                raise DeviceError(f"no end of {command!r} within {timeout} s")
            self._receive(left)
        output = self.buffer[:m.start()].decode(errors="replace")
        self.buffer = self.buffer[m.end():]
        status = int(m.group(1))
        if check and status != 0:
            raise DeviceError(f"{command!r} exited with {status}:\n{output}")
        return status, output

    def wait_page(self, timeout=120):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            try:
                with urllib.request.urlopen(f"http://127.0.0.1:{self.port}/", timeout=5) as r:
                    return r.read()
            except OSError:
                time.sleep(0.5)
        raise DeviceError(f"the page did not answer on port {self.port} within {timeout} s")

    def boot(self, timeout=300):
        """Starts the guest and returns once systemd has finished the boot;
        gives systemd's state ("running", or "degraded" with failed units)."""
        if self.qemu is None or self.qemu.poll() is not None:
            self.start()
        self.wait_shell(timeout)
        _, state = self.run("systemctl is-system-running --wait", timeout=timeout, check=False)
        return state.strip()

    def install_packages(self):
        self.run("rm -rf /run/qorn-debs && mkdir /run/qorn-debs && "
                 "tar -x -f /dev/disk/by-id/virtio-qorn-debs -C /run/qorn-debs && "
                 "ls /run/qorn-debs", timeout=60)
        return self.run("dpkg -i /run/qorn-debs/*.deb", timeout=300)[1]

    def reboot(self, timeout=300):
        """Reboots the guest on the same overlay: systemd's whole reboot,
        up to the kernel's restart, which ends this qemu (-no-reboot); a new
        one boots the same disk. Waiting for the old shell to go would
        otherwise race with it still answering."""
        self.sock.sendall(b"systemctl reboot\n")
        try:
            self.qemu.wait(timeout)
        except subprocess.TimeoutExpired:
            raise DeviceError(f"the guest did not restart within {timeout} s")
        self.sock.close()
        return self.boot(timeout)

    def poweroff(self, timeout=120):
        self.sock.sendall(b"systemctl poweroff\n")
        try:
            self.qemu.wait(timeout)
        except subprocess.TimeoutExpired:
            raise DeviceError(f"the guest did not power off within {timeout} s")

    def kill(self):
        if self.qemu is not None and self.qemu.poll() is None:
            os.killpg(self.qemu.pid, signal.SIGTERM)
            try:
                self.qemu.wait(10)
            except subprocess.TimeoutExpired:
                os.killpg(self.qemu.pid, signal.SIGKILL)
                self.qemu.wait()


def serve(args):
    """scripts/run-device: boot, install, print the address, wait."""
    device = Device(args.image, args.work, debs=args.debs, port=args.port)
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    try:
        started = time.monotonic()
        state = device.boot()
        print(f"run-device: booted in {time.monotonic() - started:.0f} s (systemd: {state})", flush=True)
        print(device.install_packages(), end="", flush=True)
        device.wait_page()
        # The port takes one connection: free it for `run-device COMMAND`.
        device.sock.close()
        print(f"""
Upload page:        http://127.0.0.1:{device.port}/
Stored pictures:    http://127.0.0.1:{device.port}/images/  (on the device: /var/www/images)
Persistent copies:  /qorn on the device
On the device:      scripts/run-device qornctl get picture_type   (or: scripts/run-device sh -c 'COMMAND')
Console:            {device.console}
Press Ctrl-C to stop (the overlay and everything written on it go).""", flush=True)
        while device.qemu.poll() is None:
            time.sleep(1)
        print(f"run-device: the device stopped (qemu exit status {device.qemu.returncode})")
    except KeyboardInterrupt:
        print("\nrun-device: stopping")
    finally:
        device.kill()
        shutil.rmtree(args.work, ignore_errors=True)


def attach(args):
    """scripts/run-device COMMAND...: runs it in the running device."""
    device = Device.__new__(Device)
    device.qemu = None
    device.counter = 0
    device.buffer = b""
    device.console = os.path.join(args.work, "console.log")
    device.sock = socket.socket(socket.AF_UNIX)
    try:
        device.sock.connect(os.path.join(args.work, "control.sock"))
    except OSError:
        raise DeviceError("no device is running, or another command is using its port")
    device.wait_shell(60)
    status, output = device.run(" ".join(shlex.quote(a) for a in args.args), timeout=3600, check=False)
    print(output, end="")
    sys.exit(status)


def main():
    parser = argparse.ArgumentParser()
    sub = parser.add_subparsers(dest="command", required=True)
    s = sub.add_parser("serve")
    s.add_argument("--image", required=True)
    s.add_argument("--work", required=True)
    s.add_argument("--debs", required=True)
    s.add_argument("--port", type=int, required=True)
    a = sub.add_parser("attach")
    a.add_argument("--work", required=True)
    a.add_argument("args", nargs="+")
    args = parser.parse_args()
    try:
        serve(args) if args.command == "serve" else attach(args)
    except DeviceError as error:
        print(f"run-device: {error}", file=sys.stderr)
        sys.exit(1)


if __name__ == "__main__":
    main()

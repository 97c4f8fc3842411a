#!/usr/bin/env python3
"""What a local user who is not the device's user can do to the shared
objects, each step run as that user (nobody) against a store set up by root.
The findings are the ones docs/SECURITY.md states; a change of the objects'
modes must change both.

    local_access_probe.py BIN_DIR LIB_DIR      (inside qorn_sandbox, as root)
    local_access_probe.py --as-peer ACTION ...  (the unprivileged side)
"""
import ctypes
import os
import struct
import subprocess
import sys
import time

libc = ctypes.CDLL(None, use_errno=True)
libc.shmat.restype = ctypes.c_void_p
libc.shmat.argtypes = [ctypes.c_int, ctypes.c_void_p, ctypes.c_int]
libc.pthread_mutex_lock.argtypes = [ctypes.c_void_p]
libc.msgrcv.argtypes = [ctypes.c_int, ctypes.c_void_p, ctypes.c_size_t, ctypes.c_long, ctypes.c_int]
libc.msgrcv.restype = ctypes.c_ssize_t
libc.msgsnd.argtypes = [ctypes.c_int, ctypes.c_void_p, ctypes.c_size_t, ctypes.c_int]

IPC_CREAT, IPC_NOWAIT = 0o1000, 0o4000
STATUS_KEY, STATUS_LOCK_OFFSET = 0x23050900, 192
TABLE_KEY = 0x23021701
PICTURE_QUEUE_KEY = 0x55022001
PEER_QUEUE_KEY = 0x7E570001  # the unprivileged user's own queue


def attach(key):
    shm = libc.shmget(key, 0, 0)
    addr = libc.shmat(shm, None, 0) if shm >= 0 else None
    if addr in (None, ctypes.c_void_p(-1).value):
        sys.exit("attach %#x: errno %d" % (key, ctypes.get_errno()))
    return addr


def receive(queue, mtype):
    buf = ctypes.create_string_buffer(8 + 288)
    n = libc.msgrcv(queue, buf, 288, mtype, IPC_NOWAIT)
    return n if n >= 0 else -ctypes.get_errno()


def peer(action, *args):
    if action == "hold-status-lock":
        rc = libc.pthread_mutex_lock(attach(STATUS_KEY) + STATUS_LOCK_OFFSET)
        print("held" if rc == 0 else "lock failed %d" % rc, flush=True)
        time.sleep(float(args[0]))  # ends holding it: the lock's owner dies
    elif action == "own-queue":
        print(libc.msgget(PEER_QUEUE_KEY, IPC_CREAT | 0o600))
    elif action == "point-row-0":
        ctypes.memmove(attach(TABLE_KEY) + 4, struct.pack("<i", int(args[0])), 4)
        print("rewritten")
    elif action == "receive":
        print(receive(libc.msgget(int(args[0], 0), 0), int(args[1])), flush=True)
    elif action == "send":
        buf = ctypes.create_string_buffer(struct.pack("<q", int(args[1])) + b"\0" * 288)
        rc = libc.msgsnd(libc.msgget(int(args[0], 0), 0), buf, 288, IPC_NOWAIT)
        print(0 if rc == 0 else -ctypes.get_errno())


def main():
    bin_dir, lib_dir = sys.argv[1:3]
    me = os.path.abspath(__file__)

    def as_nobody(*args, wait=True):
        cmd = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--", sys.executable, me,
               "--as-peer", *args]
        if not wait:
            return subprocess.Popen(cmd, stdout=subprocess.PIPE, text=True)
        return subprocess.run(cmd, stdout=subprocess.PIPE, text=True, check=True).stdout.strip()

    def qornctl(*args, timeout=5):
        try:
            return subprocess.run([bin_dir + "/qornctl", *args], stdout=subprocess.PIPE, text=True,
                                  timeout=timeout).returncode
        except subprocess.TimeoutExpired:
            return "stalled"

    # Another user is needed: as an unprivileged caller (a user namespace
    # with only this user mapped) there is none to become.
    if os.geteuid() != 0 or subprocess.run(["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "true"],
                                           stderr=subprocess.DEVNULL).returncode != 0:
        print("skipped: no other user to become here")
        return 77
    subprocess.run([bin_dir + "/qornctl", "setup"], check=True, stdout=subprocess.DEVNULL)
    failures = 0

    def check(ok, what, detail=""):
        nonlocal failures
        print(("ok   " if ok else "FAIL ") + what + ("" if ok else ": " + str(detail)))
        failures += 0 if ok else 1

    # 1. Holding a record lock stalls every accessor until the holder dies.
    holder = as_nobody("hold-status-lock", "3", wait=False)
    check(holder.stdout.readline().strip() == "held", "nobody takes status_lock")
    check(qornctl("get", "update_state", timeout=1.5) == "stalled", "root's accessor waits while nobody holds it")
    holder.wait()
    check(qornctl("get", "update_state") == 0, "the accessor goes on once the holder has died (robust lock)")

    # 2. Rewriting the queue table's row: the picture reload request goes to
    # a queue of nobody's choosing.
    # The responder started before, as on the device.
    lib = ctypes.CDLL(lib_dir + "/libqorn.so.1")
    lib.qorn_mq_init(0)
    own = int(as_nobody("own-queue"))
    check(own >= 0, "nobody makes a queue of its own", own)
    check(as_nobody("point-row-0", str(own)) == "rewritten", "nobody rewrites row 0 of the queue table")
    request = ctypes.create_string_buffer(b"\x2e\x00\x10\x00" + b"\0" * 284, 288)
    lib.qorn_mq_send(PICTURE_QUEUE_KEY, 16, request, 288, b"probe", 1)
    check(as_nobody("receive", hex(PEER_QUEUE_KEY), "16") == "288", "the reload request lands in nobody's queue")
    subprocess.run([bin_dir + "/qornctl", "setup"], check=True, stdout=subprocess.DEVNULL)  # table restored

    # 3. Queues are 0644: nobody cannot send on them, but takes answers off.
    check(as_nobody("send", hex(PICTURE_QUEUE_KEY), "16") == "-13", "nobody cannot send on a 0644 queue (EACCES)")
    queue = libc.msgget(PICTURE_QUEUE_KEY, 0)
    answer = ctypes.create_string_buffer(struct.pack("<q", 46) + b"\0" * 288)
    libc.msgsnd(queue, answer, 288, 0)
    check(as_nobody("receive", hex(PICTURE_QUEUE_KEY), "46") == "288", "nobody receives the reload answer")
    check(receive(queue, 46) < 0, "the answer is gone for the responder")
    return 1 if failures else 0


if __name__ == "__main__":
    if len(sys.argv) > 2 and sys.argv[1] == "--as-peer":
        peer(*sys.argv[2:])
    else:
        sys.exit(main())

#!/usr/bin/env python3
"""Host side of the aarch64 VM suite (used by scripts/aarch64-vm-test).

  vm_suite.py select BUILD_DIR
      The gtest executables of a cross build the VM runs, one a line, and
      on stderr those left out and why. Executables come from ctest's own
      list (so a stale file in bin/ is not run); every one of them runs,
      those that drive the web server included (the VM carries lighttpd
      and curl for arm64).
  vm_suite.py libs ROOT [--search DIR]... FILE...
      Copies the shared libraries FILE... need (recursively) into
      ROOT/lib/aarch64-linux-gnu and the dynamic loader into ROOT/lib.
      DIRs (extracted arm64 packages) are searched before the cross
      toolchain's and the system's arm64 libraries.
  vm_suite.py summary CONSOLE_LOG [--replay]
      Reads the VM's console, prints the results and a summary, and exits
      1 when a test failed, timed out, or the VM did not finish; with
      --replay also when the crash replay did not print its closing line
      or found a failure.
"""

import json
import os
import re
import shutil
import subprocess
import sys

GTEST_MARK = b"gtest_list_tests"
AARCH64 = 183  # ELF e_machine
LIB_DIRS = ["/usr/aarch64-linux-gnu/lib", "/usr/lib/aarch64-linux-gnu", "/lib/aarch64-linux-gnu"]
LOADER = "ld-linux-aarch64.so.1"


def is_aarch64_elf(path):
    try:
        with open(path, "rb") as f:
            head = f.read(20)
    except OSError:
        return False
    return len(head) == 20 and head[:4] == b"\x7fELF" and int.from_bytes(head[18:20], "little") == AARCH64


def contains(path, mark):
    with open(path, "rb") as f:
        return mark in f.read()


def ctest_executables(build_dir):
    """The executable names ctest's tests run, or None when ctest cannot list."""
    try:
        out = subprocess.run(["ctest", "--test-dir", build_dir, "-N", "--show-only=json-v1"],
                             check=True, capture_output=True, timeout=600).stdout
        data = json.loads(out)
    except (OSError, subprocess.SubprocessError, ValueError) as e:
        print(f"warning: ctest could not list the tests ({e}); running every gtest executable in bin/",
              file=sys.stderr)
        return None
    bin_dir = os.path.realpath(os.path.join(build_dir, "bin"))
    found = set()
    for test in data.get("tests", []):
        for arg in test.get("command", []):
            if os.path.dirname(os.path.realpath(arg)) == bin_dir and is_aarch64_elf(arg):
                found.add(os.path.basename(arg))
                break
    return found


def select(build_dir):
    bin_dir = os.path.join(build_dir, "bin")
    candidates = sorted(n for n in os.listdir(bin_dir)
                        if is_aarch64_elf(os.path.join(bin_dir, n)) and contains(os.path.join(bin_dir, n), GTEST_MARK))
    known = ctest_executables(build_dir)
    chosen = []
    for name in candidates:
        if known is not None and name not in known:
            print(f"left out: {name} (no ctest test runs it)", file=sys.stderr)
        else:
            chosen.append(name)
    for name in chosen:
        print(name)
    return 0 if chosen else 1


def needed(path):
    out = subprocess.run(["aarch64-linux-gnu-readelf", "-d", path], check=True, capture_output=True,
                         text=True).stdout
    return re.findall(r"\(NEEDED\)\s+Shared library: \[([^\]]+)\]", out)


def libs(root, args):
    search, files = [], []
    while args:
        a = args.pop(0)
        if a == "--search" and args:
            search.append(args.pop(0))
        else:
            files.append(a)
    # The build's own libraries sit in lib/ beside bin/.
    extra_dirs = sorted({os.path.dirname(os.path.realpath(f)) + "/../lib" for f in files}) + search
    dest = os.path.join(root, "lib", "aarch64-linux-gnu")
    os.makedirs(dest, exist_ok=True)
    seen = set()
    todo = list(files)
    while todo:
        for lib in needed(todo.pop()):
            if lib in seen:
                continue
            seen.add(lib)
            src = next((os.path.join(d, lib) for d in extra_dirs + LIB_DIRS
                        if os.path.exists(os.path.join(d, lib)) and is_aarch64_elf(os.path.join(d, lib))), None)
            if src is None:
                print(f"error: no aarch64 {lib} in {' '.join(LIB_DIRS)}", file=sys.stderr)
                return 1
            shutil.copyfile(src, os.path.join(dest, lib))
            todo.append(src)
    loader = next(os.path.join(d, LOADER) for d in LIB_DIRS if os.path.exists(os.path.join(d, LOADER)))
    shutil.copyfile(loader, os.path.join(root, "lib", LOADER))
    os.chmod(os.path.join(root, "lib", LOADER), 0o755)
    return 0


RESULT = re.compile(r"QVM-RESULT (PASS|FAIL|SKIP|TIMEOUT) (\S+) (\S+) (\S+)(?: :: (.*))?$")
SUMMARY = re.compile(r"QVM-SUMMARY (.*)$")
REPLAY_CLOSING = re.compile(r"QVM-REPLAY (replayed marks: (\d+) checked, (\d+) failures)$")


def summary(log, expect_replay=False):
    results = []
    replay_closing = None
    vm_summary = None
    done = False
    with open(log, encoding="utf-8", errors="replace") as f:
        for raw in f:
            line = raw.rstrip("\r\n").replace("\r", "")
            m = RESULT.search(line)
            if m:
                results.append(m.groups())
                continue
            m = REPLAY_CLOSING.search(line)
            if m:
                replay_closing = m
                continue
            m = SUMMARY.search(line)
            if m:
                vm_summary = m.group(1)
            elif line.endswith("QVM-DONE"):
                done = True
    by = {s: [r for r in results if r[0] == s] for s in ("PASS", "FAIL", "TIMEOUT", "SKIP")}
    print("\n==== aarch64 VM suite ====")
    for status in ("SKIP", "FAIL", "TIMEOUT"):
        for _, secs, exe, name, reason in by[status]:
            print(f"{status:8} {exe} {name} ({secs} s){': ' + reason if reason else ''}")
    slowest = sorted(results, key=lambda r: float(r[1]) if re.match(r"^[0-9.]+$", r[1]) else 0, reverse=True)[:5]
    if slowest:
        print("slowest: " + ", ".join(f"{r[3]} {r[1]} s" for r in slowest))
    # A skip in the VM is a test that did not run on the device's kernel.
    bad = len(by["FAIL"]) + len(by["TIMEOUT"]) + len(by["SKIP"])
    print(f"tests: {len(results)}, passed: {len(by['PASS'])}, failed: {len(by['FAIL'])}, "
          f"timed out: {len(by['TIMEOUT'])}, skipped: {len(by['SKIP'])}")
    if vm_summary:
        print(f"VM: {vm_summary}")
    if replay_closing:
        print(replay_closing.group(1))
    if expect_replay and not replay_closing:
        print("FAILED: the crash replay printed no closing line (see the console log: " + log + ")")
        return 1
    if expect_replay and (int(replay_closing.group(2)) == 0 or int(replay_closing.group(3)) != 0):
        print("FAILED: the crash replay")
        return 1
    if vm_summary and f"total={len(results)} " not in vm_summary + " ":
        print(f"FAILED: the console shows {len(results)} results, the VM counted {vm_summary}")
        return 1
    if not done:
        print("FAILED: the VM did not finish the suite (see the console log: " + log + ")")
        return 1
    if not results:
        print("FAILED: no test ran")
        return 1
    if bad:
        print("FAILED")
        return 1
    print("passed")
    return 0


def main(argv):
    if len(argv) == 3 and argv[1] == "select":
        return select(argv[2])
    if len(argv) >= 4 and argv[1] == "libs":
        return libs(argv[2], list(argv[3:]))
    if len(argv) == 3 and argv[1] == "summary":
        return summary(argv[2])
    if len(argv) == 4 and argv[1] == "summary" and argv[3] == "--replay":
        return summary(argv[2], expect_replay=True)
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))

#!/usr/bin/env python3
"""Checks that libqorn needs the C library alone, on any target.

  libc_only.py [--tool-prefix PREFIX] --map VERSION_SCRIPT SHARED STATIC [HEADER...]

PREFIX names the target's binutils (aarch64-linux-gnu- for the cross
build; empty for the build machine's). Fails, naming each finding, when:
- the shared library's NEEDED lists anything but libc, the dynamic loader
  and libm;
- the shared library imports a symbol of the C++ runtime or the unwinder;
- an object of the static library needs such a symbol that no other object
  of it defines, holds a static initialiser (.init_array, .ctors,
  _GLOBAL__sub_I_*) or a guard variable (_ZGV*, __cxa_guard_*);
- the shared library exports a symbol that the version script keeps local,
  or one it does not name as global;
- with HEADER...: the exports differ from the C API of those headers
  (exported_symbols.py).
"""

import argparse
import fnmatch
import os
import re
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import exported_symbols  # noqa: E402

ALLOWED_NEEDED = [re.compile(p) for p in (r"libc\.so\.6", r"ld-linux-[\w.-]+\.so\.\d+", r"libm\.so\.6")]
# Versions of the C++ runtime (libstdc++) and of the unwinder (libgcc_s).
RUNTIME_VERSION = re.compile(r"^(GLIBCXX|CXXABI|GCC)_")
# Names of the C++ runtime and unwinder; the C library's own __cxa_ calls
# (exit-time destructors, the shared object's finaliser) are not among them.
RUNTIME_NAME = re.compile(r"^(_Z|__cxa_(?!finalize$|atexit$|thread_atexit_impl$)|__gxx_|_Unwind_|__gcc_personality)")
STATIC_INIT_NAME = re.compile(r"^(_GLOBAL__sub_I|_ZGV|__cxa_guard_)")
STATIC_INIT_SECTION = re.compile(r"^\.(init_array|ctors|preinit_array)\b")


def run(*cmd):
    return subprocess.run(cmd, check=True, capture_output=True, text=True).stdout


def needed(prefix, lib):
    return re.findall(r"\(NEEDED\)\s+Shared library: \[([^\]]+)\]", run(prefix + "readelf", "-d", lib))


def dynamic_imports(prefix, lib):
    """(name, version) of each undefined dynamic symbol."""
    out = []
    for line in run(prefix + "nm", "-D", "--undefined-only", lib).splitlines():
        name = line.split()[-1]
        base, _, version = name.partition("@")
        out.append((base, version.lstrip("@")))
    return out


def is_runtime(name, version):
    return bool(RUNTIME_VERSION.match(version) or RUNTIME_NAME.match(name))


def archive_findings(prefix, archive):
    """Findings in the static library's objects."""
    findings = []
    defined, undefined = set(), {}
    member = None
    for line in run(prefix + "nm", archive).splitlines():
        if line.endswith(":") and not line.startswith(" "):
            member = line[:-1]
            continue
        fields = line.split()
        if len(fields) < 2:
            continue
        kind, name = fields[-2], fields[-1]
        if STATIC_INIT_NAME.match(name):
            findings.append(f"{member}: static initialiser or guard: {name}")
        if kind == "U":
            undefined.setdefault(name, member)
        elif kind not in ("w", "v"):
            defined.add(name)
    for name, where in sorted(undefined.items()):
        if name not in defined and RUNTIME_NAME.match(name):
            findings.append(f"{where}: needs the C++ runtime: {name}")
    member = None
    for line in run(prefix + "readelf", "-S", "-W", archive).splitlines():
        m = re.match(r"^File: .*\((.+)\)$", line.strip())
        if m:
            member = m.group(1)
            continue
        m = re.match(r"^\s*\[\s*\d+\]\s+(\S+)", line)
        if m and STATIC_INIT_SECTION.match(m.group(1)):
            findings.append(f"{member}: static initialiser section {m.group(1)}")
    return findings


def version_script(path):
    """(global patterns, local patterns) of a version script without nodes' names."""
    text = re.sub(r"/\*.*?\*/", "", open(path).read(), flags=re.S)
    scopes = {"global": [], "local": []}
    for scope, body in re.findall(r"\b(global|local)\s*:([^:}]*?)(?=\b(?:global|local)\s*:|})", text):
        scopes[scope] += [p.strip() for p in body.split(";") if p.strip()]
    return scopes["global"], scopes["local"]


def exports_against_map(exports, globals_, locals_):
    """Exports the map keeps local or does not make global. A name matched
    exactly wins over a wildcard, and a narrower wildcard over "*"."""
    findings = []
    for name in sorted(exports):
        if name in locals_:
            findings.append(f"exported, but the version script keeps it local: {name}")
            continue
        if name in globals_:
            continue
        narrow_local = [p for p in locals_ if p != "*" and fnmatch.fnmatchcase(name, p)]
        if narrow_local:
            findings.append(f"exported, but the version script keeps it local ({narrow_local[0]}): {name}")
        elif not any(fnmatch.fnmatchcase(name, p) for p in globals_):
            findings.append(f"exported, but the version script names it nowhere as global: {name}")
    for name in globals_:
        if not any(c in name for c in "*?[") and name not in exports:
            findings.append(f"named global by the version script but not exported: {name}")
    return findings


def main(argv):
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--tool-prefix", default="")
    ap.add_argument("--map", required=True)
    ap.add_argument("shared")
    ap.add_argument("static")
    ap.add_argument("headers", nargs="*")
    args = ap.parse_args(argv[1:])
    prefix = args.tool_prefix
    findings = []

    libs = needed(prefix, args.shared)
    findings += [f"NEEDED beyond libc, the loader and libm: {n}" for n in libs
                 if not any(p.fullmatch(n) for p in ALLOWED_NEEDED)]
    imports = dynamic_imports(prefix, args.shared)
    runtime = [f"{n}@{v}" if v else n for n, v in imports if is_runtime(n, v)]
    findings += [f"imports from the C++ runtime or the unwinder: {s}" for s in runtime]
    # The shared library's own symbol table (empty when stripped).
    own = [line.split()[-1] for line in run(prefix + "nm", "--defined-only", args.shared).splitlines() if line]
    findings += [f"{os.path.basename(args.shared)}: static initialiser or guard: {n}"
                 for n in own if STATIC_INIT_NAME.match(n)]
    findings += archive_findings(prefix, args.static)

    exports = exported_symbols.exported(args.shared, nm=prefix + "nm")
    findings += exports_against_map(exports, *version_script(args.map))
    if args.headers:
        api = exported_symbols.declared(args.headers, os.environ.get("CC_FOR_API", "clang"))
        findings += [f"exported but declared in no public header: {n}" for n in sorted(exports - api)]
        findings += [f"declared in a public header but not exported: {n}" for n in sorted(api - exports)]

    for f in findings:
        print(f)
    print(f"{os.path.basename(args.shared)} ({prefix or 'native '}tools): NEEDED {' '.join(libs)}; "
          f"{len(imports)} imports, {len(runtime)} from the C++ runtime; {len(exports)} exports; "
          f"{len(findings)} findings")
    return 1 if findings else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))

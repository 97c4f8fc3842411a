#!/usr/bin/env python3
"""Checks that a shared library exports exactly the C API of its headers.

  exported_symbols.py LIBRARY HEADER...

The API is every function and object the headers declare with external
linkage, read from clang's syntax tree of a C11 file that includes them
all (static inline helpers are not part of it). The exports are the
library's defined dynamic symbols (nm -D --defined-only). Exits 1 and names
every symbol that is exported but not declared (an internal leaking out),
and every declaration that is not exported (a program linking it would
fail to load).
"""

import json
import os
import subprocess
import sys
import tempfile


def declared(headers, cc):
    dirs = {os.path.dirname(os.path.abspath(h)) for h in headers}
    # A header in a qorn/ folder is reached as <qorn/name.h>, as installed.
    dirs = sorted(dirs | {os.path.dirname(d) for d in dirs if os.path.basename(d) == "qorn"})
    with tempfile.NamedTemporaryFile("w", suffix=".c", delete=False) as f:
        for h in headers:
            f.write(f'#include "{os.path.abspath(h)}"\n')
        source = f.name
    try:
        out = subprocess.run([cc, "-fsyntax-only", "-std=c11", *[f"-I{d}" for d in dirs],
                              "-Xclang", "-ast-dump=json", source],
                             check=True, capture_output=True).stdout
    finally:
        os.unlink(source)
    wanted = {os.path.realpath(h) for h in headers}
    names = set()
    current = None  # the dump names a declaration's file only when it changes
    for node in json.loads(out).get("inner", []):
        loc = node.get("loc", {})
        for where in (loc, loc.get("spellingLoc", {}), loc.get("expansionLoc", {})):
            if "file" in where:
                current = os.path.realpath(where["file"])
                break
        if current not in wanted or node.get("kind") not in ("FunctionDecl", "VarDecl"):
            continue
        if node.get("storageClass") == "static" or node.get("inline"):
            continue
        names.add(node["name"])
    return names


def exported(library, nm="nm"):
    out = subprocess.run([nm, "-D", "--defined-only", library], check=True, capture_output=True,
                         text=True).stdout
    # "address type name"; absolute symbols (type A) are version nodes.
    return {f[2] for f in (line.split() for line in out.splitlines()) if len(f) == 3 and f[1] != "A"}


def main(argv):
    if len(argv) < 3:
        print(__doc__, file=sys.stderr)
        return 2
    library, headers = argv[1], argv[2:]
    api = declared(headers, os.environ.get("CC_FOR_API", "clang"))
    exports = exported(library)
    if not api:
        print("no declaration found in " + " ".join(headers), file=sys.stderr)
        return 1
    leaked = sorted(exports - api)
    missing = sorted(api - exports)
    for name in leaked:
        print(f"exported but declared in no public header: {name}")
    for name in missing:
        print(f"declared in a public header but not exported: {name}")
    print(f"{os.path.basename(library)}: {len(exports)} exported symbols, {len(api)} declarations, "
          f"{len(leaked)} leaked, {len(missing)} missing")
    return 1 if leaked or missing else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))

#!/usr/bin/env python3
"""Checks that the native tree a Linux host ships needs nothing of the system
but the C and C++ runtimes.

Cases:
  dist   every ELF module installed into the tree (the library, the log
         library, the plug-ins, qzenc, qzcheck): its DT_NEEDED entries
         (readelf) name only the runtimes or another module of the tree,
         ldd resolves every one of them and each resolves to a runtime or
         into the tree, and none exports a symbol of the codec libraries it
         carries. The tree must hold the library, qzenc and the codec
         plug-ins, so that a tree built without them cannot pass.
  build  the same for the build tree's copies of those modules (bin/),
         where the sanitizer runtimes are also allowed: the tree the tests
         run links the codec libraries as the shipped one does.

Exit 0 pass, 1 fail.

usage: check_runtimes.py --tree DIR [--build-bin DIR] CASE
"""
import argparse
import os
import re
import subprocess
import sys

# The C and C++ runtimes (glibc, libstdc++, libgcc) a Linux host has anyway.
RUNTIMES = {
    "libc.so.6", "libm.so.6", "libstdc++.so.6", "libgcc_s.so.1", "ld-linux-x86-64.so.2",
    "libpthread.so.0", "libdl.so.2", "linux-vdso.so.1",
}
# gcc's sanitizer runtimes (clang links its own statically): the test trees only.
SANITIZERS = {"libasan.so.8", "libubsan.so.1"}
# What the tree must hold for the check to mean anything.
REQUIRED = ["libVexa_EncMgr.so", "libVexa_Log.so", "qzenc", "PlugIns/kxav.so", "PlugIns/kxx264.so"]
# Exported names of the libraries the codec plug-ins and qzenc carry.
CODEC_SYMBOL = re.compile(r"^(av|avio|avcodec|avformat|avutil|ff|sws|swr|swscale|swresample|x264|vpx|vp9|"
                          r"aom|av1|opus|lame|mp3|vorbis|ogg|oggpack|dav1d)_")


class Failure(Exception):
    pass


def is_elf(path):
    with open(path, "rb") as f:
        return f.read(4) == b"\x7fELF"


def elf_modules(root):
    """Relative paths of the ELF files (not symbolic links) under root."""
    found = []
    for d, _, files in os.walk(root):
        for n in files:
            p = os.path.join(d, n)
            if not os.path.islink(p) and os.path.isfile(p) and is_elf(p):
                found.append(os.path.relpath(p, root))
    return sorted(found)


def run(cmd):
    r = subprocess.run(cmd, capture_output=True, text=True)
    if r.returncode != 0:
        raise Failure("%s failed (%d): %s" % (" ".join(cmd), r.returncode, r.stderr.strip()))
    return r.stdout


def needed(path):
    return re.findall(r"\(NEEDED\)\s+Shared library: \[([^\]]+)\]", run(["readelf", "-d", "-W", path]))


def resolved(path):
    """(name, resolved path or None) for each line of ldd's answer."""
    out = []
    for line in run(["ldd", path]).splitlines():
        line = line.strip()
        m = re.match(r"^(\S+) => not found", line)
        if m:
            out.append((m.group(1), None))
            continue
        m = re.match(r"^(\S+) => (\S+) \(0x", line)
        if m:
            out.append((m.group(1), m.group(2)))
            continue
        m = re.match(r"^(\S+) \(0x", line)
        if m:
            out.append((os.path.basename(m.group(1)), m.group(1)))
            continue
        if line:
            raise Failure("ldd %s: unread line %r" % (path, line))
    return out


def exported_codec_symbols(path):
    out = run(["nm", "-D", "--defined-only", path])
    names = [ln.split()[-1] for ln in out.splitlines() if ln.strip()]
    return [n for n in names if CODEC_SYMBOL.match(n)]


def check_modules(root, rels, allowed, own_names):
    """Problems found in the modules rels (relative to root)."""
    problems = []
    for rel in rels:
        path = os.path.join(root, rel)
        names = needed(path)
        print("  %-24s %s" % (rel, " ".join(names)))
        for n in names:
            if n not in allowed and n not in own_names:
                problems.append("%s needs %s" % (rel, n))
        for name, where in resolved(path):
            if where is None:
                problems.append("%s: ldd finds no %s" % (rel, name))
            elif not os.path.realpath(where).startswith(os.path.realpath(root) + os.sep) \
                    and os.path.basename(where) not in allowed:
                problems.append("%s loads %s" % (rel, where))
        syms = exported_codec_symbols(path)
        if syms:
            problems.append("%s exports %d symbols of its codec libraries (%s...)" %
                            (rel, len(syms), ", ".join(syms[:4])))
    return problems


def tree_modules(tree):
    if not os.path.isdir(tree):
        raise Failure("no installed tree at %s (scripts/build.sh installs it)" % tree)
    rels = elf_modules(tree)
    missing = [r for r in REQUIRED if r not in rels]
    if missing:
        raise Failure("%s holds no %s" % (tree, ", ".join(missing)))
    return rels


def case_dist(a):
    rels = tree_modules(a.tree)
    return check_modules(a.tree, rels, RUNTIMES, {os.path.basename(r) for r in rels})


def case_build(a):
    if not a.build_bin:
        raise Failure("the build case needs --build-bin")
    rels = tree_modules(a.tree)
    # bin/ mirrors the tree: the library and programs at its top, plug-ins in PlugIns/.
    here = [r for r in rels if os.path.isfile(os.path.join(a.build_bin, r))]
    missing = [r for r in REQUIRED if r not in here]
    if missing:
        raise Failure("%s holds no %s" % (a.build_bin, ", ".join(missing)))
    return check_modules(a.build_bin, here, RUNTIMES | SANITIZERS, {os.path.basename(r) for r in rels})


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--tree", required=True)
    ap.add_argument("--build-bin")
    ap.add_argument("case", choices=["dist", "build"])
    a = ap.parse_args()
    try:
        problems = {"dist": case_dist, "build": case_build}[a.case](a)
    except Failure as e:
        print("FAIL: %s" % e)
        return 1
    for p in problems:
        print("FAIL: %s" % p)
    if problems:
        return 1
    print("PASS: every module needs the C and C++ runtimes only")
    return 0


if __name__ == "__main__":
    sys.exit(main())

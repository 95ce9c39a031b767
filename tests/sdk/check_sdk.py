#!/usr/bin/env python3
"""Checks the SDK as an outside author meets it.

Cases:
  outside      builds tests/sdk/outside (a host and a plug-in, written only
               against the installed package) against the installed tree,
               checks the plug-in module (name, plain exports, on the 32-bit
               build no runtime DLLs), runs the host (under wine) and checks
               the file it wrote byte for byte; runs qzcheck on the plug-in
               when the tree has it; and checks that vexa_add_plugin warns
               about a module name the manager would not load.
  readme_page  runs the README's plug-in author's page (its command block
               for this platform) as it stands, with VEXA at the tree (on
               the 32-bit build: the unpacked cpack archive), then checks
               that qzenc wrote through the plug-in: tone.u8 equals qzenc's
               WAVE of the same tone, converted to 8 bits.
  pkgconfig    natively: the host and the plug-in built with plain cc and
               the tree's pkg-config files, run, and the file checked.
  versioninfo  32-bit: every DLL and EXE of the build's install tree carries
               its version resource (read back with GetFileVersionInfoW
               under wine); a module without one is reported.
  package      32-bit: cpack makes Vexa_EncMgr-<version>-win32.zip holding
               the install tree, the SDK page and the licence texts.

Exit 0 pass, 1 fail.

usage: check_sdk.py --source DIR --build DIR --tree DIR --version X.Y.Z
                    --product NAME [--wine --versioninfo EXE] CASE
"""
import argparse
import os
import re
import shutil
import struct
import subprocess
import sys
import zipfile

SECTION = "## A plug-in from an empty folder"
HOST_SAMPLES = 4000


sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "samples"))
from check_samples import Failure, check, run_case  # noqa: E402


class Env:
    def __init__(self, a):
        self.source = os.path.abspath(a.source)
        self.build = os.path.abspath(a.build)
        self.tree = os.path.abspath(a.tree)
        self.version = a.version
        self.product = a.product
        self.wine = a.wine
        self.versioninfo = a.versioninfo
        self.exe = ".exe" if self.wine else ""
        self.mod = ".dll" if self.wine else ".so"

    def host_path(self, p):
        p = os.path.abspath(p)
        return "Z:" + p.replace("/", "\\") if self.wine else p

    def toolchain(self, tree):
        return os.path.join(tree, "lib", "cmake", "VexaEncMgr", "mingw-i686-posix.cmake")

    def need_tree(self):
        cfg = os.path.join(self.tree, "lib", "cmake", "VexaEncMgr", "VexaEncMgrConfig.cmake")
        if not os.path.isfile(cfg):
            raise Failure("no installed SDK tree at %s (scripts/build.sh installs it)" % self.tree)

    def qzcheck(self, tree):
        p = os.path.join(tree, "qzcheck" + self.exe)
        return p if os.path.isfile(p) else None


def run(cmd, cwd=None, env=None, what=None, expect=0):
    e = dict(os.environ)
    e["LC_ALL"] = "C.UTF-8"
    if env:
        e.update(env)
    r = subprocess.run(cmd, cwd=cwd, env=e, stdin=subprocess.DEVNULL, capture_output=True, timeout=900)
    out = r.stdout.decode("utf-8", "replace").replace("\r\n", "\n")
    err = r.stderr.decode("utf-8", "replace").replace("\r\n", "\n")
    if expect is not None and r.returncode != expect:
        raise Failure("%s exited with %d, expected %d\n--- stdout\n%s--- stderr\n%s"
                      % (what or " ".join(cmd), r.returncode, expect, out, err))
    return r.returncode, out, err


def program(env, path, args, cwd=None, what=None, expect=0):
    cmd = (["wine", path] if env.wine else [path]) + args
    return run(cmd, cwd=cwd, what=what or os.path.basename(path), expect=expect)


def expected_u8(samples16):
    """The 8-bit bytes kxpcm8 makes of 16-bit samples: (s + 32768) >> 8."""
    return bytes(((s + 32768) >> 8) for s in samples16)


def host_tone():
    return [struct.unpack("<h", struct.pack("<H", (i * 251) & 0xFFFF))[0] for i in range(HOST_SAMPLES)]


def wave_samples(path):
    """The 16-bit samples of a RIFF/WAVE file's data chunk."""
    data = open(path, "rb").read()
    if data[:4] != b"RIFF" or data[8:12] != b"WAVE":
        raise Failure("%s is not a RIFF/WAVE file" % path)
    pos = 12
    while pos + 8 <= len(data):
        tag, size = data[pos:pos + 4], struct.unpack("<I", data[pos + 4:pos + 8])[0]
        if tag == b"data":
            body = data[pos + 8:pos + 8 + size]
            return list(struct.unpack("<%dh" % (len(body) // 2), body))
        pos += 8 + size + (size & 1)
    raise Failure("%s has no data chunk" % path)


def configure_and_build(env, src, bld, tree, extra=()):
    cmd = ["cmake", "-S", src, "-B", bld, "-DCMAKE_PREFIX_PATH=" + tree, "-DCMAKE_BUILD_TYPE=Release"]
    if env.wine:
        cmd += ["--toolchain", env.toolchain(tree)]
    _, out, err = run(cmd + list(extra), what="configuring %s" % src)
    run(["cmake", "--build", bld], what="building %s" % src)
    return out + err


def exports_and_imports(env, module):
    if env.wine:
        _, out, _ = run(["i686-w64-mingw32-objdump", "-p", module])
        m = re.search(r"\[Ordinal/Name Pointer\] Table\n((?:\s+\[\s*\d+\] \S+\n)+)", out)
        exports = re.findall(r"\] (\S+)", m.group(1)) if m else []
        imports = re.findall(r"DLL Name: (\S+)", out)
    else:
        _, out, _ = run(["nm", "-D", "--defined-only", module])
        exports = [l.split()[-1] for l in out.splitlines() if re.search(r" [TDBR] ", l)]
        _, out, _ = run(["readelf", "-d", module])
        imports = re.findall(r"Shared library: \[(\S+)\]", out)
    return exports, imports


def check_plugin_module(env, module):
    check(os.path.isfile(module), "plug-in module %s exists" % os.path.basename(module))
    exports, imports = exports_and_imports(env, module)
    check({"GetEncoders", "GetFileFormats"} <= set(exports),
          "%s exports GetEncoders and GetFileFormats by plain name (exports: %s)"
          % (os.path.basename(module), " ".join(exports)))
    extra = [x for x in exports if x not in ("GetEncoders", "GetFileFormats") and not x.startswith("_")]
    check(not extra, "%s exports nothing else (extra: %s)" % (os.path.basename(module), " ".join(extra)))
    if env.wine:
        system = {"kernel32.dll", "msvcrt.dll", "user32.dll", "advapi32.dll", "ntdll.dll"}
        others = [d for d in imports if d.lower() not in system]
        check(not others, "%s imports only system DLLs (static runtime; others: %s)"
              % (os.path.basename(module), " ".join(others)))


def qzcheck_step(env, tree, module):
    qz = env.qzcheck(tree)
    if not qz:
        print("  SKIP step: %s has no qzcheck%s yet, so the plug-in is not validated "
              "(the step runs once the tree ships it)" % (tree, env.exe))
        return
    rc, out, err = program(env, qz, [env.host_path(module)], what="qzcheck", expect=None)
    print(out.rstrip())
    check(rc == 0, "qzcheck passes %s (exit %d)%s" % (os.path.basename(module), rc,
                                                      "" if rc == 0 else "\n" + err))


def case_outside(env, tmp):
    env.need_tree()
    src = os.path.join(env.source, "tests", "sdk", "outside")
    bld = os.path.join(tmp, "build")
    rundir = os.path.join(tmp, "run")
    configure_and_build(env, src, bld, env.tree)
    run(["cmake", "--install", bld, "--prefix", rundir], what="installing the outside project")
    module = os.path.join(rundir, "PlugIns", "kxpcm8" + env.mod)
    check(not os.path.exists(os.path.join(bld, "libkxpcm8" + env.mod)), "no lib prefix on the module")
    check_plugin_module(env, module)
    for f in (["Vexa_EncMgr.dll", "Vexa_Log.dll"] if env.wine else ["libVexa_EncMgr.so", "libVexa_Log.so"]):
        check(os.path.isfile(os.path.join(rundir, f)), "the install put %s beside the host" % f)
    _, out, _ = program(env, os.path.join(rundir, "pcm8host" + env.exe), [], cwd=rundir)
    got = open(os.path.join(rundir, "tone.u8"), "rb").read()
    check(got == expected_u8(host_tone()),
          "pcm8host wrote tone.u8 through kxpcm8: %d bytes, each (s + 32768) >> 8" % len(got))
    qzcheck_step(env, env.tree, module)

    # vexa_add_plugin on a module the manager would not load (a name without
    # "kx") warns; a stdcall function it exports keeps its plain name.
    bad = os.path.join(tmp, "badname")
    os.makedirs(bad)
    with open(os.path.join(bad, "probe.c"), "w") as f:
        f.write('#include "VexaPlugin.h"\n'
                "VEXA_PLUGIN_EXPORT int32_t VEXA_CALL PluginProbe(int32_t a, int32_t b);\n"
                "VEXA_PLUGIN_EXPORT int32_t VEXA_CALL PluginProbe(int32_t a, int32_t b) { return a + b; }\n")
    with open(os.path.join(bad, "CMakeLists.txt"), "w") as f:
        f.write("cmake_minimum_required(VERSION 3.21)\nproject(badname C)\n"
                "find_package(VexaEncMgr 1 CONFIG REQUIRED)\nvexa_add_plugin(probe probe.c)\n")
    log = configure_and_build(env, bad, os.path.join(bad, "build"), env.tree)
    check("loads only modules named kx*" in log, "vexa_add_plugin(probe ...) warns that kx* is needed")
    exports, _ = exports_and_imports(env, os.path.join(bad, "build", "probe" + env.mod))
    check("PluginProbe" in exports, "a stdcall export keeps its plain name (exports: %s)" % " ".join(exports))


def readme_blocks(source):
    text = open(os.path.join(source, "README.md"), encoding="utf-8").read()
    at = text.find("\n" + SECTION + "\n")
    if at < 0:
        raise Failure("README.md has no section %r" % SECTION)
    body = text[at + len(SECTION) + 2:]
    end = body.find("\n## ")
    body = body[:end] if end >= 0 else body
    return re.findall(r"```sh\n(.*?)```", body, re.S)


def page_script(env, block, tree):
    lines = []
    for line in block.splitlines():
        if line.startswith("VEXA="):
            line = "VEXA=" + tree
        lines.append(line)
    script = "\n".join(lines) + "\n"
    if not env.qzcheck(tree):
        q = re.compile(r'^(wine )?"\$VEXA/qzcheck[^\n]*$', re.M)
        check(q.search(script) is not None, "the page runs qzcheck on the plug-in")
        script = q.sub('echo "SKIP step: no qzcheck in the SDK tree yet; the page\'s qzcheck command is left out"',
                       script)
    return script


def case_readme_page(env, tmp):
    blocks = readme_blocks(env.source)
    check(len(blocks) == 2, "the page has two command blocks (32-bit, native)")
    block = blocks[0] if env.wine else blocks[1]
    if env.wine:
        name = "Vexa_EncMgr-%s-win32" % env.version
        check(re.search(r"^VEXA=\$HOME/%s$" % name, block, re.M) is not None,
              "the page's VEXA names the archive of this version (%s)" % name)
    if env.wine:
        # What a user gets: the archive, unpacked.
        zpath = make_package(env, tmp)
        with zipfile.ZipFile(zpath) as z:
            z.extractall(os.path.join(tmp, "sdk"))
        tree = os.path.join(tmp, "sdk", os.path.basename(zpath)[:-4])
        for root, _, files in os.walk(tree):
            for f in files:
                if f.endswith((".exe", ".dll")):
                    os.chmod(os.path.join(root, f), 0o755)
    else:
        env.need_tree()
        tree = env.tree
    work = os.path.join(tmp, "author")
    os.makedirs(work)
    script = page_script(env, block, tree)
    print("  running the page's commands in %s:\n%s" % (work, script))
    _, out, err = run(["bash", "-euo", "pipefail", "-c", script], cwd=work, what="the README page's commands")
    print(out.rstrip())
    check("codec_name=pcm_u8" in out, "ffprobe reads tone.u8 as pcm_u8")
    home = os.path.join(work, "kxpcm8")
    rundir = os.path.join(home, "run")
    u8 = open(os.path.join(home, "tone.u8"), "rb").read()
    check(len(u8) == 8000, "qzenc wrote one second at 8 kHz mono through kxpcm8 (%d bytes)" % len(u8))
    # The same tone through the sample WAVE format (with kxraw's PCMS): kxpcm8
    # must hold the same samples at 8 bits.
    for kx in ("kxwave", "kxraw"):
        shutil.copy(os.path.join(tree, "PlugIns", kx + env.mod), os.path.join(rundir, "PlugIns"))
    program(env, os.path.join(rundir, "qzenc" + env.exe),
            ["--test", "--no-video", "--test-rate", "8000", "--test-channels", "1", "--duration", "1",
             "-q", "-o", "tone.wav"], cwd=home)
    pcm = wave_samples(os.path.join(home, "tone.wav"))
    check(u8 == expected_u8(pcm), "tone.u8 is qzenc's WAVE of the same tone at 8 bits")
    check(len(set(u8)) > 16, "the tone is not silence (%d distinct bytes)" % len(set(u8)))


def case_pkgconfig(env, tmp):
    env.need_tree()
    src = os.path.join(env.source, "tests", "sdk", "outside")
    pc = {"PKG_CONFIG_PATH": os.path.join(env.tree, "lib", "pkgconfig")}

    def flags(*args):
        _, out, _ = run(["pkg-config"] + list(args), env=pc)
        return out.split()

    _, ver, _ = run(["pkg-config", "--modversion", "vexa-encmgr"], env=pc)
    check(ver.strip() == env.version, "vexa-encmgr.pc has version %s (got %s)" % (env.version, ver.strip()))
    rundir = os.path.join(tmp, "run")
    os.makedirs(os.path.join(rundir, "PlugIns"))
    module = os.path.join(rundir, "PlugIns", "kxpcm8.so")
    run(["cc", "-std=c11", "-Wall", "-Wextra", "-Werror", "-shared", "-fPIC", "-fvisibility=hidden"]
        + flags("--cflags", "vexa-plugin") + [os.path.join(src, "kxpcm8.c"), "-o", module],
        what="cc with vexa-plugin.pc")
    check_plugin_module(env, module)
    host = os.path.join(rundir, "pcm8host")
    run(["cc", "-std=c11", "-Wall", "-Wextra", "-Werror"] + flags("--cflags", "vexa-encmgr")
        + [os.path.join(src, "pcm8host.c"), "-o", host] + flags("--libs", "vexa-encmgr")
        + ["-Wl,-rpath,$ORIGIN"], what="cc with vexa-encmgr.pc")
    for f in ("libVexa_EncMgr.so", "libVexa_Log.so"):
        shutil.copy(os.path.join(env.tree, f), rundir)
    program(env, host, [], cwd=rundir)
    got = open(os.path.join(rundir, "tone.u8"), "rb").read()
    check(got == expected_u8(host_tone()), "the pkg-config host wrote tone.u8 through kxpcm8")


def install_tree(env, tmp):
    tree = os.path.join(tmp, "install")
    run(["cmake", "--install", env.build, "--prefix", tree], what="installing the build tree")
    return tree


def case_versioninfo(env, tmp):
    tree = install_tree(env, tmp)
    modules = sorted(os.path.join(r, f) for r, _, fs in os.walk(tree) for f in fs
                     if f.lower().endswith((".dll", ".exe")))
    names = {os.path.relpath(m, tree).replace(os.sep, "/") for m in modules}
    for need in ("Vexa_EncMgr.dll", "Vexa_Log.dll", "qzenc.exe", "PlugIns/kxraw.dll"):
        check(need in names, "the install tree ships %s" % need)
    _, out, _ = program(env, env.versioninfo, [env.product, env.version] + [env.host_path(m) for m in modules],
                        what="versioninfo over %d modules" % len(modules), expect=None)
    print(out.rstrip())
    passed = [l for l in out.splitlines() if l.startswith("PASS ")]
    check(len(passed) == len(modules) and "FAIL" not in out,
          "every shipped module (%d) carries its version resource" % len(modules))
    # The reader reports a module without one (its own test program has none).
    rc, out, _ = program(env, env.versioninfo, [env.product, env.version, env.host_path(env.versioninfo)],
                         expect=None)
    check(rc == 1 and "no version resource" in out, "a module without a version resource is reported")
    rc, out, _ = program(env, env.versioninfo, [env.product, "0.0.1", env.host_path(modules[0])], expect=None)
    check(rc == 1 and "FileVersion" in out, "a version other than the project's is reported")


def make_package(env, tmp, licenses_dir=None):
    out = os.path.join(tmp, "package")
    e = {"VEXA_DIST_LICENSES_DIR": licenses_dir} if licenses_dir else None
    run(["cpack", "-G", "ZIP", "-B", out, "--config", os.path.join(env.build, "CPackConfig.cmake")],
        env=e, what="cpack")
    zpath = os.path.join(out, "Vexa_EncMgr-%s-win32.zip" % env.version)
    check(os.path.isfile(zpath), "cpack made %s" % os.path.basename(zpath))
    return zpath


def case_package(env, tmp):
    lic = os.path.join(tmp, "dist-licenses")
    os.makedirs(lic)
    with open(os.path.join(lic, "example-codec.txt"), "w") as f:
        f.write("licence text placed into the dist tree\n")
    zpath = make_package(env, tmp, lic)
    top = os.path.basename(zpath)[:-4] + "/"
    with zipfile.ZipFile(zpath) as z:
        names = [n for n in z.namelist() if not n.endswith("/")]
        check(all(n.startswith(top) for n in names), "every entry lies under %s" % top)
        entries = {n[len(top):] for n in names}
        page = z.read(top + "README.md").decode("utf-8")
    tree = install_tree(env, tmp)
    installed = {os.path.relpath(os.path.join(r, f), tree).replace(os.sep, "/")
                 for r, _, fs in os.walk(tree) for f in fs}
    check(installed <= entries, "the archive holds the whole install tree (missing: %s)"
          % " ".join(sorted(installed - entries)))
    expected = {"Vexa_EncMgr.dll", "Vexa_Log.dll", "qzenc.exe", "lib/libVexa_EncMgr.dll.a",
                "lib/Vexa_EncMgr.def", "include/Vexa_EncMgr.h", "include/VexaPlugin.h", "include/VexaPluginLog.h",
                "include/VexaTypes.h", "include/Vexa_Log.h", "PlugIns/kxraw.dll", "PlugIns/kxwave.dll",
                "PlugIns/kxy4m.dll", "PlugIns/kxavi.dll", "lib/cmake/VexaEncMgr/VexaEncMgrConfig.cmake",
                "lib/cmake/VexaEncMgr/VexaEncMgrConfigVersion.cmake",
                "lib/cmake/VexaEncMgr/VexaAddPlugin.cmake", "lib/cmake/VexaEncMgr/mingw-i686-posix.cmake",
                "examples/pcm8/CMakeLists.txt", "examples/pcm8/kxpcm8.c", "examples/pcm8/pcm8host.c",
                "README.md", "licenses/example-codec.txt"}
    src_lic = os.path.join(env.source, "licenses")
    if os.path.isdir(src_lic):
        expected |= {"licenses/" + os.path.relpath(os.path.join(r, f), src_lic).replace(os.sep, "/")
                     for r, _, fs in os.walk(src_lic) for f in fs}
    check(expected <= entries, "the archive holds the expected entries (missing: %s)"
          % " ".join(sorted(expected - entries)))
    stray = entries - installed - {"licenses/example-codec.txt"}
    check(not stray, "the archive holds nothing beyond the tree and its licences (extra: %s)"
          % " ".join(sorted(stray)))
    for heading in ("## Using the library from a host", "## Writing a plug-in", SECTION):
        check(heading in page, "the archive's README.md has %r" % heading)
    check("## Building by hand" not in page, "the archive's README.md leaves out the project's build notes")


CASES = {
    "outside": case_outside,
    "readme_page": case_readme_page,
    "pkgconfig": case_pkgconfig,
    "versioninfo": case_versioninfo,
    "package": case_package,
}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--source", required=True)
    ap.add_argument("--build", required=True)
    ap.add_argument("--tree", required=True)
    ap.add_argument("--version", required=True)
    ap.add_argument("--product", required=True)
    ap.add_argument("--wine", action="store_true")
    ap.add_argument("--versioninfo")
    ap.add_argument("case", choices=sorted(CASES))
    a = ap.parse_args()
    return run_case(CASES[a.case], Env(a), "vexasdk_")


if __name__ == "__main__":
    sys.exit(main())

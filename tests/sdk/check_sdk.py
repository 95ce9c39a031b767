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
  readme_host  builds the README's host example (myhost.c) and CMake recipe
               (the fences marked file=NAME) as written against the tree,
               with -Wall -Wextra -Werror, installs it and runs the installed
               program from another folder (under wine): it must find the
               library and its plug-ins and write clip.avi, which ffprobe
               reads back; natively also the README's pkg-config block (the
               fence marked test=pkgconfig), run as written.
  licences     the tree's LICENSE (MIT) and licenses/README.md: a licence
               row for every module the tree ships, kxx264 GPL-2.0-or-later,
               kxav FFmpeg's and LAME's LGPL and BSD-3-Clause, and every
               licence folder the table points at present and not empty.
  pkgconfig    natively: the host and the plug-in built with plain cc and
               the tree's pkg-config files, run, and the file checked.
  versioninfo  32-bit: every DLL and EXE of the build's install tree carries
               its version resource (read back with GetFileVersionInfoW
               under wine), with the project's copyright, and Comments that
               name the licences the README's table gives the module; a
               module without one is reported; an outside plug-in built with
               vexa_add_plugin carries one of its own project's version and
               name, or of the values it sets.
  package      32-bit: cpack makes Vexa_EncMgr-<version>-win32.zip holding
               the install tree, the SDK page, LICENSE, licenses/README.md
               (naming every shipped module) and the licence texts.

Exit 0 pass, 1 fail.

usage: check_sdk.py --source DIR --build DIR --tree DIR --version X.Y.Z
                    --product NAME --copyright TEXT [--wine --versioninfo EXE] CASE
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
LICENCES = "## Licences"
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
        self.copyright = a.copyright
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


def section_of(text, heading, what="README.md"):
    """The body of the '## ' section HEADING of a Markdown text."""
    at = text.find("\n" + heading + "\n")
    if at < 0:
        raise Failure("%s has no section %r" % (what, heading))
    body = text[at + len(heading) + 2:]
    end = body.find("\n## ")
    return body[:end] if end >= 0 else body


def readme_text(source):
    return open(os.path.join(source, "README.md"), encoding="utf-8").read()


def readme_blocks(source):
    return re.findall(r"```sh\n(.*?)```", section_of(readme_text(source), SECTION), re.S)


def marked_fences(text):
    """The fenced blocks whose info string marks them (```c file=myhost.c,
    ```sh test=pkgconfig): {"file=myhost.c": body, ...}."""
    return {m.group(1): m.group(2)
            for m in re.finditer(r"^```\w+ ((?:file|test)=\S+)\n(.*?)^```$", text, re.S | re.M)}


LICENCE_ID = re.compile(r"\b(?:L?GPL-\d\.\d-or-later|BSD-[23]-Clause|MIT)\b")


def licence_rows(text, what):
    """The licence table of a text holding the '## Licences' section:
    {module base name: set of licence identifiers}. A row whose licences
    read "as `kxav`" takes that module's."""
    rows, alias = {}, {}
    for line in section_of(text, LICENCES, what).splitlines():
        cells = [c.strip() for c in line.strip().strip("|").split("|")]
        if len(cells) != 4 or not cells[0].startswith("`"):
            continue
        ids = set(LICENCE_ID.findall(cells[2]))
        same = re.match(r"as `([^`]+)`", cells[2])
        for name in re.findall(r"`([^`]+)`", cells[0]):
            base = re.sub(r"\.(dll|exe|so)$", "", name.split("/")[-1])
            rows[base] = ids
            if same:
                alias[base] = same.group(1)
    for base, other in alias.items():
        check(other in rows, "%s: the licence row of %s takes %s's, which has a row" % (what, base, other))
        rows[base] = rows[other]
    check(rows, "%s holds the licence table" % what)
    return rows


def module_base(path):
    return re.sub(r"\.(dll|exe|so)$", "", os.path.basename(path))


def shipped_modules(tree):
    """Every DLL and EXE (natively every ELF module and program) of a tree."""
    found = []
    for r, _, fs in os.walk(tree):
        for f in fs:
            p = os.path.join(r, f)
            if f.lower().endswith((".dll", ".exe", ".so")):
                found.append(p)
            elif os.access(p, os.X_OK) and open(p, "rb").read(4) == b"\x7fELF":
                found.append(p)
    return sorted(found)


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


AVI_PROBE = ["ffprobe", "-v", "error", "-count_frames", "-of", "default=noprint_wrappers=1",
             "-show_entries", "stream=codec_type,width,height,nb_read_frames,sample_rate,channels"]


def check_clip(path, what):
    """clip.avi as the README's host writes it: 1 s of 640x480 at 30 fps as
    352x288 at 25 fps, and 48 kHz stereo as 44.1 kHz stereo."""
    check(os.path.isfile(path), "%s wrote %s" % (what, os.path.basename(path)))
    _, out, _ = run(AVI_PROBE + [path], what="ffprobe %s" % path)
    fields = dict(l.split("=", 1) for l in out.split() if "=" in l)
    check(out.count("codec_type=") == 2, "%s: ffprobe finds two streams" % what)
    check((fields.get("width"), fields.get("height")) == ("352", "288"),
          "%s: the video is 352x288 (%sx%s)" % (what, fields.get("width"), fields.get("height")))
    check(re.search(r"codec_type=video\s+width=352\s+height=288\s+nb_read_frames=25\b", out) is not None,
          "%s: 25 frames of video (one second at 25 fps)\n%s" % (what, out))
    check((fields.get("sample_rate"), fields.get("channels")) == ("44100", "2"),
          "%s: the audio is 44.1 kHz stereo" % what)


def case_readme_host(env, tmp):
    env.need_tree()
    fences = marked_fences(section_of(readme_text(env.source), "## Using the library from a host"))
    for name in ("file=myhost.c", "file=CMakeLists.txt"):
        check(name in fences, "the host section has the fence marked %s" % name)
    src = os.path.join(tmp, "myhost")
    os.makedirs(src)
    for name in ("myhost.c", "CMakeLists.txt"):
        with open(os.path.join(src, name), "w") as f:
            f.write(fences["file=" + name])
    bld = os.path.join(tmp, "build")
    rundir = os.path.join(tmp, "run")
    configure_and_build(env, src, bld, env.tree, ["-DCMAKE_C_FLAGS=-Wall -Wextra -Werror"])
    run(["cmake", "--install", bld, "--prefix", rundir], what="installing the README's host")
    host = os.path.join(rundir, "myhost" + env.exe)
    libs = ["Vexa_EncMgr.dll", "Vexa_Log.dll"] if env.wine else ["libVexa_EncMgr.so", "libVexa_Log.so"]
    for f in libs + ["PlugIns/kxavi" + env.mod, "PlugIns/kxraw" + env.mod]:
        check(os.path.isfile(os.path.join(rundir, f)), "the recipe installed %s beside the host" % f)
    if not env.wine:
        _, out, _ = run(["readelf", "-d", host])
        check(re.search(r"\((?:RUNPATH|RPATH)\)\s+Library (?:runpath|rpath): \[\$ORIGIN\]", out) is not None,
              "the installed host's RUNPATH is $ORIGIN")
    # Run from another folder, with no library path: the program finds the
    # library beside itself and the library its PlugIns.
    elsewhere = os.path.join(tmp, "elsewhere")
    os.makedirs(elsewhere)
    os.environ.pop("LD_LIBRARY_PATH", None)
    _, out, _ = program(env, host, [], cwd=elsewhere, what="the installed myhost")
    check("wrote clip.avi" in out, "myhost reports the file written")
    check_clip(os.path.join(elsewhere, "clip.avi"), "the installed myhost")
    if env.wine:
        return
    block = fences.get("test=pkgconfig")
    check(block is not None, "the host section has the pkg-config block (test=pkgconfig)")
    pc = os.path.join(tmp, "pkgconfig")
    os.makedirs(pc)
    shutil.copy(os.path.join(src, "myhost.c"), pc)
    script = "VEXA=%s\n%s" % (env.tree, block)
    print("  running the README's pkg-config block in %s:\n%s" % (pc, script))
    run(["bash", "-euo", "pipefail", "-c", script], cwd=pc, env={"CFLAGS": ""},
        what="the README's pkg-config block")
    check_clip(os.path.join(pc, "clip.avi"), "the pkg-config myhost")


def case_licences(env, tmp):
    env.need_tree()
    text = open(os.path.join(env.tree, "LICENSE"), encoding="utf-8").read()
    check("MIT License" in text and "the Vexa developers" in text, "the tree's LICENSE is the MIT licence")
    page = os.path.join(env.tree, "licenses", "README.md")
    check(os.path.isfile(page), "the tree holds licenses/README.md")
    table = open(page, encoding="utf-8").read()
    rows = licence_rows(table, "licenses/README.md")
    modules = {module_base(m) for m in shipped_modules(env.tree)}
    check(len(modules) >= 10, "the tree ships its modules (%s)" % " ".join(sorted(modules)))
    check(not modules - set(rows), "licenses/README.md has a row for every shipped module (missing: %s)"
          % " ".join(sorted(modules - set(rows))))
    check(rows.get("kxx264") == {"GPL-2.0-or-later"}, "kxx264's row is GPL-2.0-or-later")
    check({"LGPL-2.1-or-later", "LGPL-2.0-or-later", "BSD-3-Clause"} <= rows.get("kxav", set()),
          "kxav's row names FFmpeg's and LAME's LGPL and the BSD libraries")
    check("BSD-2-Clause" in rows.get("qzenc", set()), "qzenc's row names dav1d's BSD-2-Clause (its AV1 decoder)")
    # Every licence folder the table points at is in the tree (the MinGW-w64
    # runtime's and musl's math functions' only where modules carry them:
    # the 32-bit tree).
    folders = set(re.findall(r"`licenses/([\w.-]+)/`", table))
    if not env.wine:
        folders.discard("mingw-w64")
        folders.discard("musl")
    check(folders, "the table points at the licence folders")
    for d in sorted(folders):
        held = os.listdir(os.path.join(env.tree, "licenses", d)) if os.path.isdir(
            os.path.join(env.tree, "licenses", d)) else []
        check(held, "licenses/%s/ holds the texts the table points at (%s)" % (d, " ".join(held)))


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


def version_values(out):
    """versioninfo's report: {file: {"status": PASS or FAIL, Name: value}}."""
    files, cur = {}, None
    for line in out.splitlines():
        m = re.match(r"(PASS|FAIL) (.+)$", line)
        if m:
            cur = files.setdefault(m.group(2), {"status": m.group(1)})
        elif cur is not None and line.startswith("  ") and ": " in line:
            name, value = line[2:].split(": ", 1)
            cur[name] = value
    return files


def read_versions(env, expect, modules, what):
    args = ["%s=%s" % kv for kv in expect] + [env.host_path(m) for m in modules]
    rc, out, _ = program(env, env.versioninfo, args, what=what, expect=None)
    print(out.rstrip())
    return rc, out, version_values(out)


def case_versioninfo(env, tmp):
    tree = install_tree(env, tmp)
    modules = [m for m in shipped_modules(tree) if m.lower().endswith((".dll", ".exe"))]
    names = {os.path.relpath(m, tree).replace(os.sep, "/") for m in modules}
    for need in ("Vexa_EncMgr.dll", "Vexa_Log.dll", "qzenc.exe", "PlugIns/kxraw.dll"):
        check(need in names, "the install tree ships %s" % need)
    expect = [("ProductName", env.product), ("ProductVersion", env.version), ("FileVersion", env.version),
              ("LegalCopyright", env.copyright)]
    _, out, values = read_versions(env, expect, modules, "versioninfo over %d modules" % len(modules))
    passed = [l for l in out.splitlines() if l.startswith("PASS ")]
    check(len(passed) == len(modules) and "FAIL" not in out,
          "every shipped module (%d) carries its version resource, with the project's copyright"
          % len(modules))
    # Comments name the licences the README's table gives each module.
    rows = licence_rows(readme_text(env.source), "README.md")
    for m in modules:
        base = module_base(m)
        check(base in rows, "the README's licence table has a row for %s" % base)
        comments = values.get(env.host_path(m), {}).get("Comments", "")
        missing = sorted(i for i in rows[base] if i not in comments)
        check(not missing, "%s's Comments name %s (Comments: %r; missing: %s)"
              % (base, ", ".join(sorted(rows[base])), comments, " ".join(missing)))
    # The reader reports a module without one (its own test program has none).
    rc, out, _ = program(env, env.versioninfo, [env.host_path(env.versioninfo)], expect=None)
    check(rc == 1 and "no version resource" in out, "a module without a version resource is reported")
    rc, out, _ = program(env, env.versioninfo, ["FileVersion=0.0.1", env.host_path(modules[0])], expect=None)
    check(rc == 1 and "FileVersion" in out, "a version other than the expected one is reported")

    # Outside plug-ins: one with the defaults (the outside project's own
    # version and name), one that sets every value.
    src = os.path.join(tmp, "outside-vi")
    os.makedirs(src)
    shutil.copy(os.path.join(env.source, "tests", "sdk", "outside", "kxpcm8.c"), src)
    with open(os.path.join(src, "CMakeLists.txt"), "w") as f:
        f.write("cmake_minimum_required(VERSION 3.21)\n"
                "project(pcm8tools VERSION 2.4.1 LANGUAGES C)\n"
                "find_package(VexaEncMgr 1 CONFIG REQUIRED)\n"
                "vexa_add_plugin(kxplain kxpcm8.c)\n"
                "vexa_add_plugin(kxnamed kxpcm8.c DESCRIPTION \"8-bit PCM, \\\"raw\\\" file format\"\n"
                "                PRODUCT \"PCM8 Tools\" COMPANY \"Example Audio Ltd\"\n"
                "                COPYRIGHT \"Copyright (C) 2027 Example Audio Ltd\" COMMENTS \"BSD-2-Clause\"\n"
                "                VERSION 3.0.7.12)\n")
    bld = os.path.join(src, "build")
    configure_and_build(env, src, bld, env.tree)
    plain, named = os.path.join(bld, "kxplain.dll"), os.path.join(bld, "kxnamed.dll")
    rc, _, v = read_versions(env, [("ProductName", "pcm8tools"), ("CompanyName", "pcm8tools"),
                                   ("FileVersion", "2.4.1"), ("ProductVersion", "2.4.1"),
                                   ("FileDescription", "kxplain plug-in"), ("LegalCopyright", ""),
                                   ("Comments", "")], [plain],
                             "versioninfo over an outside plug-in with the defaults")
    check(rc == 0, "an outside plug-in carries its own project's version (2.4.1) and name")
    ours = [(k, x) for k, x in v.get(env.host_path(plain), {}).items() if "Vexa" in x]
    check(not ours, "an outside plug-in's resource names nothing of this project (%s)" % ours)
    rc, _, _ = read_versions(env, [("ProductName", "PCM8 Tools"), ("CompanyName", "Example Audio Ltd"),
                                   ("FileVersion", "3.0.7.12"), ("ProductVersion", "3.0.7.12"),
                                   ("FileDescription", '8-bit PCM, "raw" file format'),
                                   ("LegalCopyright", "Copyright (C) 2027 Example Audio Ltd"),
                                   ("Comments", "BSD-2-Clause"), ("OriginalFilename", "kxnamed.dll")],
                             [named], "versioninfo over an outside plug-in that sets every value")
    check(rc == 0, "an outside plug-in's DESCRIPTION, PRODUCT, COMPANY, COPYRIGHT, COMMENTS and VERSION "
                   "reach its version resource")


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
        licence = z.read(top + "LICENSE").decode("utf-8") if top + "LICENSE" in z.namelist() else ""
        table = (z.read(top + "licenses/README.md").decode("utf-8")
                 if top + "licenses/README.md" in z.namelist() else "")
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
                "README.md", "LICENSE", "licenses/README.md", "licenses/example-codec.txt",
                "docs/qzenc.md", "docs/qzcheck.md", "docs/formats.md", "docs/sdk.md"}
    src_lic = os.path.join(env.source, "licenses")
    if os.path.isdir(src_lic):
        expected |= {"licenses/" + os.path.relpath(os.path.join(r, f), src_lic).replace(os.sep, "/")
                     for r, _, fs in os.walk(src_lic) for f in fs}
    check(expected <= entries, "the archive holds the expected entries (missing: %s)"
          % " ".join(sorted(expected - entries)))
    stray = entries - installed - {"licenses/example-codec.txt"}
    check(not stray, "the archive holds nothing beyond the tree and its licences (extra: %s)"
          % " ".join(sorted(stray)))
    for heading in ("## Using the library from a host", "## Writing a plug-in", SECTION, LICENCES):
        check(heading in page, "the archive's README.md has %r" % heading)
    check("MIT License" in licence and "the Vexa developers" in licence,
          "the archive's LICENSE is the project's MIT licence")
    rows = licence_rows(table, "licenses/README.md")
    unnamed = sorted({module_base(n) for n in installed if n.lower().endswith((".dll", ".exe"))} - set(rows))
    check(not unnamed, "licenses/README.md has a licence row for every shipped module (missing: %s)"
          % " ".join(unnamed))
    check(rows.get("kxx264") == {"GPL-2.0-or-later"}, "licenses/README.md gives kxx264 GPL-2.0-or-later")
    check("## Quick start" not in page, "the archive's README.md leaves out the project's build notes")


CASES = {
    "outside": case_outside,
    "readme_page": case_readme_page,
    "readme_host": case_readme_host,
    "licences": case_licences,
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
    ap.add_argument("--copyright", required=True)
    ap.add_argument("--wine", action="store_true")
    ap.add_argument("--versioninfo")
    ap.add_argument("case", choices=sorted(CASES))
    a = ap.parse_args()
    return run_case(CASES[a.case], Env(a), "vexasdk_")


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""Runs qzcheck on the plug-ins the project ships and on the faulty fixtures.

Cases:
  shipped         every kx* module in bin/PlugIns (whatever is there, so new
                  plug-ins are covered as they arrive) passes; each written file
                  is read back with ffprobe (by qzcheck's --probe natively; under
                  wine, where no Windows ffprobe exists, by this script from the
                  files kept with --keep and the facts in the --json report)
  shipped_strict  the same at strictness 7 (two files on two threads, random
                  sequences with a fixed --seed)
  shipped_revise  every shipped encoder's revise at strictness 8 passes without a
                  warning (out-of-range values accepted unchanged)
  options         --list, --only-failed, --in-process, bad options, a missing file
  fault_NAME      the fixture kxq_NAME is caught by the test meant for its fault,
                  and qzcheck itself ends normally

usage: check_qzcheck.py --bin DIR [--wine] CASE
"""
import argparse
import glob
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile


sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "samples"))
from check_samples import Failure, check, run_case  # noqa: E402


class Env:
    def __init__(self, bindir, wine):
        self.bin = os.path.abspath(bindir)
        self.wine = wine
        self.ext = ".dll" if wine else ".so"

    def host_path(self, p):
        p = os.path.abspath(p)
        return "Z:" + p.replace("/", "\\") if self.wine else p

    def unix_path(self, p):
        if self.wine and re.match(r"^[Zz]:\\", p):
            return p[2:].replace("\\", "/")
        return p

    def qzcheck(self, args, timeout=1200):
        exe = os.path.join(self.bin, "qzcheck" + (".exe" if self.wine else ""))
        cmd = (["wine", exe] if self.wine else [exe]) + args
        # Output into files, not pipes: a process that outlives qzcheck (a
        # child wine failed to end) must not keep this script waiting.
        with tempfile.TemporaryFile() as fo, tempfile.TemporaryFile() as fe:
            r = subprocess.run(cmd, stdin=subprocess.DEVNULL, stdout=fo, stderr=fe, timeout=timeout)
            fo.seek(0)
            fe.seek(0)
            out = fo.read().decode("utf-8", "replace").replace("\r\n", "\n")
            err = fe.read().decode("utf-8", "replace").replace("\r\n", "\n")
        print("$ qzcheck " + " ".join(args))
        sys.stdout.write(out)
        if err.strip():
            sys.stdout.write("  (stderr)\n" + "".join("  | " + l + "\n" for l in err.strip().splitlines()[-40:]))
        return r.returncode, out

    def run_json(self, args, tmp, timeout=1200):
        j = os.path.join(tmp, "report.json")
        if os.path.exists(j):
            os.remove(j)
        rc, out = self.qzcheck(["--json", self.host_path(j)] + args, timeout)
        check(rc in (0, 1), "qzcheck ended normally (exit status %d)" % rc)
        check(os.path.exists(j), "qzcheck wrote its --json report")
        with open(j) as f:
            return rc, json.load(f), out

    def shipped(self):
        mods = sorted(glob.glob(os.path.join(self.bin, "PlugIns", "kx*" + self.ext)))
        return mods


def by_name(report):
    return {(t["module"], t["test"]): t for t in report["tests"]}


def ffprobe_native(path):
    r = subprocess.run(["ffprobe", "-v", "error", "-count_frames", "-of", "json", "-show_streams", path],
                       capture_output=True, text=True)
    if r.returncode != 0:
        raise Failure("ffprobe cannot read %s: %s" % (path, r.stderr.strip()))
    return json.loads(r.stdout)["streams"]


def probe_kept(env, report):
    """Reads back every file a write test kept, against the facts it reported."""
    n = 0
    for t in report["tests"]:
        d = t.get("data", {})
        if "file" not in d or t["status"] != "PASS":
            continue
        path = env.unix_path(d["file"])
        streams = ffprobe_native(path)
        video = [s for s in streams if s["codec_type"] == "video"]
        audio = [s for s in streams if s["codec_type"] == "audio"]
        what = "%s %s" % (t["module"], t["test"])
        if int(d["video_frames"]) > 0:
            check(len(video) == 1, what + ": one video stream")
            v = video[0]
            check((v["width"], v["height"]) == (int(d["width"]), int(d["height"])),
                  what + ": picture %sx%s" % (d["width"], d["height"]))
            check(int(v["nb_read_frames"]) == int(d["video_frames"]), what + ": %s frames" % d["video_frames"])
            if v.get("duration", "N/A") != "N/A":
                want = int(d["video_frames"]) / float(d["fps"])
                check(abs(float(v["duration"]) - want) <= 1 / float(d["fps"]) + 0.05, what + ": %.3f s of video" % want)
        else:
            check(not video, what + ": no video stream")
        if int(d["audio_frames"]) > 0:
            check(len(audio) == 1, what + ": one audio stream")
            a = audio[0]
            check(int(a["sample_rate"]) == int(d["sample_rate"]) and int(a["channels"]) == int(d["channels"]),
                  what + ": %s Hz, %s channels" % (d["sample_rate"], d["channels"]))
            if "duration" in a:
                want = int(d["audio_frames"]) / int(d["sample_rate"])
                check(abs(float(a["duration"]) - want) <= 0.1 + 0.05 * want, what + ": %.3f s of audio" % want)
        else:
            check(not audio, what + ": no audio stream")
        n += 1
    return n


def case_shipped(env, tmp, strict=False):
    mods = env.shipped()
    names = sorted(os.path.basename(m) for m in mods)
    for must in ("kxraw", "kxwave", "kxy4m", "kxavi"):
        check(must + env.ext in names, "bin/PlugIns holds " + must + env.ext)
    keep = os.path.join(tmp, "kept")
    args = ["--plugins", env.host_path(os.path.join(env.bin, "PlugIns")), "--keep", env.host_path(keep)]
    if strict:
        args += ["--strictness", "7", "--seed", "12345"]
    have_ffprobe = shutil.which("ffprobe") is not None
    if not env.wine and have_ffprobe:
        args.append("--probe")
    rc, rep, out = env.run_json(args + [env.host_path(m) for m in mods], tmp)
    bad = [t for t in rep["tests"] if t["status"] not in ("PASS", "SKIP")]
    check(not bad, "every test passes: %s" % ["%s %s %s %s" % (t["module"], t["test"], t["status"], t["cause"]) for t in bad])
    check(rc == 0, "exit status 0")
    tests = by_name(rep)
    for m in names:
        check((m, "load") in tests, m + ": load test ran")
        labels = [t[1] for t in tests if t[0] == m]
        enc = [l for l in labels if l.startswith("enc.") and l.endswith(".encode")]
        fmt = [l for l in labels if l.startswith("fmt.") and l.endswith(".write")]
        check(enc or fmt, m + ": encoder or file-format tests ran (%d, %d)" % (len(enc), len(fmt)))
        for l in enc + fmt:
            check(tests[(m, l)]["status"] == "PASS", "%s %s passed (not skipped)" % (m, l))
        for l in labels:
            if l.endswith(".callconv"):
                want = "PASS" if env.wine else "SKIP"
                check(tests[(m, l)]["status"] == want, "%s %s: %s on this build" % (m, l, want))
        if strict:
            for l in fmt:
                base = l[: -len(".write")]
                for extra in (".threads", ".random"):
                    check(tests.get((m, base + extra), {}).get("status") == "PASS", "%s %s%s passed" % (m, base, extra))
    if env.wine or not have_ffprobe:
        if not have_ffprobe:
            print("  (no ffprobe here: files not read back)")
        else:
            n = probe_kept(env, rep)
            check(n >= 3, "ffprobe read back %d kept files" % n)
    else:
        n = sum(1 for t in rep["tests"] if "file" in t.get("data", {}))
        check(n >= 3, "qzcheck --probe read back %d files" % n)


def case_shipped_revise(env, tmp):
    """Every shipped encoder's revise at strictness 8, where a value outside what the manager takes and
    accepted unchanged is a warning: each passes without one."""
    mods = env.shipped()
    rc, rep, out = env.run_json(["--strictness", "8", "--test", "enc.*.revise"] + [env.host_path(m) for m in mods], tmp)
    revs = [t for t in rep["tests"] if t["test"].startswith("enc.") and t["test"].endswith(".revise")]
    ran = set(t["test"] for t in revs)
    want = ["enc.PCMS.revise", "enc.YV12.revise"]
    if any(os.path.basename(m).startswith("kxav") for m in mods):
        want += ["enc.FLAC.revise", "enc.AAC.revise", "enc.OPUS.revise"]
    for w in want:
        check(w in ran, w + " ran")
    bad = ["%s %s %s %s" % (t["module"], t["test"], t["status"], t["cause"]) for t in revs if t["status"] not in ("PASS", "SKIP")]
    check(not bad, "every revise passes without a warning: %s" % bad)
    check(rc == 0, "exit status 0")


# fault -> list of (test, status, cause pattern); cdecl only shows on the 32-bit build.
FAULTS = {
    "good": [],
    "cdecl": [("enc.QVID.callconv", "FAIL", r"pfnEncode left its 28 argument bytes on the stack")],
    "overrun": [("enc.QVID.encode", "FAIL", r"crashed: .*guard page right after the output buffer.*while calling pfnEncode")],
    "overcount": [("enc.QVID.encode", "FAIL", r"pfnEncode of QVID returned \d+ .*above nOutCapacity")],
    "noterm": [("encoders", "FAIL", r"GetEncoders array runs into unreadable memory before its terminator \(2 descriptors"),
               ("formats", "FAIL", r"video codec list has no terminator within the bound \(256 entries")],
    "untermtext": [("texts", "WARN", r"encoder QVID: szName has no terminator within its 64 characters")],
    "inputwrite": [("enc.QVID.encode", "FAIL", r"crashed: .*writing .*the read-only input.*while calling pfnEncode")],
    "absurd": [("enc.QAUD.revise", "FAIL", r"pfnReviseAudioParams of QAUD accepted .* and left nSampleRate -\d+")],
    "leak": [("enc.QVID.leak", "FAIL", r"process memory grew by .* MiB over \d+ create/encode/destroy cycles")],
    "crash": [("enc.QAUD.encode", "FAIL", r"crashed: .*(access violation|SIGSEGV).*0x8 \(a null pointer\) while calling pfnEncode")],
    "hang": [("enc.QVID.encode", "FAIL", r"timed out after 3 s while calling pfnCreate \(a hang\)")],
    "abort": [("enc.QAUD.encode", "FAIL", r"crashed: .*(SIGABRT|abort).* while calling pfnCreate")],
    "recurse": [("enc.QVID.revise", "FAIL", r"crashed: .*stack overflow.* while calling pfnReviseVideoParams")],
    "extra": [("enc.QAUD.encode", "FAIL", r"crashed: .*writing .*the guard page right after an extra value.* while calling pfnGetAudioExtra")],
    "settingsany": [("settings", "FAIL", r"encoder QVID: takes the bad value \[crf=")],
    "settingsshared": [("settings", "FAIL", r"encoder QVID: \d+ answers of 2000 changed when another thread cleared")],
}


def case_fault(env, tmp, name):
    plugin = os.path.join(env.bin, "qzcheck-plugins", "kxq_" + name + env.ext)
    check(os.path.exists(plugin), "fixture " + os.path.basename(plugin) + " built")
    args = ["--timeout", "3" if name == "hang" else "120", env.host_path(plugin)]
    rc, rep, out = env.run_json(args, tmp)
    tests = by_name(rep)
    mod = os.path.basename(plugin)
    expect = FAULTS[name]
    if name == "cdecl" and not env.wine:
        # One calling convention on x86-64: nothing to catch, and the check says so.
        check(tests[(mod, "enc.QVID.callconv")]["status"] == "SKIP", "callconv is not applicable natively")
        expect = []
    for test, status, pattern in expect:
        t = tests.get((mod, test))
        check(t is not None, "%s ran" % test)
        check(t["status"] == status and re.search(pattern, t["cause"]),
              "%s: %s /%s/ (got %s: %s)" % (test, status, pattern, t["status"], t["cause"]))
    fails = [t for t in rep["tests"] if t["status"] == "FAIL"]
    if not any(s == "FAIL" for _, s, _ in expect):
        check(not fails, "no test fails: %s" % [(t["test"], t["cause"]) for t in fails])
        check(rc == 0, "exit status 0 when nothing failed")
    else:
        check(rc == 1, "exit status 1 when a test failed")
    # The fault is caught where it belongs: the static tests of a fixture
    # whose fault is dynamic pass.
    if name not in ("noterm", "untermtext"):
        for s in ("load", "exports", "encoders", "formats", "texts", "codec-lists"):
            check(tests[(mod, s)]["status"] == "PASS", "%s passes" % s)
    check("qzcheck: " in out and "tests," in out, "qzcheck printed its summary")


def case_options(env, tmp):
    raw = env.host_path(os.path.join(env.bin, "PlugIns", "kxraw" + env.ext))
    faulty = env.host_path(os.path.join(env.bin, "qzcheck-plugins", "kxq_overcount" + env.ext))
    rc, out = env.qzcheck(["--list", raw])
    check(rc == 0 and "kxraw%s  enc.YV12.encode" % env.ext in out and "PASS" not in out,
          "--list names the tests and runs none")
    rc, out = env.qzcheck(["--list", "--strictness", "7", raw])
    check("enc.YV12.random" in out, "--list at strictness 7 adds the random sequences")
    rc, out = env.qzcheck(["--only-failed", faulty])
    lines = [l for l in out.splitlines() if re.match(r"^(PASS|FAIL|WARN|SKIP)  ", l)]
    check(rc == 1 and lines and all(not l.startswith(("PASS", "SKIP")) for l in lines)
          and any("enc.QVID.encode" in l for l in lines), "--only-failed prints the failures only")
    rc, out = env.qzcheck(["--test", "enc.QVID.*", faulty])
    check(all(" enc.QVID." in l for l in out.splitlines() if re.match(r"^(PASS|FAIL|WARN|SKIP)  ", l)),
          "--test with a wildcard runs only the matching tests")
    rc, out = env.qzcheck(["--in-process", "--test", "enc.QVID.encode", faulty])
    check(rc == 1 and re.search(r"^FAIL  kxq_overcount\S*  enc\.QVID\.encode  pfnEncode of QVID returned", out, re.M),
          "--in-process runs one test in this process")
    rc, out = env.qzcheck(["--in-process", "--test", "enc.YV12.encode", raw])
    check(rc == 0 and "PASS  kxraw" in out, "--in-process passes a good encoder")
    rc, out = env.qzcheck(["--strictness", "11", raw])
    check(rc == 2, "a strictness outside 1...10 is refused with exit status 2")
    rc, out = env.qzcheck(["--no-such-option", raw])
    check(rc == 2, "an unknown option is refused with exit status 2")
    rc, out = env.qzcheck([env.host_path(os.path.join(tmp, "kxmissing" + env.ext))])
    check(rc == 1 and re.search(r"^FAIL  kxmissing\S*  load  does not load: no such file", out, re.M),
          "a missing module fails its load test")
    # Two copies of one plug-in in one folder: whichever the scan finds
    # first shadows the other, and only the other is reported.
    folder = os.path.join(tmp, "PlugIns")
    os.makedirs(folder)
    good = os.path.join(env.bin, "qzcheck-plugins", "kxq_good" + env.ext)
    copies = [os.path.join(folder, n + env.ext) for n in ("kxq_one", "kxq_two")]
    for c in copies:
        shutil.copy(good, c)
    rc, rep, out = env.run_json(["--test", "shadowing"] + [env.host_path(c) for c in copies], tmp)
    st = {t["module"]: t for t in rep["tests"] if t["test"] == "shadowing"}
    one, two = st["kxq_one" + env.ext], st["kxq_two" + env.ext]
    check(sorted([one["status"], two["status"]]) == ["PASS", "WARN"], "exactly one of the two copies is shadowed")
    shadowed, other = (one, "kxq_two") if one["status"] == "WARN" else (two, "kxq_one")
    check(re.search(r"encoder QVID is also offered by %s\S*, found earlier by the manager" % other, shadowed["cause"]),
          "the shadowed copy names the one found first")
    rc, out = env.qzcheck(["--help"])
    check(rc == 0 and "1000...768000 Hz" in out and "1...16384" in out, "--help states the accepted ranges")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin", required=True)
    ap.add_argument("--wine", action="store_true")
    ap.add_argument("case")
    a = ap.parse_args()
    if a.case == "shipped":
        case = case_shipped
    elif a.case == "shipped_strict":
        def case(env, tmp):
            case_shipped(env, tmp, strict=True)
    elif a.case == "shipped_revise":
        case = case_shipped_revise
    elif a.case == "options":
        case = case_options
    elif a.case.startswith("fault_") and a.case[6:] in FAULTS:
        def case(env, tmp):
            case_fault(env, tmp, a.case[6:])
    else:
        print("unknown case " + a.case)
        return 2
    return run_case(case, Env(a.bin, a.wine), "qzcheck-test-")


if __name__ == "__main__":
    sys.exit(main())

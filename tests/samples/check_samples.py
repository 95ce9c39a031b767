#!/usr/bin/env python3
"""Checks the sample plug-ins and qzenc against FFmpeg's ffprobe and ffmpeg.

Each case runs the programs of one build (natively, or the .exe under wine
for the 32-bit build), then reads what they wrote with ffprobe/ffmpeg:
codec, size, frame rate, frame count, sample rate, channels, duration; a
silent decode (`ffmpeg -v error`); and the decoded bytes against what went
in. Exit 0 pass, 1 fail, 77 skip (reported by ctest as skipped).

usage: check_samples.py --bin DIR [--wine] CASE
"""
import argparse
import hashlib
import json
import math
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile

SKIP = 77


class Failure(Exception):
    pass


class Skip(Exception):
    pass


def check(cond, what):
    if not cond:
        raise Failure(what)
    print("  ok: " + what)


class Env:
    def __init__(self, bindir, wine):
        self.bin = os.path.abspath(bindir)
        self.wine = wine

    def host_path(self, p):
        """A path as the program under test takes it."""
        p = os.path.abspath(p)
        return "Z:" + p.replace("/", "\\") if self.wine else p

    def run(self, prog, args, env=None):
        exe = os.path.join(self.bin, prog + (".exe" if self.wine else ""))
        cmd = (["wine", exe] if self.wine else [exe]) + args
        e = dict(os.environ)
        e["LC_ALL"] = "C.UTF-8"
        if env:
            e.update(env)
        r = subprocess.run(cmd, stdin=subprocess.DEVNULL, capture_output=True, env=e, timeout=600)
        r.stdout = r.stdout.decode("utf-8", "replace").replace("\r\n", "\n")
        r.stderr = r.stderr.decode("utf-8", "replace").replace("\r\n", "\n")
        return r


def ffprobe(path):
    r = subprocess.run(["ffprobe", "-v", "error", "-of", "json", "-show_streams", "-show_format", path],
                       capture_output=True, text=True)
    if r.returncode != 0:
        raise Failure("ffprobe cannot read %s: %s" % (path, r.stderr.strip()))
    return json.loads(r.stdout)


def decode(path, *args):
    """Runs `ffmpeg -v error -i path args... -`; fails on any message."""
    r = subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-i", path] + list(args) + ["-"],
                       capture_output=True)
    if r.returncode != 0 or r.stderr:
        raise Failure("ffmpeg decoding %s said: %s" % (path, r.stderr.decode(errors="replace").strip()))
    return r.stdout


def silent_decode(path):
    decode(path, "-f", "null")
    print("  ok: ffmpeg -v error decodes %s without a message" % os.path.basename(path))


def video_bytes(path):
    return decode(path, "-map", "0:v", "-f", "rawvideo", "-pix_fmt", "yuv420p")


def audio_bytes(path):
    return decode(path, "-map", "0:a", "-f", "s16le")


def framemd5(path):
    out = decode(path, "-map", "0:v", "-f", "framemd5").decode()
    return [l.split(",")[-1].strip() for l in out.splitlines() if l and not l.startswith("#")]


def stream(info, kind):
    s = [x for x in info["streams"] if x["codec_type"] == kind]
    return s[0] if s else None


def expect_video(info, name, codec, w, h, rate, frames):
    v = stream(info, "video")
    check(v is not None, "%s has a video stream" % name)
    check(v["codec_name"] == codec, "%s video codec %s (got %s)" % (name, codec, v["codec_name"]))
    check((v["width"], v["height"]) == (w, h), "%s size %dx%d (got %dx%d)" % (name, w, h, v["width"], v["height"]))
    check(v["r_frame_rate"] == rate, "%s frame rate %s (got %s)" % (name, rate, v["r_frame_rate"]))
    n = len(framemd5(info["_path"]))
    check(n == frames, "%s holds %d frames (decoded %d)" % (name, frames, n))
    if "nb_frames" in v:
        check(int(v["nb_frames"]) == frames, "%s header frame count %d (got %s)" % (name, frames, v["nb_frames"]))


def expect_audio(info, name, rate, channels, samples=None, tolerance=0):
    a = stream(info, "audio")
    check(a is not None, "%s has an audio stream" % name)
    check(a["codec_name"] == "pcm_s16le", "%s audio codec pcm_s16le (got %s)" % (name, a["codec_name"]))
    check(int(a["sample_rate"]) == rate, "%s sample rate %d (got %s)" % (name, rate, a["sample_rate"]))
    check(int(a["channels"]) == channels, "%s channels %d (got %s)" % (name, channels, a["channels"]))
    got = len(audio_bytes(info["_path"])) // (2 * channels)
    if samples is not None:
        check(abs(got - samples) <= tolerance,
              "%s holds %d sample frames, within %d (decoded %d)" % (name, samples, tolerance, got))
    return got


def probe(path):
    info = ffprobe(path)
    info["_path"] = path
    return info


def expect_duration(info, name, seconds, tolerance):
    d = float(info["format"]["duration"])
    check(abs(d - seconds) <= tolerance, "%s lasts %.3f s, within %.3f (got %.3f)" % (name, seconds, tolerance, d))


def md5(b):
    return hashlib.md5(b).hexdigest()


# ---- The plug-ins, driven directly ----------------------------------------

def kxdrive(env, tmp, plugin, fourcc, name, extra, limit=None, dumps=None):
    out = os.path.join(tmp, name)
    dump = os.path.join(dumps or tmp, name)
    dv, da = dump + ".yuv", dump + ".pcm"
    args = [plugin, fourcc, env.host_path(out)] + extra + ["--dump-video", env.host_path(dv), "--dump-audio",
                                                           env.host_path(da)]
    r = env.run("kxdrive", args, {"KX_RIFF_LIMIT": str(limit)} if limit else None)
    res = dict(kv.split("=") for kv in r.stdout.split())
    res = {k: int(v) for k, v in res.items()}
    res["rc"] = r.returncode
    res["stderr"] = r.stderr
    rv = open(dv, "rb").read() if os.path.exists(dv) else b""
    ra = open(da, "rb").read() if os.path.exists(da) else b""
    return out, res, rv, ra


def case_plugins_direct(env, tmp):
    cases = [
        ("kxavi", "AVI", "direct.avi", ["--video", "352", "288", "29.97", "30", "--audio", "44100", "2", "44100"],
         (352, 288, "30000/1001", 30), (44100, 2, 44100)),
        ("kxavi", "AVI", "video-only.avi", ["--video", "64", "48", "25", "5"], (64, 48, "25/1", 5), None),
        # Odd frames (151425 bytes) and odd audio chunks: padded chunks.
        ("kxavi", "AVI", "odd.avi", ["--video", "351", "287", "12.5", "7", "--audio", "11025", "1", "6173"],
         (351, 287, "25/2", 7), (11025, 1, 6173)),
        ("kxavi", "AVI", "audio-only.avi", ["--audio", "22050", "1", "10000"], None, (22050, 1, 10000)),
        ("kxy4m", "Y4M", "odd ünï 日本.y4m", ["--video", "351", "287", "23.976", "12"],
         (351, 287, "24000/1001", 12), None),
        ("kxwave", "WAVE", "direct.wav", ["--audio", "48000", "2", "48001"], None, (48000, 2, 48001)),
        ("kxwave", "WAVE", "mono.wav", ["--audio", "8000", "1", "7999"], None, (8000, 1, 7999)),
    ]
    for plugin, fourcc, name, extra, v, a in cases:
        print(name)
        out, res, rv, ra = kxdrive(env, tmp, plugin, fourcc, name, extra)
        check(res["rc"] == 0 and res["create"] == 1 and res["close"] == 1, "%s created and closed" % name)
        check(res["video_fail"] == 0 and res["audio_fail"] == 0, "every write to %s succeeded" % name)
        info = probe(out)
        if v:
            codec = "rawvideo"
            expect_video(info, name, codec, v[0], v[1], v[2], v[3])
            check(md5(video_bytes(out)) == md5(rv), "%s frames equal the frames written (Y, U, V)" % name)
        else:
            check(stream(info, "video") is None, "%s has no video stream" % name)
        if a:
            expect_audio(info, name, a[0], a[1], a[2])
            check(md5(audio_bytes(out)) == md5(ra), "%s PCM equals the PCM written" % name)
            if fourcc == "WAVE":  # (ffmpeg estimates an audio-only AVI's length, its own files too)
                expect_duration(info, name, a[2] / a[0], 0.001)
        if fourcc == "AVI":
            af = avifile(env, tmp, out, dump_video=v is not None, dump_audio=a is not None)
            if af and v:
                check(int(af["video"]["length"]) == v[3] and
                      md5(yv12_to_i420(af["video_bytes"], v[0], v[1])) == md5(rv),
                      "AVIFile reads the %d frames as written" % v[3])
            if af and a:
                check(int(af["audio"]["length"]) == a[2] and md5(af["audio_bytes"]) == md5(ra),
                      "AVIFile reads the %d sample frames as written" % a[2])
        silent_decode(out)
    # The close values reach the format unread and change nothing.
    out, res, _, _ = kxdrive(env, tmp, "kxavi", "AVI", "closevals.avi",
                             ["--video", "64", "48", "25", "3", "--close", "7", "9"])
    check(res["close"] == 1 and len(framemd5(out)) == 3, "close values 7, 9: a normal AVI of 3 frames")


def case_riff_limit(env, tmp):
    # 352x288 frames are 152064 bytes: the limit lets two frames in.
    frame = 152064
    # (An AVI goes on in a new RIFF at the limit: see avi_opendml.)
    for plugin, fourcc, name, extra, limit in [
        ("kxwave", "WAVE", "limit.wav", ["--audio", "44100", "2", "44100"], 44 + 100000),
    ]:
        print(name)
        out, res, rv, ra = kxdrive(env, tmp, plugin, fourcc, name, extra, limit)
        check(res["create"] == 1 and res["close"] == 1, "%s created and closed" % name)
        fails = res["video_fail"] + res["audio_fail"]
        check(fails > 0, "writes past the limit returned 0 (%d of them)" % fails)
        check(os.path.getsize(out) <= limit, "%s stays within %d bytes (%d)" % (name, limit, os.path.getsize(out)))
        info = probe(out)
        if fourcc == "AVI":
            expect_video(info, name, "rawvideo", 352, 288, "25/1", res["video_ok"])
            check(md5(video_bytes(out)) == md5(rv), "%s holds exactly the frames whose write succeeded" % name)
        else:
            expect_audio(info, name, 44100, 2, len(ra) // 4)
            check(md5(audio_bytes(out)) == md5(ra), "%s holds exactly the audio whose write succeeded" % name)
        silent_decode(out)


# The system's text for a full disk: strerror(ENOSPC), or Windows'
# ERROR_DISK_FULL under wine.
DISK_FULL = re.compile(r": (No space left on device|There is not enough space on the disk|Disk full)\s*$")


class TmpfsMount:
    def __init__(self, path, size):
        self.path, self.size, self.mounted = path, size, False

    def __enter__(self):
        os.makedirs(self.path, exist_ok=True)
        r = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=%s" % self.size, "tmpfs", self.path],
                           capture_output=True, text=True)
        if r.returncode != 0:
            raise Skip("cannot mount a small tmpfs to fill (%s)" % r.stderr.strip())
        self.mounted = True
        return self

    def __exit__(self, *a):
        if self.mounted:
            subprocess.run(["umount", self.path])


def case_disk_full(env, tmp):
    with TmpfsMount(os.path.join(tmp, "full"), "1m") as m:
        for plugin, fourcc, name, extra in [
            ("kxavi", "AVI", "full.avi", ["--video", "352", "288", "25", "20", "--audio", "44100", "2", "35280"]),
            ("kxy4m", "Y4M", "full.y4m", ["--video", "352", "288", "25", "20"]),
            ("kxwave", "WAVE", "full.wav", ["--audio", "44100", "2", "441000"]),
        ]:
            print(name)
            out, res, rv, ra = kxdrive(env, m.path, plugin, fourcc, name, extra, dumps=tmp)
            check(res["rc"] == 0 and res["create"] == 1, "%s created on the small disk" % name)
            fails = res["video_fail"] + res["audio_fail"]
            check(fails > 0, "writes on the full disk returned 0 (%d of them), no crash" % fails)
            # The reason is the refused write's, not that of the cut back
            # after it (which succeeds) nor a stale one.
            said = re.findall(r"^%s: cannot write .*$" % plugin, res["stderr"], re.M)
            check(said and all(DISK_FULL.search(line) for line in said),
                  "%s names the full disk as the reason (%s)" % (plugin, said))
            info = probe(out)
            if rv or fourcc != "WAVE":
                expect_video(info, name, "rawvideo", 352, 288, "25/1", res["video_ok"])
                check(md5(video_bytes(out)) == md5(rv), "%s holds the frames whose write succeeded" % name)
            if fourcc != "Y4M":
                expect_audio(info, name, 44100, 2, len(ra) // 4)
                check(md5(audio_bytes(out)) == md5(ra), "%s holds the audio whose write succeeded" % name)
            silent_decode(out)
            os.remove(out)
    unwritable(env, tmp)


def unwritable(env, tmp):
    for target in [os.path.join(tmp, "no-such-dir", "x.avi"), tmp]:
        for plugin, fourcc, extra in [("kxavi", "AVI", ["--video", "64", "48", "25", "2"]),
                                      ("kxy4m", "Y4M", ["--video", "64", "48", "25", "2"]),
                                      ("kxwave", "WAVE", ["--audio", "8000", "1", "800"])]:
            r = env.run("kxdrive", [plugin, fourcc, env.host_path(target)] + extra)
            check(r.returncode == 3 and "create=0" in r.stdout,
                  "%s create returns 0 for the unwritable path %s" % (plugin, target))
            check(re.search(r"^%s: cannot create .*: \S" % plugin, r.stderr, re.M),
                  "%s says why on standard error, as its process has no log library (%s)" % (plugin, r.stderr.strip()))
    check(not os.path.exists(os.path.join(tmp, "no-such-dir")), "nothing was made for the missing folder")


# ---- qzenc ----------------------------------------------------------------

def need_library(env):
    r = env.run("qzenc", ["--list"])
    check(r.returncode == 0, "qzenc loads the library and lists its catalogue (%s)" % r.stderr.strip())
    return r


def case_qzenc_list(env, tmp):
    r = need_library(env)
    print(r.stdout)
    for text in ["AVI ", "Y4M ", "WAVE", "YV12", "PCMS", "video: none", "audio: none"]:
        check(text in r.stdout, "the catalogue shows %r" % text)


def log_text(record):
    """The text of one line of the log file ("M TEXT" or "P TEXT", escaped),
    its line end removed."""
    text = re.sub(r"\\(.)", lambda m: {"r": "\r", "n": "\n", "t": "\t"}.get(m.group(1), m.group(1)), record[2:])
    return text.rstrip("\r\n")


def qzenc(env, tmp, args, out, log=None):
    """qzenc ARGS -y -q -o OUT (the cases rewrite their outputs), its log in LOG (OUT.log)."""
    log = log or out + ".log"
    r = env.run("qzenc", args + ["-y", "-q", "-o", env.host_path(out)], {"VEXA_LOG_FILE": env.host_path(log)})
    print("  qzenc %s -> rc %d\n%s%s" % (" ".join(args), r.returncode, r.stdout, r.stderr))
    return r


def case_qzenc_empty(env, tmp):
    """A format that creates its file and stores nothing (kxhollow): the library's close gives qzenc no result
    of the format's, so the empty file is what says that nothing came of the run: exit 1, not 0."""
    need_library(env)
    tree = os.path.join(tmp, "tree")
    os.makedirs(os.path.join(tree, "PlugIns"))
    names = (["qzenc.exe", "Vexa_EncMgr.dll", "Vexa_Log.dll"] if env.wine
             else ["qzenc", "libVexa_EncMgr.so", "libVexa_Log.so"])
    for n in names:
        shutil.copy2(os.path.join(env.bin, n), tree)
    ext = ".dll" if env.wine else ".so"
    shutil.copy2(os.path.join(env.bin, "hollow", "kxhollow" + ext), os.path.join(tree, "PlugIns"))
    shutil.copy2(os.path.join(env.bin, "PlugIns", "kxraw" + ext), os.path.join(tree, "PlugIns"))  # YV12
    hollow = Env(tree, env.wine)
    out = os.path.join(tmp, "x.hol")
    r = qzenc(hollow, tmp, ["--test", "--duration", "1", "--no-audio", "-f", "HOLW"], out)
    check(os.path.exists(out) and os.path.getsize(out) == 0, "the format created its file and left it empty")
    check(r.returncode == 1 and "is empty after the close" in r.stderr, "qzenc fails and says the file is empty")


def letterbox_rows(w, h, sw, sh, mode):
    """Top and bottom (exclusive) rows of the picture in the canvas, 16:9 or 4:3 modes."""
    W, H = sw, sh
    if mode == 2:
        if 9 * W > 16 * H:
            H = 9 * W // 16
        else:
            W = 16 * H // 9
    a, b = h * W, w * H
    if b < a:
        d = (h - b // W) >> 1
        return d, h - d
    return 0, h


def case_qzenc_demo(env, tmp):
    """The README's run: 10 s of 640x480 at 29.97 fps, 48 kHz stereo, into
    352x288 letterboxed 16:9 at 25 fps, 44.1 kHz."""
    need_library(env)
    common = ["--test", "--test-size", "640x480", "--test-fps", "29.97", "--test-rate", "48000",
              "--test-channels", "2", "--duration", "10"]
    conv = ["-s", "352x288", "-r", "25", "--aspect", "16:9", "--ar", "44100"]
    outs = {}
    for ext in ["avi", "y4m", "wav"]:
        out = os.path.join(tmp, "demo." + ext)
        r = qzenc(env, tmp, common + conv, out)
        check(r.returncode == 0, "qzenc wrote demo.%s" % ext)
        outs[ext] = probe(out)
    # 300 frames at 29.97 become trunc(25 * (300 / 29.97) + 0.5) = 250 at 25.
    for ext in ["avi", "y4m"]:
        expect_video(outs[ext], "demo." + ext, "rawvideo", 352, 288, "25/1", 250)
        expect_duration(outs[ext], "demo." + ext, 10.0, 0.001)
    for ext in ["avi", "wav"]:
        expect_audio(outs[ext], "demo." + ext, 44100, 2, 441000, 441)
    expect_duration(outs["wav"], "demo.wav", 10.0, 0.01)
    for ext in outs:
        silent_decode(outs[ext]["_path"])
    # The converted case: both files hold the same canvases.
    va, vy = video_bytes(outs["avi"]["_path"]), video_bytes(outs["y4m"]["_path"])
    check(md5(va) == md5(vy), "the AVI and the YUV4MPEG2 file hold identical frames")
    check(md5(audio_bytes(outs["avi"]["_path"])) == md5(audio_bytes(outs["wav"]["_path"])),
          "the AVI and the WAVE file hold identical PCM")
    # The bars above and below the 16:9 picture are black (Y 16, U and V 128).
    top, bottom = letterbox_rows(352, 288, 640, 480, 2)
    w, h, c = 352, 288, 176 * 144
    f = va[:w * h + 2 * c]
    bars = f[:top * w] + f[bottom * w:w * h]
    check(top == 45 and set(bars) == {16}, "luma rows 0-%d and %d-%d are black" % (top - 1, bottom, h - 1))
    u = f[w * h:w * h + c]
    cb = u[:(top // 2) * 176] + u[((bottom + 1) // 2) * 176:]
    check(set(cb) == {128}, "chroma outside the picture is neutral")
    check(len(set(f[top * w:bottom * w])) > 4, "the picture rows hold the colour bars")


def make_inputs(tmp, size="320x240", rate=25, seconds=2, sr=44100, ch=2):
    y4m, wav = os.path.join(tmp, "in.y4m"), os.path.join(tmp, "in.wav")
    subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
                    "testsrc2=size=%s:rate=%d:duration=%d" % (size, rate, seconds), "-pix_fmt", "yuv420p", y4m],
                   check=True)
    subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
                    "sine=frequency=997:sample_rate=%d:duration=%d" % (sr, seconds), "-ac", str(ch),
                    "-c:a", "pcm_s16le", wav], check=True)
    return y4m, wav


def case_qzenc_passthrough(env, tmp):
    """No conversion: the frames and the PCM come out as they went in."""
    need_library(env)
    y4m, wav = make_inputs(tmp)
    ref_frames = framemd5(y4m)
    ref_pcm = md5(audio_bytes(wav))
    for ext in ["avi", "y4m", "wav"]:
        out = os.path.join(tmp, "pass." + ext)
        r = qzenc(env, tmp, ["-i", env.host_path(y4m), "-i", env.host_path(wav)], out)
        check(r.returncode == 0, "qzenc wrote pass.%s" % ext)
        info = probe(out)
        if ext != "wav":
            expect_video(info, "pass." + ext, "rawvideo", 320, 240, "25/1", 50)
            check(framemd5(out) == ref_frames, "pass.%s frames (framemd5) equal the input frames" % ext)
        if ext != "y4m":
            expect_audio(info, "pass." + ext, 44100, 2, 88200)
            check(md5(audio_bytes(out)) == ref_pcm, "pass.%s PCM equals the input PCM" % ext)
        expect_duration(info, "pass." + ext, 2.0, 0.001)
        silent_decode(out)


def case_qzenc_converted(env, tmp):
    """Converted: the AVI and the YUV4MPEG2 file of the same conversion hold
    the same frames, and they equal the canvases that the reference scaler
    makes from the input (frame-rate rule, letterbox, black bars)."""
    need_library(env)
    y4m, wav = make_inputs(tmp, size="640x480", rate=30, seconds=3, sr=48000)
    # "default": no --scale, which takes area (16) for a shrinking picture.
    for scale, mode, aspect, size in [("bilinear", 0, "16:9", "352x288"), ("nearest", 1, "4:3", "320x240"),
                                       ("bilinear", 0, "fill", "176x144"), ("area", 16, "4:3", "352x288"),
                                       ("default", 16, "fill", "176x144")]:
        w, h = (int(x) for x in size.split("x"))
        files = {}
        for ext in ["avi", "y4m"]:
            out = os.path.join(tmp, "conv-%s-%s.%s" % (scale, aspect.replace(":", "x"), ext))
            scale_args = [] if scale == "default" else ["--scale", scale]
            r = qzenc(env, tmp, ["-i", env.host_path(y4m), "-i", env.host_path(wav), "-s", size, "-r", "25",
                                 "--aspect", aspect] + scale_args + ["--ar", "44100"], out)
            check(r.returncode == 0, "qzenc wrote %s" % os.path.basename(out))
            files[ext] = out
        # 90 frames at 30 fps become 75 at 25 (every sixth dropped).
        for ext, out in files.items():
            expect_video(probe(out), os.path.basename(out), "rawvideo", w, h, "25/1", 75)
            silent_decode(out)
        va, vy = video_bytes(files["avi"]), video_bytes(files["y4m"])
        check(md5(va) == md5(vy), "%s %s %s: AVI and YUV4MPEG2 frames identical" % (size, aspect, scale))
        ref = os.path.join(tmp, "ref.yuv")
        mode_num = {"fill": 0, "16:9": 2, "4:3": 3}[aspect]
        r = env.run("kxcanvas", [env.host_path(y4m), env.host_path(ref), str(w), str(h), str(mode_num),
                                 str(mode), "25"])
        check(r.returncode == 0, "the reference scaler made the expected canvases")
        check(md5(va) == md5(open(ref, "rb").read()), "%s %s %s: the frames equal the reference canvases"
              % (size, aspect, scale))


def case_qzenc_errors(env, tmp):
    need_library(env)
    r = env.run("qzenc", ["--frobnicate"])
    check(r.returncode == 2 and "unknown option" in r.stderr, "an unknown option: exit 2 with a message")
    r = env.run("qzenc", ["--test", "-s", "0x5", "-o", env.host_path(os.path.join(tmp, "x.avi"))])
    check(r.returncode == 2 and "bad size" in r.stderr, "a bad size: exit 2 with a message")
    out = os.path.join(tmp, "x.zzz")
    r = qzenc(env, tmp, ["--test", "--duration", "1", "-f", "ZZZZ"], out)
    check(r.returncode == 1 and "cannot create" in r.stderr and ".log" in r.stderr,
          "an unknown file format: exit 1, pointing to the log")
    log = open(out + ".log", encoding="utf-8").read()
    check("Have not found the [ZZZZ] FileFormat Plugin." in log, "the log says why")
    out = os.path.join(tmp, "no-such-dir", "x.avi")
    log = os.path.join(tmp, "unwritable.log")
    r = qzenc(env, tmp, ["--test", "--duration", "1"], out, log)
    check(r.returncode == 1 and "cannot create" in r.stderr and "unwritable.log" in r.stderr,
          "an unwritable path: exit 1, pointing to the log")
    text = open(log, encoding="utf-8").read()
    check("Fail to create the file" in text, "the log says why")
    # kxavi's own reason, one LogMessage line right after the request line,
    # and repeated in qzenc's message.
    lines = text.splitlines()
    at = [i for i, l in enumerate(lines) if l.startswith("P PluginMgr::Create File[")]
    check(at and re.match(r"M kxavi: cannot create .*x\.avi: \S.*\\r\\n$", lines[at[-1] + 1]),
          "the log holds kxavi's reason after the request line (%s)" % (lines[at[-1] + 1] if at else "none"))
    reason = log_text(lines[at[-1] + 1])
    check(reason in r.stderr, "qzenc repeats it: %s" % reason)
    # Without VEXA_LOG_FILE the log would go beside the output: in a folder
    # that does not exist there is none to point to.
    out = os.path.join(tmp, "no-such-dir", "y.avi")
    e = dict(os.environ)
    e.pop("VEXA_LOG_FILE", None)
    exe = os.path.join(env.bin, "qzenc" + (".exe" if env.wine else ""))
    r = subprocess.run((["wine", exe] if env.wine else [exe]) + ["--test", "--duration", "1", "-o", env.host_path(out)],
                       capture_output=True, text=True, env=e, stdin=subprocess.DEVNULL)
    check(r.returncode == 1 and "folder does not exist" in r.stderr and ".log" not in r.stdout + r.stderr,
          "an output in a missing folder: exit 1, said so, no log named (%s)" % r.stderr.strip())
    with TmpfsMount(os.path.join(tmp, "full"), "2m") as m:
        out = os.path.join(m.path, "full.avi")
        r = qzenc(env, tmp, ["--test", "--duration", "2", "--test-size", "352x288"], out)
        check(r.returncode == 1 and "refused the" in r.stderr and "disk may be full" in r.stderr,
              "a full disk: exit 1, the refused write named")
        # Both streams into one pipe: the summary comes before the error.
        exe = os.path.join(env.bin, "qzenc" + (".exe" if env.wine else ""))
        both = subprocess.run((["wine", exe] if env.wine else [exe]) +
                              ["--test", "--duration", "2", "--test-size", "352x288", "-y", "-q", "-o",
                               env.host_path(out)],
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, stdin=subprocess.DEVNULL,
                              env=dict(os.environ, VEXA_LOG_FILE=env.host_path(os.path.join(tmp, "o.log"))))
        text = both.stdout
        check(0 <= text.find("  file:") < text.find("error:"), "the summary is printed before the error line")
        info = probe(out)
        n = len(framemd5(out))
        m = re.search(r"(\d+) written", r.stdout)
        check(n > 0 and m and int(m.group(1)) == n,
              "the AVI left on the full disk holds the %d frames written before the failure" % n)
        silent_decode(out)


def qzenc_on_terminal(env, args, answer):
    """qzenc ARGS with a terminal (a pseudo-terminal) as standard input,
    ANSWER typed into it; (rc, stderr)."""
    import pty
    master, slave = pty.openpty()
    try:
        os.write(master, answer)
        exe = os.path.join(env.bin, "qzenc" + (".exe" if env.wine else ""))
        e = dict(os.environ)
        e.pop("VEXA_LOG_FILE", None)
        r = subprocess.run((["wine", exe] if env.wine else [exe]) + args, stdin=slave, capture_output=True, env=e,
                           timeout=600)
    finally:
        os.close(slave)
        os.close(master)
    err = r.stderr.decode("utf-8", "replace").replace("\r\n", "\n")
    print("  qzenc %s (terminal, typed %r) -> rc %d\n%s" % (" ".join(args), answer, r.returncode, err))
    return r.returncode, err


def case_qzenc_output(env, tmp):
    """The output's options: an existing output refused without -y when
    standard input is not a terminal, replaced with -y, kept with -n, asked
    about on a terminal; -f by name in any case; no file beside the output
    unless --log names one."""
    need_library(env)
    out = os.path.join(tmp, "old.avi")
    clip = ["--test", "--duration", "0.2", "--test-size", "64x48"]
    old = b"an earlier file"
    open(out, "wb").write(old)
    # Standard input from the null device, as a script or a service has it:
    # nobody to ask, so no question either.
    for extra, what, says in [([], "without -y (standard input not a terminal)", "give -y"),
                              (["-n"], "with -n", "kept (-n)")]:
        r = env.run("qzenc", clip + extra + ["-q", "-o", env.host_path(out)])
        check(r.returncode == 2 and "exists already: " + says in r.stderr and "Overwrite?" not in r.stderr and
              open(out, "rb").read() == old,
              "an existing output %s: exit 2, said so, the file untouched (%s)" % (what, r.stderr.strip()))
    r = env.run("qzenc", clip + ["-y", "-q", "-o", env.host_path(out)])
    check(r.returncode == 0 and open(out, "rb").read(4) == b"RIFF", "-y replaces it with the new AVI")
    expect_video(probe(out), "old.avi", "rawvideo", 64, 48, "30000/1001", 6)
    if not env.wine:
        # On a terminal qzenc asks, as ffmpeg does; only "y" replaces. (Under
        # wine a pseudo-terminal is not a console, so this runs natively.)
        for answer, replaced in [(b"n\n", False), (b"\n", False), (b"y\n", True)]:
            open(out, "wb").write(old)
            rc, err = qzenc_on_terminal(env, clip + ["-q", "-o", env.host_path(out)], answer)
            kept = open(out, "rb").read() == old
            check("Overwrite? [y/N]" in err and rc == (0 if replaced else 2) and kept != replaced,
                  "on a terminal, answered %r: asked, %s" % (answer, "replaced" if replaced else "kept"))
    # No file beside the output: the log lives in a temporary file that is
    # gone when qzenc ends; --log FILE keeps it there, appended run by run.
    clean = os.path.join(tmp, "clean")
    private_tmp = os.path.join(tmp, "private-tmp")
    os.makedirs(clean)
    os.makedirs(private_tmp)
    e = dict(os.environ)
    e.pop("VEXA_LOG_FILE", None)
    e["TMPDIR"] = private_tmp
    exe = os.path.join(env.bin, "qzenc" + (".exe" if env.wine else ""))
    cmd = (["wine", exe] if env.wine else [exe]) + clip + ["-q", "-o", env.host_path(os.path.join(clean, "a.avi"))]
    r = subprocess.run(cmd, capture_output=True, text=True, env=e, stdin=subprocess.DEVNULL)
    check(r.returncode == 0 and os.listdir(clean) == ["a.avi"] and "log" not in r.stdout + r.stderr,
          "without --log or VEXA_LOG_FILE: the output alone in its folder (%s)" % " ".join(os.listdir(clean)))
    if not env.wine:
        check(os.listdir(private_tmp) == [], "and no temporary log left behind")
    log = os.path.join(tmp, "run.log")
    for n in (1, 2):
        r = env.run("qzenc", clip + ["-y", "-q", "--log", env.host_path(log), "-o",
                                     env.host_path(os.path.join(clean, "a.avi"))])
        check(r.returncode == 0, "--log FILE, run %d" % n)
    check(open(log, encoding="utf-8").read().count("P PluginMgr::Create File[") == 2,
          "--log FILE holds the library's lines of both runs")
    check(os.listdir(clean) == ["a.avi"], "still nothing beside the output")
    # -f by name, in any case, or by FourCC; the extension says nothing.
    # (Numbered outputs: wine's file names ignore case.)
    for n, (name, fmt, video) in enumerate([("avi", "avi", True), ("AVI", "avi", True), ("Avi", "avi", True),
                             ("wav", "wav", False), ("WAVE", "wav", False), ("wave", "wav", False),
                             ("y4m", "yuv4mpegpipe", True), ("yuv4mpegpipe", "yuv4mpegpipe", True),
                             ("Y4M", "yuv4mpegpipe", True)]):
        out = os.path.join(tmp, "byname-%d.bin" % n)
        r = qzenc(env, tmp, clip + ["-f", name], out)
        info = probe(out) if r.returncode == 0 else {"format": {}}
        check(r.returncode == 0 and info["format"].get("format_name") == fmt and
              (stream(info, "video") is not None) == video, "-f %s writes %s" % (name, fmt))
    r = qzenc(env, tmp, clip + ["-f", "nosuchformat"], os.path.join(tmp, "x.bin"))
    check(r.returncode == 2 and "bad file format" in r.stderr, "-f with an unknown name: exit 2, said so")


def tone_snr(pcm, rate, channels, freq, skip=0.02):
    """SNR in dB of the first channel against the best-fitting sine of freq
    (amplitude, phase and offset fitted by least squares): everything that
    is not that sine, timing error included, counts as noise."""
    n = len(pcm) // (2 * channels)
    x = struct.unpack("<%dh" % (n * channels), pcm[:2 * n * channels])[::channels]
    lo, hi = int(skip * rate), n - int(skip * rate)
    w = 2 * math.pi * freq / rate
    rows = [(math.cos(w * i), math.sin(w * i), 1.0, float(x[i])) for i in range(lo, hi)]
    # Normal equations of the three unknowns, solved by Cramer's rule.
    A = [[sum(r[i] * r[j] for r in rows) for j in range(3)] for i in range(3)]
    y = [sum(r[i] * r[3] for r in rows) for i in range(3)]

    def det(m):
        return (m[0][0] * (m[1][1] * m[2][2] - m[1][2] * m[2][1]) - m[0][1] * (m[1][0] * m[2][2] - m[1][2] * m[2][0])
                + m[0][2] * (m[1][0] * m[2][1] - m[1][1] * m[2][0]))
    d = det(A)
    coef = []
    for k in range(3):
        m = [row[:] for row in A]
        for i in range(3):
            m[i][k] = y[i]
        coef.append(det(m) / d)
    sig = sum((coef[0] * r[0] + coef[1] * r[1]) ** 2 for r in rows)
    noise = sum((r[3] - coef[0] * r[0] - coef[1] * r[1] - coef[2]) ** 2 for r in rows)
    return 10 * math.log10(sig / max(noise, 1e-9))


def case_qzenc_seamless_audio(env, tmp):
    """A 1 kHz tone keeps its timing through the rate converter: qzenc's
    default audio writes convert to whole numbers of samples, so the tone
    is as clean as when the whole input goes in one buffer; the old fixed
    1024-frame writes warble (shown for comparison)."""
    need_library(env)
    seconds = 1
    table = []
    # Blocks: the multiple of src / gcd(src, dst) nearest 1024.
    for src, dst, ch, block in [(48000, 44100, 2, 960), (48000, 8000, 2, 1026), (44100, 48000, 2, 1029),
                                (48000, 44100, 1, 960)]:
        wav = os.path.join(tmp, "tone%d-%d.wav" % (src, ch))
        subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
                        "sine=frequency=1000:sample_rate=%d:duration=%d" % (src, seconds), "-ac", str(ch),
                        "-c:a", "pcm_s16le", wav], check=True)
        snr = {}
        for label, extra in [("default", []), ("1024", ["--audio-block", "1024"]),
                             ("one buffer", ["--audio-block", str(src * seconds)])]:
            out = os.path.join(tmp, "tone-%d-%d-%d-%s.wav" % (src, dst, ch, label.replace(" ", "")))
            r = qzenc(env, tmp, ["-i", env.host_path(wav), "--ar", str(dst)] + extra, out)
            check(r.returncode == 0, "%d -> %d Hz, %d ch, %s writes: exit 0" % (src, dst, ch, label))
            if label == "default":
                writes = (src * seconds + block - 1) // block
                check("in %d writes" % writes in r.stdout, "%d writes of %d sample frames" % (writes, block))
            pcm = audio_bytes(out)
            check(abs(len(pcm) // (2 * ch) - dst * seconds) <= 2, "%s holds %d sample frames (%d)"
                  % (os.path.basename(out), dst * seconds, len(pcm) // (2 * ch)))
            snr[label] = tone_snr(pcm, dst, ch, 1000.0)
        table.append((src, dst, ch, snr))
        check(snr["default"] >= snr["one buffer"] - 0.5,
              "%d -> %d Hz: the default writes give %.1f dB, as one buffer does (%.1f dB)"
              % (src, dst, snr["default"], snr["one buffer"]))
    print("\n  1 kHz tone SNR (dB)     1024-frame writes   default writes   one buffer")
    for src, dst, ch, snr in table:
        print("  %6d -> %6d, %d ch   %8.1f            %8.1f         %8.1f"
              % (src, dst, ch, snr["1024"], snr["default"], snr["one buffer"]))
    print()
    # 48000 -> 47999 Hz has no seamless block short of 48000 frames: qzenc
    # says so and writes blocks of 1024.
    out = os.path.join(tmp, "noblock.wav")
    r = env.run("qzenc", ["-i", env.host_path(os.path.join(tmp, "tone48000-2.wav")), "--ar", "47999", "-o",
                          env.host_path(out)], {"VEXA_LOG_FILE": env.host_path(out + ".log")})
    check(r.returncode == 0 and "no seamless audio block" in r.stdout and "in 47 writes" in r.stdout,
          "48000 -> 47999 Hz: said so, 1024-frame writes (%s)" % r.stdout.strip().splitlines()[0])
    # Writes that convert to no sample return 0 and are not failures: one
    # sample frame a write at 48 kHz -> 8 kHz makes a sample every sixth.
    for ch in (1, 2):
        wav = os.path.join(tmp, "tone48000-%d.wav" % ch)
        if not os.path.exists(wav):
            subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
                            "sine=frequency=1000:sample_rate=48000:duration=1", "-ac", str(ch), "-c:a", "pcm_s16le",
                            wav], check=True)
        out = os.path.join(tmp, "one-frame-%d.wav" % ch)
        r = qzenc(env, tmp, ["-i", env.host_path(wav), "--ar", "8000", "--audio-block", "1"], out)
        check(r.returncode == 0 and "48000 writes" in r.stdout,
              "%d ch, 48000 one-frame writes to 8 kHz: exit 0 although most return 0" % ch)
        got = len(audio_bytes(out)) // (2 * ch)
        check(abs(got - 8000) <= 2, "the file holds 8000 sample frames (%d)" % got)
    # 29.97 -> 10 fps drops two frames of three: the drops are no failure.
    out = os.path.join(tmp, "drops.avi")
    r = qzenc(env, tmp, ["--test", "--duration", "1", "--test-size", "64x48", "-r", "10"], out)
    check(r.returncode == 0 and re.search(r"10 written \(20 dropped", r.stdout), "30 frames to 10 fps: 20 dropped, exit 0")


def write_y4m(path, w, h, frames, damage=None):
    """A small YUV4MPEG2 file; damage 'cut' ends it inside the last frame,
    'marker' spoils the last frame's FRAME marker."""
    size = w * h * 3 // 2
    with open(path, "wb") as f:
        f.write(b"YUV4MPEG2 W%d H%d F25:1 Ip A1:1 C420jpeg\n" % (w, h))
        for i in range(frames):
            last = i == frames - 1
            f.write(b"FRAMX\n" if last and damage == "marker" else b"FRAME\n")
            data = bytes([(16 + 7 * i) % 256]) * size
            f.write(data[:size // 2] if last and damage == "cut" else data)


def case_qzenc_refusals(env, tmp):
    """What would destroy an input or mislead is refused, with exit 2 (or,
    for a damaged input, 3 after writing what came before the damage)."""
    need_library(env)
    y4m, wav = make_inputs(tmp, size="64x48", seconds=1)
    sub = os.path.join(tmp, "sub")
    os.makedirs(sub)
    same = [(["-i", y4m], y4m), (["-i", wav], wav), (["-i", y4m, "-i", wav], wav),
            (["-i", wav], os.path.join(sub, "..", "in.wav"))]
    if not env.wine:
        os.link(wav, os.path.join(tmp, "hard.wav"))
        same.append((["-i", wav], os.path.join(tmp, "hard.wav")))
    for inputs, out in same:
        before = md5(open(out, "rb").read())
        r = env.run("qzenc", [env.host_path(a) if os.path.exists(a) else a for a in inputs] +
                    ["-q", "-f", "AVI", "-o", env.host_path(out)])
        check(r.returncode == 2 and "is the input" in r.stderr and md5(open(out, "rb").read()) == before,
              "output %s is an input: exit 2, the input untouched" % os.path.relpath(out, tmp))
    out = os.path.join(tmp, "x.avi")
    for args, what in [(["-i", y4m, "-i", y4m], "a second .y4m input"), (["-i", wav, "-i", wav], "a second .wav input"),
                       (["--test", "--scale", "2"], "--scale 2 without --any-scale"),
                       (["--test", "--scale", "-1"], "--scale -1 without --any-scale"),
                       (["--test", "-r", "30000/0"], "a rate with a zero denominator"),
                       (["--test", "-r", "1/2000"], "a rate below 0.01")]:
        r = env.run("qzenc", [env.host_path(a) if os.path.exists(a) else a for a in args] + ["-q", "-o",
                                                                                              env.host_path(out)])
        check(r.returncode == 2 and "error" in r.stderr and not os.path.exists(out), "%s: exit 2, nothing written" % what)
    r = qzenc(env, tmp, ["--test", "--duration", "0.2", "--test-size", "64x48", "--scale", "2", "--any-scale",
                         "--ar", "44100", "-s", "32x24"], out)
    check(r.returncode == 0, "--scale 2 --any-scale goes to the library")
    for rate, frac, frames in [("30000/1001", "30000/1001", 30), ("1000/3", "1000/3", 333), ("25/1", "25/1", 25)]:
        out = os.path.join(tmp, "rate.y4m")
        r = qzenc(env, tmp, ["-i", env.host_path(y4m), "-r", rate], out)
        check(r.returncode == 0, "-r %s accepted" % rate)
        expect_video(probe(out), "rate.y4m", "rawvideo", 64, 48, frac, frames)
    for damage in ["cut", "marker"]:
        src = os.path.join(tmp, "damaged-%s.y4m" % damage)
        write_y4m(src, 64, 48, 6, damage)
        out = os.path.join(tmp, "damaged-%s.avi" % damage)
        r = qzenc(env, tmp, ["-i", env.host_path(src)], out)
        check(r.returncode == 3 and "frame 6" in r.stderr and "holds what came before" in r.stderr,
              "a Y4M whose last frame is %s: exit 3 naming frame 6" % ("cut short" if damage == "cut" else
                                                                         "unmarked"))
        check(len(framemd5(out)) == 5, "the output is kept with the 5 whole frames")
    src = os.path.join(tmp, "whole.y4m")
    write_y4m(src, 64, 48, 6)
    r = qzenc(env, tmp, ["-i", env.host_path(src)], os.path.join(tmp, "whole.avi"))
    check(r.returncode == 0 and len(framemd5(os.path.join(tmp, "whole.avi"))) == 6, "an undamaged Y4M: exit 0, 6 frames")
    cut = os.path.join(tmp, "cut.wav")
    data = open(wav, "rb").read()
    open(cut, "wb").write(data[:len(data) - 1000])
    r = qzenc(env, tmp, ["-i", env.host_path(cut)], os.path.join(tmp, "cut-out.wav"))
    check(r.returncode == 3 and "ends early" in r.stderr, "a WAVE whose data chunk is cut: exit 3")
    # Nothing to write: refused before the output is made (no empty, unreadable file is left).
    empty = os.path.join(tmp, "empty.y4m")
    write_y4m(empty, 64, 48, 0)
    y, w, e = env.host_path(y4m), env.host_path(wav), env.host_path(empty)
    table = [
        # arguments, what the message holds (None: written, exit 0)
        (["--test", "--duration", "1", "-ss", "2"], "-ss 2 is at or past the end"),
        (["--test", "--duration", "1", "-ss", "1"], "-ss 1 is at or past the end"),
        (["-i", y, "-i", w, "-ss", "5"], "-ss 5 is at or past the end"),
        (["-i", y, "-ss", "1"], "-ss 1 is at or past the end"),
        (["-i", e], "holds no picture and no sample"),
        (["-i", y, "-i", w, "-ss", "0.96"], None),
    ]
    for args, text in table:
        out = os.path.join(tmp, "nothing.avi")
        if os.path.exists(out):
            os.remove(out)
        r = qzenc(env, tmp, args, out)
        what = " ".join(a if a not in (y, w, e) else os.path.basename(a) for a in args)
        if text is None:
            check(r.returncode == 0 and len(framemd5(out)) == 1, "%s: exit 0, the last frame written" % what)
        else:
            check(r.returncode == 2 and text in r.stderr and "not made" in r.stderr and not os.path.exists(out),
                  "%s: exit 2 saying %r, no file" % (what, text))
    # A kind that gives nothing after -ss is left out; the other is written.
    long_wav = os.path.join(tmp, "long.wav")
    subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i", "sine=frequency=997:sample_rate=44100:duration=2",
                    "-ac", "2", "-c:a", "pcm_s16le", long_wav], check=True)
    out = os.path.join(tmp, "audio-left.avi")
    r = env.run("qzenc", ["-i", y, "-i", env.host_path(long_wav), "-ss", "1.5", "-o", env.host_path(out)])
    print("  qzenc -i in.y4m -i long.wav -ss 1.5 -> rc %d\n%s%s" % (r.returncode, r.stdout, r.stderr))
    info = probe(out) if os.path.exists(out) else {"streams": []}
    a = stream(info, "audio")
    check(r.returncode == 0 and "the video input gives no picture after -ss; the video is left out" in r.stdout and
          stream(info, "video") is None and a is not None and abs(float(a["duration"]) - 0.5) < 0.01,
          "-ss 1.5 past the 1 s video of a 2 s pair: the video left out, 0.5 s of audio written")


# ---- AVI structure, OpenDML, files that survive a crash --------------------

def riff_walk(path, to_eof=False):
    """The top-level RIFFs of a file: (offset, form type, declared size),
    and the chunks of each movi list as (tag, offset of the data, size) up
    to the declared end (to_eof: the last movi to the end of the file, as
    a writer that was killed left it)."""
    d = open(path, "rb").read()
    riffs, movis, i = [], [], 0
    while i + 12 <= len(d) and d[i:i + 4] == b"RIFF":
        size = struct.unpack_from("<I", d, i + 4)[0]
        riffs.append((i, d[i + 8:i + 12].decode("latin-1"), size))
        j, end = i + 12, min(i + 8 + size, len(d))
        while j + 8 <= end:
            tag, n = d[j:j + 4], struct.unpack_from("<I", d, j + 4)[0]
            if tag == b"LIST" and d[j + 8:j + 12] == b"movi":
                movis.append([j + 12, min(j + 8 + n, len(d))])
            j += 8 + n + (n & 1)
        i += 8 + size + (size & 1)
    if to_eof and movis:
        movis[-1][1] = len(d)
    chunks = []
    for k, mend in movis:
        while k + 8 <= mend:
            t, m = d[k:k + 4].decode("latin-1"), struct.unpack_from("<I", d, k + 4)[0]
            chunks.append((t, k + 8, m))
            k += 8 + m + (m & 1)
    return d, riffs, chunks


def avi_counts(d):
    """avih total frames, the first strh length and dmlh total frames."""
    avih = d.find(b"avih")
    strh = d.find(b"strh")
    dmlh = d.find(b"dmlh")
    return (struct.unpack_from("<I", d, avih + 8 + 16)[0], struct.unpack_from("<I", d, strh + 8 + 32)[0],
            struct.unpack_from("<I", d, dmlh + 8)[0] if dmlh >= 0 else None)


def odml_super_indexes(d):
    """Each indx in the header: (chunk tag, [(ix offset, ix size, duration)])."""
    out, i = [], d.find(b"indx")
    while 0 <= i < 200000:
        n = struct.unpack_from("<I", d, i + 8 + 4)[0]
        tag = d[i + 8 + 8:i + 8 + 12].decode("latin-1")
        out.append((tag, [struct.unpack_from("<QII", d, i + 8 + 24 + 16 * k) for k in range(n)]))
        i = d.find(b"indx", i + 4)
    return out


def standard_index(d, off, size):
    """The chunks an ix## chunk lists: [(offset of the data, size)]."""
    check(d[off:off + 2] == b"ix" and struct.unpack_from("<I", d, off + 4)[0] + 8 == size,
          "an ix## chunk of %d bytes at %d" % (size, off))
    n = struct.unpack_from("<I", d, off + 8 + 4)[0]
    base = struct.unpack_from("<Q", d, off + 8 + 12)[0]
    return [(base + o, s & 0x7FFFFFFF) for o, s in (struct.unpack_from("<II", d, off + 32 + 8 * k) for k in range(n))]


def count_frames(path):
    r = subprocess.run(["ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0", "-show_entries",
                        "stream=nb_read_frames", "-of", "csv=p=0", path], capture_output=True, text=True)
    if r.returncode != 0:
        raise Failure("ffprobe -count_frames cannot read %s: %s" % (path, r.stderr.strip()))
    n = r.stdout.strip()
    return int(n) if n.isdigit() else 0


def frame_md5s(raw, w, h):
    n = w * h + 2 * ((w + 1) // 2) * ((h + 1) // 2)
    return [md5(raw[i:i + n]) for i in range(0, len(raw) - n + 1, n)]


def yv12_to_i420(raw, w, h):
    """AVIFile hands out frames as stored (Y, V, U); ffmpeg decodes Y, U, V."""
    l, cc = w * h, ((w + 1) // 2) * ((h + 1) // 2)
    n = l + 2 * cc
    return b"".join(raw[i:i + l] + raw[i + l + cc:i + n] + raw[i + l:i + l + cc] for i in range(0, len(raw), n))


def avifile(env, tmp, path, dump_video=False, dump_audio=False, frames=None):
    """Windows' AVIFile reading path (the 32-bit build under wine only):
    its numbers, and the bytes it reads."""
    if not env.wine:
        return None
    dv, da = os.path.join(tmp, "avifile.yuv"), os.path.join(tmp, "avifile.pcm")
    for f in (dv, da):
        if os.path.exists(f):
            os.remove(f)
    args = [env.host_path(path), env.host_path(dv) if dump_video else "-", env.host_path(da) if dump_audio else "-"]
    if frames is not None:
        args.append(str(frames))
    r = env.run("avifile_read", args, {"WINEDEBUG": "-all"})
    check(r.returncode == 0, "AVIFile opens %s and reads it (%s)" % (os.path.basename(path),
                                                                     (r.stdout + r.stderr).strip()))
    res = {}
    for line in r.stdout.splitlines():
        kind, *kv = line.split()
        res[kind] = {k: v for k, v in (x.split("=") for x in kv)}
    res["video_bytes"] = open(dv, "rb").read() if dump_video else b""
    res["audio_bytes"] = open(da, "rb").read() if dump_audio else b""
    print("  AVIFile: " + r.stdout.strip().replace("\n", "; "))
    return res


def gstreamer(tmp, path, video, audio):
    """GStreamer's AVI demuxer reading path: the video chunks (as stored,
    Y V U) and the audio it hands out; None when GStreamer is not there."""
    if not shutil.which("gst-launch-1.0"):
        print("  (GStreamer is not installed: its checks are skipped)")
        return None
    gv, ga = os.path.join(tmp, "gst.yuv"), os.path.join(tmp, "gst.pcm")
    cmd = ["gst-launch-1.0", "-q", "filesrc", "location=" + path, "!", "avidemux", "name=d"]
    if video:
        cmd += ["d.video_0", "!", "queue", "!", "filesink", "location=" + gv]
    if audio:
        cmd += ["d.audio_0", "!", "queue", "!", "filesink", "location=" + ga]
    r = subprocess.run(cmd, capture_output=True, text=True, timeout=300)
    check(r.returncode == 0, "GStreamer's avidemux reads %s (%s)" % (os.path.basename(path), r.stderr.strip()))
    return (open(gv, "rb").read() if video else b"", open(ga, "rb").read() if audio else b"")


def case_avi_opendml(env, tmp):
    """Several RIFFs in a small file (KX_RIFF_LIMIT lowers the segment size):
    every frame and sample is read back by ffmpeg, the indexes are the
    OpenDML ones, and AVIFile reads the first RIFF as an AVI 1.0 file."""
    for name, extra, limit in [
        ("odml.avi", ["--video", "64", "48", "25", "200", "--audio", "8000", "2", "64000"], 200000),
        ("odml-video.avi", ["--video", "64", "48", "25", "150"], 100000),
        ("odml-audio.avi", ["--audio", "8000", "1", "80000"], 40000),
        # 200 s in 1 MB RIFFs: the first holds 61 s, each AVIX 60 refreshes (of at least a second).
        ("odml-long.avi", ["--audio", "8000", "1", "1600000"], 1000000),
    ]:
        print(name)
        out, res, rv, ra = kxdrive(env, tmp, "kxavi", "AVI", name, extra, limit)
        check(res["create"] == 1 and res["close"] == 1 and res["video_fail"] + res["audio_fail"] == 0,
              "%s: every write succeeded past the segment size" % name)
        d, riffs, chunks = riff_walk(out)
        forms = [r[1] for r in riffs]
        check(forms[0] == "AVI " and len(forms) >= 3 and set(forms[1:]) == {"AVIX"},
              "%s is one AVI RIFF and %d AVIX RIFFs" % (name, len(forms) - 1))
        check(all(r[2] + 8 <= limit for r in riffs[1:]) and riffs[-1][0] + 8 + riffs[-1][2] == len(d),
              "each RIFF within %d bytes, the last ending at the end of the file" % limit)
        tags = [t for t, _, _ in chunks]
        video = "--video" in extra
        ix = "ix00" if video else None
        # Each stream's super index lists one standard index per RIFF, inside
        # that RIFF, whose entries are exactly the stream's chunks there.
        supers = odml_super_indexes(d)
        check(len(supers) == (1 if video else 0) + (1 if "--audio" in extra else 0), "one super index per stream")
        totals = {"00db": int(extra[extra.index("--video") + 4]) if video else 0,
                  "01wb" if video else "00wb": int(extra[extra.index("--audio") + 3]) if "--audio" in extra else 0}
        for tag, entries in supers:
            check(sum(e[2] for e in entries) == totals[tag], "%s: the durations add up to %d" % (tag, totals[tag]))
            if name == "odml-long.avi":
                check(len(entries) == 4 and all(e[2] <= 62 * 8000 for e in entries[1:]),
                      "AVIX RIFFs hold 60 refreshes, about 60 s (%s)" % [e[2] for e in entries])
            check(len(entries) == len(riffs), "%s: the super index lists %d standard indexes, one per RIFF (%d)"
                  % (tag, len(riffs), len(entries)))
            for (start, _, size), (off, ixsize, duration) in zip(riffs, entries):
                listed = standard_index(d, off, ixsize)
                held = [(pos, n) for t, pos, n in chunks if t == tag and start < pos < start + 8 + size]
                check(off > start and off + ixsize <= start + 8 + size and listed == held,
                      "%s index of the RIFF at %d lists its %d chunks" % (tag, start, len(held)))
        check(b"dmlh" in d and b"idx1" in d[:riffs[0][2] + 8], "dmlh and the first RIFF's idx1 are there")
        info = probe(out)
        if video:
            frames = int(extra[extra.index("--video") + 4])
            check(count_frames(out) == frames, "ffprobe -count_frames reads all %d frames" % frames)
            check(avi_counts(d)[1:] == (frames, frames), "strh length and dmlh total frames are %d" % frames)
            check(framemd5(out) == frame_md5s(rv, 64, 48), "ffmpeg's framemd5 equals the frames written")
            first = tags[:[i for i, t in enumerate(tags) if t == ix][0]].count("00db")
            check(avi_counts(d)[0] == first, "avih counts the %d frames of the first RIFF" % first)
            # (AVIFile, an AVI 1.0 reader, takes the first RIFF; wine's fails
            # an assertion when asked for a frame past it.)
            af = avifile(env, tmp, out, dump_video=True, frames=first)
            if af:
                check(int(af["video"]["length"]) == frames and
                      frame_md5s(yv12_to_i420(af["video_bytes"], 64, 48), 64, 48) == frame_md5s(rv, 64, 48)[:first],
                      "AVIFile gives the stream length %d and reads the %d frames of the first RIFF, equal to those "
                      "written" % (frames, first))
        if "--audio" in extra:
            check(md5(audio_bytes(out)) == md5(ra), "the PCM read back equals the PCM written")
        g = gstreamer(tmp, out, video, "--audio" in extra)
        if g:
            check(md5(yv12_to_i420(g[0], 64, 48)) == md5(rv) and md5(g[1]) == md5(ra),
                  "GStreamer reads every frame and sample of all RIFFs as written")
        silent_decode(out)
    # A frame larger than a whole segment cannot be stored: refused, the
    # file stays valid and empty.
    out, res, rv, _ = kxdrive(env, tmp, "kxavi", "AVI", "toolarge.avi", ["--video", "352", "288", "25", "3"], 100000)
    check(res["create"] == 1 and res["video_fail"] == 3 and res["close"] == 1,
          "frames larger than the segment size are refused")
    check(count_frames(out) == 0, "the file stays readable, without frames")
    if env.wine:
        return
    print("(AVIFile checks run on the 32-bit build under wine)")


def case_crash_kill9(env, tmp):
    """qzenc killed with SIGKILL mid-file: the AVI and the WAVE file left
    behind open in ffprobe (and in AVIFile on the 32-bit build) with all but
    at most the last second."""
    import signal
    import time
    need_library(env)
    # The second AVI goes on in 4 MB RIFFs, so the kill comes in an AVIX.
    for name, limit in [("killed.avi", None), ("killed.wav", None), ("killed-avix.avi", 4000000)]:
        ext = name[-3:]
        out = os.path.join(tmp, name)
        exe = os.path.join(env.bin, "qzenc" + (".exe" if env.wine else ""))
        cmd = (["wine", exe] if env.wine else [exe]) + ["--test", "--duration", "3600", "--test-size", "160x120",
                                                       "--test-fps", "25", "-q", "-o", env.host_path(out)]
        p = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                             env=dict(os.environ, VEXA_LOG_FILE=env.host_path(out + ".log"),
                                      **({"KX_RIFF_LIMIT": str(limit)} if limit else {})))
        deadline = time.time() + 60
        while time.time() < deadline and (not os.path.exists(out) or os.path.getsize(out) < 20 * 1000 * 1000):
            time.sleep(0.1)
        os.kill(p.pid, signal.SIGKILL)
        p.wait()
        size = os.path.getsize(out)
        check(size > 1000000, "%s holds %d bytes when killed" % (name, size))
        info = probe(out)
        if ext == "avi":
            d, riffs, chunks = riff_walk(out, to_eof=True)
            on_disk = sum(1 for t, pos, n in chunks if t == "00db" and pos + n <= len(d))
            header = avi_counts(d)[1]
            if limit:
                check(len(riffs) > 2 and riffs[-1][1] == "AVIX", "killed in the %d-th RIFF, an AVIX" % len(riffs))
            check(0 < header <= on_disk <= header + 26,
                  "the header counts %d frames of the %d on disk: all but at most the last second" % (header, on_disk))
            counted = count_frames(out)
            check(header <= counted <= on_disk, "ffprobe reads %d frames" % counted)
            check(float(info["format"]["duration"]) >= header / 25.0 - 0.05, "ffprobe gives a duration (%s s)"
                  % info["format"]["duration"])
            af = None if limit else avifile(env, tmp, out, dump_video=True, dump_audio=True)
            if af:
                check(int(af["video"]["length"]) == header, "AVIFile sees the %d frames" % header)
                check(len(af["audio_bytes"]) == int(af["audio"]["length"]) * 4 > 0, "AVIFile reads the audio")
            g = gstreamer(tmp, out, True, True)
            if g:
                n = len(g[0]) // (160 * 120 * 3 // 2)
                check(header <= n <= on_disk and len(g[1]) > 0, "GStreamer reads %d frames and the audio" % n)
        else:
            a = stream(info, "audio")
            data = int(a["duration_ts"]) * 4
            check(0 < data <= size - 44 <= data + 48000 * 4 + 4,
                  "the WAVE header covers %d of the %d data bytes: all but at most the last second" % (data,
                                                                                                        size - 44))
        decode(out, "-f", "null")
        print("  ok: the killed file decodes")


def case_channels(env, tmp):
    """3 to 8 channels: WAVE_FORMAT_EXTENSIBLE with the standard speaker
    mask, so readers know the layout; 1 and 2 stay plain PCM."""
    need_library(env)
    layouts = {1: "mono", 2: "stereo", 3: "3.0", 4: "quad", 5: "5.0", 6: "5.1", 7: "6.1", 8: "7.1"}
    for ch, layout in sorted(layouts.items()):
        for ext in ["wav", "avi"]:
            out = os.path.join(tmp, "ch%d.%s" % (ch, ext))
            r = qzenc(env, tmp, ["--test", "--duration", "0.5", "--test-size", "32x24", "--test-channels", str(ch),
                                 "--test-rate", "8000"], out)
            check(r.returncode == 0, "qzenc wrote %d channels to %s" % (ch, ext))
            a = stream(probe(out), "audio")
            want = layout if ch > 2 else a.get("channel_layout")  # 1, 2: as before, plain PCM
            check(int(a["channels"]) == ch and a.get("channel_layout") == want,
                  "ch%d.%s: %d channels, layout %s (got %s)" % (ch, ext, ch, want, a.get("channel_layout")))
            tag = open(out, "rb").read(65536)
            fmt = tag.find(b"fmt ") if ext == "wav" else tag.find(b"strf", tag.find(b"auds"))
            check(struct.unpack_from("<H", tag, fmt + 8)[0] == (0xFFFE if ch > 2 else 1),
                  "format tag %s" % ("WAVE_FORMAT_EXTENSIBLE" if ch > 2 else "WAVE_FORMAT_PCM"))
            silent_decode(out)


# Channel order of 3 to 8 channels (WAVE_FORMAT_EXTENSIBLE's default masks)
# and each speaker's share of a left and right downmix (ITU-R BS.775:
# centre and surrounds at -3 dB, LFE left out, a back centre split at -6 dB).
SPEAKERS = {3: "L R C", 4: "L R BL BR", 5: "L R C BL BR", 6: "L R C LFE BL BR", 7: "L R C LFE BC SL SR",
            8: "L R C LFE BL BR SL SR"}


def downmix_rows(src, dst):
    """The gain of every source channel in every output channel."""
    if src == dst:
        return [[1.0 if o == c else 0.0 for c in range(src)] for o in range(dst)]
    a = math.sqrt(0.5)
    share = {"L": (1, 0), "R": (0, 1), "C": (a, a), "LFE": (0, 0), "BL": (a, 0), "SL": (a, 0), "BR": (0, a),
             "SR": (0, a), "BC": (0.5, 0.5)}
    sp = SPEAKERS[src].split()
    rows = [[share[x][0] for x in sp], [share[x][1] for x in sp]]
    return [[a * (l + r) for l, r in zip(*rows)]] if dst == 1 else rows


def tone_levels(pcm, rate, channels, freqs, start=0.25):
    """Amplitude of each of freqs (whole Hz) in each channel over one second
    from start: a DFT bin each, exact for whole cycles."""
    n = len(pcm) // (2 * channels)
    x = struct.unpack("<%dh" % (n * channels), pcm[:2 * n * channels])
    lo = int(start * rate)
    if lo + rate > n:
        raise Failure("%d sample frames are too few for a one-second window from %.2f s" % (n, start))
    out = []
    for ch in range(channels):
        seg = x[lo * channels + ch:(lo + rate) * channels:channels]
        levels = []
        for f in freqs:
            step = complex(math.cos(2 * math.pi * f / rate), -math.sin(2 * math.pi * f / rate))
            z, acc = 1 + 0j, 0j
            for v in seg:
                acc += v * z
                z *= step
            levels.append(2 * abs(acc) / rate)
        out.append(levels)
    return out


def check_tone_mix(pcm, rate, src, dst, name, tolerance_db, floor_db):
    """qzenc's test tone (source channel c at 440 (c + 1) Hz, a quarter of
    full scale) in dst channels: each frequency at its downmix gain within
    tolerance_db, those a channel should not hold below floor_db."""
    freqs = [440 * (c + 1) for c in range(src)]
    full = 0.25 * 32767
    levels = tone_levels(pcm, rate, dst, freqs)
    rows = downmix_rows(src, dst)
    for o in range(dst):
        for c, f in enumerate(freqs):
            want, got = rows[o][c] * full, levels[o][c]
            if want > 0:
                db = 20 * math.log10(max(got, 1e-9) / want)
                check(abs(db) <= tolerance_db, "%s channel %d: %d Hz at %.0f, within %.1f dB (got %.0f, %+.2f dB)"
                      % (name, o, f, want, tolerance_db, got, db))
            else:
                db = 20 * math.log10(max(got, 1e-9) / full)
                check(db <= floor_db, "%s channel %d: no %d Hz (%.1f dB below the tone, at least %.0f)"
                      % (name, o, f, -db, -floor_db))


def case_channels_downmix(env, tmp):
    """3 to 8 channels through the library's converter into WAVE: mixed down
    to 2 or 1 (or kept) at the target rate, each source tone at its gain, the
    duration kept; a pair of counts the converter does not take is refused
    with a log line naming both."""
    need_library(env)
    seconds = 1.5
    for src, dst, rate in [(3, 2, 44100), (4, 2, 44100), (5, 2, 48000), (6, 2, 44100), (7, 2, 48000),
                           (8, 2, 44100), (6, 1, 48000), (8, 1, 22050), (3, 3, 44100), (6, 6, 32000)]:
        name = "%d-to-%d-%d.wav" % (src, dst, rate)
        out = os.path.join(tmp, name)
        r = qzenc(env, tmp, ["--test", "--no-video", "--duration", str(seconds), "--test-channels", str(src),
                             "--test-rate", "48000", "--ac", str(dst), "--ar", str(rate)], out)
        check(r.returncode == 0, "%s: qzenc exit 0" % name)
        info = probe(out)
        a = stream(info, "audio")
        check(int(a["channels"]) == dst and int(a["sample_rate"]) == rate,
              "%s: %d channels at %d Hz (got %s at %s)" % (name, dst, rate, a["channels"], a["sample_rate"]))
        pcm = audio_bytes(out)
        frames = len(pcm) // (2 * dst)
        check(abs(frames - seconds * rate) <= 2, "%s: %d sample frames, %.1f s (got %d)"
              % (name, seconds * rate, seconds, frames))
        # Linear interpolation loses up to a few tenths of a dB at 3.5 kHz.
        check_tone_mix(pcm, rate, src, dst, name, 0.1 if rate == 48000 else 0.6, -40)
    # Pairs outside the converter's table: refused at create, one log line.
    for src, dst in [(2, 5), (1, 6), (3, 4)]:
        out = os.path.join(tmp, "refused-%d-%d.wav" % (src, dst))
        log = out + ".log"
        r = qzenc(env, tmp, ["--test", "--no-video", "--duration", "0.2", "--test-channels", str(src), "--ac",
                             str(dst)], out, log)
        text = open(log, encoding="utf-8", errors="replace").read() if os.path.exists(log) else ""
        line = 'MediaFile::Create "cannot convert %dch to %dch"' % (src, dst)
        check(r.returncode == 1 and text.count(line) == 1,
              "%d to %d channels: refused (exit %d), the log says %s" % (src, dst, r.returncode, line))


def driver_main(namespace, prefix):
    """The command line of a test driver: --bin DIR [--wine] CASE, where CASE
    names a case_CASE function of the driver's namespace (its globals())."""
    cases = {name[5:]: fn for name, fn in namespace.items() if name.startswith("case_")}
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin", required=True)
    ap.add_argument("--wine", action="store_true")
    ap.add_argument("case", choices=sorted(cases))
    a = ap.parse_args()
    return run_case(cases[a.case], Env(a.bin, a.wine), prefix)


def run_case(case, env, prefix):
    """Runs one case in a temporary folder of its own: 0 and PASS, SKIP (77)
    when it cannot run here, 1 and FAIL with the folder kept for a look."""
    tmp = tempfile.mkdtemp(prefix=prefix)
    try:
        case(env, tmp)
    except Skip as e:
        print("SKIP: %s" % e)
        return SKIP
    except Failure as e:
        print("FAIL: %s" % e)
        print("(files kept in %s)" % tmp)
        return 1
    shutil.rmtree(tmp, ignore_errors=True)
    print("PASS")
    return 0


if __name__ == "__main__":
    sys.exit(driver_main(globals(), "kxcheck_"))

#!/usr/bin/env python3
"""The 32-bit build's codecs under wine against the native build's.

    bench/bench_codecs.sh --compare WIN_BIN NATIVE_BIN [--rounds N]
        [--seconds S] [--audio-seconds A] [--sizes WxH,...] [--only CODEC,...]

WIN_BIN holds qzenc.exe and the 32-bit library (build-win/bin), NATIVE_BIN
qzenc and the native library (build-rel/bin). The inputs are qzenc's test
source written once by the native qzenc to a RAM disk (/dev/shm, else /tmp):
a Y4M file at each size (S seconds, 2 by default, at 29.97 fps) and a 16-bit
stereo 48 kHz WAVE file (A seconds, 120 by default; the source's tone with
noise mixed in, so that the audio encoders see a full spectrum too). Every
codec encodes every input of its kind at the input's own size and rate, to a
file on the same disk:

    video  H264 (Matroska), VP90 (WebM)           at every size
    audio  AAC (MP4), MP3, OPUS (Ogg), VORB (Ogg), FLAC

A round runs every case once in both builds, the two in alternating order
from round to round, so that a drift in the machine's load reaches both
alike. The time is qzenc's own elapsed time (reading, conversion, encoding,
writing; wine's start-up is outside it). The table gives each build's median
over the rounds in seconds and their ratio, wine / native; a ratio's spread
is the smallest and largest of the rounds' own ratios.
"""
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile

VIDEO = [("H264", "mkv"), ("VP90", "webm")]
AUDIO = [("AAC", "m4a"), ("MP3", "mp3"), ("OPUS", "opus"), ("VORB", "ogg"), ("FLAC", "flac")]


def usage():
    sys.stderr.write(__doc__)
    sys.exit(2)


def parse(argv):
    if len(argv) < 2:
        usage()
    o = {"win": os.path.abspath(argv[0]), "native": os.path.abspath(argv[1]), "rounds": 3,
         "seconds": 2.0, "audio_seconds": 120.0, "sizes": ["1280x720", "1920x1080", "3840x2160"],
         "only": None}
    i = 2
    while i < len(argv):
        a = argv[i]
        if i + 1 >= len(argv):
            usage()
        v = argv[i + 1]
        if a == "--rounds":
            o["rounds"] = int(v)
        elif a == "--seconds":
            o["seconds"] = float(v)
        elif a == "--audio-seconds":
            o["audio_seconds"] = float(v)
        elif a == "--sizes":
            o["sizes"] = [s for s in v.split(",") if s]
        elif a == "--only":
            o["only"] = set(v.upper().split(","))
        else:
            usage()
        i += 2
    return o


def winpath(p):
    return "Z:" + p.replace("/", "\\")


class Runner:
    def __init__(self, o, tmp):
        self.o = o
        self.tmp = tmp
        self.env = dict(os.environ)
        self.env.setdefault("WINEPREFIX", os.path.join(os.path.dirname(o["win"]), "wineprefix"))
        self.env.setdefault("WINEDEBUG", "-all")
        self.env["WINEDLLOVERRIDES"] = "mscoree,mshtml="
        self.env.pop("DISPLAY", None)
        os.makedirs(self.env["WINEPREFIX"], exist_ok=True)
        # A persistent server and a booted prefix: no run pays for either.
        subprocess.run(["wineserver", "-p"], env=self.env, stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        subprocess.run(["wine", "wineboot"], env=self.env, stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def qzenc(self, wine, args):
        if wine:
            cmd = ["wine", os.path.join(self.o["win"], "qzenc.exe")]
            args = [winpath(a) if a.startswith("/") else a for a in args]
            env = dict(self.env, VEXA_LOG_FILE=winpath(os.path.join(self.tmp, "wine.log")))
        else:
            cmd = [os.path.join(self.o["native"], "qzenc")]
            env = dict(os.environ, VEXA_LOG_FILE=os.path.join(self.tmp, "native.log"))
        r = subprocess.run(cmd + args, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE, text=True, errors="replace")
        out = r.stdout.replace("\r", "")
        m = re.findall(r"bytes; ([0-9.]+) s$", out, re.M)
        if r.returncode != 0 or not m:
            sys.stderr.write("qzenc %s failed (%d): %s %s\n" % (" ".join(args), r.returncode, out, r.stderr))
            sys.exit(1)
        return float(m[-1])


def make_inputs(run, o, tmp):
    inputs = []
    for size in o["sizes"]:
        path = os.path.join(tmp, "src%s.y4m" % size)
        run.qzenc(False, ["--test", "--test-size", size, "--duration", str(o["seconds"]), "--no-audio",
                          "-q", "-o", path])
        inputs.append(("video", size, path))
    tone = os.path.join(tmp, "tone.wav")
    run.qzenc(False, ["--test", "--no-video", "--duration", str(o["audio_seconds"]), "-q", "-o", tone])
    # The tone with white noise at -20 dBFS mixed in (16-bit, clipped).
    mixed = os.path.join(tmp, "audio.wav")
    subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-y", "-i", tone, "-f", "lavfi", "-i",
                    "anoisesrc=color=white:amplitude=0.1:sample_rate=48000:seed=1",
                    "-filter_complex", "[1]aformat=channel_layouts=stereo[n];[0][n]amix=inputs=2:duration=first:normalize=0",
                    "-c:a", "pcm_s16le", mixed], check=True)
    os.remove(tone)
    inputs.append(("audio", "%gs" % o["audio_seconds"], mixed))
    return inputs


def cases(o, inputs):
    out = []
    for kind, label, path in inputs:
        for codec, ext in (VIDEO if kind == "video" else AUDIO):
            if o["only"] and codec not in o["only"]:
                continue
            out.append((codec, label, path, ext))
    return out


def main():
    o = parse(sys.argv[1:])
    base = "/dev/shm" if os.path.isdir("/dev/shm") else None
    tmp = tempfile.mkdtemp(prefix="vexa_codec_compare.", dir=base)
    try:
        run = Runner(o, tmp)
        inputs = make_inputs(run, o, tmp)
        todo = cases(o, inputs)
        times = {(c, l): ([], []) for c, l, _, _ in todo}
        for r in range(o["rounds"]):
            for codec, label, path, ext in todo:
                out = os.path.join(tmp, "out." + ext)
                args = ["-i", path, "-q", "-o", out]
                args += ["--vcodec", codec] if ext in ("mkv", "webm") else ["--acodec", codec]
                order = (False, True) if r % 2 == 0 else (True, False)
                for wine in order:
                    t = run.qzenc(wine, args)
                    times[(codec, label)][1 if wine else 0].append(t)
                    os.remove(out)
            sys.stderr.write("round %d of %d done\n" % (r + 1, o["rounds"]))
        print("qzenc's own elapsed time, median of %d interleaved rounds; inputs on %s; "
              "video %g s at 29.97 fps, audio %g s stereo 48 kHz" %
              (o["rounds"], base or "/tmp", o["seconds"], o["audio_seconds"]))
        print()
        print("| codec | input | native s | wine s | wine / native | rounds' ratios |")
        print("|---|---|---|---|---|---|")
        for codec, label, _, _ in todo:
            nat, win = times[(codec, label)]
            ratios = [w / n for n, w in zip(nat, win) if n > 0]
            mn, mw = statistics.median(nat), statistics.median(win)
            print("| %s | %s | %.3f | %.3f | %.2f | %.2f-%.2f |" %
                  (codec, label, mn, mw, mw / mn if mn > 0 else float("nan"), min(ratios), max(ratios)))
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()

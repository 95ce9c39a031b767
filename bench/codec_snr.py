#!/usr/bin/env python3
"""The lossy audio encoders' quality in two 32-bit builds, under wine.

    python3 bench/codec_snr.py OLD_WIN_BIN NEW_WIN_BIN [--seconds S]

Both directories hold qzenc.exe and its library with plug-ins (for example
the build before and after a change to the codec libraries). Two inputs, S
seconds (10 by default) of 16-bit stereo at 48 kHz: qzenc's test tone, and
white noise at -12 dBFS. Each build encodes each with AAC, MP3, Opus and
Vorbis at their defaults; FFmpeg decodes every file, and the table gives the
decoded signal's SNR against the input (the encoder's delay found once by
cross-correlation and taken out) for both builds and their difference.
A change to the libraries' arithmetic that keeps the codecs' results within
their tolerance moves these by hundredths of a dB.
"""
import math
import os
import shutil
import struct
import subprocess
import sys
import tempfile

CODECS = [("AAC", "m4a"), ("MP3", "mp3"), ("OPUS", "opus"), ("VORB", "ogg")]


def winpath(p):
    return "Z:" + p.replace("/", "\\")


def pcm(path):
    r = subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-i", path, "-f", "s16le", "-ac", "2", "-ar",
                        "48000", "-"], stdout=subprocess.PIPE, check=True)
    n = len(r.stdout) // 2
    return struct.unpack("<%dh" % n, r.stdout[:2 * n])


def find_lag(ref, dec):
    # Mono, a 4096-frame window a second in, lags up to 4096 frames either way.
    a = [ref[2 * i] + ref[2 * i + 1] for i in range(len(ref) // 2)]
    b = [dec[2 * i] + dec[2 * i + 1] for i in range(len(dec) // 2)]
    start, n = 48000, 4096
    best, lag = None, 0
    for d in range(-4096, 4097, 1):
        if start + d < 0 or start + d + n > len(b):
            continue
        s = 0
        for i in range(0, n, 4):
            s += a[start + i] * b[start + d + i]
        if best is None or s > best:
            best, lag = s, d
    return lag


def snr(ref, dec, lag):
    sig = err = 0.0
    frames = len(ref) // 2
    for i in range(2 * 4800, 2 * (frames - 4800)):  # 0.1 s kept off both ends
        j = i + 2 * lag
        if j < 0 or j >= len(dec):
            continue
        x = ref[i]
        e = x - dec[j]
        sig += x * x
        err += e * e
    return 10 * math.log10(sig / err) if err > 0 else float("inf")


def main():
    if len(sys.argv) < 3:
        sys.stderr.write(__doc__)
        sys.exit(2)
    builds = [os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])]
    seconds = float(sys.argv[4]) if len(sys.argv) > 4 and sys.argv[3] == "--seconds" else 10.0
    tmp = tempfile.mkdtemp(prefix="vexa_codec_snr.", dir="/dev/shm" if os.path.isdir("/dev/shm") else None)
    env = dict(os.environ)
    env.setdefault("WINEPREFIX", os.path.join(os.path.dirname(builds[1]), "wineprefix"))
    env.setdefault("WINEDEBUG", "-all")
    env["WINEDLLOVERRIDES"] = "mscoree,mshtml="
    env.pop("DISPLAY", None)
    try:
        tone = os.path.join(tmp, "tone.wav")
        noise = os.path.join(tmp, "noise.wav")
        subprocess.run(["wine", os.path.join(builds[0], "qzenc.exe"), "--test", "--no-video", "--duration",
                        str(seconds), "-q", "-o", winpath(tone)], env=env, check=True,
                       stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
        subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-f", "lavfi", "-i",
                        "anoisesrc=color=white:amplitude=0.25:sample_rate=48000:seed=7:duration=%g" % seconds,
                        "-ac", "2", "-c:a", "pcm_s16le", noise], check=True)
        print("| codec | input | SNR before, dB | SNR after, dB | after - before |")
        print("|---|---|---|---|---|")
        for name, src in (("tone", tone), ("noise", noise)):
            ref = pcm(src)
            for codec, ext in CODECS:
                vals = []
                lag = None
                for k, b in enumerate(builds):
                    out = os.path.join(tmp, "%s%d.%s" % (name, k, ext))
                    subprocess.run(["wine", os.path.join(b, "qzenc.exe"), "-i", winpath(src), "--acodec", codec,
                                    "-q", "-o", winpath(out)], env=env, check=True, stdin=subprocess.DEVNULL,
                                   stdout=subprocess.DEVNULL)
                    dec = pcm(out)
                    if lag is None:
                        lag = find_lag(ref, dec)
                    vals.append(snr(ref, dec, lag))
                print("| %s | %s | %.3f | %.3f | %+.3f |" % (codec, name, vals[0], vals[1], vals[1] - vals[0]))
                sys.stdout.flush()
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""Checks the codec plug-ins (kxav, and kxx264 when it is built) through qzenc
against FFmpeg's ffprobe and ffmpeg.

The format x encoder matrix comes from `qzenc --list`, so every pair the
catalogue offers is written and read back: codecs as ffprobe names them, a
silent decode, the frame count, start and end times against the input, a
seek to a key frame. Then quality against the raw output of the same
conversion (Y4M canvases, WAVE samples): video PSNR, FLAC bit-exact, a 1 kHz
tone through the lossy audio codecs; the bit rate in bit-rate mode; files cut
short; refusals naming the library's error text.

Exit 0 pass, 1 fail, 77 skip.

usage: check_codecs.py --bin DIR [--wine] CASE
"""
import json
import math
import os
import re
import shutil
import struct
import subprocess
import sys
import wave

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "samples"))
from check_samples import (Failure, Skip, check, decode, ffprobe, framemd5, qzenc, driver_main,  # noqa: E402
                           log_text, silent_decode, stream, check_tone_mix)

# What ffprobe calls each encoder's stream.
CODEC_NAMES = {"VP90": "vp9", "AV01": "av1", "H264": "h264", "AAC": "aac", "MP3": "mp3", "OPUS": "opus", "VORB": "vorbis",
               "FLAC": "flac"}
# Samples a codec frame may hold (how far the end may fall from the input's).
CODEC_FRAME = {"AAC": 1024, "MP3": 1152, "OPUS": 960, "VORB": 2048, "FLAC": 4608}
# An output extension for each codec file format.
EXTENSIONS = {"MP4": "mp4", "MP4F": "mp4", "MKV": "mkv", "WEBM": "webm", "MP3": "mp3", "FLAC": "flac",
              "OGG": "ogg"}

SIZE, FPS, SECONDS, RATE = "320x240", 29.97, 3, 48000


def catalogue(env):
    """{format: {"video": [fourcc...], "audio": [...]}} from `qzenc --list`."""
    r = env.run("qzenc", ["--list"])
    check(r.returncode == 0, "qzenc lists its catalogue (%s)" % r.stderr.strip())
    formats, cur = {}, None
    for line in r.stdout.splitlines():
        m = re.match(r"^  (\S.{3})  \S", line)
        if m:
            cur = formats.setdefault(m.group(1).strip(), {"video": [], "audio": []})
            continue
        m = re.match(r"^        (video|audio): (\S.{3})  ", line)
        if m and cur is not None:
            cur[m.group(1)].append(m.group(2).strip())
    return {f: c for f, c in formats.items() if f in EXTENSIONS}


def packets(path, sel):
    """(pts, end, key) of every packet of one stream, in seconds."""
    r = subprocess.run(["ffprobe", "-v", "error", "-select_streams", sel, "-show_entries",
                        "packet=pts_time,duration_time,flags", "-of", "csv=p=0", path],
                       capture_output=True, text=True)
    out = []
    for line in r.stdout.split():
        f = line.split(",")
        pts = float(f[0])
        dur = float(f[1]) if f[1] not in ("", "N/A") else 0.0
        out.append((pts, pts + dur, "K" in f[2]))
    return out


def written_frames(stdout):
    m = re.search(r"(\d+) written", stdout)
    return int(m.group(1)) if m else -1


def check_file(path, name, vcodec, acodec, frames, seconds):
    info = ffprobe(path)
    v, a = stream(info, "video"), stream(info, "audio")
    check(len(info["streams"]) == (vcodec is not None) + (acodec is not None),
          "%s has %d streams" % (name, len(info["streams"])))
    silent_decode(path)
    seek = seconds - 0.5
    if vcodec:
        check(v and v["codec_name"] == CODEC_NAMES[vcodec],
              "%s video is %s (got %s)" % (name, CODEC_NAMES[vcodec], v and v["codec_name"]))
        n = len(framemd5(path))
        check(n == frames, "%s decodes to the %d frames written (got %d)" % (name, frames, n))
        p = packets(path, "v:0")
        start, end = min(x[0] for x in p), max(x[1] for x in p)
        tol = 1.0 / FPS + 0.0015  # one frame, and Matroska's millisecond times
        check(abs(start) <= 0.0015, "%s video starts at 0 (got %.4f)" % (name, start))
        check(abs(end - frames * 1001 / 30000) <= tol,
              "%s video ends at %.3f s, within a frame (got %.4f)" % (name, frames * 1001 / 30000, end))
        keys = sum(1 for x in p if x[2])
        check(p[0][2] and keys >= math.ceil(frames / (2 * 30000 / 1001) - 0.01),
              "%s video key frames flagged: the first and one every 2 s (%d)" % (name, keys))
    if acodec:
        check(a and a["codec_name"] == CODEC_NAMES[acodec],
              "%s audio is %s (got %s)" % (name, CODEC_NAMES[acodec], a and a["codec_name"]))
        p = packets(path, "a:0")
        start = min(x[0] for x in p)
        # The end as a player hears it: the first packet's time plus what
        # the decoder gives (after the priming that the container cuts).
        got = len(decode(path, "-map", "0:a", "-f", "s16le")) // (2 * int(a["channels"]))
        end = max(start, 0.0) + got / RATE if start > -0.0015 else start + got / RATE
        frame = CODEC_FRAME[acodec] / RATE + 0.0015
        # Priming the container cannot cut stays before 0 (Matroska: negative block times).
        check(-2 * frame <= start <= 0.0015, "%s audio starts at or before 0, within the priming (got %.4f)" %
              (name, start))
        check(abs(end - seconds) <= frame, "%s audio ends at %.3f s, within a codec frame (got %.4f)" %
              (name, seconds, end))
    # Seeking: ffprobe lands on a key frame at or before the point, ffmpeg
    # decodes from there without a message.
    sel = "v:0" if vcodec else "a:0"
    r = subprocess.run(["ffprobe", "-v", "error", "-read_intervals", "%g%%+#1" % seek, "-select_streams", sel,
                        "-show_entries", "packet=pts_time,flags", "-of", "csv=p=0", path],
                       capture_output=True, text=True)
    first = r.stdout.split()[0].split(",") if r.stdout.split() else ["nan", ""]
    t = float(first[0])
    check("K" in first[1] and seek - 2.1 <= t <= seek + 0.05,
          "%s seeks to %.1f s: first packet a key frame at %.3f s" % (name, seek, t))
    r = subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-ss", "%g" % seek, "-i", path, "-f", "null", "-"],
                       capture_output=True)
    check(r.returncode == 0 and not r.stderr, "%s decodes from the seek point without a message" % name)


def case_matrix(env, tmp):
    cat = catalogue(env)
    check(len(cat) >= 7, "the catalogue holds the codec formats (%s)" % ", ".join(sorted(cat)))
    pairs = []
    for fmt, c in sorted(cat.items()):
        v0 = c["video"][0] if c["video"] else None
        a0 = c["audio"][0] if c["audio"] else None
        for v in c["video"]:
            pairs.append((fmt, v, a0))
        for a in c["audio"]:
            if (fmt, v0, a) not in pairs:
                pairs.append((fmt, v0, a))
    for fmt, v, a in pairs:
        name = "%s-%s-%s.%s" % (fmt, v or "none", a or "none", EXTENSIONS[fmt])
        print(name)
        out = os.path.join(tmp, name)
        args = ["--test", "--test-size", SIZE, "--duration", str(SECONDS), "-f", fmt]
        args += ["--vcodec", v] if v else ["--no-video"]
        args += ["--acodec", a] if a else ["--no-audio"]
        r = qzenc(env, tmp, args, out)
        check(r.returncode == 0, "qzenc writes %s" % name)
        check_file(out, name, v, a, written_frames(r.stdout) if v else 0, SECONDS)
        os.remove(out)


def case_defaults(env, tmp):
    """qzenc's choices by extension, where the catalogue has the encoders."""
    cat = catalogue(env)
    table = [("x.mp4", "MP4", "H264", "AAC"), ("x.m4a", "MP4", None, "AAC"), ("x.webm", "WEBM", "VP90", "OPUS"),
             ("x.mkv", "MKV", "H264", "OPUS"), ("x.mp3", "MP3", None, "MP3"), ("x.flac", "FLAC", None, "FLAC"),
             ("x.ogg", "OGG", None, "VORB"), ("x.opus", "OGG", None, "OPUS")]
    ran = 0
    for fname, fmt, v, a in table:
        if fmt not in cat or (v and v not in cat[fmt]["video"]) or a not in cat[fmt]["audio"]:
            print("%s: %s/%s not in the catalogue, left out" % (fname, v, a))
            continue
        out = os.path.join(tmp, fname)
        r = qzenc(env, tmp, ["--test", "--test-size", SIZE, "--duration", "2"], out)
        check(r.returncode == 0, "qzenc writes %s by its extension alone" % fname)
        check_file(out, fname, v, a, written_frames(r.stdout) if v else 0, 2)
        ran += 1
    check(ran >= 5, "%d extension defaults checked" % ran)


def psnr(path, ref):
    # Frames paired by their order (Matroska's millisecond times would
    # otherwise pair some frames with their neighbours).
    pair = "[0:v]settb=1/30,setpts=N[a];[1:v]settb=1/30,setpts=N[b];[a][b]psnr"
    r = subprocess.run(["ffmpeg", "-nostdin", "-i", path, "-i", ref, "-lavfi", pair, "-f", "null", "-"],
                       capture_output=True, text=True)
    m = re.search(r"PSNR y:\S+ u:\S+ v:\S+ average:(\S+)", r.stderr)
    if not m:
        raise Failure("no PSNR from ffmpeg: %s" % r.stderr[-400:])
    return float(m.group(1))


def case_video_quality(env, tmp):
    cat = catalogue(env)
    codecs = sorted(set(v for c in cat.values() for v in c["video"]))
    check("VP90" in codecs, "video encoders in the catalogue: %s" % ", ".join(codecs))
    conv = ["--test", "-s", "1280x720", "--duration", "2", "--no-audio"]
    ref = os.path.join(tmp, "ref.y4m")
    check(qzenc(env, tmp, conv, ref).returncode == 0, "the raw canvases of the conversion (Y4M)")
    for v in codecs:
        out = os.path.join(tmp, "q-%s.mkv" % v)
        check(qzenc(env, tmp, conv + ["--vcodec", v], out).returncode == 0, "%s at its defaults" % v)
        q = psnr(out, ref)
        check(q >= 38.0, "%s at 1280x720, defaults: PSNR %.2f dB >= 38" % (v, q))


def pcm(path):
    return decode(path, "-map", "0:a", "-f", "s16le")


def case_flac_exact(env, tmp):
    cat = catalogue(env)
    conv = ["--test", "--no-video", "--duration", "2", "--ar", "44100", "--test-channels", "2"]
    ref = os.path.join(tmp, "ref.wav")
    check(qzenc(env, tmp, conv, ref).returncode == 0, "the converted PCM (WAVE)")
    want = pcm(ref)
    for fmt in sorted(f for f, c in cat.items() if "FLAC" in c["audio"]):
        out = os.path.join(tmp, "flac-%s.%s" % (fmt, EXTENSIONS[fmt]))
        check(qzenc(env, tmp, conv + ["-f", fmt, "--acodec", "FLAC"], out).returncode == 0, "FLAC in %s" % fmt)
        got = pcm(out)
        check(got == want, "FLAC in %s decodes bit-exact to the converted PCM (%d bytes, got %d)" %
              (fmt, len(want), len(got)))


def write_tone(path, rate=RATE, seconds=2.0, silence=0.3):
    """Stereo: silence, then a 1 kHz tone at half scale (the onset aligns)."""
    n = int(rate * seconds)
    with wave.open(path, "wb") as w:
        w.setnchannels(2)
        w.setsampwidth(2)
        w.setframerate(rate)
        frames = bytearray()
        for i in range(n):
            s = 0 if i < silence * rate else int(16384 * math.sin(2 * math.pi * 1000 * i / rate))
            frames += struct.pack("<hh", s, s)
        w.writeframes(bytes(frames))


def left(b):
    return struct.unpack("<%dh" % (len(b) // 2), b[: len(b) // 4 * 4])[0::2]


def onset(x):
    for i, s in enumerate(x):
        if abs(s) > 4000:
            return i
    return -1


def align_snr(ref, got, span=12):
    """The lag of got against ref (from the tone's onset, refined by least
    error) and the SNR there, over the whole tone but the codec's tail."""
    coarse = onset(got) - onset(ref)
    n = min(len(ref), len(got)) - 4096 - span - abs(coarse)
    lo = onset(ref)
    best = None
    for lag in range(coarse - span, coarse + span + 1):
        err = 0
        for i in range(lo, lo + n - lo, 7):  # every 7th sample: enough to choose the lag
            j = i + lag
            if 0 <= j < len(got):
                d = got[j] - ref[i]
                err += d * d
        if best is None or err < best[1]:
            best = (lag, err)
    lag = best[0]
    sig = noise = 0
    for i in range(lo, n):
        j = i + lag
        if 0 <= j < len(got):
            sig += ref[i] * ref[i]
            d = got[j] - ref[i]
            noise += d * d
    return lag, 10 * math.log10(sig / max(noise, 1))


def case_tone_snr(env, tmp):
    cat = catalogue(env)
    tone = os.path.join(tmp, "tone.wav")
    write_tone(tone)
    ref = os.path.join(tmp, "ref.wav")
    check(qzenc(env, tmp, ["-i", env.host_path(tone)], ref).returncode == 0, "the converted PCM (WAVE)")
    want = left(pcm(ref))
    # Each lossy codec in the container that records its priming for every
    # reader (edit list, LAME tag, Opus pre-skip, Vorbis granules).
    homes = {"AAC": "MP4", "MP3": "MP3", "OPUS": "OGG", "VORB": "OGG"}
    for a, fmt in sorted(homes.items()):
        if fmt not in cat or a not in cat[fmt]["audio"]:
            raise Failure("%s in %s is missing from the catalogue" % (a, fmt))
        out = os.path.join(tmp, "tone-%s.%s" % (a, EXTENSIONS[fmt]))
        check(qzenc(env, tmp, ["-i", env.host_path(tone), "-f", fmt, "--acodec", a], out).returncode == 0,
              "%s in %s" % (a, fmt))
        lag, snr = align_snr(want, left(pcm(out)))
        check(snr >= 30.0, "%s keeps the 1 kHz tone: SNR %.1f dB >= 30 (lag %d samples)" % (a, snr, lag))
        check(abs(lag) <= 1, "%s in %s starts where the input starts (lag %d samples)" % (a, fmt, lag))


def case_downmix(env, tmp):
    """5.1 and 7.1 into the encoders that revise the channel count to two
    (AAC and Opus): the library mixes down what the host gives, so the file
    holds two channels for the input's duration, each source tone at its
    downmix gain."""
    cat = catalogue(env)
    seconds = 2.0
    for src, a, fmt, ext in [(6, "AAC", "MP4", "m4a"), (6, "OPUS", "OGG", "opus"), (8, "AAC", "MP4", "m4a")]:
        if fmt not in cat or a not in cat[fmt]["audio"]:
            raise Failure("%s in %s is missing from the catalogue" % (a, fmt))
        out = os.path.join(tmp, "mix%d-%s.%s" % (src, a, ext))
        r = qzenc(env, tmp, ["--test", "--no-video", "--duration", str(seconds), "--test-channels", str(src),
                             "--test-rate", "48000", "-f", fmt, "--acodec", a], out)
        check(r.returncode == 0, "%d channels into %s in %s: exit 0" % (src, a, fmt))
        info = ffprobe(out)
        st = stream(info, "audio")
        check(int(st["channels"]) == 2, "%s: 2 channels (got %s)" % (os.path.basename(out), st["channels"]))
        d = float(info["format"]["duration"])
        check(abs(d - seconds) <= 0.05, "%s lasts %.2f s, within 0.05 (got %.3f)" % (os.path.basename(out), seconds, d))
        rate = int(st["sample_rate"])
        pcm = decode(out, "-map", "0:a", "-f", "s16le", "-ac", "2")
        check_tone_mix(pcm, rate, src, 2, os.path.basename(out), 1.0, -30)


def case_bitrate(env, tmp):
    """30 s at a set bit rate: the file's video within 15 %. The source is
    FFmpeg's testsrc2 (moving pictures and counters) through a pipe: qzenc's
    own test source needs about 20 kbit/s at 640x360, so no encoder can
    spend a higher target on it."""
    if env.wine:
        raise Skip("native only: 30 s of video is slow under wine")
    cat = catalogue(env)
    codecs = sorted(set(v for c in cat.values() for v in c["video"]))
    for v in codecs:
        for target in (500000, 1500000):
            src = os.path.join(tmp, "src-%s-%d.y4m" % (v, target))
            os.mkfifo(src)
            gen = subprocess.Popen(["ffmpeg", "-nostdin", "-v", "error", "-f", "lavfi", "-i",
                                    "testsrc2=size=640x360:rate=30000/1001", "-t", "30", "-pix_fmt", "yuv420p",
                                    "-f", "yuv4mpegpipe", "-y", src])
            out = os.path.join(tmp, "rate-%s-%d.mkv" % (v, target))
            r = qzenc(env, tmp, ["-i", src, "--vcodec", v, "--vb", str(target)], out)
            gen.wait()
            check(r.returncode == 0 and written_frames(r.stdout) == 899, "%s at %d bit/s, 899 frames" % (v, target))
            rr = subprocess.run(["ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries", "packet=size",
                                 "-of", "csv=p=0", out], capture_output=True, text=True)
            got = 8 * sum(int(x) for x in rr.stdout.split()) / (899 * 1001 / 30000)
            check(abs(got - target) <= 0.15 * target,
                  "%s at %d bit/s over 30 s: %.0f bit/s (%+.1f %%)" % (v, target, got, 100.0 * (got - target) / target))


def case_cut(env, tmp):
    """Matroska, WebM, Ogg and fragmented MP4 cut at 60 %: read up to the cut."""
    cat = catalogue(env)
    for fmt in ("MKV", "WEBM", "MP4F", "OGG"):
        c = cat[fmt]
        v = "VP90" if "VP90" in c["video"] else None
        a = c["audio"][0]
        out = os.path.join(tmp, "cut-%s.%s" % (fmt, EXTENSIONS[fmt]))
        args = ["--test", "--test-size", SIZE, "--duration", "4", "-f", fmt, "--acodec", a]
        args += ["--vcodec", v] if v else ["--no-video"]
        check(qzenc(env, tmp, args, out).returncode == 0, "%s written" % fmt)
        data = open(out, "rb").read()
        with open(out, "wb") as f:
            f.write(data[: len(data) * 6 // 10])
        sel = "0:v" if v else "0:a"
        r = subprocess.run(["ffmpeg", "-nostdin", "-v", "quiet", "-i", out, "-map", sel, "-f", "framemd5", "-"],
                           capture_output=True, text=True)
        n = sum(1 for l in r.stdout.splitlines() if l and not l.startswith("#"))
        whole = 120 if v else 4 * RATE / CODEC_FRAME.get(a, 1024)
        check(n >= whole * 0.3, "%s cut at 60 %% still gives %d of about %d %s packets" %
              (fmt, n, whole, "video" if v else "audio"))


def case_errors(env, tmp):
    # A codec the container cannot hold: refused at create, the reason named.
    out = os.path.join(tmp, "aac.webm")
    r = qzenc(env, tmp, ["--test", "--duration", "1", "--test-size", SIZE, "--vcodec", "VP90", "--acodec", "AAC"],
              out)
    check(r.returncode == 1 and "kxav: WebM files cannot hold the audio codec AAC" in r.stderr,
          "WebM with AAC: refused, kxav says why")
    # A file that cannot be made: FFmpeg's own error text.
    out = os.path.join(tmp, "no such dir", "x.mkv")
    r = qzenc(env, tmp, ["--test", "--duration", "1", "--test-size", SIZE, "--vcodec", "VP90", "--acodec", "OPUS"],
              out)
    check(r.returncode == 1 and re.search(r"kxav: cannot create .*x\.mkv: No such file or directory", r.stderr),
          "an unwritable path: refused with FFmpeg's error text")
    # A bit rate libopus refuses: the encoder is refused with libopus's text
    # (the library then leaves the audio out).
    out = os.path.join(tmp, "lowrate.ogg")
    r = qzenc(env, tmp, ["--test", "--duration", "1", "--acodec", "OPUS", "--ab", "100"], out)
    check("kxav: libopus cannot open: Invalid argument" in r.stderr, "Opus at 100 bit/s: libopus's refusal named")


# ---- MP4 finished at the close ----------------------------------------------

def mp4_top(path):
    """The top-level box types of an MP4 file."""
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    import mp4boxes
    return [b[0] for b in mp4boxes.top(path)]


def copied_packets(path):
    """Every packet of every stream as ffmpeg copies it (times, sizes, hashes)."""
    r = subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-i", path, "-map", "0", "-c", "copy", "-f", "framemd5",
                        "-"], capture_output=True, text=True)
    check(r.returncode == 0, "ffmpeg copies the packets of %s (%s)" % (path, r.stderr.strip()[-200:]))
    return [l for l in r.stdout.splitlines() if l and not l.startswith("#")]


def durations(path):
    """The file's and each stream's duration as ffprobe gives them."""
    r = subprocess.run(["ffprobe", "-v", "error", "-show_entries", "format=duration:stream=duration,nb_frames",
                        "-of", "json", path], capture_output=True, text=True)
    info = json.loads(r.stdout or "{}")
    return info.get("format", {}).get("duration"), [(x.get("duration"), x.get("nb_frames"))
                                                    for x in info.get("streams", [])]


def readers_clean(path, streams):
    """The finished file through every reader that is installed, none of
    them with a message: ffprobe (warnings shown), GStreamer's qtdemux,
    mpv, and mediainfo's length (returned, in seconds, or None)."""
    r = subprocess.run(["ffprobe", "-v", "warning", "-show_entries", "format=duration", "-of", "csv=p=0", path],
                       capture_output=True, text=True)
    check(r.returncode == 0 and not r.stderr.strip(), "%s: ffprobe reads it without a warning (%s)" %
          (path, r.stderr.strip()[-300:]))
    if shutil.which("gst-launch-1.0"):
        pads = "d. ! queue ! fakesink " * streams
        r = subprocess.run("gst-launch-1.0 filesrc location=%s ! qtdemux name=d %s" % (path, pads),
                           shell=True, capture_output=True, text=True, timeout=60)
        check(r.returncode == 0 and "WARN" not in r.stdout + r.stderr and "ERROR" not in r.stdout + r.stderr,
              "%s: GStreamer's qtdemux reads it without a message (%s)" % (path, (r.stdout + r.stderr)[-300:]))
    if shutil.which("mpv"):
        check(not mpv_messages(path, streams, "warn"), "%s: mpv plays it without a message (%s)" %
              (path, mpv_messages(path, streams, "warn")[-300:]))
    if shutil.which("mediainfo"):
        r = subprocess.run(["mediainfo", "--Inform=General;%Duration%", path], capture_output=True, text=True)
        return float(r.stdout.strip() or "nan") / 1000
    return None


def mpv_messages(path, streams, level):
    """What mpv says at `level` and above playing each stream on its own,
    as fast as it decodes (no outputs): the demuxer's and the decoders'
    messages. Each stream alone, since with both untimed a loaded machine
    makes its player warn of audio and video drifting apart. A failed run
    is a message too."""
    said = ""
    for only in ([["--no-audio"], ["--no-video"]] if streams == 2 else [["--no-video"]]):
        r = subprocess.run(["mpv", "--no-config", "--vo=null", "--ao=null", "--ao-null-untimed", "--untimed",
                            "--msg-level=all=%s" % level] + only + [path], capture_output=True, text=True, timeout=60,
                           stdin=subprocess.DEVNULL)
        said += (r.stdout + r.stderr).strip()
        if r.returncode != 0:
            said += " (mpv %s: exit %d)" % (only[0], r.returncode)
    return said


def case_mp4_finished(env, tmp):
    """MP4 and M4A closed normally: written in fragments, finished into a
    plain file (ftyp, the free boxes the fragment headers became, the mdat
    boxes, one moov last, no moof) that reads whole: the frames, start and
    end times and key frames that check_file asks of every format, and
    ffprobe, GStreamer's qtdemux, mpv and mediainfo (where installed)
    without a message. With -movflags +faststart (format.faststart=1) and
    the length known (qzenc gives the test source's): the moov in the room
    reserved in front (ftyp, free, moov, free, then the free + mdat pairs);
    with a length too short for the recording, or none (a pipe): the
    rewrite (ftyp, moov, then the mdat boxes alone); each with the same
    packets and durations as the file finished in place."""
    cat = catalogue(env)
    if "MP4" not in cat or "AAC" not in cat["MP4"]["audio"]:
        raise Skip("no MP4 with AAC in the catalogue")
    v = "H264" if "H264" in cat["MP4"]["video"] else None
    seconds = 5
    reserved_line = "the index went into the"
    no_room_line = "does not fit the space reserved in front"
    for ext, video in (("mp4", v), ("m4a", None)):
        for mode in ("finished", "reserved", "rewritten"):
            out = os.path.join(tmp, "%s.%s" % (mode, ext))
            log = out + ".log"
            # Reserved for a second, recorded for 20 s (60 s of audio alone:
            # its tables are smaller): the index cannot fit.
            secs = seconds if mode != "rewritten" else 20 if video else 60
            size = SIZE if mode != "rewritten" else "64x48"
            args = ["--test", "--test-size", size, "--duration", str(secs), "-f", "MP4", "--acodec", "AAC"]
            args += ["--vcodec", video] if video else ["--no-video"]
            args += ["-movflags", "+faststart"] if mode != "finished" else []
            args += ["--set", "format.duration=1"] if mode == "rewritten" else []
            # (a key frame every 2 s, as check_file asks of a longer file)
            args += ["-g", "60"] if mode == "rewritten" and video else []
            r = qzenc(env, tmp, args, out, log)
            check(r.returncode == 0, "%s written" % out)
            text = open(log, encoding="utf-8", errors="replace").read() if os.path.exists(log) else ""
            top = mp4_top(out)
            print("%s: %s" % (os.path.basename(out), " ".join(top)))
            if mode == "rewritten":
                check(top[:2] == ["ftyp", "moov"] and len(top) >= 2 + secs and set(top[2:]) == {"mdat"},
                      "%s fast start, rewritten: ftyp, moov, then the mdat boxes alone (%s)" % (ext, " ".join(top)))
                check(not os.path.exists(out + ".faststart"), "%s fast start: no temporary file left" % ext)
                check(no_room_line in text and reserved_line not in text,
                      "%s: the log says the index did not fit the room and the file was rewritten" % ext)
            elif mode == "reserved":
                check(top[:4] == ["ftyp", "free", "moov", "free"] and top[-1] == "mdat" and "moof" not in top and
                      "mfra" not in top and top.count("moov") == 1 and set(top[4:]) == {"free", "mdat"} and
                      top.count("mdat") >= seconds,
                      "%s fast start, reserved: ftyp, free, moov, free, then free + mdat pairs (%s)" %
                      (ext, " ".join(top)))
                check(not os.path.exists(out + ".faststart"), "%s fast start: no temporary file made" % ext)
                check(reserved_line in text, "%s: the log says the index went into the room in front" % ext)
                plain = os.path.join(tmp, "finished.%s" % ext)
                check(copied_packets(out) == copied_packets(plain),
                      "%s fast start: the same packets as the file finished in place" % ext)
                check(durations(out) == durations(plain), "%s fast start: the same durations (%s, %s)" %
                      (ext, durations(out), durations(plain)))
            else:
                check(top[0] == "ftyp" and top[-1] == "moov" and top.count("moov") == 1 and "moof" not in top and
                      "mfra" not in top and top.count("mdat") >= seconds and top[1] == "free",
                      "%s: ftyp, free, the mdat boxes, one moov last, no moof (%s)" % (ext, " ".join(top)))
            check_file(out, os.path.basename(out), video, "AAC", written_frames(r.stdout) if video else 0, secs)
            length = readers_clean(out, 2 if video else 1)
            if length is not None:
                check(abs(length - secs) <= 0.05, "%s: mediainfo gives %.3f s" % (out, length))
    # No length (a pipe gives none): the rewrite, without a reserve.
    if not env.wine:
        y4m = os.path.join(tmp, "pipe-source.y4m")
        r = qzenc(env, tmp, ["--test", "--test-size", "64x48", "--duration", "2", "--no-audio"], y4m)
        check(r.returncode == 0, "%s written" % y4m)
        out = os.path.join(tmp, "piped.mp4")
        log = out + ".log"
        exe = os.path.join(env.bin, "qzenc")
        with open(y4m, "rb") as src:
            r = subprocess.run([exe, "-i", "-", "-f", "MP4", "--vcodec", v or "H264",
                                "-movflags", "+faststart", "-y", "-q", "-o", out], stdin=src, capture_output=True,
                               text=True, env=dict(os.environ, VEXA_LOG_FILE=log))
        text = open(log, encoding="utf-8", errors="replace").read() if os.path.exists(log) else ""
        top = mp4_top(out) if os.path.exists(out) else []
        if v:
            check(r.returncode == 0 and top[:2] == ["ftyp", "moov"] and set(top[2:]) == {"mdat"} and
                  reserved_line not in text and no_room_line not in text,
                  "from a pipe: no length, no reserve, the rewrite (rc %d, %s; %s)" %
                  (r.returncode, " ".join(top), r.stderr.strip()[-200:]))
    # The length is MP4's alone, and seconds; fast start is MP4's alone, and 0 or 1.
    for name, fmt, ext, flags, want in (
            ("duration-MP4-a", "MP4", "mp4", ["--set", "format.duration=-3"], "[duration] = [-3]"),
            ("duration-MP4-b", "MP4", "mp4", ["--set", "format.duration=1e3"], "[duration] = [1e3]"),
            ("duration-MP4-c", "MP4", "mp4", ["--set", "format.duration=2,5"], "[duration] = [2,5]"),
            ("duration-MP4F", "MP4F", "mp4", ["--set", "format.duration=3"], "[duration] = [3]"),
            ("MP4", "MP4", "mp4", ["--set", "format.faststart=yes"], "[faststart] = [yes]"),
            ("MP4F", "MP4F", "mp4", ["-movflags", "+faststart"], "[faststart] = [1]"),
            ("MKV", "MKV", "mkv", ["-movflags", "+faststart"], "[faststart] = [1]")):
        out = os.path.join(tmp, "refused-%s.%s" % (name, ext))
        log = out + ".log"
        r = qzenc(env, tmp, ["--test", "--test-size", "64x48", "--duration", "0.5", "-f", fmt, "--acodec", "AAC",
                             "--no-video"] + flags, out, log)
        text = open(log, encoding="utf-8", errors="replace").read() if os.path.exists(log) else ""
        lines = [l for l in text.splitlines() if want in l]
        check(r.returncode == 1 and not os.path.exists(out) and len(lines) == 1,
              "%s %s: refused, one line names %s (rc %d, %s)" % (fmt, " ".join(flags), want, r.returncode, lines))
    # The fragmented form keeps every audio packet too: FFmpeg 5.1's
    # frag_interleave dropped the last ones beside video (93 of 95 in two
    # seconds).
    counts = {}
    for fmt in ("MP4", "MP4F"):
        out = os.path.join(tmp, "whole-%s.mp4" % fmt)
        args = ["--test", "--test-size", SIZE, "--duration", "2", "-f", fmt, "--acodec", "AAC"]
        args += ["--vcodec", v] if v else ["--no-video"]
        r = qzenc(env, tmp, args, out)
        check(r.returncode == 0, "%s written" % out)
        counts[fmt] = len(packets(out, "a:0"))
    check(counts["MP4F"] == counts["MP4"] and counts["MP4"] >= 94,
          "MP4F holds as many AAC packets as MP4 (%d, %d)" % (counts["MP4F"], counts["MP4"]))
    # MP4F stays fragmented, its moov completed at the close: mehd with the
    # movie's length, the durations of the whole file (as the plain MP4 of
    # the same recording gives them), the room left as a free box. (ffprobe
    # sums a fragmented file's runs whatever the moov says.)
    frag, plain = os.path.join(tmp, "whole-MP4F.mp4"), os.path.join(tmp, "whole-MP4.mp4")
    top = mp4_top(frag)
    check(top[:3] == ["ftyp", "moov", "free"] and top[3] == "moof" and top[-1] == "mfra",
          "MP4F: ftyp, moov, free, then the fragments and mfra (%s)" % " ".join(top[:6]))
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    import mp4boxes
    data = open(frag, "rb").read()
    boxes = {}
    for _, kind, at, size in mp4boxes.tree(data):
        boxes.setdefault(kind, data[at:at + size])
    mvhd, mehd = boxes.get("mvhd", b""), boxes.get("mehd")
    scale, length = struct.unpack(">II", mvhd[20:28]) if len(mvhd) >= 28 else (0, 0)
    check(mehd is not None and len(mehd) == 16 and struct.unpack(">I", mehd[12:16])[0] == length and scale > 0 and
          abs(length / scale - 2.0) <= 0.05,
          "MP4F: mehd and mvhd give the whole length (%s, %d / %d)" % (mehd and mehd.hex(), length, scale))
    def time_boxes(path):
        d = open(path, "rb").read()
        return [d[at:at + size] for _, kind, at, size in mp4boxes.tree(d) if kind in ("mvhd", "tkhd", "mdhd",
                                                                                     "elst")]
    check(time_boxes(frag) == time_boxes(plain),
          "MP4F: mvhd, tkhd, mdhd and the edit lists as the plain MP4 of the same recording has them")
    if shutil.which("gst-launch-1.0"):
        e = dict(os.environ, GST_DEBUG="qtdemux:4", GST_DEBUG_NO_COLOR="1")
        pads = "d. ! queue ! fakesink " * (2 if v else 1)
        r = subprocess.run("gst-launch-1.0 filesrc location=%s ! qtdemux name=d %s" % (frag, pads), shell=True,
                           capture_output=True, text=True, timeout=60, env=e)
        got = re.findall(r"qtdemux_parse_tree:<d> duration: (\d+)", r.stdout + r.stderr)
        check(r.returncode == 0 and got and int(got[0]) == length and
              not re.search(r"\bWARN\b", r.stdout + r.stderr),
              "MP4F: GStreamer's qtdemux reads the whole length without a warning (%s of %d)" % (got, length))


def case_av1(env, tmp):
    """AV01 in each container that takes it, five seconds (key frames at 0,
    2 and 4 s): what check_file asks of every file, and the container's own
    index and configuration: MP4's av01 sample entry with its av1C and (plain
    MP4) an stss naming exactly the key frames; Matroska's and WebM's V_AV1
    with its CodecPrivate (an av1C record) and Cues. GStreamer's demuxers
    read each without a message, and mpv, where installed, plays each to its
    end through its AV1 decoder."""
    cat = catalogue(env)
    if "MKV" not in cat or "AV01" not in cat["MKV"]["video"]:
        raise Skip("no AV01 in the catalogue")
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    import mp4boxes
    seconds = 5
    for fmt, audio, demux in (("MP4", "AAC", "qtdemux"), ("MP4F", "AAC", "qtdemux"), ("MKV", "OPUS", "matroskademux"),
                              ("WEBM", "OPUS", "matroskademux")):
        check("AV01" in cat[fmt]["video"], "%s takes AV01" % fmt)
        name = "av1-%s.%s" % (fmt, EXTENSIONS[fmt])
        out = os.path.join(tmp, name)
        r = qzenc(env, tmp, ["--test", "--test-size", SIZE, "--duration", str(seconds), "-f", fmt,
                             "--vcodec", "AV01", "--acodec", audio], out)
        check(r.returncode == 0, "qzenc writes %s" % name)
        frames = written_frames(r.stdout)
        check_file(out, name, "AV01", audio, frames, seconds)
        keys = [i for i, p in enumerate(packets(out, "v:0")) if p[2]]
        check(keys == [0, 60, 120], "%s key frames at 0, 2 and 4 s (frames %s)" % (name, keys))
        data = open(out, "rb").read()
        if fmt.startswith("MP4"):
            boxes = {}
            for _, kind, at, size in mp4boxes.tree(data):
                boxes.setdefault(kind, data[at:at + size])
            # The sample entry inside stsd (the walker stops at stsd).
            entries = [data[at:at + size] for _, kind, at, size in mp4boxes.tree(data) if kind == "stsd"]
            stsd = ([e for e in entries if e[20:24] == b"av01"] + [b""])[0]
            at = stsd.find(b"av1C")
            check(at > 0 and stsd[at + 4] == 0x81, "%s: an av01 sample entry with its av1C record (%s)" %
                  (name, [e[20:24] for e in entries]))
            if fmt == "MP4":
                stss = boxes.get("stss", b"")
                n = struct.unpack(">I", stss[12:16])[0] if len(stss) >= 16 else -1
                listed = [struct.unpack(">I", stss[16 + 4 * i:20 + 4 * i])[0] for i in range(max(n, 0))]
                check(listed == [1, 61, 121], "%s: stss lists the key frames (%s)" % (name, listed))
        else:
            at = data.find(b"V_AV1")
            check(at > 0, "%s: the track's codec is V_AV1" % name)
            # CodecPrivate (63 A2), its size, then the av1C record's marker.
            cp = data.find(b"\x63\xa2", at)
            check(0 < cp < at + 64 and data[cp + 3] == 0x81,
                  "%s: CodecPrivate holds an av1C record (%s)" % (name, data[cp:cp + 8].hex()))
            check(data.find(b"\x1c\x53\xbb\x6b") > 0, "%s: Cues are written" % name)
        if shutil.which("gst-launch-1.0"):
            r = subprocess.run("gst-launch-1.0 filesrc location=%s ! %s name=d d. ! queue ! fakesink "
                               "d. ! queue ! fakesink" % (out, demux), shell=True, capture_output=True, text=True,
                               timeout=60)
            check(r.returncode == 0 and "WARN" not in r.stdout + r.stderr and "ERROR" not in r.stdout + r.stderr,
                  "%s: GStreamer's %s reads it without a message (%s)" % (name, demux, (r.stdout + r.stderr)[-300:]))
        if shutil.which("mpv"):
            # The video alone: with the audio mpv keeps to the clock.
            r = subprocess.run(["mpv", "--no-config", "--vo=null", "--aid=no", "--untimed", "--term-status-msg=",
                                "--term-playing-msg=video ${video-codec}", out],
                               capture_output=True, text=True, timeout=60)
            text = r.stdout + r.stderr
            bad = [l for l in text.splitlines() if re.search(r"error|warning|\[ffmpeg", l, re.I)]
            check(r.returncode == 0 and "AV1" in text and "(End of file)" in text and not bad,
                  "%s: mpv plays it to its end with an AV1 decoder (%s)" % (name, bad or text[-200:]))
        os.remove(out)


def case_av1_large_key(env, tmp):
    """A 1080p picture under heavy temporal noise is an AV1 key frame of
    1.58 MB at the default quality (libaom's realtime usage, CRF 32), more
    than the 1 MiB output buffer, where the whole file used to fail at its
    first frame. Two noisy pictures, then a plain one at the next key frame
    (-g 2): the first is encoded again at a lower quality and fits, with one
    log line saying so; the third, a key frame, is back at the quality asked
    for: its packet is the very one of a file made of that picture alone."""
    cat = catalogue(env)
    if "MKV" not in cat or "AV01" not in cat["MKV"]["video"]:
        raise Skip("no AV01 in the catalogue")
    src, plain = os.path.join(tmp, "noisy.y4m"), os.path.join(tmp, "plain.y4m")
    for path, vf in ((src, "noise=alls=40:allf=t:enable='lt(n,2)'"), (plain, "select='eq(n,2)'")):
        subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
                        "testsrc2=size=1920x1080:rate=30", "-vf", vf, "-frames:v", "3" if path == src else "1",
                        "-pix_fmt", "yuv420p", path], check=True)

    def key_packets(out):
        r = subprocess.run(["ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries", "packet=size,flags",
                            "-of", "csv=p=0", out], capture_output=True, text=True)
        return [(int(l.split(",")[0]), "K" in l.split(",")[1]) for l in r.stdout.split()]

    def framemd5_packets(out):
        r = subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-i", out, "-map", "0:v", "-c", "copy", "-f",
                            "framemd5", "-"], capture_output=True, text=True)
        return [l.split(",")[-1].strip() for l in r.stdout.splitlines() if l and not l.startswith("#")]

    out, ref = os.path.join(tmp, "noisy.mkv"), os.path.join(tmp, "plain.mkv")
    log = out + ".log"
    r = qzenc(env, tmp, ["-i", env.host_path(src), "-f", "MKV", "--vcodec", "AV01", "-g", "2"], out, log)
    check(r.returncode == 0 and written_frames(r.stdout) == 3, "qzenc writes the three noisy frames' file")
    n = len(framemd5(out))
    check(n == 3, "the file decodes to its 3 frames (got %d)" % n)
    p = key_packets(out)
    check([k for _, k in p] == [True, False, True], "key frames at 0 and 2 (%s)" % p)
    check(all(size < 1 << 20 for size, _ in p), "every packet fits the output buffer (%s)" % p)
    lines = [log_text(l) for l in open(log, encoding="utf-8").read().splitlines() if l.startswith("M kxav")]
    redone = [l for l in lines if "re-encoded at a lower quality" in l]
    check(len(redone) == 1 and redone[0].startswith("kxav: libaom-av1: frame 0: a packet of ") and
          len(lines) == 1, "one log line says frame 0 was re-encoded at a lower quality (%s)" % lines)
    check(qzenc(env, tmp, ["-i", env.host_path(plain), "-f", "MKV", "--vcodec", "AV01", "-g", "2"], ref).returncode
          == 0, "qzenc writes the plain picture alone")
    got, want = framemd5_packets(out), framemd5_packets(ref)
    check(len(got) == 3 and len(want) == 1 and got[2] == want[0],
          "the key frame after the noise is at the quality asked for (%s, %s)" % (got[2:], want))


# ---- Killed and full-disk files ----------------------------------------------

LIVE_W, LIVE_H, LIVE_FPS, LIVE_RATE = 320, 240, 25, 48000
# Each kxav format once, with the codecs a live recording would choose.
LIVE_CASES = [("MKV", "H264", "AAC"), ("WEBM", "VP90", "OPUS"), ("MP4F", "H264", "AAC"), ("OGG", None, "VORB"),
              ("MP3", None, "MP3"), ("FLAC", None, "FLAC"), ("MP4", "H264", "AAC")]
# Input the video encoders hold back (lookahead, B-frames, lag), in frames.
VIDEO_DELAY = {"H264": 45, "VP90": 26}


def live_feeder(vpath, apath, seconds, stop):
    """A camera and a microphone on pipes at real-time pace: a moving bar in
    4:2:0 frames (when vpath is given), a 440 Hz tone in 16-bit stereo, in
    pieces of one frame's time. Returns the seconds fed before `stop` was
    set or the reader went away."""
    import time
    ysize = LIVE_W * LIVE_H
    frames = []
    for k in range(25):
        y = bytearray(b"\x40" * ysize)
        x0 = k * (LIVE_W - 16) // 25
        for row in range(LIVE_H):
            y[row * LIVE_W + x0: row * LIVE_W + x0 + 16] = b"\xe0" * 16
        frames.append(b"FRAME\n" + bytes(y) + b"\x80" * (ysize // 2))
    per = LIVE_RATE // LIVE_FPS
    tone = b"".join(struct.pack("<hh", s, s) for s in
                    (int(8000 * math.sin(2 * math.pi * 440 * i / LIVE_RATE)) for i in range(LIVE_RATE)))
    fed = 0
    try:
        v = open(vpath, "wb", buffering=0) if vpath else None
        if v:
            v.write(b"YUV4MPEG2 W%d H%d F%d:1 Ip A1:1 C420jpeg\n" % (LIVE_W, LIVE_H, LIVE_FPS))
        a = open(apath, "wb", buffering=0)
        a.write(b"RIFF\xff\xff\xff\xffWAVEfmt " + struct.pack("<IHHIIHH", 16, 1, 2, LIVE_RATE, LIVE_RATE * 4, 4, 16)
                + b"data\xff\xff\xff\xff")
        t0 = time.time()
        n = 0
        while not stop.is_set() and n < seconds * LIVE_FPS:
            at = (n * per) % LIVE_RATE
            a.write(tone[at * 4:(at + per) * 4])
            if v:
                v.write(frames[n % 25])
            n += 1
            fed = n / LIVE_FPS
            lag = t0 + n / LIVE_FPS - time.time()
            if lag > 0:
                time.sleep(lag)
    except OSError:
        pass
    return fed


def ends(path, sel):
    """The end of the decodable stream sel, in seconds: the last decoded
    frame's time plus its duration."""
    r = subprocess.run(["ffprobe", "-v", "error", "-select_streams", sel, "-show_frames", "-of", "json", path],
                       capture_output=True, text=True)
    end = 0.0
    for f in json.loads(r.stdout or "{}").get("frames", []):
        t = f.get("pts_time", f.get("best_effort_timestamp_time"))
        d = f.get("duration_time", f.get("pkt_duration_time"))
        if t not in (None, "N/A") and d not in (None, "N/A"):
            end = max(end, float(t) + float(d))
    return end


def case_killed(env, tmp):
    """A live recording (video and sound arriving at real-time pace on pipes
    that stay open) killed with SIGKILL after 8 s, in every kxav format:
    each file left decodes to all but what the encoders still held plus one
    second, and an MP4's audio (written in fragments until the close, in
    both MP4 formats) ends with its video."""
    import signal
    import threading
    import time
    if env.wine:
        raise Skip("native only: the pipes and the kill are the host's")
    cat = catalogue(env)
    runs = []
    for fmt, v, a in LIVE_CASES:
        if fmt not in cat or (v and v not in cat[fmt]["video"]) or a not in cat[fmt]["audio"]:
            print("%s with %s/%s: not in the catalogue, left out" % (fmt, v, a))
            continue
        vp = os.path.join(tmp, fmt + ".y4m") if v else None
        ap = os.path.join(tmp, fmt + ".wav")
        for fifo in (vp, ap):
            if fifo:
                os.mkfifo(fifo)
        out = os.path.join(tmp, "live-%s.%s" % (fmt, EXTENSIONS[fmt]))
        args = (["-i", vp, "--vcodec", v] if v else []) + ["-i", ap, "-f", fmt, "--acodec", a]
        exe = os.path.join(env.bin, "qzenc")
        p = subprocess.Popen([exe] + args + ["-q", "-o", out], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL, env=dict(os.environ, VEXA_LOG_FILE=out + ".log"))
        stop = threading.Event()
        res = {}
        th = threading.Thread(target=lambda res=res, vp=vp, ap=ap, stop=stop: res.update(
            fed=live_feeder(vp, ap, 60, stop)))
        th.start()
        runs.append((fmt, v, a, out, p, stop, th, res))
    check(len(runs) >= 5, "%d kxav formats recorded live" % len(runs))
    time.sleep(8.0)
    for fmt, v, a, out, p, stop, th, res in runs:
        os.kill(p.pid, signal.SIGKILL)
    for fmt, v, a, out, p, stop, th, res in runs:
        p.wait()
        stop.set()
        th.join()
    failed = []
    for fmt, v, a, out, p, stop, th, res in runs:
        try:
            check_killed(fmt, v, out, res.get("fed", 0))
        except Failure as e:
            print("  FAILED: %s" % e)
            failed.append(str(e))
    check(not failed, "every killed file is whole up to the encoders' delay and one second (%s)" % "; ".join(failed))


def check_killed(fmt, v, out, fed, least=6.0):
    size = os.path.getsize(out) if os.path.exists(out) else 0
    name = os.path.basename(out)
    print("%s: %d bytes after %.2f s fed" % (name, size, fed))
    check(fed >= least, "%s: the feeder kept real-time pace (%.2f s fed)" % (name, fed))
    check(size > 0 and size % 262144 != 0, "%s holds %d bytes, not a whole number of 256 KiB" % (name, size))
    r = subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-i", out, "-f", "null", "-"], capture_output=True,
                       text=True)
    check(r.returncode == 0, "%s decodes (%s)" % (name, r.stderr.strip()[-200:]))
    delay = VIDEO_DELAY[v] / LIVE_FPS if v else 0.1
    want = fed - delay - 1.0 - 0.3  # the encoders' share, one second, and the pipes' and the kill's slack
    if v:
        ve = ends(out, "v:0")
        check(ve >= want, "%s: video decodes to %.2f s of %.2f fed (at least %.2f)" % (name, ve, fed, want))
    ae = ends(out, "a:0")
    check(ae >= want, "%s: audio decodes to %.2f s of %.2f fed (at least %.2f)" % (name, ae, fed, want))
    if fmt in ("MP4F", "MP4") and v:
        check(abs(ae - ve) <= 1.0, "%s: audio ends at %.2f s, video at %.2f s: within 1 s" % (name, ae, ve))


def case_mp4_killed(env, tmp):
    """MP4 recorded live and killed with SIGKILL early and later on: an
    .m4a (AAC alone) after 2.5 s, an .mp4 (H.264 and AAC) after 4 s, and an
    .mp4 with fast start into room reserved for a minute after 3 s, each
    left as written (in fragments; the reserved one with its free box after
    the moov): each decodes to all but the encoders' delay and a second,
    the .mp4's audio within a second of its video, and GStreamer's qtdemux,
    mpv and mediainfo (where installed) open it."""
    import signal
    import threading
    import time
    if env.wine:
        raise Skip("native only: the pipes and the kill are the host's")
    cat = catalogue(env)
    if "MP4" not in cat or "AAC" not in cat["MP4"]["audio"]:
        raise Skip("no MP4 with AAC in the catalogue")
    v = "H264" if "H264" in cat["MP4"]["video"] else None
    runs = []
    for at, video, name, extra in ((4.0, v, "killed.mp4", []), (2.5, None, "killed.m4a", []),
                                   (3.0, v, "killed-reserved.mp4",
                                    ["-movflags", "+faststart", "--set", "format.duration=60"])):
        if name.endswith(".mp4") and not video:
            continue
        vp = os.path.join(tmp, name + ".y4m") if video else None
        ap = os.path.join(tmp, name + ".wav")
        for fifo in (vp, ap):
            if fifo:
                os.mkfifo(fifo)
        out = os.path.join(tmp, name)
        args = (["-i", vp, "--vcodec", video] if video else []) + ["-i", ap, "-f", "MP4", "--acodec", "AAC"] + extra
        p = subprocess.Popen([os.path.join(env.bin, "qzenc")] + args + ["-q", "-o", out], stdin=subprocess.DEVNULL,
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                             env=dict(os.environ, VEXA_LOG_FILE=out + ".log"))
        stop = threading.Event()
        res = {}
        th = threading.Thread(target=lambda res=res, vp=vp, ap=ap, stop=stop: res.update(
            fed=live_feeder(vp, ap, 60, stop)))
        th.start()
        runs.append([at, video, out, p, stop, th, res])
    t0 = time.time()
    for run in sorted(runs, key=lambda r: r[0]):
        time.sleep(max(0.0, t0 + run[0] - time.time()))
        os.kill(run[3].pid, signal.SIGKILL)
        run[3].wait()
        run[4].set()
        run[5].join()
    for at, video, out, p, stop, th, res in runs:
        check_killed("MP4", video, out, res.get("fed", 0), least=at - 1.0)
        top = mp4_top(out)
        check("moof" in top and top.count("moov") == 1, "%s left in fragments (%s)" % (out, " ".join(top[:6])))
        if "reserved" in out:
            check(top[:3] == ["ftyp", "moov", "free"], "%s: the room reserved after the moov (%s)" %
                  (out, " ".join(top[:4])))
        fed = res.get("fed", 0)
        readers_open(out, 2 if video else 1, fed - (VIDEO_DELAY[video] / LIVE_FPS if video else 0.1) - 1.3)


def readers_open(path, streams, least):
    """A killed file through the other readers that are installed: GStreamer's
    qtdemux and mpv play it to its end, mediainfo gives a length of at
    least `least` seconds."""
    if shutil.which("gst-launch-1.0"):
        pads = "d. ! queue ! fakesink " * streams
        r = subprocess.run("gst-launch-1.0 filesrc location=%s ! qtdemux name=d %s" % (path, pads), shell=True,
                           capture_output=True, text=True, timeout=60)
        check(r.returncode == 0 and "ERROR" not in r.stdout + r.stderr and "Got EOS" in r.stdout,
              "%s: GStreamer's qtdemux plays it to its end (%s)" % (path, (r.stdout + r.stderr)[-300:]))
    if shutil.which("mpv"):
        said = mpv_messages(path, streams, "error")
        check(not said, "%s: mpv plays it (%s)" % (path, said[-300:]))
    if shutil.which("mediainfo"):
        r = subprocess.run(["mediainfo", "--Inform=General;%Duration%", path], capture_output=True, text=True)
        secs = float(r.stdout.strip() or "nan") / 1000
        check(secs >= least, "%s: mediainfo gives %.3f s (at least %.2f)" % (path, secs, least))


# Each kxav format on a full disk: the codecs, and what its header says
# about the data (checked against what decodes).
FULL_CASES = [("MKV", "H264", "AAC"), ("WEBM", "VP90", "OPUS"), ("MP4", "H264", "AAC"), ("MP4F", "H264", "AAC"),
              ("OGG", None, "VORB"), ("MP3", None, "MP3"), ("FLAC", None, "FLAC")]


def ebml_segment(data):
    """(payload start, declared size, has Cues) of a Matroska file's Segment."""
    at = data.find(b"\x18\x53\x80\x67")
    if at < 0:
        return None
    first = data[at + 4]
    n = 1
    while n <= 8 and not first & (0x80 >> (n - 1)):
        n += 1
    size = first & (0xff >> n)
    for b in data[at + 5: at + 4 + n]:
        size = (size << 8) | b
    unknown = size == (1 << (7 * n)) - 1
    return at + 4 + n, None if unknown else size, b"\x1c\x53\xbb\x6b" in data[at:]


def xing_frames(data):
    """The frame count of an MP3 file's Xing/Info frame (None without one)."""
    for tag in (b"Xing", b"Info"):
        at = data.find(tag, 0, 200)
        if at >= 0:
            flags = struct.unpack(">I", data[at + 4: at + 8])[0]
            return struct.unpack(">I", data[at + 8: at + 12])[0] if flags & 1 else None
    return None


def case_disk_full(env, tmp):
    """Each kxav format on a disk that fills up (a 1 MiB tmpfs): qzenc's
    write is refused with kxav naming the full disk, and the file left
    decodes whole with headers that describe what it holds: the duration
    the header gives is the data's; Matroska's segment size and Cues, the
    MP3 Xing frame count, FLAC's sample count, MP4's fragments. Then MP4
    without kxav's reserve (KXAV_RESERVE=0): the write fails midway, and
    the file is cut back to its last whole fragment, which reads."""
    from check_samples import TmpfsMount
    cat = catalogue(env)
    with TmpfsMount(os.path.join(tmp, "full"), "1m") as m:
        for fmt, v, a in FULL_CASES:
            if fmt not in cat or (v and v not in cat[fmt]["video"]) or a not in cat[fmt]["audio"]:
                print("%s with %s/%s: not in the catalogue, left out" % (fmt, v, a))
                continue
            name = "full-%s.%s" % (fmt, EXTENSIONS[fmt])
            print(name)
            out = os.path.join(m.path, name)
            args = ["--test", "--test-size", SIZE, "--duration", "3600", "-f", fmt, "--acodec", a]
            args += ["--vcodec", v] if v else ["--no-video"]
            r = qzenc(env, tmp, args, out, log=os.path.join(tmp, name + ".log"))
            check(r.returncode == 1 and "refused the" in r.stderr and "closed with what was written" in r.stderr,
                  "%s: the write on the full disk is refused, the file closed" % name)
            check("kxav: " in r.stderr and "No space left on device" in r.stderr,
                  "%s: kxav names the full disk" % name)
            data = open(out, "rb").read()
            check(len(data) >= 640 * 1024, "%s holds %d bytes of the 1 MiB disk" % (name, len(data)))
            silent_decode(out)
            info = ffprobe(out)
            header = float(info["format"].get("duration", "nan"))
            end = max(ends(out, "v:0") if v else 0.0, ends(out, "a:0"))
            check(abs(header - end) <= 0.1, "%s: the header's duration %.3f s is the data's (%.3f s)" % (name, header, end))
            if fmt in ("MKV", "WEBM"):
                seg = ebml_segment(data)
                check(seg and seg[1] is not None and seg[0] + seg[1] == len(data) and seg[2],
                      "%s: the segment's size covers the file, Cues written (%s)" % (name, seg))
            if fmt == "MP3":
                frames = xing_frames(data)
                samples = len(decode(out, "-f", "s16le")) // 4
                check(frames is not None and abs(frames * 1152 - samples) <= 2 * 1152,
                      "%s: the Xing frame count %s covers the %d samples decoded" % (name, frames, samples))
            if fmt == "FLAC":
                a0 = stream(info, "audio")
                samples = len(decode(out, "-f", "s16le")) // 4
                check(a0.get("duration_ts") not in (None, "N/A") and int(a0["duration_ts"]) == samples,
                      "%s: STREAMINFO counts the %d samples decoded (%s)" % (name, samples, a0.get("duration_ts")))
            if fmt == "MP4":
                # Finished as at a normal close, in the reserve given back.
                top = mp4_top(out)
                check(top[0] == "ftyp" and top[-1] == "moov" and top.count("moov") == 1 and "moof" not in top,
                      "%s: closed into a plain MP4, one moov last, no moof (%s)" % (name, " ".join(top[:4])))
            os.remove(out)
        # Fast start with room reserved for two minutes: the disk fills
        # before that, and the close puts the moov into the room in front.
        if "MP4" in cat and "H264" in cat["MP4"]["video"]:
            name = "full-reserved.mp4"
            out = os.path.join(m.path, name)
            log = os.path.join(tmp, name + ".log")
            r = qzenc(env, tmp, ["--test", "--test-size", SIZE, "--duration", "3600", "-f", "MP4", "--vcodec",
                                 "H264", "--acodec", "AAC", "-movflags", "+faststart", "--set",
                                 "format.duration=120"], out, log=log)
            top = mp4_top(out)
            text = open(log, encoding="utf-8", errors="replace").read() if os.path.exists(log) else ""
            check(r.returncode == 1 and top[:4] == ["ftyp", "free", "moov", "free"] and "moof" not in top and
                  top.count("moov") == 1 and "the index went into the" in text,
                  "%s: the full disk's file closed with the moov in the room in front (%s)" %
                  (name, " ".join(top[:5])))
            silent_decode(out)
            header = float(ffprobe(out)["format"].get("duration", "nan"))
            end = max(ends(out, "v:0"), ends(out, "a:0"))
            check(abs(header - end) <= 0.1 and end >= 10.0,
                  "%s: the header's duration %.3f s is the data's (%.3f s)" % (name, header, end))
            os.remove(out)
        # Without the reserve the write that fills the disk fails midway:
        # the MP4 stays in the fragments it was written in, readable up to
        # the last whole one, and qzenc says the file was closed with what
        # was written.
        if "MP4" in cat:
            out = os.path.join(m.path, "noreserve.mp4")
            exe = os.path.join(env.bin, "qzenc" + (".exe" if env.wine else ""))
            r = subprocess.run((["wine", exe] if env.wine else [exe]) +
                               ["--test", "--test-size", SIZE, "--duration", "3600", "-f", "MP4", "-q", "-o",
                                env.host_path(out)], capture_output=True, text=True, stdin=subprocess.DEVNULL,
                               env=dict(os.environ, KXAV_RESERVE="0",
                                        VEXA_LOG_FILE=env.host_path(os.path.join(tmp, "noreserve.log"))))
            print(r.stderr)
            check(r.returncode == 1 and "has no index" not in r.stderr and "closed with what was written" in r.stderr,
                  "MP4 without a reserve on the full disk: qzenc says the file holds what was written")
            # Cut inside its last fragment, as a killed writer's file.
            d = subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-i", out, "-f", "null", "-"], capture_output=True)
            check(d.returncode == 0, "MP4 without a reserve on the full disk: ffmpeg reads it")
            kept = ends(out, "v:0")
            check(kept >= 1.0, "MP4 without a reserve on the full disk: %.2f s of video decode" % kept)
            # The system's own refusal (on Windows ERROR_DISK_FULL) by its name.
            check("kxav: mp4 cannot write a packet: No space left on device" in r.stderr,
                  "the write the disk refused is named as no space left on the device")


def logged_reason(log, prefix):
    """The LogMessage line right after the log's last request line, which
    must start with PREFIX and end with the manager's line end; its text."""
    lines = open(log, encoding="utf-8").read().splitlines()
    at = [i for i, l in enumerate(lines) if l.startswith("P PluginMgr::Create File[")]
    line = lines[at[-1] + 1] if at and at[-1] + 1 < len(lines) else ""
    check(line.startswith("M " + prefix) and line.endswith("\\r\\n"),
          "the log holds the plug-in's reason as one LogMessage line after the request line (%s)" % line)
    return log_text(line)


def case_reasons(env, tmp):
    """A failed create: the plug-in's reason is in the host's log (not only
    on standard error), and qzenc's message repeats it."""
    cases = [(["--vcodec", "H264", "--acodec", "OPUS"], "h264.webm", "kxav: WebM files cannot hold the video codec H264"),
             ([], os.path.join("no such dir", "x.mp4"), "kxav: cannot create ")]
    have_x264 = "H264" in catalogue(env).get("MP4", {}).get("video", [])
    if have_x264:
        cases.append((["--vcodec", "H264", "-s", "16384x9000"], "huge.mp4",
                      "kxx264: a picture of 16384x9000 is larger than any H.264 level allows"))
    for args, name, want in cases:
        out = os.path.join(tmp, name)
        log = os.path.join(tmp, os.path.basename(name) + ".log")
        r = qzenc(env, tmp, ["--test", "--duration", "0.2", "--test-size", "64x48"] + args, out, log)
        check(r.returncode == 1 and "cannot create" in r.stderr, "%s: not created, exit 1" % name)
        reason = logged_reason(log, want)
        if want.endswith(" "):
            check(re.search(r"x\.mp4: No such file or directory$", reason), "FFmpeg's error text: %s" % reason)
        check(reason in r.stderr, "qzenc's message repeats it: %s" % reason)
        check(reason not in r.stderr.replace(reason, "", 1), "the reason stands once in qzenc's message, not also "
              "on standard error")


def case_format_names(env, tmp):
    """-f by the names ffmpeg knows, in any case, mapped to the catalogue's
    FourCCs (the output's extension says nothing)."""
    formats = catalogue(env)
    table = [("mp4", "MP4", "mov,mp4"), ("MP4", "MP4", "mov,mp4"), ("matroska", "MKV", "matroska"),
             ("mkv", "MKV", "matroska"), ("Matroska", "MKV", "matroska"), ("webm", "WEBM", "matroska"),
             ("WebM", "WEBM", "matroska"), ("ogg", "OGG", "ogg"), ("mp3", "MP3", "mp3"), ("FLAC", "FLAC", "flac"),
             ("mp4f", "MP4F", "mov,mp4")]
    for n, (name, fourcc, fmt) in enumerate(table):
        if fourcc not in formats:
            continue
        audio_only = not formats[fourcc]["video"]
        args = ["--test", "--duration", "0.5", "--test-size", "64x48", "-f", name]
        if not audio_only:
            args += ["--vcodec", formats[fourcc]["video"][0]]
        args += ["--acodec", formats[fourcc]["audio"][0]]
        out = os.path.join(tmp, "byname-%d.bin" % n)  # numbered: wine's file names ignore case
        r = qzenc(env, tmp, args, out)
        check(r.returncode == 0 and (": %-4s," % fourcc) in r.stdout, "-f %s writes %s" % (name, fourcc))
        got = ffprobe(out)["format"]["format_name"]
        check(got.startswith(fmt), "-f %s: the file reads as %s (got %s)" % (name, fmt, got))


if __name__ == "__main__":
    sys.exit(driver_main(globals(), "kxcodec_"))

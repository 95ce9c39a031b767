#!/usr/bin/env python3
"""Checks qzenc's FFmpeg-backed reader on inputs that `ffmpeg` makes here.

Each case writes short clips with the ffmpeg command line (H.264/AAC MP4,
VP9 10-bit 4:2:2 + Opus WebM, a variable-frame-rate MP4, a rotated MP4,
5.1 AAC, MP3, FLAC, a Y4M pipe...), converts them with qzenc of one build
(natively, or the .exe under wine) into AVI / YUV4MPEG2 / WAVE files through
the sample plug-ins, and reads those back with ffmpeg: frame counts and
durations, pictures against ffmpeg's own decode (bilinear scale) of the same
input, audio against ffmpeg's decode, the audio's alignment with the
pictures, and the errors for inputs that cannot be read.
Exit 0 pass, 1 fail, 77 skip.

usage: check_reader.py --bin DIR [--wine] CASE
"""
import math
import os
import re
import struct
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from check_samples import Failure, Skip, check, probe, driver_main, stream, decode  # noqa: E402

W, H, FPS, SR = 320, 240, 25, 48000
# Debian's fastest AV1 encoder (SVT-AV1's fastest preset: 0.2 s for a 1.6 s clip, libaom's 1.4 s).
AV1_ENCODER = ["-c:v", "libsvtav1", "-preset", "12"]
FLASH = 1.0  # the white picture and the start of the tone, seconds into the clip


def ff(*args):
    r = subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-y"] + list(args), capture_output=True)
    if r.returncode != 0:
        raise Failure("ffmpeg %s failed: %s" % (" ".join(args), r.stderr.decode(errors="replace")))


def run(env, args, out, stdin=None, show=True):
    """qzenc ARGS -y -q -o OUT (the cases rewrite their outputs); stdin bytes (or nothing)."""
    exe = os.path.join(env.bin, "qzenc" + (".exe" if env.wine else ""))
    cmd = (["wine", exe] if env.wine else [exe]) + args + ["-y", "-q", "-o", env.host_path(out)]
    e = dict(os.environ)
    e["LC_ALL"] = "C.UTF-8"
    e["VEXA_LOG_FILE"] = env.host_path(out + ".log")
    r = subprocess.run(cmd, input=stdin if stdin is not None else b"", capture_output=True, env=e, timeout=600)
    r.stdout = r.stdout.decode("utf-8", "replace").replace("\r\n", "\n")
    r.stderr = r.stderr.decode("utf-8", "replace").replace("\r\n", "\n")
    if show:
        print("  qzenc %s -> rc %d\n%s%s" % (" ".join(args), r.returncode, r.stdout, r.stderr))
    return r


def converted(env, args, out, stdin=None):
    r = run(env, args, out, stdin)
    check(r.returncode == 0, "qzenc %s exits 0 (%s)" % (" ".join(args), r.stderr.strip()))
    return r


def flash_clip(path, vcodec, acodec, voff=0.0, aoff=0.0, seconds=2.4, pix="yuv420p", channels=2):
    """testsrc2 pictures with one white picture shown at FLASH, and a 1 kHz tone that starts at FLASH;
    the video starts voff seconds into the file, the audio aoff seconds."""
    fv = FLASH - voff
    fa = FLASH - aoff
    ff(*(["-itsoffset", str(voff), "-f", "lavfi", "-i",
           "testsrc2=s=%dx%d:r=%d:d=%g,drawbox=c=white:t=fill:enable='between(t\\,%g\\,%g)'" %
           (W, H, FPS, seconds - voff, fv - 0.001, fv + 0.5 / FPS),
           "-itsoffset", str(aoff), "-f", "lavfi", "-i",
           "sine=f=1000:d=%g:sample_rate=%d,volume=volume=0:enable='lt(t\\,%g)'" % (seconds - aoff, SR, fa),
           "-map", "0:v", "-map", "1:a", "-pix_fmt", pix, "-ac", str(channels)] + vcodec + acodec + [path]))


def raw_video(path, *extra):
    return decode(path, "-map", "0:v", "-sws_flags", "bilinear", *extra, "-pix_fmt", "yuv420p", "-f", "rawvideo")


def raw_audio(path, *extra):
    return decode(path, "-map", "0:a", *extra, "-f", "s16le")


def frames(raw, w, h):
    n = w * h * 3 // 2
    return [raw[i:i + n] for i in range(0, len(raw) - n + 1, n)]


def psnr_min(got, ref, w, h, tmp):
    """The lowest per-picture PSNR (dB, inf when equal) between two raw 4:2:0 streams, by ffmpeg's psnr."""
    a, b = os.path.join(tmp, "psnr_a.yuv"), os.path.join(tmp, "psnr_b.yuv")
    open(a, "wb").write(got)
    open(b, "wb").write(ref)
    raw = ["-f", "rawvideo", "-pix_fmt", "yuv420p", "-s", "%dx%d" % (w, h), "-r", "25"]
    r = subprocess.run(["ffmpeg", "-nostdin", "-hide_banner"] + raw + ["-i", a] + raw + ["-i", b] +
                       ["-lavfi", "psnr", "-f", "null", "-"], capture_output=True, text=True)
    m = re.search(r"PSNR y:\S+ u:\S+ v:\S+ average:\S+ min:(\S+)", r.stderr)
    if not m:
        raise Failure("ffmpeg psnr said: %s" % r.stderr[-400:])
    return float(m.group(1))


def expect_pictures(out, src, tmp, w=W, h=H, src_args=()):
    """out's pictures, as many as ffmpeg decodes from src, each at least 30 dB against ffmpeg's decode."""
    got = raw_video(out)
    ref = raw_video(src, *src_args)
    n = len(frames(ref, w, h))
    check(len(got) == len(ref), "%s holds %d pictures as ffmpeg decodes from %s (got %d)" %
          (os.path.basename(out), n, os.path.basename(src), len(frames(got, w, h))))
    p = psnr_min(got, ref, w, h, tmp)
    check(p >= 30, "every picture at least 30 dB against ffmpeg's decode (lowest %.1f dB)" % p)
    return got


def flash_time(raw, w, h, fps):
    luma = w * h
    for i, f in enumerate(frames(raw, w, h)):
        if sum(f[:luma]) > 200 * luma:
            return i / fps
    raise Failure("no white picture found")


def tone_time(pcm, channels, rate):
    n = len(pcm) // 2
    s = struct.unpack("<%dh" % n, pcm[:2 * n])
    for i in range(0, n, channels):
        if abs(s[i]) > 1000:
            return (i // channels) / rate
    raise Failure("no tone found")


def expect_aligned(out, what, at=FLASH):
    """The white picture and the tone start together in out, within one frame."""
    info = probe(out)
    v = stream(info, "video")
    a = stream(info, "audio")
    fps = eval(v["r_frame_rate"])
    tv = flash_time(raw_video(out), v["width"], v["height"], fps)
    ta = tone_time(raw_audio(out), int(a["channels"]), int(a["sample_rate"]))
    check(abs(tv - ta) <= 1.0 / fps, "%s: picture at %.3f s and tone at %.3f s, within one frame" % (what, tv, ta))
    check(abs(tv - at) <= 0.5 / fps, "%s: the white picture is at %.2f s (got %.3f)" % (what, at, tv))


def need_reader(env, tmp):
    r = run(env, ["--help"], os.path.join(tmp, "help"), show=False)
    if "This qzenc reads through FFmpeg" not in r.stdout:
        raise Skip("this qzenc has no FFmpeg reader (no codec libraries in this build)")
    return r


# ---- Cases ---------------------------------------------------------------------

def case_mp4(env, tmp):
    """H.264/AAC MP4: pictures as ffmpeg decodes them, the audio the same samples, aligned."""
    need_reader(env, tmp)
    src = os.path.join(tmp, "clip.mp4")
    flash_clip(src, ["-c:v", "libx264", "-preset", "ultrafast"], ["-c:a", "aac"])
    out = os.path.join(tmp, "clip.avi")
    r = converted(env, ["-i", env.host_path(src)], out)
    info = probe(out)
    check(stream(info, "video")["r_frame_rate"] == "25/1", "the AVI runs at the source's 25 fps")
    expect_pictures(out, src, tmp)
    got, ref = raw_audio(out), raw_audio(src)
    check(len(got) == len(ref), "the AVI holds the %d sample frames ffmpeg decodes (got %d)" % (len(ref) // 4, len(got) // 4))
    n = len(ref) // 2
    a, b = struct.unpack("<%dh" % n, got[:2 * n]), struct.unpack("<%dh" % n, ref)
    check(max(abs(x - y) for x, y in zip(a, b)) <= 1, "its samples are ffmpeg's decode, within 1")
    expect_aligned(out, "clip.mp4")
    check("nothing padded or trimmed" in r.stdout, "the summary says nothing was padded or trimmed")
    # The same through the YUV4MPEG2 format: the same pictures.
    y4m = os.path.join(tmp, "clip.y4m")
    converted(env, ["-i", env.host_path(src)], y4m)
    check(raw_video(y4m) == raw_video(out), "the YUV4MPEG2 file holds the AVI's pictures")


def case_offsets(env, tmp):
    """Audio starting after / before the first picture is padded / trimmed to start with it."""
    need_reader(env, tmp)
    table = [
        # name, video start, audio start, summary text, sample frames padded or trimmed
        ("late-audio.mp4", 0.0, 0.4, "padded with", 0.4),
        ("late-audio.mkv", 0.0, 0.2, "padded with", 0.2),
        ("early-audio.mkv", 0.4, 0.0, "trimmed", 0.4),
        ("early-audio.ts", 0.4, 0.0, "trimmed", 0.4),
    ]
    for name, voff, aoff, text, secs in table:
        print(name)
        src = os.path.join(tmp, name)
        flash_clip(src, ["-c:v", "libx264", "-preset", "ultrafast"], ["-c:a", "aac"], voff=voff, aoff=aoff)
        out = os.path.join(tmp, name + ".avi")
        r = converted(env, ["-i", env.host_path(src)], out)
        m = re.search(r"(padded with|trimmed) (\d+) sample frames", r.stdout)
        check(m is not None and m.group(1) == text, "%s: the summary says the audio was %s" % (name, text))
        # The encoder's own delay moves the audio's first stamp a little: within a frame.
        check(abs(int(m.group(2)) - secs * SR) <= SR / FPS,
              "%s: %s %d sample frames, about %g s (got %s)" % (name, text, secs * SR, secs, m.group(2)))
        expect_aligned(out, name, FLASH - voff)  # the output starts with the first picture


def case_webm(env, tmp):
    """VP9 10-bit 4:2:2 + Opus WebM: pictures converted to 4:2:0 8-bit at the same size."""
    need_reader(env, tmp)
    src = os.path.join(tmp, "clip.webm")
    flash_clip(src, ["-c:v", "libvpx-vp9", "-deadline", "realtime", "-cpu-used", "8", "-b:v", "1M"],
               ["-c:a", "libopus"], pix="yuv422p10le")
    v = stream(probe(src), "video")
    check(v["pix_fmt"] == "yuv422p10le", "the source is 10-bit 4:2:2 (%s)" % v["pix_fmt"])
    out = os.path.join(tmp, "webm.avi")
    r = converted(env, ["-i", env.host_path(src)], out)
    check("yuv422p10le" in r.stdout, "the summary names the source's pixel format")
    info = probe(out)
    check((stream(info, "video")["width"], stream(info, "video")["height"]) == (W, H), "the AVI keeps 320x240")
    expect_pictures(out, src, tmp)
    a = stream(info, "audio")
    check(int(a["sample_rate"]) == SR and int(a["channels"]) == 2, "Opus comes out as 48 kHz stereo")
    expect_aligned(out, "clip.webm")


def case_formats(env, tmp):
    """The other containers and codecs the reader takes: pictures as ffmpeg decodes them, audio aligned."""
    need_reader(env, tmp)
    x264 = ["-c:v", "libx264", "-preset", "ultrafast"]
    av1 = AV1_ENCODER
    table = [
        # file, video encoder, audio encoder, pixel format, the pictures bit for bit as ffmpeg decodes them
        ("hevc-ac3.mkv", ["-c:v", "libx265", "-preset", "ultrafast", "-x265-params", "log-level=none"], ["-c:a", "ac3"], "yuv420p", False),
        ("mpeg2-mp2.mpg", ["-c:v", "mpeg2video", "-q:v", "2"], ["-c:a", "mp2"], "yuv420p", False),
        ("mpeg4-mp3.mp4", ["-c:v", "mpeg4", "-q:v", "2"], ["-c:a", "libmp3lame"], "yuv420p", False),
        ("mjpeg-u8.avi", ["-c:v", "mjpeg", "-q:v", "2"], ["-c:a", "pcm_u8"], "yuvj420p", False),
        ("prores-alac.mov", ["-c:v", "prores_ks"], ["-c:a", "alac"], "yuv422p10le", False),
        ("dnxhr-s24.mov", ["-c:v", "dnxhd", "-profile:v", "dnxhr_lb"], ["-c:a", "pcm_s24le"], "yuv422p", False),
        ("vp8-vorbis.webm", ["-c:v", "libvpx", "-deadline", "realtime", "-b:v", "1M"], ["-c:a", "libvorbis"], "yuv420p", False),
        ("h264-eac3.ts", x264, ["-c:a", "eac3"], "yuv420p", False),
        # AV1 (dav1d, as in Debian's ffmpeg): 8-bit pictures exactly; 10-bit converted like 10-bit VP9.
        ("av1-aac.mp4", av1, ["-c:a", "aac"], "yuv420p", True),
        ("av1-opus.mkv", av1, ["-c:a", "libopus"], "yuv420p", True),
        ("av1-opus.webm", av1, ["-c:a", "libopus"], "yuv420p", True),
        ("av1-10bit-flac.mkv", av1, ["-c:a", "flac"], "yuv420p10le", False),
    ]
    for name, vc, ac, pix, exact in table:
        print(name)
        src = os.path.join(tmp, name)
        flash_clip(src, vc, ac, pix=pix, seconds=1.6)
        out = os.path.join(tmp, name + ".avi")
        r = converted(env, ["-i", env.host_path(src)], out)
        check(not name.startswith("av1") or r.stderr == "", "%s: nothing on standard error (%r)" % (name, r.stderr))
        got = expect_pictures(out, src, tmp)
        if exact:
            check(got == raw_video(src), "%s: the pictures are ffmpeg's decode, bit for bit" % name)
        expect_aligned(out, name)
    # AV1 in IVF (pictures alone): 25 pictures of 1 s, bit for bit, into a YUV4MPEG2 file.
    src = os.path.join(tmp, "av1.ivf")
    ff("-f", "lavfi", "-i", "testsrc2=s=160x120:r=%d:d=1" % FPS, "-pix_fmt", "yuv420p", *av1, src)
    out = os.path.join(tmp, "av1.ivf.y4m")
    converted(env, ["-i", env.host_path(src)], out)
    got = frames(raw_video(out), 160, 120)
    check(len(got) == 25 and got == frames(raw_video(src), 160, 120),
          "av1.ivf: the 25 pictures ffmpeg decodes, bit for bit (got %d)" % len(got))
    d = float(probe(out)["format"]["duration"])
    check(abs(d - 1.0) < 0.5 / FPS, "av1.ivf: the YUV4MPEG2 file lasts 1 s (%.3f s)" % d)
    # Audio alone in Ogg: Vorbis and Opus, sample for sample (within 1) as ffmpeg decodes them.
    for name, ac in [("vorbis.ogg", "libvorbis"), ("opus.ogg", "libopus")]:
        src = os.path.join(tmp, name)
        ff("-f", "lavfi", "-i", "sine=f=440:d=1.5:sample_rate=48000", "-ac", "2", "-c:a", ac, src)
        out = os.path.join(tmp, name + ".wav")
        converted(env, ["-i", env.host_path(src)], out)
        got, ref = raw_audio(out), raw_audio(src)
        check(len(got) == len(ref), "%s: %d sample frames as ffmpeg decodes (got %d)" % (name, len(ref) // 4, len(got) // 4))
        n = len(ref) // 2
        x, y = struct.unpack("<%dh" % n, got[:2 * n]), struct.unpack("<%dh" % n, ref)
        check(max(abs(p - q) for p, q in zip(x, y)) <= 1, "%s: the samples are ffmpeg's, within 1" % name)


def case_interlaced(env, tmp):
    """Interlaced H.264 is passed on as it is: the summary says so and the pictures are not deinterlaced."""
    need_reader(env, tmp)
    src = os.path.join(tmp, "interlaced.mp4")
    ff("-f", "lavfi", "-i", "testsrc2=s=%dx%d:r=%d:d=1" % (W, H, FPS), "-c:v", "libx264", "-preset", "ultrafast",
       "-flags", "+ildct+ilme", "-x264-params", "interlaced=1:tff=1", src)
    check(stream(probe(src), "video").get("field_order") in ("tt", "tb"), "the source is interlaced")
    out = os.path.join(tmp, "interlaced.y4m")
    r = converted(env, ["-i", env.host_path(src)], out)
    check("interlaced (passed as it is)" in r.stdout, "the summary says the input is interlaced")
    got = raw_video(out)
    check(got == raw_video(src), "the pictures are the decoder's, unchanged")


def case_vfr(env, tmp):
    """A variable-frame-rate MP4 becomes constant at its average rate: each slot shows the latest
    picture due by it (repeats and drops), and the length stays."""
    need_reader(env, tmp)
    src = os.path.join(tmp, "vfr.mp4")
    # 30 fps for a second, then every third picture (10 fps).
    ff("-f", "lavfi", "-i", "testsrc2=s=%dx%d:r=30:d=3" % (W, H), "-vf", "select='lt(n\\,30)+not(mod(n\\,3))'",
       "-vsync", "vfr", "-c:v", "libx264", "-preset", "ultrafast", src)
    v = stream(probe(src), "video")
    num, den = map(int, v["avg_frame_rate"].split("/"))
    fps = num / den
    r = subprocess.run(["ffprobe", "-v", "error", "-select_streams", "v", "-show_entries",
                        "frame=best_effort_timestamp_time,pkt_duration_time", "-of", "csv=p=0", src],
                       capture_output=True, text=True)
    rows = [l.split(",") for l in r.stdout.split()]
    times = [float(x[0]) for x in rows]
    end = times[-1] + float(rows[-1][1])
    pics = frames(decode(src, "-map", "0:v", "-vsync", "passthrough", "-pix_fmt", "yuv420p", "-f", "rawvideo"), W, H)
    check(len(pics) == len(times) == 50, "the source holds 50 pictures at uneven times")
    out = os.path.join(tmp, "vfr.y4m")
    res = converted(env, ["-i", env.host_path(src)], out)
    got = frames(raw_video(out), W, H)
    slots = round((end - times[0]) * fps)
    check(abs(len(got) - slots) <= 1, "%d pictures for %.2f s at %.3f fps (got %d)" % (slots, end - times[0], fps, len(got)))
    # Slot s shows the latest picture whose time rounds to s or before (halves round up; a time
    # within a thousandth of a frame of a half, as ffprobe prints it, may go either way).
    bad = []
    for s, pic in enumerate(got):
        due = {max(i for i, t in enumerate(times) if math.floor((t - times[0]) * fps + 0.5 + e) <= s) for e in (-1e-3, 1e-3)}
        if all(pic != pics[i] for i in due):
            bad.append(s)
    check(not bad, "each slot shows the picture due by its time (wrong slots: %s)" % bad[:10])
    m = re.search(r"(\d+) repeated and (\d+) dropped", res.stdout)
    check(m and int(m.group(1)) > 0 and int(m.group(2)) > 0, "the summary counts repeats and drops")


def case_rotated(env, tmp):
    """A phone's rotation (display matrix) is applied to the pictures, as ffmpeg applies it."""
    need_reader(env, tmp)
    plain = os.path.join(tmp, "plain.mp4")
    ff("-f", "lavfi", "-i", "testsrc2=s=%dx%d:r=%d:d=1" % (W, H, FPS), "-c:v", "libx264", "-preset", "ultrafast", plain)
    for deg in ["90", "180", "270"]:
        src = os.path.join(tmp, "rot%s.mp4" % deg)
        ff("-i", plain, "-c", "copy", "-metadata:s:v", "rotate=" + deg, src)
        out = os.path.join(tmp, "rot%s.y4m" % deg)
        converted(env, ["-i", env.host_path(src)], out)
        v = stream(probe(out), "video")
        w, h = (H, W) if deg != "180" else (W, H)
        check((v["width"], v["height"]) == (w, h), "rotate=%s: %dx%d (got %dx%d)" % (deg, w, h, v["width"], v["height"]))
        expect_pictures(out, src, tmp, w, h)


def case_audio(env, tmp):
    """Audio-only inputs: 5.1 AAC mixed down to stereo (or kept with --ac 6), MP3, FLAC, 24-bit WAVE;
    the samples as ffmpeg decodes (and mixes) them."""
    need_reader(env, tmp)
    tone = "sine=f=440:d=2:sample_rate=44100"
    srcs = {
        "5.1.m4a": ["-af", "pan=5.1|c0=0.5*c0|c1=0.3*c0|c2=0.2*c0|c3=0.1*c0|c4=0.4*c0|c5=0.25*c0", "-c:a", "aac"],
        "tone.mp3": ["-ac", "2", "-c:a", "libmp3lame"],
        "tone.flac": ["-ac", "2", "-sample_fmt", "s32", "-c:a", "flac"],
        "tone24.wav": ["-ac", "2", "-c:a", "pcm_s24le"],
    }
    table = [
        # source, qzenc options, channels out, ffmpeg decode options
        ("5.1.m4a", [], 2, ["-ac", "2"]),
        ("5.1.m4a", ["--ac", "6"], 6, []),
        ("tone.mp3", [], 2, []),
        ("tone.flac", [], 2, []),
        ("tone24.wav", [], 2, []),
    ]
    for name, extra in srcs.items():
        ff("-f", "lavfi", "-i", tone, *extra, os.path.join(tmp, name))
    for name, opts, ch, ref_opts in table:
        print(name, " ".join(opts))
        src = os.path.join(tmp, name)
        out = os.path.join(tmp, name + "%d.wav" % ch)
        converted(env, ["-i", env.host_path(src)] + opts, out)
        a = stream(probe(out), "audio")
        check(int(a["channels"]) == ch and int(a["sample_rate"]) == 44100,
              "%s: %d ch at 44100 Hz (got %s ch %s Hz)" % (name, ch, a["channels"], a["sample_rate"]))
        got, ref = raw_audio(out), raw_audio(src, *ref_opts)
        check(len(got) == len(ref), "%s: %d sample frames as ffmpeg decodes (got %d)" %
              (name, len(ref) // (2 * ch), len(got) // (2 * ch)))
        n = len(ref) // 2
        x, y = struct.unpack("<%dh" % n, got[:2 * n]), struct.unpack("<%dh" % n, ref)
        check(max(abs(p - q) for p, q in zip(x, y)) <= 1, "%s: the samples are ffmpeg's, within 1" % name)


def case_stdin(env, tmp):
    """Standard input: a Y4M pipe (8-bit 4:2:0 and 10-bit 4:2:2), and a WAVE pipe."""
    need_reader(env, tmp)
    table = [("yuv420p", "y4m8"), ("yuv422p10le", "y4m10")]
    for pix, name in table:
        src = os.path.join(tmp, name + ".y4m")
        ff("-f", "lavfi", "-i", "testsrc2=s=%dx%d:r=%d:d=2" % (W, H, FPS), "-pix_fmt", pix, "-strict", "-1", src)
        out = os.path.join(tmp, name + ".avi")
        converted(env, ["-i", "-"], out, stdin=open(src, "rb").read())
        expect_pictures(out, src, tmp)
        # From a file, the 10-bit one cannot take the built-in reader's path and goes through FFmpeg.
        out2 = os.path.join(tmp, name + "-file.avi")
        converted(env, ["-i", env.host_path(src)], out2)
        check(raw_video(out2) == raw_video(out), "%s read from the file gives the same pictures" % name)
    wav = os.path.join(tmp, "pipe.wav")
    ff("-f", "lavfi", "-i", "sine=f=440:d=2:sample_rate=%d" % SR, "-ac", "2", "-f", "wav", wav)
    out = os.path.join(tmp, "pipe-out.wav")
    converted(env, ["-i", "-"], out, stdin=open(wav, "rb").read())
    check(raw_audio(out) == raw_audio(wav), "a WAVE pipe comes out sample for sample")


def case_narrow(env, tmp):
    """Pictures whose planes are narrower than libswscale's stores, and a stream whose pictures change size:
    converted without writing past the reader's planes (the sanitizer build aborts on that), scaled to the
    stream's size, as ffmpeg decodes and scales them."""
    need_reader(env, tmp)
    # A valid 2x16 4:2:2 YUV4MPEG2 file: not plain 4:2:0, so FFmpeg reads it and libswscale converts it.
    y4m = os.path.join(tmp, "narrow422.y4m")
    ff("-f", "lavfi", "-i", "testsrc2=s=2x16:r=%d:d=1" % FPS, "-pix_fmt", "yuv422p", "-strict", "-1", y4m)
    # A Matroska file whose header says 2x16 (its first pictures) while its later pictures are 96x64.
    parts = []
    for size, secs in (("2x16", 0.4), ("96x64", 0.8)):
        part = os.path.join(tmp, "part%s.h264" % size)
        ff("-f", "lavfi", "-i", "testsrc2=s=%s:r=%d:d=%g" % (size, FPS, secs), "-pix_fmt", "yuv420p",
           "-c:v", "libx264", "-preset", "ultrafast", "-bsf:v", "h264_mp4toannexb", part)
        parts.append(open(part, "rb").read())
    joined = os.path.join(tmp, "joined.h264")
    open(joined, "wb").write(b"".join(parts))
    mkv = os.path.join(tmp, "sizes.mkv")
    ff("-r", str(FPS), "-i", joined, "-c", "copy", mkv)
    v = stream(probe(mkv), "video")
    check((v["width"], v["height"]) == (2, 16), "the Matroska header says 2x16 (%sx%s)" % (v["width"], v["height"]))
    table = [
        # input, pictures, what the summary says
        (y4m, 25, "yuv422p 2x16"),
        (mkv, 30, "20 pictures of another size (the last 96x64) scaled to 2x16"),
    ]
    for src, count, text in table:
        name = os.path.basename(src)
        print(name)
        out = os.path.join(tmp, name + ".out.y4m")
        r = converted(env, ["-i", env.host_path(src)], out)
        check(text in r.stdout, "%s: the summary says %r" % (name, text))
        v = stream(probe(out), "video")
        check((v["width"], v["height"]) == (2, 16), "%s: the output is 2x16 (%sx%s)" % (name, v["width"], v["height"]))
        got = expect_pictures(out, src, tmp, 2, 16, ("-s", "2x16"))
        check(len(frames(got, 2, 16)) == count, "%s: %d pictures (got %d)" % (name, count, len(frames(got, 2, 16))))


def case_trim(env, tmp):
    """-ss and -t: the pictures and samples of that span; -map and the stream options choose streams."""
    need_reader(env, tmp)
    src = os.path.join(tmp, "clip.mp4")
    flash_clip(src, ["-c:v", "libx264", "-preset", "ultrafast", "-g", "10"], ["-c:a", "aac"], seconds=3)
    out = os.path.join(tmp, "trim.avi")
    converted(env, ["-i", env.host_path(src), "-ss", "0.6", "-t", "1.2"], out)
    got = frames(raw_video(out), W, H)
    ref = frames(raw_video(src, "-ss", "0.6", "-t", "1.2"), W, H)
    check(len(got) == 30, "-ss 0.6 -t 1.2: 30 pictures (got %d)" % len(got))
    check(got == ref[:len(got)], "they are ffmpeg's pictures of the same span")
    a = stream(probe(out), "audio")
    samples = len(raw_audio(out)) // 4
    check(samples == round(1.2 * SR), "-t 1.2: %d sample frames (got %d)" % (round(1.2 * SR), samples))
    expect_aligned(out, "trimmed clip", FLASH - 0.6)
    del a
    # -ss at or past the end of an FFmpeg-read input: nothing to write, no MP4 is made.
    for ss in ("3.5", "9"):
        mp4 = os.path.join(tmp, "past-end.mp4")
        r = run(env, ["-i", env.host_path(src), "-ss", ss], mp4)
        check(r.returncode == 2 and ("-ss %s is at or past the end" % ss) in r.stderr and not os.path.exists(mp4),
              "-ss %s of a 3 s input: exit 2 saying so, no MP4 left" % ss)
    # -ss past the end of its audio alone: the audio is left out (and no longer decoded), the video written.
    short = os.path.join(tmp, "short-audio.mp4")
    ff("-f", "lavfi", "-i", "testsrc2=s=%dx%d:r=%d:d=3" % (W, H, FPS), "-f", "lavfi", "-i", "sine=d=1:sample_rate=%d" % SR,
       "-c:v", "libx264", "-preset", "ultrafast", "-c:a", "aac", short)
    out = os.path.join(tmp, "short-audio.avi")
    r = run(env, ["-i", env.host_path(short), "-ss", "2"], out)
    info = probe(out) if os.path.exists(out) else {"streams": []}
    check(r.returncode == 0 and stream(info, "audio") is None and len(frames(raw_video(out), W, H)) == 25,
          "-ss 2 past the 1 s audio of a 3 s clip: exit 0, 25 pictures and no audio stream")
    # The built-in readers trim in whole frames and sample frames: a Y4M and a WAVE input together.
    y4m, wav = os.path.join(tmp, "plain.y4m"), os.path.join(tmp, "plain.wav")
    ff("-f", "lavfi", "-i", "testsrc2=s=%dx%d:r=%d:d=2" % (W, H, FPS), "-pix_fmt", "yuv420p", y4m)
    ff("-f", "lavfi", "-i", "sine=f=440:d=2:sample_rate=%d" % SR, "-ac", "2", wav)
    out = os.path.join(tmp, "plain-trim.avi")
    converted(env, ["-i", env.host_path(y4m), "-i", env.host_path(wav), "-ss", "0.4", "-t", "0.8"], out)
    check(frames(raw_video(out), W, H) == frames(raw_video(y4m), W, H)[10:30], "Y4M -ss 0.4 -t 0.8: its pictures 10 to 29")
    check(raw_audio(out) == raw_audio(wav)[4 * round(0.4 * SR):4 * round(1.2 * SR)],
          "WAVE -ss 0.4 -t 0.8: its sample frames %d to %d" % (round(0.4 * SR), round(1.2 * SR) - 1))
    # Streams: -map 0:v leaves the audio out; -map 0:1 is the audio alone; --audio-stream 0 is not audio.
    r = converted(env, ["-i", env.host_path(src), "-map", "0:v"], os.path.join(tmp, "v.avi"))
    info = probe(os.path.join(tmp, "v.avi"))
    check(stream(info, "audio") is None and stream(info, "video") is not None, "-map 0:v: video only")
    converted(env, ["-i", env.host_path(src), "-map", "0:1"], os.path.join(tmp, "a.avi"))
    info = probe(os.path.join(tmp, "a.avi"))
    check(stream(info, "video") is None and stream(info, "audio") is not None, "-map 0:1: the audio stream only")
    r = run(env, ["-i", env.host_path(src), "--audio-stream", "0"], os.path.join(tmp, "bad.avi"))
    check(r.returncode == 2 and "stream 0 is not audio but video" in r.stderr, "--audio-stream 0 (video) is refused")
    r = run(env, ["-i", env.host_path(src), "--video-stream", "7"], os.path.join(tmp, "bad.avi"))
    check(r.returncode == 2 and "has no stream 7" in r.stderr, "--video-stream 7 (no such stream) is refused")


def case_inputs(env, tmp):
    """Several inputs: each kind from one input; two that would both give a kind, a -map of a missing input
    and an output that is an FFmpeg-read input are refused (exit 2, nothing written)."""
    need_reader(env, tmp)
    clip = os.path.join(tmp, "clip.mp4")
    flash_clip(clip, ["-c:v", "libx264", "-preset", "ultrafast"], ["-c:a", "aac"], seconds=1.2)
    music = os.path.join(tmp, "music.wav")
    ff("-f", "lavfi", "-i", "sine=f=440:d=1.2:sample_rate=44100", "-ac", "2", music)
    pics = os.path.join(tmp, "pics.y4m")
    ff("-f", "lavfi", "-i", "testsrc2=s=%dx%d:r=%d:d=1.2" % (W, H, FPS), "-pix_fmt", "yuv420p", pics)
    silent = os.path.join(tmp, "silent.mp4")
    ff("-i", pics, "-c:v", "libx264", "-preset", "ultrafast", silent)
    c, m, p, s = (env.host_path(x) for x in (clip, music, pics, silent))
    out = os.path.join(tmp, "out.avi")
    refused = [
        # arguments, what the message holds
        (["-i", c, "-i", m], "two inputs give audio"),
        (["-i", c, "-i", p], "two inputs give video"),
        (["-i", c, "-i", c], "two inputs give video"),
        (["-i", c, "-i", m, "-map", "0:v", "-map", "2:a"], "there is no input 2"),
        (["-i", c, "-map", "1:0"], "there is no input 1"),
        (["-i", c, "-map", "0:v", "-map", "0:v:0"], "mapped already"),
    ]
    for args, text in refused:
        r = run(env, args, out)
        check(r.returncode == 2 and text in r.stderr and not os.path.exists(out),
              "%s: exit 2 saying %r, nothing written" % (" ".join(args), text))
    before = open(clip, "rb").read()
    r = run(env, ["-i", c, "-f", "AVI"], clip)
    check(r.returncode == 2 and "is the input" in r.stderr and open(clip, "rb").read() == before,
          "an output that is the FFmpeg-read input: exit 2, the input untouched")
    # Chosen by -map, or each kind from the one input that has it.
    table = [
        (["-i", c, "-i", m, "-map", "0:v", "-map", "1:a"], 44100),
        (["-i", s, "-i", m], 44100),
        (["-i", c, "-i", m, "--no-audio"], None),
        (["-i", m, "-i", c, "-map", "1:v", "-map", "1:a"], SR),
    ]
    for args, rate in table:
        converted(env, args, out)
        info = probe(out)
        check(stream(info, "video") is not None, "%s: the video is there" % " ".join(args))
        a = stream(info, "audio")
        check((a is None) if rate is None else (a is not None and int(a["sample_rate"]) == rate),
              "%s: audio %s" % (" ".join(args), "left out" if rate is None else "at %d Hz" % rate))
        os.remove(out)


def case_errors(env, tmp):
    """Inputs that cannot be read: the exit code and a message naming the input, the stream and FFmpeg's words."""
    r = need_reader(env, tmp)
    check("AV1" in r.stdout and "interlaced" in r.stdout, "--help says how AV1 and interlaced input are read")
    garbage = os.path.join(tmp, "garbage.mp4")
    open(garbage, "wb").write(bytes((i * 7919) % 251 for i in range(20000)))
    srt = os.path.join(tmp, "subs.srt")
    open(srt, "w").write("1\n00:00:00,000 --> 00:00:01,000\nhello\n")
    subs = os.path.join(tmp, "subs.mkv")
    ff("-i", srt, subs)
    full = os.path.join(tmp, "full.mp4")
    flash_clip(full, ["-c:v", "libx264", "-preset", "ultrafast", "-movflags", "+faststart"], ["-c:a", "aac"])
    data = open(full, "rb").read()
    cut = os.path.join(tmp, "cut.mp4")
    open(cut, "wb").write(data[:len(data) // 2])
    full_mkv = os.path.join(tmp, "full.mkv")
    flash_clip(full_mkv, ["-c:v", "libx264", "-preset", "ultrafast"], ["-c:a", "aac"])
    data = open(full_mkv, "rb").read()
    cut_mkv = os.path.join(tmp, "cut.mkv")
    open(cut_mkv, "wb").write(data[:len(data) // 2])
    moov_last = os.path.join(tmp, "moovlast.mp4")
    flash_clip(moov_last, ["-c:v", "libx264", "-preset", "ultrafast"], ["-c:a", "aac"])
    open(moov_last, "r+b").truncate(os.path.getsize(moov_last) * 3 // 4)
    # AV1: a WebM cut in half, and an IVF whose pictures from the 21st on are damaged (0xFF bytes: OBUs with
    # the forbidden bit set, which dav1d refuses), the IVF frame headers kept.
    full_av1 = os.path.join(tmp, "full-av1.webm")
    flash_clip(full_av1, AV1_ENCODER, ["-c:a", "libopus"])
    data = open(full_av1, "rb").read()
    cut_av1 = os.path.join(tmp, "cut-av1.webm")
    open(cut_av1, "wb").write(data[:len(data) // 2])
    damaged = os.path.join(tmp, "damaged-av1.ivf")
    ff("-f", "lavfi", "-i", "testsrc2=s=160x120:r=%d:d=2" % FPS, "-pix_fmt", "yuv420p", *AV1_ENCODER, damaged)
    data = bytearray(open(damaged, "rb").read())
    pos, index = 32, 0
    while pos + 12 <= len(data):
        size = struct.unpack_from("<I", data, pos)[0]
        if index >= 20:
            data[pos + 12:pos + 12 + size] = b"\xff" * size
        pos, index = pos + 12 + size, index + 1
    check(index == 50, "damaged-av1.ivf holds 50 pictures (%d)" % index)
    open(damaged, "wb").write(bytes(data))
    missing = os.path.join(tmp, "missing.mkv")
    table = [
        # input, exit code, texts the message holds
        (missing, 2, ["missing.mkv", "cannot open", "No such file or directory"]),
        (garbage, 2, ["garbage.mp4", "Invalid data found when processing input"]),
        (subs, 2, ["subs.mkv", "no video or audio stream", "subtitle"]),
        (moov_last, 2, ["moovlast.mp4", "Invalid data found when processing input"]),
        (cut, 1, ["cut.mp4", "stream 0 (video: h264)", "truncated"]),
        (cut_mkv, 1, ["cut.mkv", "truncated"]),
        (cut_av1, 1, ["cut-av1.webm", "truncated"]),
        (damaged, 1, ["damaged-av1.ivf", "stream 0 (video: av1)", "its end could not be decoded"]),
    ]
    for path, rc, texts in table:
        out = os.path.join(tmp, os.path.basename(path) + ".avi")
        r = run(env, ["-i", env.host_path(path)], out)
        check(r.returncode == rc, "%s: exit %d (got %d)" % (os.path.basename(path), rc, r.returncode))
        for t in texts:
            check(t in r.stderr, "%s: the message says %r" % (os.path.basename(path), t))
    # AV1: read where the linked FFmpeg decodes it; elsewhere the audio alone, and the summary says why.
    av1 = os.path.join(tmp, "av1.mp4")
    ff("-f", "lavfi", "-i", "testsrc2=s=160x120:r=25:d=1", "-f", "lavfi", "-i", "sine=d=1:sample_rate=48000",
       *AV1_ENCODER, "-c:a", "aac", av1)
    out = os.path.join(tmp, "av1.avi")
    r = converted(env, ["-i", env.host_path(av1)], out)
    info = probe(out)
    if "AV1: a decoder is linked in" in need_reader(env, tmp).stdout:
        check(stream(info, "video") is not None, "AV1 is read where a decoder is linked in")
    else:
        check(stream(info, "video") is None and stream(info, "audio") is not None, "without an AV1 decoder: the audio alone")
        check("stream 0 (video: av1) has no decoder here" in r.stdout, "the summary says the AV1 stream has no decoder")
    # What was read of the truncated file is in the output, closed properly.
    pics = len(frames(raw_video(os.path.join(tmp, "cut.mp4.avi")), W, H))
    check(0 < pics < 60, "the truncated file's pictures up to the cut are written (%d of 60)" % pics)
    pics = len(frames(raw_video(os.path.join(tmp, "cut-av1.webm.avi")), W, H))
    check(0 < pics < 60, "the truncated AV1 file's pictures up to the cut are written (%d of 60)" % pics)
    # The damaged AV1 file: its 20 good pictures, and the summary counts the 30 packets skipped.
    r = run(env, ["-i", env.host_path(damaged)], os.path.join(tmp, "damaged.y4m"))
    pics = len(frames(raw_video(os.path.join(tmp, "damaged.y4m")), 160, 120))
    check(r.returncode == 1 and pics == 20, "damaged-av1.ivf: exit 1, its 20 good pictures written (%d)" % pics)
    check("30 packets could not be decoded and were skipped" in r.stdout, "the summary counts the 30 damaged packets")


def case_timeline(env, tmp):
    """Stamps that jump forward or back, a declared rate of 1e-6 fps, and one of 0.25 fps beside stamps at
    25 fps: a bounded output, audio and video together, one warning naming what was done."""
    need_reader(env, tmp)

    def segment(path, offset):
        ff("-f", "lavfi", "-i", "testsrc2=s=160x120:r=25:d=0.5", "-f", "lavfi", "-i", "sine=f=440:d=0.5:sample_rate=48000",
           "-c:v", "mpeg2video", "-c:a", "mp2", "-f", "mpegts", "-output_ts_offset", str(offset), path)
        return open(path, "rb").read()

    first = segment(os.path.join(tmp, "first.ts"), 0)
    later = segment(os.path.join(tmp, "later.ts"), 1800)
    jump, back, slow = (os.path.join(tmp, n) for n in ("jump.ts", "back.ts", "slow.avi"))
    open(jump, "wb").write(first + later)  # the second half stamped 1800 s on
    open(back, "wb").write(first + first)  # the second half stamped as the first again
    ff("-f", "lavfi", "-i", "testsrc2=s=64x48:r=1/1000000", "-frames:v", "12", "-c:v", "mjpeg", slow)
    # 25 pictures stamped at 25 fps in a Matroska file whose header declares 0.25 fps (4 s a picture).
    low = os.path.join(tmp, "low.mkv")
    ff("-f", "lavfi", "-i", "testsrc2=s=64x48:r=25:d=1", "-c:v", "mjpeg", low)
    data = open(low, "rb").read()
    default_duration = bytes.fromhex("23E38384") + (40000000).to_bytes(4, "big")
    check(data.count(default_duration) == 1, "low.mkv declares 25 fps once (DefaultDuration 40 ms)")
    open(low, "wb").write(data.replace(default_duration, bytes.fromhex("23E38384") + (4000000000).to_bytes(4, "big")))
    table = [
        # input, pictures in the output, audio seconds (None: no audio), warning lines, what one says
        (jump, 26, 1.0, 1, r"stream 0 \(video: mpeg2video\): the timestamps jump from 1\.9\d s to 1801\.\d\d s"),
        (back, 26, 1.0, 1, r"stream 0 \(video: mpeg2video\): the timestamps jump from 1\.9\d s to 1\.4\d s"),
        (slow, 12, None, 2, r"the declared rate of 1e-06 fps is not taken: 25 fps assumed"),
        (low, 25, None, 1, r"the declared rate of 0\.25 fps is not taken: 25 fps as its timestamps show"),
    ]
    for path, pictures, secs, nwarnings, warning in table:
        name = os.path.basename(path)
        out = path + ".avi"
        r = converted(env, ["-i", env.host_path(path)], out)
        check(os.path.getsize(out) < 2000000, "%s: a bounded output (%d bytes)" % (name, os.path.getsize(out)))
        got = len(frames(raw_video(out), *((160, 120) if secs else (64, 48))))
        check(abs(got - pictures) <= 1, "%s: %d pictures written (expected %d)" % (name, got, pictures))
        if secs is not None:
            a = len(raw_audio(out)) / 2.0 / SR
            check(abs(a - secs) < 0.05, "%s: %.3f s of audio (expected %.1f)" % (name, a, secs))
            check(abs(a - got / 25.0) < 0.1, "%s: audio (%.3f s) and video (%.3f s) together" % (name, a, got / 25.0))
        lines = [ln for ln in r.stdout.splitlines() if "warning:" in ln]
        check(len(lines) == nwarnings and re.search(warning, r.stdout),
              "%s: the warning %r (got %s)" % (name, warning, lines))


if __name__ == "__main__":
    sys.exit(driver_main(globals(), "kxreader_"))

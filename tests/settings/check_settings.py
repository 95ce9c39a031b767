#!/usr/bin/env python3
"""Checks the per-file settings through the exported functions: settings_host
writes files with kxav and kxx264 through QZCreateFileWithSettings (and
QZCreateFile), ffprobe reads them back, the log comes back through
VEXA_LOG_FILE.

Cases: qzenc (its ffmpeg-style flags reach the encoders and the file),
effects (each setting changes the output as it says), tags
(container tags read back), refusals (unknown keys and bad values refuse the
file with a line naming the key and the value), unchanged (no settings:
byte-identical to QZCreateFile), threads (two files created at once with
different settings each get their own), big_picture (4K H.264 from a
32-bit host without the large address space: x264's threads fit in 2 GiB;
8K is refused there at the create).

Exit 0 pass, 1 fail, 77 skip.

usage: check_settings.py --bin DIR [--wine] CASE
"""
import hashlib
import json
import os
import re
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "samples"))
from check_samples import Failure, check, driver_main  # noqa: E402

FRAMES = 60


def host(env, tmp, name, fmt, video, audio, settings=None, opts=()):
    """Writes tmp/name; returns (exit code, the log's text, standard error)."""
    out = os.path.join(tmp, name)
    log = os.path.join(tmp, name + ".log")
    if os.path.exists(log):
        os.remove(log)
    args = list(opts) + [env.host_path(out), fmt, video, audio]
    if settings is not None:
        args.append(settings.replace("\n", "\\n"))
    r = env.run("settings_host", args, env={"VEXA_LOG_FILE": env.host_path(log)})
    text = open(log, encoding="utf-8", errors="replace").read() if os.path.exists(log) else ""
    return r.returncode, text, r.stderr, out


def written(env, tmp, name, fmt, video, audio, settings=None, opts=()):
    rc, log, err, out = host(env, tmp, name, fmt, video, audio, settings, opts)
    what = "%s written with [%s]" % (name, (settings or "").replace("\n", " | "))
    if rc != 0:
        what += " (exit %d; %s %s)" % (rc, err.strip()[-300:], log.strip()[-300:])
    check(rc == 0, what)
    return out


def probe(path, *args):
    r = subprocess.run(["ffprobe", "-v", "error", "-of", "json"] + list(args) + [path], capture_output=True,
                       text=True)
    if r.returncode != 0:
        raise Failure("ffprobe cannot read %s: %s" % (path, r.stderr.strip()))
    return json.loads(r.stdout)


def key_frames(path):
    pk = probe(path, "-select_streams", "v:0", "-show_entries", "packet=pts,flags")["packets"]
    pts = sorted(int(p["pts"]) for p in pk if "K" in p["flags"])
    first = min(int(p["pts"]) for p in pk)
    step = sorted(int(p["pts"]) for p in pk)
    # The frame index of each key frame: time stamps in packets' own units.
    unit = (step[-1] - step[0]) / (len(step) - 1) if len(step) > 1 else 1
    return [round((p - first) / unit) for p in pts]


def pict_types(path):
    fr = probe(path, "-select_streams", "v:0", "-show_entries", "frame=pict_type")["frames"]
    return [f["pict_type"] for f in fr]


def size(path):
    return os.path.getsize(path)


def md5(path):
    return hashlib.md5(open(path, "rb").read()).hexdigest()


def case_effects(env, tmp):
    # Quality: CRF 18 against 30 (H.264), 20 against 50 (VP9 and AV1).
    for codec, fmt, ext, lo, hi in (("H264", "MP4", "mp4", 18, 30), ("VP90", "WEBM", "webm", 20, 50),
                                    ("AV01", "MKV", "mkv", 20, 50)):
        a = written(env, tmp, "crf%d.%s" % (lo, ext), fmt, codec, "-", "video.crf=%d" % lo)
        b = written(env, tmp, "crf%d.%s" % (hi, ext), fmt, codec, "-", "video.crf=%d" % hi)
        check(size(a) > 1.3 * size(b), "%s CRF %d gives more bytes than CRF %d (%d against %d)" %
              (codec, lo, hi, size(a), size(b)))
    # Key-frame interval, in frames and in seconds (25 fps).
    for codec, fmt, ext in (("H264", "MP4", "mp4"), ("VP90", "WEBM", "webm"), ("AV01", "MKV", "mkv")):
        for setting, step in (("video.keyint=10", 10), ("video.keyint_sec=0.6", 15)):
            f = written(env, tmp, "key%d.%s" % (step, ext), fmt, codec, "-", setting)
            keys = key_frames(f)
            check(keys == list(range(0, FRAMES, step)), "%s %s: key frames at %s" % (codec, setting, keys))
    # Profile, and B-frames off (the default has them, so the check can fail).
    for profile, name in (("baseline", "Constrained Baseline"), ("main", "Main"), ("high", "High")):
        f = written(env, tmp, "profile-%s.mp4" % profile, "MP4", "H264", "-", "video.profile=" + profile)
        got = probe(f, "-show_entries", "stream=profile")["streams"][0]["profile"]
        check(got == name, "video.profile=%s gives the profile %s (%s)" % (profile, name, got))
    f = written(env, tmp, "bframes-default.mp4", "MP4", "H264", "-", "video.crf=23")
    check("B" in pict_types(f), "without a bframes setting x264 uses B-frames")
    f = written(env, tmp, "bframes0.mp4", "MP4", "H264", "-", "video.bframes=0")
    types = pict_types(f)
    check(len(types) == FRAMES and "B" not in types, "video.bframes=0 gives no B-frames (%s)" % "".join(types))
    # Rate control: a bit rate in abr mode lands near it; MP3 VBR levels differ.
    f = written(env, tmp, "abr.mp4", "MP4", "H264", "-", "video.rc=abr\nvideo.bitrate=200k", ["--frames", "100"])
    rate = size(f) * 8 / 4.0
    check(120000 < rate < 300000, "video.rc=abr, bitrate=200k gives %d bit/s" % rate)
    q0 = written(env, tmp, "v0.mp3", "MP3", "-", "MP3", "audio.quality=0", ["--frames", "75"])
    q9 = written(env, tmp, "v9.mp3", "MP3", "-", "MP3", "audio.quality=9", ["--frames", "75"])
    b0 = float(probe(q0, "-show_entries", "format=bit_rate")["format"]["bit_rate"])
    b9 = float(probe(q9, "-show_entries", "format=bit_rate")["format"]["bit_rate"])
    check(b0 > 1.5 * b9, "MP3 audio.quality=0 gives a higher bit rate than 9 (%d against %d)" % (b0, b9))


def case_tags(env, tmp):
    title = "Settings: A=B; c"
    text = "\n".join(["format.title=" + title, "format.artist=The Artist", "format.comment=made by a test",
                      "format.date=2027-01-04", "format.audio.language=fra", "format.video.language=deu"])
    for fmt, ext in (("MP4", "mp4"), ("MKV", "mkv")):
        f = written(env, tmp, "tags." + ext, fmt, "H264", "AAC", text + ("\nformat.encoder=Vexa host" if fmt == "MP4" else ""))
        info = probe(f, "-show_entries", "format_tags:stream_tags:stream=codec_type")
        tags = {k.lower(): v for k, v in info["format"].get("tags", {}).items()}
        check(tags.get("title") == title, "%s keeps the title (%s)" % (fmt, tags))
        check(tags.get("artist") == "The Artist" and tags.get("comment") == "made by a test",
              "%s keeps artist and comment" % fmt)
        check("2027" in tags.get("date", ""), "%s keeps the date (%s)" % (fmt, tags.get("date")))
        if fmt == "MP4":
            check(tags.get("encoder") == "Vexa host", "MP4 keeps the host's encoder tag (%s)" % tags.get("encoder"))
        langs = {s["codec_type"]: s.get("tags", {}).get("language") for s in info["streams"]}
        check(langs == {"audio": "fra", "video": "deu"}, "%s keeps the languages (%s)" % (fmt, langs))
    for fmt, ext, codec in (("MP3", "mp3", "MP3"), ("OGG", "ogg", "VORB"), ("FLAC", "flac", "FLAC")):
        f = written(env, tmp, "tags." + ext, fmt, "-", codec, "format.title=" + title + "\nformat.artist=The Artist")
        info = probe(f, "-show_entries", "format_tags:stream_tags")
        tags = {k.lower(): v for k, v in info["format"].get("tags", {}).items()}
        for s in info.get("streams", []):
            tags.update({k.lower(): v for k, v in s.get("tags", {}).items()})
        check(tags.get("title") == title and tags.get("artist") == "The Artist", "%s keeps the tags (%s)" % (fmt, tags))


# (file, video, audio, settings, what the one line names: key, value)
REFUSALS = [
    ("MP4", "H264", "-", "video.bogus=1", "bogus", "1"),
    ("MP4", "H264", "-", "video.crf=abc", "crf", "abc"),
    ("MP4", "H264", "-", "video.crf=23\nvideo.preset=sluggish", "preset", "sluggish"),
    ("MP4", "H264", "-", "video.keyint=0", "keyint", "0"),
    ("MP4", "H264", "-", "video.x264=nosuchoption=1", "nosuchoption", "1"),
    ("WEBM", "VP90", "-", "video.crf=99", "crf", "99"),
    ("WEBM", "VP90", "-", "video.bframes=2", "bframes", "2"),
    ("WEBM", "VP90", "-", "video.vpx=nosuchoption=1", "nosuchoption", "1"),
    ("WEBM", "AV01", "-", "video.crf=64", "crf", "64"),
    ("WEBM", "AV01", "-", "video.bframes=1", "bframes", "1"),
    ("WEBM", "AV01", "-", "video.profile=high", "profile", "high"),
    ("WEBM", "AV01", "-", "video.tiles=3x1", "tiles", "3x1"),
    ("WEBM", "AV01", "-", "video.tiles=128x1", "tiles", "128x1"),
    ("WEBM", "AV01", "-", "video.aom=nosuchoption=1", "nosuchoption", "1"),
    ("WEBM", "VP90", "-", "video.tiles=2x1", "tiles", "2x1"),
    ("MP3", "-", "MP3", "audio.quality=12", "quality", "12"),
    ("MP3", "-", "MP3", "audio.lame=nosuchoption=1", "nosuchoption", "1"),
    ("OGG", "-", "OPUS", "audio.quality=5", "quality", "5"),
    ("MKV", "H264", "AAC", "format.nonsense=1", "nonsense", "1"),
    ("MKV", "H264", "AAC", "format.audio.language=english", "audio.language", "english"),
    ("MKV", "H264", "AAC", "format.encoder=me", "encoder", "me"),
    ("MP4", "H264", "-", "format.faststart=2", "faststart", "2"),
    ("MKV", "H264", "AAC", "format.faststart=1", "faststart", "1"),
    # The manager's own refusals: no such target, a stream the file lacks.
    ("MP4", "H264", "-", "sideways.crf=18", "sideways.crf", "18"),
    ("MP4", "H264", "-", "crf=18", "crf", "18"),
    ("MP3", "-", "MP3", "video.crf=18", "video.crf", "18"),
    ("MP4", "H264", "-", "audio.bitrate=128000", "audio.bitrate", "128000"),
    ("MP3", "-", "MP3", "format.video.language=eng", "format.video.language", "eng"),
]


def case_refusals(env, tmp):
    for i, (fmt, video, audio, settings, key, value) in enumerate(REFUSALS):
        rc, log, err, out = host(env, tmp, "refused%d" % i, fmt, video, audio, settings)
        what = settings.replace("\n", " | ")
        check(rc == 2, "[%s] refuses the create (exit %d)" % (what, rc))
        check(not os.path.exists(out), "[%s] leaves no file" % what)
        # One line naming the key and the value: the manager's in the log;
        # a plug-in's in the log where the plug-ins write to it, else on
        # standard error.
        pattern = re.compile(r"\[(?:video\.|audio\.|format\.)?%s\] = \[%s\]" % (re.escape(key), re.escape(value)))
        lines = [l for l in (log + "\n" + err).splitlines() if pattern.search(l)]
        check(len(lines) == 1, "[%s]: one line names [%s] = [%s] (%s)" % (what, key, value, lines or log + err))
    # A good setting after the refused ones works: nothing is left pending.
    written(env, tmp, "after.mp4", "MP4", "H264", "-", "video.crf=30")


def packets_md5(path):
    """The streams' packets, hashed one by one (Matroska files differ run by
    run in their random identifiers, the packets do not)."""
    r = subprocess.run(["ffmpeg", "-v", "error", "-i", path, "-map", "0", "-c", "copy", "-f", "framemd5", "-"],
                       capture_output=True, text=True)
    if r.returncode != 0:
        raise Failure("ffmpeg cannot read %s: %s" % (path, r.stderr.strip()))
    return hashlib.md5(r.stdout.encode()).hexdigest()


def case_unchanged(env, tmp):
    for fmt, ext, video, audio, digest in (("MP4", "mp4", "H264", "AAC", md5), ("WEBM", "webm", "VP90", "OPUS", packets_md5),
                                           ("MP3", "mp3", "-", "MP3", md5)):
        old = written(env, tmp, "old." + ext, fmt, video, audio, None, ["--old"])
        for name, settings, opts in (("null", None, ["--null"]), ("empty", "", []), ("blank", "\n\r\n  \n", [])):
            f = written(env, tmp, name + "." + ext, fmt, video, audio, settings, opts)
            check(digest(f) == digest(old), "%s: a %s settings text gives the %s QZCreateFile gives" %
                  (fmt, name, "file" if digest is md5 else "packets"))


def case_threads(env, tmp):
    # Both plug-ins and all three targets: kxx264's video, kxav's audio and format.
    sa = "video.crf=18\nvideo.keyint=10\naudio.bitrate=64k\nformat.title=first"
    sb = "video.crf=40\nvideo.keyint=25\nvideo.bframes=0\naudio.bitrate=160k\nformat.title=second"
    ra = written(env, tmp, "ref-a.mp4", "MP4", "H264", "AAC", sa)
    rb = written(env, tmp, "ref-b.mp4", "MP4", "H264", "AAC", sb)
    check(md5(ra) != md5(rb), "the two settings give different files")
    for round_ in range(3):
        a, b = os.path.join(tmp, "a%d.mp4" % round_), os.path.join(tmp, "b%d.mp4" % round_)
        log = os.path.join(tmp, "two%d.log" % round_)
        r = env.run("settings_host", ["--two", env.host_path(a), sa.replace("\n", "\\n"), env.host_path(b),
                                      sb.replace("\n", "\\n"), "MP4", "H264", "AAC"],
                    env={"VEXA_LOG_FILE": env.host_path(log)})
        text = open(log, encoding="utf-8", errors="replace").read() if os.path.exists(log) else ""
        check(r.returncode == 0, "two files at once (exit %d, %s; log: %s)" %
              (r.returncode, r.stderr.strip()[-300:], text.strip()[-600:]))
        check(md5(a) == md5(ra) and md5(b) == md5(rb),
              "round %d: each thread's file is the one its settings give alone" % round_)


def case_big_picture(env, tmp):
    # settings_host is not large-address-aware: on the 32-bit build its 2 GiB
    # hold x264's 4K frames for about 8 frame threads. 24 threads asked for
    # (what 16 cores give by themselves) ran out of memory within the first
    # frames; now kxx264 caps them with a line in the log. The native build
    # keeps the count asked for. The automatic count fails only where the
    # machine has more than 5 cores; the explicit one fails everywhere.
    frames = 24
    for name, settings in (("asked.mp4", "video.threads=24\nvideo.crf=40"), ("auto.mp4", "video.crf=40")):
        rc, log, err, out = host(env, tmp, name, "MP4", "H264", "-", settings,
                                 ["--size", "3840x2160", "--frames", str(frames)])
        check(rc == 0, "%s: 4K written with [%s] (exit %d; %s %s)" %
              (name, settings.replace("\n", " | "), rc, err.strip()[-300:], log.strip()[-300:]))
        v = probe(out, "-count_packets", "-select_streams", "v:0", "-show_entries",
                  "stream=width,height,nb_read_packets")["streams"][0]
        check((v["width"], v["height"], int(v["nb_read_packets"])) == (3840, 2160, frames),
              "%s holds %d frames of 3840x2160 (%s)" % (name, frames, v))
        capped = re.search(r"kxx264: 3840x2160 in \d+ MiB of address space \(\d+ MiB free\): (\d+) frame threads "
                           r"instead of (\d+)", log)
        if name == "asked.mp4":
            if env.wine:
                check(capped is not None and 1 <= int(capped.group(1)) < 24 and capped.group(2) == "24",
                      "the 32-bit build caps 24 threads with one line (%s)" % (capped and capped.group(0)))
            else:
                check(capped is None, "the native build keeps the 24 threads asked for")
    if env.wine:
        # 8K does not fit 2 GiB even with one thread: refused at the create
        # with its reason, where x264 failed frames mid-file (or crashed).
        rc, log, err, out = host(env, tmp, "8k.mp4", "MP4", "H264", "-", "video.threads=1\nvideo.crf=40",
                                 ["--size", "7680x4320", "--frames", "12"])
        check(rc == 2 and "kxx264: 7680x4320 does not fit 2047 MiB of address space" in log,
              "8K is refused at the create in 2 GiB (exit %d; %s)" % (rc, log.strip()[-300:]))


def qzenc(env, tmp, name, *flags):
    out = os.path.join(tmp, name)
    log = out + ".log"
    r = env.run("qzenc", ["--test", "--test-size", "320x240", "--test-fps", "25", "--duration", "2", "-q"] +
                list(flags) + ["-o", env.host_path(out)], env={"VEXA_LOG_FILE": env.host_path(log)})
    text = open(log, encoding="utf-8", errors="replace").read() if os.path.exists(log) else ""
    return r.returncode, out, text + r.stdout + r.stderr


def case_qzenc(env, tmp):
    # scenecut=0: the test source cuts, and cuts get key frames of their own.
    rc, a, _ = qzenc(env, tmp, "crf18.mp4", "-crf", "18", "-g", "10", "-bf", "0", "-profile:v", "main",
                     "-x264-params", "scenecut=0", "--no-audio")
    rc2, b, _ = qzenc(env, tmp, "crf35.mp4", "-crf", "35", "--no-audio")
    check(rc == 0 and rc2 == 0, "qzenc writes with -crf, -g, -bf, -profile:v, -x264-params")
    va = probe(a, "-select_streams", "v:0", "-show_entries", "stream=profile,size")["streams"][0]
    vb = probe(b, "-select_streams", "v:0", "-show_entries", "stream=profile")["streams"][0]
    check(va["profile"] == "Main" and vb["profile"] == "High", "-profile:v main reaches x264 (%s, %s)" %
          (va["profile"], vb["profile"]))
    check(key_frames(a) == list(range(0, 50, 10)), "-g 10: key frames every 10 frames (%s)" % key_frames(a))
    check("B" not in pict_types(a) and "B" in pict_types(b), "-bf 0 leaves out the B-frames the default has")
    # (The test source's bars cost next to nothing at any quality: the
    # quality itself is checked with settings_host's pictures.)
    rc, f, text = qzenc(env, tmp, "crf99.mp4", "-crf", "99")
    check(rc == 1 and "[crf] = [99]" in text, "-crf reaches the encoder, which refuses 99 (exit %d)" % rc)
    rc, f, _ = qzenc(env, tmp, "tags.mkv", "-metadata", "title=A title: x=y", "-metadata:s:a:0", "language=spa",
                     "-q:a", "5", "--acodec", "VORB")
    check(rc == 0, "qzenc writes with -metadata and -q:a")
    info = probe(f, "-show_entries", "format_tags:stream_tags:stream=codec_type")
    title = {k.lower(): v for k, v in info["format"].get("tags", {}).items()}.get("title")
    langs = {st["codec_type"]: st.get("tags", {}).get("language") for st in info["streams"]}
    check(title == "A title: x=y" and langs.get("audio") == "spa", "the tags reach Matroska (%s, %s)" % (title, langs))
    rc, f, text = qzenc(env, tmp, "bad.mp4", "-x264-params", "nosuchoption=1")
    check(rc == 1 and not os.path.exists(f), "a bad -x264-params refuses the file (exit %d)" % rc)
    check("[nosuchoption] = [1]" in text, "the refusal names the option and its value")
    r = env.run("qzenc", ["--list"])
    check(r.returncode == 0 and "Encoder settings" in r.stdout and "crf 0-51" in r.stdout,
          "--list shows the encoders' settings and ranges")


if __name__ == "__main__":
    sys.exit(driver_main(globals(), "settings_"))

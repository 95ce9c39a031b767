#!/usr/bin/env python3
"""What an MP4 recording leaves at each moment, as a table (markdown).

  python3 bench/mp4_table.py --bin build-linux/bin [--big-mb 1000] [--skip-big]

1. Killed: a paced live source (320x240 at 25 fps and 48 kHz stereo PCM on
   pipes that stay open, as a capture host delivers) into .mp4 (H.264 and
   AAC through qzenc), killed with SIGKILL after 2, 5, 10 and 20 s (all at
   once), and one with fast start into room reserved for a minute: what
   was delivered, what each leftover decodes to (the last video and audio
   frame's end, ffprobe), the gap, the size, the top-level boxes.
2. A full disk (a tmpfs of 2 MiB; root needed): qzenc's test source into
   .mp4 with kxav's reserve, without it (KXAV_RESERVE=0), and with fast
   start into room reserved (8 MiB for that one): what the header says
   against what decodes, and the boxes.
3. Closed normally (10 s of the test source): the top-level boxes in
   place, with fast start into the reserved room, and rewritten.
4. kxav's own files at 1 Mbit/s (60 s through a pipe): in place, into the
   room reserved for 60 s, rewritten, against libavformat's plain MP4 of
   the same packets (ffmpeg's copy of the first).
5. The close of a large recording (--big-mb, default about 1000 MB): a clip
   encoded by ffmpeg at 8 Mbit/s, looped by ffmpeg's copy into the
   fragments kxav writes (the same movflags and half-second fragments) and
   into a plain MP4 (libavformat's, the form before fragments); the close
   timed by bench_mp4finish (built here with -O2 from this tree and from
   main's Mp4Finish.cpp when the main branch is there): in place, into
   the reserved room, rewritten; the sizes against the plain file. The
   same at 1 and 4 Mbit/s for the size overhead.

Figures depend on the machine and its load; nothing here is a test.
"""
import argparse
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(ROOT, "tests", "codecs"))
sys.path.insert(0, os.path.join(ROOT, "tests", "samples"))
import mp4boxes  # noqa: E402
from check_codecs import live_feeder, ends, VIDEO_DELAY, LIVE_FPS  # noqa: E402


def boxes(path):
    """The top-level boxes, runs of a repeated pair written once with a count."""
    kinds = [b[0] for b in mp4boxes.top(path)] if os.path.exists(path) else []
    out, i = [], 0
    while i < len(kinds):
        if i + 3 < len(kinds) and kinds[i:i + 2] == kinds[i + 2:i + 4]:
            n = 1
            while kinds[i + 2 * n:i + 2 * n + 2] == kinds[i:i + 2]:
                n += 1
            out.append("(%s %s)x%d" % (kinds[i], kinds[i + 1], n))
            i += 2 * n
        else:
            out.append(kinds[i])
            i += 1
    return " ".join(out) or "(empty)"


def decodes(path):
    """(video end, audio end) in seconds, 0 for a stream that does not decode."""
    if not os.path.exists(path) or os.path.getsize(path) == 0:
        return 0.0, 0.0
    return ends(path, "v:0"), ends(path, "a:0")


def header_duration(path):
    r = subprocess.run(["ffprobe", "-v", "error", "-show_entries", "format=duration", "-of", "csv=p=0", path],
                       capture_output=True, text=True)
    try:
        return float(r.stdout.strip())
    except ValueError:
        return float("nan")


def killed(qzenc, tmp):
    print("## Killed with SIGKILL while recording a paced live source (320x240 25 fps H.264 + 48 kHz AAC)\n")
    print("| file | killed after | delivered | video decodes to | audio decodes to | lost (delivered - least) |"
          " encoders' delay + 1 s | size | top-level boxes |")
    print("|---|---|---|---|---|---|---|---|---|")
    cases = [(2.0, "k2.mp4", []), (5.0, "k5.mp4", []), (10.0, "k10.mp4", []), (20.0, "k20.mp4", []),
             (10.0, "k10-reserved.mp4", ["-movflags", "+faststart", "--set", "format.duration=60"])]
    runs = []
    for at, name, extra in cases:
        vp, ap, out = (os.path.join(tmp, name + s) for s in (".y4m", ".wav", ""))
        os.mkfifo(vp)
        os.mkfifo(ap)
        p = subprocess.Popen([qzenc, "-i", vp, "--vcodec", "H264", "-i", ap, "-f", "MP4", "--acodec", "AAC"] + extra +
                             ["-q", "-o", out], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL, env=dict(os.environ, VEXA_LOG_FILE=out + ".log"))
        stop, res = threading.Event(), {}
        th = threading.Thread(target=lambda res=res, vp=vp, ap=ap, stop=stop: res.update(
            fed=live_feeder(vp, ap, 120, stop)))
        th.start()
        runs.append([at, name, out, p, stop, th, res])
    t0 = time.time()
    for run in sorted(runs, key=lambda r: r[0]):
        time.sleep(max(0.0, t0 + run[0] - time.time()))
        os.kill(run[3].pid, signal.SIGKILL)
        run[3].wait()
        run[4].set()
        run[5].join()
    for at, name, out, p, stop, th, res in runs:
        fed = res.get("fed", 0.0)
        v, a = decodes(out)
        print("| %s | %.0f s | %.2f s | %.2f s | %.2f s | %.2f s | %.2f s | %d | %s |" %
              (name, at, fed, v, a, fed - min(v, a), VIDEO_DELAY["H264"] / LIVE_FPS + 1.0,
               os.path.getsize(out) if os.path.exists(out) else 0, boxes(out)))
    print()


def full_disk(qzenc, tmp):
    from check_samples import TmpfsMount
    print("## A full disk (a tmpfs; qzenc's test source, 320x240 H.264 + AAC, until the disk is full)\n")
    print("| case | disk | qzenc | header's duration | video decodes to | audio decodes to | size | top-level boxes |")
    print("|---|---|---|---|---|---|---|---|")
    for name, disk, env, extra in (("reserve (default)", "2m", {}, []),
                                   ("no reserve (KXAV_RESERVE=0)", "2m", {"KXAV_RESERVE": "0"}, []),
                                   ("fast start, room for 3600 s", "8m", {},
                                    ["-movflags", "+faststart", "--set", "format.duration=3600"])):
        try:
            with TmpfsMount(os.path.join(tmp, "full-" + disk + str(len(extra))), disk) as m:
                out = os.path.join(m.path, "full.mp4")
                r = subprocess.run([qzenc, "--test", "--test-size", "320x240", "--duration", "3600", "-f", "MP4",
                                    "--vcodec", "H264", "--acodec", "AAC"] + extra + ["-y", "-q", "-o", out],
                                   capture_output=True, text=True, stdin=subprocess.DEVNULL,
                                   env=dict(os.environ, VEXA_LOG_FILE=os.path.join(tmp, "full.log"), **env))
                v, a = decodes(out)
                print("| %s | %s | rc %d | %.3f s | %.3f s | %.3f s | %d | %s |" %
                      (name, disk.replace("m", " MiB"), r.returncode, header_duration(out), v, a,
                       os.path.getsize(out), boxes(out)))
                os.remove(out)
        except Exception as e:  # no tmpfs here (not root): say so, go on
            print("| %s | %s | not run: %s | | | | | |" % (name, disk, e))
    print()


def closed(qzenc, tmp):
    print("## Closed normally (10 s, 320x240 H.264 + AAC)\n")
    print("| form | size | top-level boxes | log |")
    print("|---|---|---|---|")
    for name, extra in (("in place (default)", []), ("fast start, reserved (qzenc gives 10 s)", ["-movflags", "+faststart"]),
                        ("fast start, rewritten (length 1 s given)",
                         ["-movflags", "+faststart", "--set", "format.duration=1"])):
        out = os.path.join(tmp, "closed.mp4")
        log = out + ".log"
        if os.path.exists(log):
            os.remove(log)
        subprocess.run([qzenc, "--test", "--test-size", "320x240", "--duration", "10", "-f", "MP4", "--vcodec",
                        "H264", "--acodec", "AAC"] + extra + ["-y", "-q", "-o", out], capture_output=True,
                       stdin=subprocess.DEVNULL, env=dict(os.environ, VEXA_LOG_FILE=log))
        said = [l.split("kxav: ", 1)[1].replace("\\r\\n", "") for l in open(log, errors="replace").read().splitlines()
                if "kxav: " in l and ("index" in l)]
        print("| %s | %d | %s | %s |" % (name, os.path.getsize(out), boxes(out), "; ".join(said) or "-"))
    print()


def build_bench(tmp, source, name):
    exe = os.path.join(tmp, name)
    r = subprocess.run(["g++", "-O2", "-std=c++17", "-I", os.path.join(ROOT, "codecs", "kxav"), "-I",
                        os.path.join(ROOT, "EncMgr", "plugins"), "-I", os.path.join(ROOT, "common"),
                        os.path.join(HERE, "bench_mp4finish.cpp") if source is None else source[0],
                        source[1] if source else os.path.join(ROOT, "codecs", "kxav", "Mp4Finish.cpp"), "-o", exe],
                       capture_output=True, text=True)
    return exe if r.returncode == 0 else None


def timed(exe, path, mode):
    """(median ms, size after) of 3 rounds."""
    r = subprocess.run([exe, path, "3"] + mode, capture_output=True, text=True)
    ms, size = [], 0
    for line in r.stdout.splitlines():
        if line.startswith("round"):
            ms.append(float(line.split(" in ")[1].split(" ms")[0]))
            size = int(line.rsplit("-> ", 1)[1].split()[0])
    ms.sort()
    return (ms[len(ms) // 2] if ms else float("nan")), size


def big(tmp, big_mb):
    print("## The close of a large recording, and the size against the plain MP4\n")
    bench = build_bench(tmp, None, "bench_mp4finish")
    main_bench = None
    main_src = subprocess.run(["git", "-C", ROOT, "show", "main:codecs/kxav/Mp4Finish.cpp"], capture_output=True,
                              text=True)
    main_bench_src = subprocess.run(["git", "-C", ROOT, "show", "main:bench/bench_mp4finish.cpp"],
                                    capture_output=True, text=True)
    if main_src.returncode == 0 and main_bench_src.returncode == 0:
        a, b = os.path.join(tmp, "main_Mp4Finish.cpp"), os.path.join(tmp, "main_bench.cpp")
        open(a, "w").write(main_src.stdout)
        open(b, "w").write(main_bench_src.stdout)
        main_bench = build_bench(tmp, (b, a), "bench_mp4finish_main")
    print("| bit rate | media | plain MP4 (libavformat) | form | close | size | against plain |")
    print("|---|---|---|---|---|---|---|")
    for mbit, target_mb in ((1, 60), (4, 240), (8, big_mb)):
        clip = os.path.join(tmp, "clip%d.mp4" % mbit)
        subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
                        "testsrc2=s=1280x720:r=30000/1001", "-f", "lavfi", "-i", "sine=f=440:r=48000", "-t", "10",
                        "-c:v", "libx264", "-preset", "ultrafast", "-b:v", "%dM" % mbit, "-maxrate", "%dM" % mbit,
                        "-bufsize", "%dM" % mbit, "-g", "150", "-c:a", "aac", "-b:a", "128k", clip], check=True)
        loops = max(1, int(target_mb * 1e6 / os.path.getsize(clip)))
        frag, plain = os.path.join(tmp, "frag%d.mp4" % mbit), os.path.join(tmp, "plain%d.mp4" % mbit)
        subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-y", "-stream_loop", str(loops - 1), "-i", clip, "-c",
                        "copy", "-movflags", "frag_keyframe+delay_moov+default_base_moof", "-frag_duration", "500000",
                        frag], check=True)
        subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-y", "-i", frag, "-c", "copy", plain], check=True)
        secs = header_duration(plain)
        psize = os.path.getsize(plain)
        forms = [("in place", bench, []), ("reserved in front", bench, ["front", "%.0f" % secs, "29.97", "48000",
                                                                         "1024"]),
                 ("rewritten in front", bench, ["rewrite"])]
        if main_bench:
            forms.insert(0, ("in place, main", main_bench, []))
        for name, exe, mode in forms:
            if not exe:
                continue
            ms, size = timed(exe, frag, mode)
            print("| %d Mbit/s | %.0f s | %.1f MB | %s | %.1f ms | %.1f MB | %+.3f %% |" %
                  (mbit, secs, psize / 1e6, name, ms, size / 1e6, 100.0 * (size - psize) / psize))
        for f in (frag, plain, clip):
            os.remove(f)
    print()


def pipe_sources(tmp, seconds):
    """A Y4M fifo (FFmpeg's testsrc2 640x360 at 25 fps) and a WAVE fifo (a
    440 Hz tone, 48 kHz stereo, sizes unknown as on a pipe), fed from the
    background; returns the paths and a function that waits for both."""
    import math
    import struct
    vp, ap = os.path.join(tmp, "own.y4m"), os.path.join(tmp, "own.wav")
    for f in (vp, ap):
        if os.path.exists(f):
            os.remove(f)
        os.mkfifo(f)
    gen = subprocess.Popen(["ffmpeg", "-nostdin", "-v", "error", "-f", "lavfi", "-i", "testsrc2=s=640x360:r=25", "-t",
                            str(seconds), "-pix_fmt", "yuv420p", "-f", "yuv4mpegpipe", "-y", vp])

    def feed():
        second = b"".join(struct.pack("<hh", v, v) for v in
                          (int(8000 * math.sin(2 * math.pi * 440 * i / 48000)) for i in range(48000)))
        try:
            with open(ap, "wb") as a:
                a.write(b"RIFF\xff\xff\xff\xffWAVEfmt " + struct.pack("<IHHIIHH", 16, 1, 2, 48000, 192000, 4, 16) +
                        b"data\xff\xff\xff\xff")
                for _ in range(seconds):
                    a.write(second)
        except OSError:
            pass
    th = threading.Thread(target=feed)
    th.start()

    def wait():
        gen.wait()
        th.join()
    return vp, ap, wait


def own(qzenc, tmp):
    print("## kxav's own files at 1 Mbit/s (60 s of FFmpeg's testsrc2 640x360 and a tone through pipes, "
          "H.264 --vb 1M + AAC)\n")
    print("| form | size | against libavformat's plain MP4 of the same packets | top-level boxes |")
    print("|---|---|---|---|")
    sizes = {}
    for name, extra in (("in place", []), ("fast start, reserved for 60 s",
                                           ["-movflags", "+faststart", "--set", "format.duration=60"]),
                        ("fast start, rewritten (no length: a pipe)", ["-movflags", "+faststart"])):
        out = os.path.join(tmp, "own-%d.mp4" % len(sizes))
        vp, ap, wait = pipe_sources(tmp, 60)
        subprocess.run([qzenc, "-i", vp, "-i", ap, "-f", "MP4", "--vcodec", "H264", "--acodec", "AAC", "--vb",
                        "1000000"] + extra + ["-y", "-q", "-o", out], stdin=subprocess.DEVNULL, capture_output=True,
                       env=dict(os.environ, VEXA_LOG_FILE=out + ".log"))
        wait()
        sizes[name] = (out, os.path.getsize(out) if os.path.exists(out) else 0)
    first = sizes["in place"][0]
    plain = os.path.join(tmp, "own-plain.mp4")
    subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-y", "-i", first, "-map", "0", "-c", "copy", plain],
                   check=True)
    ps = os.path.getsize(plain)
    print("| libavformat plain (ffmpeg -c copy of the same packets) | %d | - | %s |" % (ps, boxes(plain)))
    for name, (out, size) in sizes.items():
        print("| %s | %d | %+.3f %% | %s |" % (name, size, 100.0 * (size - ps) / ps, boxes(out)))
    print()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin", required=True)
    ap.add_argument("--big-mb", type=int, default=1000)
    ap.add_argument("--skip-big", action="store_true")
    ap.add_argument("--only", default="killed,full,closed,own,big")
    a = ap.parse_args()
    qzenc = os.path.join(os.path.abspath(a.bin), "qzenc")
    only = a.only.split(",")
    tmp = tempfile.mkdtemp(prefix="vexa_mp4_table.")
    try:
        if "killed" in only:
            killed(qzenc, tmp)
        if "full" in only:
            full_disk(qzenc, tmp)
        if "closed" in only:
            closed(qzenc, tmp)
        if "own" in only:
            own(qzenc, tmp)
        if "big" in only and not a.skip_big:
            big(tmp, a.big_mb)
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()

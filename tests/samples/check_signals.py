#!/usr/bin/env python3
"""Checks how qzenc ends on a signal (natively SIGINT, SIGTERM and SIGHUP; under wine SIGINT, which wine hands
to the program as a console Ctrl-C event): it stops reading, closes the file as at the end, says so and exits
with the signal's code (130, 143, 129), also while it waits in a read of a pipe that stays open; a second
signal ends it at once. Each MP4 left behind must decode whole (an MP4 that is not closed has no index).
Exit 0 pass, 1 fail, 77 skip.

usage: check_signals.py --bin DIR [--wine] CASE
"""
import os
import signal
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from check_samples import Failure, Skip, check, probe, driver_main, stream, need_library  # noqa: E402

CODES = {signal.SIGINT: 130, signal.SIGTERM: 143, signal.SIGHUP: 129}


def signals(env):
    # wine turns SIGINT into a console Ctrl-C event; its SIGTERM and SIGHUP end the process its own way.
    return [signal.SIGINT] if env.wine else [signal.SIGINT, signal.SIGTERM, signal.SIGHUP]


def said(env, sig):
    return "Ctrl-C" if env.wine else signal.Signals(sig).name


def need_mp4(env):
    r = need_library(env)
    if "H264" not in r.stdout or "MP4" not in r.stdout:
        raise Skip("no MP4 with H.264 in this build's catalogue")


def start(env, args, out, stdin=subprocess.DEVNULL, ignored=None):
    """qzenc ARGS -q -o OUT, started with the signal `ignored` (if any) ignored, as nohup starts a program."""
    exe = os.path.join(env.bin, "qzenc" + (".exe" if env.wine else ""))
    cmd = (["wine", exe] if env.wine else [exe]) + args + ["-q", "-o", env.host_path(out)]
    e = dict(os.environ, LC_ALL="C.UTF-8", VEXA_LOG_FILE=env.host_path(out + ".log"))

    def dispositions():
        # A job started in the background by a shell inherits SIGINT ignored: each starts at its default.
        for sig in CODES:
            signal.signal(sig, signal.SIG_DFL)
        if ignored:
            signal.signal(ignored, signal.SIG_IGN)
    return subprocess.Popen(cmd, stdin=stdin, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=e,
                            preexec_fn=dispositions)


def grown(out, size, seconds):
    deadline = time.time() + seconds
    while time.time() < deadline and (not os.path.exists(out) or os.path.getsize(out) < size):
        time.sleep(0.05)
    check(os.path.exists(out) and os.path.getsize(out) >= size, "%s grows to %d bytes" % (os.path.basename(out), size))


def ended(p, seconds):
    """Waits for p (at most seconds after the signal); its exit code and standard error."""
    t0 = time.time()
    try:
        _, err = p.communicate(timeout=seconds)
    except subprocess.TimeoutExpired:
        p.kill()
        p.communicate()
        raise Failure("qzenc still runs %g s after the signal" % seconds)
    print("  qzenc ended %.2f s after the signal, rc %d: %s" % (time.time() - t0, p.returncode, err.decode(errors="replace").strip()))
    return p.returncode, err.decode("utf-8", "replace")


def expect_finished(out, least):
    """out decodes whole (ffmpeg says nothing), with video and audio of at least `least` seconds, together."""
    info = probe(out)
    r = subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-i", out, "-f", "null", "-"], capture_output=True)
    check(r.returncode == 0 and not r.stderr, "%s decodes whole (%s)" % (os.path.basename(out), r.stderr.decode(errors="replace").strip()))
    v, a = stream(info, "video"), stream(info, "audio")
    check(v is not None and a is not None, "%s holds video and audio" % os.path.basename(out))
    dv, da = float(v.get("duration", 0)), float(a.get("duration", 0))
    check(dv >= least and abs(dv - da) < 0.5, "%s: %.2f s of video and %.2f s of audio (at least %g s, together)"
          % (os.path.basename(out), dv, da, least))


def case_signals(env, tmp):
    """The built-in test source into MP4, stopped by each signal once it has written a few hundred kB."""
    need_mp4(env)
    for sig in signals(env):
        out = os.path.join(tmp, "%s.mp4" % signal.Signals(sig).name)
        p = start(env, ["--test", "--duration", "3600", "--test-size", "160x120", "--test-fps", "25"], out)
        grown(out, 300000, 60)
        os.kill(p.pid, sig)
        rc, err = ended(p, 20)
        check(rc == CODES[sig], "%s: exit %d (got %d)" % (said(env, sig), CODES[sig], rc))
        check("stopped by %s" % said(env, sig) in err and "closed as at the end" in err,
              "%s: qzenc says it stopped and closed the file" % said(env, sig))
        expect_finished(out, 2.0)
    if env.wine:
        return
    # Started with SIGHUP ignored (nohup): a SIGHUP goes on being ignored, a SIGINT still stops it.
    out = os.path.join(tmp, "nohup.mp4")
    p = start(env, ["--test", "--duration", "3600", "--test-size", "160x120", "--test-fps", "25"], out,
              ignored=signal.SIGHUP)
    grown(out, 300000, 60)
    os.kill(p.pid, signal.SIGHUP)
    time.sleep(0.5)
    check(p.poll() is None, "SIGHUP ignored from the start stays ignored")
    os.kill(p.pid, signal.SIGINT)
    rc, err = ended(p, 20)
    check(rc == 130 and "stopped by SIGINT" in err, "then SIGINT stops it (exit %d)" % rc)
    expect_finished(out, 2.0)
    # Two signals held pending (the process stopped) arrive together: the second ends it before any close.
    out = os.path.join(tmp, "twice.mp4")
    p = start(env, ["--test", "--duration", "3600", "--test-size", "160x120", "--test-fps", "25"], out)
    grown(out, 300000, 60)
    os.kill(p.pid, signal.SIGSTOP)
    os.kill(p.pid, signal.SIGINT)
    os.kill(p.pid, signal.SIGTERM)
    os.kill(p.pid, signal.SIGCONT)
    rc, err = ended(p, 20)
    check(rc in (130, 143) and "stopped by" not in err, "a second signal ends qzenc at once (exit %d)" % rc)


def case_pipe(env, tmp):
    """A paced live MPEG-TS on a pipe that stays open: the signal comes while qzenc waits for data, and still
    ends the read; the file holds what came."""
    need_mp4(env)
    src = os.path.join(tmp, "live.ts")
    r = subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=s=160x120:r=25:d=3",
                        "-f", "lavfi", "-i", "sine=f=440:d=3:sample_rate=48000", "-c:v", "mpeg2video", "-c:a", "mp2",
                        "-f", "mpegts", src], capture_output=True)
    check(r.returncode == 0, "ffmpeg makes the live source (%s)" % r.stderr.decode(errors="replace").strip())
    data = open(src, "rb").read()
    for sig in signals(env):
        out = os.path.join(tmp, "pipe-%s.mp4" % signal.Signals(sig).name)
        p = start(env, ["-i", "-"], out, stdin=subprocess.PIPE)
        # About real time: 3 s of media in 1.5 s, then nothing more, the pipe kept open.
        step = len(data) // 30
        for i in range(0, len(data), step):
            p.stdin.write(data[i:i + step])
            p.stdin.flush()
            time.sleep(0.05)
        time.sleep(2.0)
        check(p.poll() is None, "%s: qzenc waits for more of the pipe" % said(env, sig))
        os.kill(p.pid, sig)
        rc, err = ended(p, 10)
        p.stdin.close()
        check(rc == CODES[sig], "%s: exit %d (got %d)" % (said(env, sig), CODES[sig], rc))
        check("stopped by %s" % said(env, sig) in err, "%s: qzenc says it stopped" % said(env, sig))
        expect_finished(out, 2.0)


if __name__ == "__main__":
    sys.exit(driver_main(globals(), "kxsignals_"))

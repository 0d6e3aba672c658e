#!/usr/bin/env python3
"""Video presentation benchmark: how close to the playback clock the painted pictures are, and
what it costs, for large videos at 60 pictures a second.

Generates frame-numbered media with ffmpeg (once; kept in a cache folder outside the repository),
plays each through `hostsim vis` in real time with 20 shots and the plain FFmpeg yardstick
(--plain), reads the frame number every shot shows and prints per case:

  lag      median of (picture shown - playback clock) over the shots, in ms, the picture's time
           being its timestamp on the session's clock (frame number / 60 plus the video's start
           less the audio's: the MKV muxer moves the pictures of a stream with B-frames 21 ms
           later); a picture at 60 fps lasts 16.7 ms
  dropped  pictures dropped / pictures in the played span
  due      the plug-in's time from due to shown, median / 99th percentile, ms
  convert  the plug-in's conversion to BGRA, median / 99th percentile, ms
  wait     the longest wait of VisPaint on the video lock, ms
  cpu      cpu_ratio: the process's CPU time playing / the plain decode-and-convert loop's
  peak     peak_private_bytes, MiB

The pictures carry their number in 8 stripes (bit 0 left) across a band in the middle of the
picture over a moving test pattern; an 8-bit number wraps every 256 pictures (4.27 s at 60 fps),
so it is read modulo 256 against the playback time.

With --timing it measures instead how long the host is held early in playback, while the
decoder's frame threads warm up: for 1080p60 H.264 and 4K60 HEVC, at 0.1, 0.3 and 1.5 s of wall
time into `hostsim vis` playback, a Seek(3000) (its seek_ms plus the first FillSamples after it)
and, in a run of its own, the Close (close_ms; hostsim makes it about 0.1 s after the run's end,
after its last paints). With --busy every core is kept busy by spinning processes meanwhile.

With --base BUILD, the same cases run against the quenvo.dll of a second build tree (say one of
the starting commit) right after, through this tree's hostsim, so that only the plug-in differs;
both are printed side by side. Runs one case at a time; the machine
should be otherwise quiet for figures worth quoting.

    python3 tools/vis_bench.py                      # build-x64 of this checkout
    python3 tools/vis_bench.py --base ../quenvo-base/build-x64  # a checkout of the commit to compare
    python3 tools/vis_bench.py --cases 1080p60-960 --runs 3
    python3 tools/vis_bench.py --timing [--busy] --base ../quenvo-base/build-x64

It runs hostsim through tools/run-windows.sh (Wine prefix from QUENVO_WINEPREFIX) inside
xvfb-run when no display is set."""
import argparse
import json
import os
import shutil
import statistics
import struct
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
RUN = os.path.join(ROOT, "tools", "run-windows.sh")
RATE = 60
BITS = 8
SECONDS = 12
SHOTS = 20

# name: (media, area)
CASES = {
    "1080p60-960": ("h264-1080p60", (960, 540)),
    "1080p60-1280": ("h264-1080p60", (1280, 720)),
    "4k60-320": ("h264-2160p60", (320, 180)),
    "hevc4k60-320": ("hevc-2160p60", (320, 180)),
    "hevc10-4k60-320": ("hevc10-2160p60", (320, 180)),
}
DEFAULT_CASES = ["1080p60-960", "1080p60-1280", "4k60-320"]

MEDIA = {
    "h264-1080p60": ((1920, 1080), ["-c:v", "libx264", "-preset", "veryfast", "-crf", "23", "-g", "120"]),
    "h264-2160p60": ((3840, 2160), ["-c:v", "libx264", "-preset", "veryfast", "-crf", "23", "-g", "120"]),
    "hevc-2160p60": ((3840, 2160), ["-c:v", "libx265", "-preset", "ultrafast", "-crf", "26",
                                    "-x265-params", "keyint=120:log-level=error"]),
    "hevc10-2160p60": ((3840, 2160), ["-c:v", "libx265", "-preset", "ultrafast", "-crf", "26",
                                      "-pix_fmt", "yuv420p10le",
                                      "-x265-params", "keyint=120:log-level=error"]),
}


def make_media(cache, name):
    """The cached file of this name, made when missing: a moving test pattern with the frame
    number in a band of stripes, 12 s at 60 fps, and a tone."""
    path = os.path.join(cache, name + ".mkv")
    if os.path.exists(path):
        return path
    (w, h), codec = MEDIA[name]
    band = h // 5
    stripes = (f"nullsrc=s={w}x{band}:r={RATE}:d={SECONDS},"
               f"geq=lum='if(bitand(N\\,pow(2\\,floor(X*{BITS}/W)))\\,235\\,16)':cb=128:cr=128,"
               "format=yuv420p[band]")
    graph = (f"testsrc2=s={w}x{h}:r={RATE}:d={SECONDS},format=yuv420p[bg];{stripes};"
             f"[bg][band]overlay=0:{(h - band) // 2},format=yuv420p[v]")
    os.makedirs(cache, exist_ok=True)
    partial = path + ".part.mkv"
    print(f"making {path} (once)", file=sys.stderr, flush=True)
    subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-y", "-filter_complex", graph,
                    "-f", "lavfi", "-i", f"sine=frequency=440:sample_rate=48000:duration={SECONDS}",
                    "-map", "[v]", "-map", "0:a", *codec, "-c:a", "aac", partial], check=True)
    os.replace(partial, path)
    return path


def video_offset(path):
    """Seconds from the session's zero (the audio's first sample) to picture 0."""
    done = subprocess.run(["ffprobe", "-v", "error", "-show_entries", "stream=codec_type,start_time",
                           "-of", "json", path], capture_output=True, text=True, check=True)
    starts = {s["codec_type"]: float(s.get("start_time", 0)) for s in json.loads(done.stdout)["streams"]}
    return starts.get("video", 0.0) - starts.get("audio", 0.0)


def windows_path(path):
    return "Z:" + path.replace("/", "\\")


def read_bmp(path):
    """(width, height, rows) of a 32-bit BMP; rows[y][x] = luma-ish grey (green channel),
    top row first."""
    with open(path, "rb") as f:
        data = f.read()
    offset, = struct.unpack_from("<I", data, 10)
    width, height, _, bits = struct.unpack_from("<iihH", data, 18)
    rows = []
    for y in range(abs(height)):
        start = offset + y * width * 4
        rows.append([data[start + x * 4 + 1] for x in range(width)])
    if height > 0:
        rows.reverse()
    return width, abs(height), rows


def frame_number(path):
    """The number the shot's stripes show, or None when a stripe is neither light nor dark."""
    width, height, rows = read_bmp(path)
    row = rows[height // 2]
    number = 0
    for bit in range(BITS):
        v = row[int((bit + 0.5) * width / BITS)]
        if v > 170:
            number |= 1 << bit
        elif v > 80:
            return None
    return number


def lag_seconds(number, playback_time, offset=0.0):
    """Picture time less the clock, from an 8-bit frame number read modulo 256; picture 0 is at
    offset on the clock."""
    expected = (playback_time - offset) * RATE
    diff = (number - expected) % 256
    if diff >= 128:
        diff -= 256
    return diff / RATE


def run_case(hostsim, dll, media, area, out, offset):
    shots = [1.0 + i * 0.5 for i in range(SHOTS)]
    args = ["bash", RUN, hostsim, "vis", windows_path(media), "--dll", windows_path(dll),
            "--size", f"{area[0]}x{area[1]}", "--out", windows_path(out), "--plain",
            "--seconds", str(shots[-1] + 0.5), "--timeout", "120"]
    for t in shots:
        args += ["--at", str(t)]
    done = subprocess.run(args, capture_output=True, text=True, timeout=600)
    try:
        report = json.loads(done.stdout)
    except ValueError:
        return {"error": f"no JSON from hostsim: {done.stdout[-400:]} {done.stderr[-400:]}"}
    if "error" in report:
        return {"error": report["error"]}
    lags, unread = [], 0
    for shot in report.get("shots", []):
        n = frame_number(shot["path"][2:].replace("\\", "/")) if shot.get("path") else None
        if n is None:
            unread += 1
        else:
            lags.append(lag_seconds(n, shot["playback_time"], offset))
    total = report.get("played_seconds", 0) * RATE
    due = report.get("due_to_shown_ms") or {}
    conv = report.get("convert_ms") or {}
    return {
        "lag_ms": statistics.median(lags) * 1000 if lags else None,
        "unread": unread,
        "dropped": report.get("dropped"),
        "total": round(total),
        "due": (due.get("median"), due.get("p99")),
        "convert": (conv.get("median"), conv.get("p99")),
        "wait": report.get("paint_wait_ms_max"),
        "cpu": report.get("cpu_ratio"),
        "peak": (report.get("peak_private_bytes") or 0) / 2**20,
    }


TIMING_MEDIA = ["h264-1080p60", "hevc-2160p60"]
TIMING_POINTS = [0.1, 0.3, 1.5]
SEEK_TARGET_MS = 3000


def timing_run(hostsim, dll, media, kind, at):
    """Milliseconds the host was held: a seek at wall time `at` (Seek plus the first FillSamples
    after it) or the Close of a run that ends at `at`; a text when the run failed."""
    args = ["bash", RUN, hostsim, "vis", windows_path(media), "--dll", windows_path(dll),
            "--size", "320x180", "--timeout", "60"]
    if kind == "seek":
        args += ["--seek", f"{SEEK_TARGET_MS}@{at}", "--seconds", str(at + 1.0)]
    else:
        args += ["--seconds", str(at)]
    done = subprocess.run(args, capture_output=True, text=True, timeout=300)
    try:
        report = json.loads(done.stdout)
    except ValueError:
        return "no JSON"
    if "error" in report:
        return report["error"]
    if kind == "close":
        return report.get("close_ms", "no close_ms")
    seeks = report.get("seeks") or [{}]
    seek = seeks[0]
    if seek.get("seek_ms") is None:
        return "no seek"
    return seek["seek_ms"] + (seek.get("first_fill_ms") or 0.0)


def spin(cores):
    """Processes that keep every core busy until they are killed."""
    return [subprocess.Popen([sys.executable, "-c", "while True: pass"]) for _ in range(cores)]


def timing(args, hostsim, dlls):
    busy = spin(os.cpu_count() or 1) if args.busy else []
    try:
        print(f"ms the host is held ({'every core also busy' if args.busy else 'no load of ours'}; "
              f"load average {os.getloadavg()[0]:.1f})", flush=True)
        for media_name in TIMING_MEDIA:
            media = make_media(args.cache, media_name)
            for kind in ("seek", "close"):
                for run in range(args.runs):
                    for label, dll in dlls:
                        cells = []
                        for at in TIMING_POINTS:
                            v = timing_run(hostsim, dll, media, kind, at)
                            cells.append(f"{at:.1f}s {v:7.1f}" if isinstance(v, float)
                                         else f"{at:.1f}s {v}")
                        print(f"  {media_name:14} {kind:5} {label:6} " + "  ".join(cells), flush=True)
    finally:
        for p in busy:
            p.kill()
            p.wait()


def fmt(value, pattern="{:.1f}"):
    return "-" if value is None else pattern.format(value)


def row(label, r):
    if "error" in r:
        return f"  {label:7} error: {r['error']}"
    return (f"  {label:7} lag {fmt(r['lag_ms'], '{:+.0f}'):>5} ms"
            f"{'' if not r['unread'] else ' (' + str(r['unread']) + ' shots unread)'}"
            f"  dropped {fmt(r['dropped'], '{}'):>4}/{r['total']:<4}"
            f"  due {fmt(r['due'][0], '{:.0f}')}/{fmt(r['due'][1], '{:.0f}')} ms"
            f"  convert {fmt(r['convert'][0], '{:.1f}')}/{fmt(r['convert'][1], '{:.1f}')} ms"
            f"  wait {fmt(r['wait'], '{:.2f}')} ms  cpu {fmt(r['cpu'], '{:.2f}')}"
            f"  peak {r['peak']:.0f} MiB")


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", default=os.path.join(ROOT, "build-x64"),
                        help="build tree whose hostsim.exe and quenvo.dll are measured")
    parser.add_argument("--base", help="a second build tree whose quenvo.dll is compared (e.g. the "
                                       "starting commit's)")
    parser.add_argument("--cache", default=os.path.join(os.path.expanduser("~"), ".cache", "quenvo-bench"),
                        help="where the generated media are kept")
    parser.add_argument("--cases", nargs="+", default=DEFAULT_CASES, choices=sorted(CASES))
    parser.add_argument("--runs", type=int, default=1, help="runs per case and build")
    parser.add_argument("--timing", action="store_true",
                        help="time Seek and Close early in playback instead")
    parser.add_argument("--busy", action="store_true",
                        help="with --timing: keep every core busy meanwhile")
    args = parser.parse_args()
    if not os.environ.get("DISPLAY") and not os.environ.get("QUENVO_BENCH_IN_XVFB"):
        env = dict(os.environ, QUENVO_BENCH_IN_XVFB="1")
        sys.exit(subprocess.call(["xvfb-run", "-a", "-s", "-screen 0 1280x1024x24",
                                  sys.executable, *sys.argv], env=env))
    hostsim = os.path.join(os.path.abspath(args.build), "hostsim.exe")
    builds = [("after", args.build)] + ([("before", args.base)] if args.base else [])
    dlls = [(label, os.path.join(os.path.abspath(tree), "quenvo.dll")) for label, tree in builds]
    if args.timing:
        timing(args, hostsim, dlls)
        return
    out = tempfile.mkdtemp(prefix="quenvo-bench-")
    try:
        for case in args.cases:
            media_name, area = CASES[case]
            media = make_media(args.cache, media_name)
            offset = video_offset(media)
            print(f"{case}: {media_name} into {area[0]}x{area[1]} (picture 0 at {offset * 1000:.0f} ms)",
                  flush=True)
            for run in range(args.runs):
                for label, dll in dlls:
                    print(row(label, run_case(hostsim, dll, media, area, out, offset)), flush=True)
    finally:
        shutil.rmtree(out, ignore_errors=True)


if __name__ == "__main__":
    main()

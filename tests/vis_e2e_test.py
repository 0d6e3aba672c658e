#!/usr/bin/env python3
"""Video in the visualisation area, end to end: hostsim plays generated files in real time,
paints about 30 times a second and keeps BMP shots; the shots must show the right second's
colour letterboxed between black bars, black after a seek until the target's first picture, black
while the host pauses, the host's colour 0 for audio-only files, and the late video stream of an
MPEG-TS once it begins. The same pictures in an MPEG-TS, whose timestamps start at 1.4 s, keep to
the same seconds: the host's clock counts from the start of the file."""
import concurrent.futures
import json
import math
import os
import subprocess
import sys
import tempfile
import unittest

import vis_support
from vis_support import near, read_bmp, region_problem

BUILD = sys.argv.pop(1)

# One colour per second of the test video, far apart in every channel pair.
PALETTE = [(0xE0, 0x20, 0x20), (0x20, 0xE0, 0x20), (0x20, 0x20, 0xE0), (0xE0, 0xE0, 0x20),
           (0xE0, 0x20, 0xE0), (0x20, 0xE0, 0xE0), (0xE0, 0xE0, 0xE0)]
BLACK = (0, 0, 0)
COLOUR0 = (0x99, 0x66, 0x33)          # the host's colour 0, given as COLORREF 0x00336699
COLORS_ARG = "0x336699,0xFFFFFF,0x808080"
PICTURE = (320, 240)
AREA = (640, 360)
LATE_START = 2.0                       # where the MPEG-TS's video begins
LATE_COLOUR = PALETTE[1]


def letterbox(area, picture):
    """Where a square-pixel picture lands in the area."""
    (aw, ah), (pw, ph) = area, picture
    aspect = pw / ph
    if aw / max(ah, 1) > aspect:
        dw = int(aspect * ah + 0.5)
        return (aw - dw) // 2, 0, dw, ah
    dh = int(aw / aspect + 0.5)
    return 0, (ah - dh) // 2, aw, dh


def ffmpeg(*args):
    subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-y", *args], check=True, timeout=120)


def make_media(folder):
    w, h = PICTURE
    colours = os.path.join(folder, "colours.mkv")
    parts = "".join(f"color=c=0x{r:02X}{g:02X}{b:02X}:s={w}x{h}:r=25:d=1[v{i}];"
                    for i, (r, g, b) in enumerate(PALETTE))
    joined = "".join(f"[v{i}]" for i in range(len(PALETTE)))
    ffmpeg("-f", "lavfi", "-i", f"sine=frequency=440:sample_rate=48000:duration={len(PALETTE)}",
           "-filter_complex", f"{parts}{joined}concat=n={len(PALETTE)}:v=1:a=0,format=yuv420p[v]",
           "-map", "[v]", "-map", "0:a", "-c:v", "libx264", "-preset", "ultrafast", "-g", "25",
           "-c:a", "aac", colours)
    colours_ts = os.path.join(folder, "colours.ts")
    ffmpeg("-i", colours, "-map", "0", "-c:v", "copy", "-c:a", "mp2", "-f", "mpegts", colours_ts)
    tone = os.path.join(folder, "tone.flac")
    ffmpeg("-f", "lavfi", "-i", "sine=frequency=330:sample_rate=44100:duration=3", tone)
    late = os.path.join(folder, "late.ts")
    r, g, b = LATE_COLOUR
    ffmpeg("-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000:duration=7",
           "-f", "lavfi", "-i", f"color=c=0x{r:02X}{g:02X}{b:02X}:s={w}x{h}:r=25:d=5",
           "-filter_complex", f"[1:v]setpts=PTS+{LATE_START}/TB,format=yuv420p[v]",
           "-map", "0:a", "-map", "[v]", "-c:v", "libx264", "-preset", "ultrafast",
           "-c:a", "mp2", "-f", "mpegts", late)
    return {"colours": colours, "colours_ts": colours_ts, "tone": tone, "late": late}


def hostsim_vis(path, out, *options):
    return vis_support.hostsim_vis(BUILD, path, out, AREA, COLORS_ARG, *options)


def seconds_shown(playback_time):
    """The seconds of the video whose picture may be up at this playback time: a picture is shown
    up to 0.06 s early and the painting lags up to a few passes behind."""
    last = len(PALETTE) - 1
    return sorted({min(last, max(0, math.floor(playback_time + d))) for d in (-0.25, 0.0, 0.1)})


class VisEndToEnd(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.mkdtemp(prefix="quenvo-vis-")
        media = make_media(cls.folder)
        runs = {
            "play": (media["colours"], "--at", "0.5", "--at", "1.5", "--at", "2.5", "--at", "3.5",
                     "--plain"),
            "seek": (media["colours"], "--seek", "4500@1.0", "--at", "1.0", "--at", "1.8"),
            "pause": (media["colours"], "--pause", "1.0-2.2", "--at", "1.5", "--at", "3.6"),
            "audio": (media["tone"], "--at", "0.6"),
            "late": (media["late"], "--at", "1.0", "--at", "3.0"),
            "ts": (media["colours_ts"], "--at", "1.5", "--at", "2.5", "--at", "3.5", "--plain"),
            "ts-seek": (media["colours_ts"], "--seek", "4500@1.0", "--at", "1.0", "--at", "1.8"),
        }
        # Real-time runs that mostly sleep: side by side they take as long as the longest.
        with concurrent.futures.ThreadPoolExecutor(len(runs)) as pool:
            futures = {name: pool.submit(hostsim_vis, path, os.path.join(cls.folder, name), *options)
                       for name, (path, *options) in runs.items()}
            cls.results = {name: f.result() for name, f in futures.items()}

    def shot(self, run, at):
        r = self.results[run]
        shots = [s for s in r.get("shots", []) if abs(s["at"] - at) < 1e-6]
        self.assertEqual(len(shots), 1, f"{run}: no shot at {at}: {json.dumps(r)[:2000]}")
        self.assertIsNotNone(shots[0]["path"], f"{run}: shot at {at} not written")
        return shots[0], read_bmp(shots[0]["path"])[2]

    def assert_whole_area(self, run, at, colour, tolerance):
        _, rows = self.shot(run, at)
        problem = region_problem(rows, 0, 0, AREA[0], AREA[1], colour, tolerance)
        self.assertIsNone(problem, f"{run} at {at}s: expected the whole area {colour}")

    def assert_letterboxed(self, run, at, allowed):
        """The picture area shows one of the allowed colours, the bars are black and of the
        size the letterbox gives."""
        shot, rows = self.shot(run, at)
        x, y, w, h = letterbox(AREA, PICTURE)
        self.assertEqual((y, h), (0, AREA[1]), "this layout puts the bars left and right")
        where = f"{run} at {at}s (playback {shot['playback_time']:.2f}s)"
        for x0, x1 in ((0, x - 2), (x + w + 2, AREA[0])):
            problem = region_problem(rows, x0, 0, x1, AREA[1], BLACK, 12)
            self.assertIsNone(problem, f"{where}: bar {x0}-{x1} not black")
        inner = (x + 3, 3, x + w - 3, AREA[1] - 3)
        matches = [c for c in allowed if region_problem(rows, *inner, c, 48, share=0.98) is None]
        mid = rows[AREA[1] // 2]
        self.assertTrue(matches, f"{where}: picture is not any of {allowed}; centre pixel "
                                 f"{mid[AREA[0] // 2]}")
        # The bars end where the letterbox says, within the half-tone stretch's blur.
        first = next(i for i, p in enumerate(mid) if not near(p, BLACK, 40))
        last = max(i for i, p in enumerate(mid) if not near(p, BLACK, 40))
        self.assertLessEqual(abs(first - x), 1, f"{where}: picture starts at column {first}")
        self.assertLessEqual(abs(last - (x + w - 1)), 1, f"{where}: picture ends at column {last}")

    def test_pictures_follow_the_playback_clock(self):
        r = self.results["play"]
        self.assertEqual(r["vis_size"], [640, 480], "no picture converted yet when the vis opens")
        for at in (0.5, 1.5, 2.5, 3.5):
            shot, _ = self.shot("play", at)
            self.assert_letterboxed("play", at, [PALETTE[s] for s in seconds_shown(shot["playback_time"])])
        self.assertGreater(r["paints_drawn"], 0)

    def test_plain_yardstick_converts_the_played_span(self):
        # The cost benchmark compares playback with this loop: it must cover the same pictures,
        # also in a file whose timestamps do not start at 0.
        for run in ("play", "ts"):
            with self.subTest(run=run):
                r = self.results[run]
                plain = r["plain"]
                self.assertNotIn("error", plain, json.dumps(plain))
                self.assertEqual(plain["size"], list(PICTURE))
                self.assertLessEqual(abs(plain["pictures"] - 25 * r["played_seconds"]), 2,
                                     json.dumps(plain))
                self.assertGreater(r["cpu_ratio"], 0)
                split = r["thread_cpu_seconds"]
                self.assertAlmostEqual(sum(split.values()), r["play_cpu_seconds"], places=6)

    def test_stopped_host_gets_one_black_paint(self):
        r = self.results["play"]
        self.assertEqual((r["paints_after_stop"], r["paints_after_stop_drawn"]), (3, 1))

    def test_black_after_a_seek_until_the_target_shows(self):
        r = self.results["seek"]
        self.assertEqual(r["seeks"][0]["result"], 4.5, json.dumps(r["seeks"]))
        self.assert_whole_area("seek", 1.0, BLACK, 0)
        shot, _ = self.shot("seek", 1.8)
        self.assertGreaterEqual(shot["playback_time"], 4.5)
        self.assert_letterboxed("seek", 1.8, [PALETTE[s] for s in seconds_shown(shot["playback_time"])])

    def test_transport_stream_pictures_keep_to_the_host_clock(self):
        # Timed by their raw timestamps the pictures would come 1.4 s late, a seek would land
        # 1.4 s early in the pictures: either way another second's colour.
        self.assertEqual(self.results["ts-seek"]["seeks"][0]["result"], 4.5)
        for run, at in (("ts", 1.5), ("ts", 2.5), ("ts", 3.5), ("ts-seek", 1.8)):
            with self.subTest(run=run, at=at):
                shot, _ = self.shot(run, at)
                if run == "ts-seek":
                    self.assertGreaterEqual(shot["playback_time"], 4.5)
                self.assert_letterboxed(run, at,
                                        [PALETTE[s] for s in seconds_shown(shot["playback_time"])])

    def test_paused_host_sees_black_then_the_picture_again(self):
        self.assert_whole_area("pause", 1.5, BLACK, 0)
        shot, _ = self.shot("pause", 3.6)
        self.assert_letterboxed("pause", 3.6, [PALETTE[s] for s in seconds_shown(shot["playback_time"])])

    def test_audio_only_gets_colour_0(self):
        self.assert_whole_area("audio", 0.6, COLOUR0, 0)

    def test_late_video_stream_appears_once_it_begins(self):
        shot, _ = self.shot("late", 1.0)
        self.assertLess(shot["playback_time"], LATE_START - 0.3)
        self.assert_whole_area("late", 1.0, COLOUR0, 0)
        # Less than the stream's start time (1.4 s) after the video begins: pictures timed by
        # their raw timestamps would still be waiting.
        shot, _ = self.shot("late", 3.0)
        self.assertGreater(shot["playback_time"], LATE_START + 0.5)
        self.assertLess(shot["playback_time"], LATE_START + 1.3)
        self.assert_letterboxed("late", 3.0, [LATE_COLOUR])


if __name__ == "__main__":
    unittest.main()

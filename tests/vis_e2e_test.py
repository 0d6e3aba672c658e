#!/usr/bin/env python3
"""Video in the visualisation area, end to end: hostsim plays generated files in real time,
paints about 30 times a second and keeps BMP shots; the shots must show the right second's
colour letterboxed between black bars, black after a seek until the target's first picture, black
while the host pauses and the picture due at the resumed time after it, the host's colour 0 for
audio-only files, and the late video stream of an MPEG-TS once it begins. The same pictures in an
MPEG-TS, whose timestamps start at 1.4 s, keep to the same seconds: the host's clock counts from
the first audio sample, also when the audio starts after the video.

Pictures that carry their frame number (eight stripes, one bit each) show which picture is up:
the last one once a video shorter than its audio has ended, also after a seek past its end, the
last ones of a stream at two pictures a second whose decoder holds pictures back, and the newest
one before the target after a seek into a stream of sparse pictures, and no picture from before
a seek made while a 1080p decoder's frame threads warm up (a close then returns, the DLL unloaded
after it without a fault). Tiny pictures (2x2 to 24x24)
play several times over without a fault. Colour-coded
files check the colour matrix and range, a turned MP4 and a wide MKV the shape, and an AV1 file
that dav1d decodes it."""
import concurrent.futures
import json
import math
import struct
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
GREEN = (0, 192, 0)                    # pure green as the colour files store it
NUMBER_BITS = 8
RATE = 25
SLOW_RATE = 2
AUDIO_DELAY = 0.5                      # how late the audio of delayed.mkv starts
TINY_RUNS = 3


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


# Big enough for the decoder to run frame threads, which hold pictures back.
WIDE_PICTURE = (960, 540)
WARM_PICTURE = (1920, 1080)
WARM_SEEK = 1.5
WARM_FIRST = 128                       # the number of its first picture: black is no picture
WARM_SHOTS = (0.7, 1.0, 1.4, 2.0)


def numbered(rate, seconds, size=PICTURE, first=0):
    """A lavfi source of pictures that show their frame number (from first on) as eight stripes,
    bit 0 left."""
    return (f"nullsrc=s={size[0]}x{size[1]}:r={rate}:d={seconds},"
            f"geq=lum='if(bitand(N+{first}\\,pow(2\\,floor(X*{NUMBER_BITS}/W)))\\,235\\,16)'"
            ":cb=128:cr=128,format=yuv420p")


def turn_mp4(path, a, b, c, d):
    """Writes the 2x2 part of the MP4 track's display matrix (16.16 fixed point)."""
    with open(path, "rb") as f:
        data = bytearray(f.read())
    at = data.find(b"tkhd")
    version = data[at + 4]
    matrix = at + 8 + (32 if version == 1 else 20) + 16
    struct.pack_into(">9i", data, matrix, a, b, 0, c, d, 0, 0, 0, 0x40000000)
    with open(path, "wb") as f:
        f.write(data)


def make_shape_and_colour_media(folder):
    w, h = PICTURE
    media = {}
    for name, matrix, rng, fmt in (("green709", "bt709", "tv", "yuv420p"),
                                   ("green601full", "bt470bg", "pc", "yuvj420p")):
        path = os.path.join(folder, name + ".mkv")
        ffmpeg("-f", "lavfi", "-i", f"color=c=0x00C000:s={w}x{h}:r=25:d=2",
               "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000:duration=2",
               "-vf", f"scale=out_color_matrix={matrix}:out_range={rng},format={fmt}",
               "-colorspace", matrix, "-color_range", rng, "-c:v", "libx264", "-preset", "ultrafast",
               "-c:a", "aac", path)
        media[name] = path
    # Left half red, right half blue; the display matrix says: turn a quarter clockwise.
    portrait = os.path.join(folder, "portrait.mp4")
    ffmpeg("-f", "lavfi", "-i", f"color=c=red:s={w // 2}x{h}:r=25:d=2",
           "-f", "lavfi", "-i", f"color=c=blue:s={w // 2}x{h}:r=25:d=2",
           "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000:duration=2",
           "-filter_complex", "[0:v][1:v]hstack,format=yuv420p[v]", "-map", "[v]", "-map", "2:a",
           "-c:v", "libx264", "-preset", "ultrafast", "-c:a", "aac", portrait)
    turn_mp4(portrait, 0, 0x10000, -0x10000, 0)
    media["portrait"] = portrait
    # Square pixels in the bitstream, 16:9 said by the container.
    square = os.path.join(folder, "square.mkv")
    ffmpeg("-f", "lavfi", "-i", f"color=c=0x{PALETTE[2][0]:02X}{PALETTE[2][1]:02X}{PALETTE[2][2]:02X}:s={w}x{h}:r=25:d=2",
           "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000:duration=2",
           "-vf", "setsar=1,format=yuv420p", "-c:v", "libx264", "-preset", "ultrafast", "-c:a", "aac", square)
    wide = os.path.join(folder, "wide.mkv")
    ffmpeg("-i", square, "-c", "copy", "-aspect", "16:9", wide)
    media["wide"] = wide
    av1 = os.path.join(folder, "av1.mkv")
    ffmpeg("-f", "lavfi", "-i", f"color=c=0x{PALETTE[3][0]:02X}{PALETTE[3][1]:02X}{PALETTE[3][2]:02X}:s={w}x{h}:r=25:d=2",
           "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000:duration=2",
           "-vf", "format=yuv420p", "-c:v", "libaom-av1", "-cpu-used", "8", "-b:v", "200k",
           "-c:a", "libopus", av1)
    media["av1"] = av1
    return media


def make_numbered_media(folder):
    media = {}
    # Two seconds of pictures (frames 0 to 49) over eight seconds of audio, so that the input
    # goes on well after the video (the end of the input would drain the decoder anyway).
    short = os.path.join(folder, "short.mkv")
    ffmpeg("-f", "lavfi", "-i", numbered(RATE, 2, WIDE_PICTURE),
           "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000:duration=8",
           "-c:v", "libx264", "-preset", "veryfast", "-c:a", "aac", short)
    media["short"] = short
    # A picture every 4 seconds (frames 0, 1, 2 at 0, 4 and 8 s) over 12 seconds of audio. No
    # B-frames: a reordering decoder holds a picture back until the next one comes, 4 s later.
    slides = os.path.join(folder, "slides.mkv")
    ffmpeg("-f", "lavfi", "-i", numbered(0.25, 12),
           "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000:duration=12",
           "-c:v", "libx264", "-preset", "veryfast", "-bf", "0", "-c:a", "aac", slides)
    media["slides"] = slides
    # The audio starts AUDIO_DELAY after the pictures, as with an MKV track delay.
    delayed = os.path.join(folder, "delayed.mkv")
    ffmpeg("-f", "lavfi", "-i", numbered(RATE, 5),
           "-itsoffset", str(AUDIO_DELAY), "-f", "lavfi",
           "-i", "sine=frequency=440:sample_rate=48000:duration=4",
           "-c:v", "libx264", "-preset", "veryfast", "-c:a", "flac", delayed)
    media["delayed"] = delayed
    # Two pictures a second with B-frames (a reordering decoder holds the last two back): 4 s of
    # pictures over 8 s of audio.
    slow = os.path.join(folder, "slow.mkv")
    ffmpeg("-f", "lavfi", "-i", numbered(SLOW_RATE, 4),
           "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000:duration=8",
           "-c:v", "libx264", "-preset", "veryfast", "-bf", "3", "-c:a", "aac", slow)
    media["slow"] = slow
    # 1080p, a keyframe every second, pictures numbered from WARM_FIRST: the decoder runs all its
    # frame threads, which take a while to warm up after the open and after a seek. Drawn small
    # and stretched (numbering every pixel at full size costs seconds); the scale filter keeps
    # the small picture's 4:3 in the sample aspect ratio, which would show it as a 4:3 picture
    # between bars, so the pixels are made square again.
    warm = os.path.join(folder, "warm.mkv")
    ffmpeg("-f", "lavfi", "-i",
           numbered(RATE, 3, first=WARM_FIRST)
           + f",scale={WARM_PICTURE[0]}:{WARM_PICTURE[1]}:flags=neighbor,setsar=1",
           "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000:duration=3",
           "-c:v", "libx264", "-preset", "veryfast", "-g", str(RATE), "-c:a", "aac", warm)
    media["warm"] = warm
    return media


# Pictures smaller than the converter's blocks, in formats whose decoders give them as they are.
TINY = {
    "tiny-raw.mkv": ("2x2", ["-c:v", "rawvideo", "-pix_fmt", "yuv420p"]),
    "tiny-ffv1.mkv": ("8x8", ["-c:v", "ffv1"]),
    "tiny-h264.mkv": ("24x24", ["-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p"]),
    "tiny-mpeg4.avi": ("2x2", ["-c:v", "mpeg4", "-pix_fmt", "yuv420p"]),
}
TINY_COLOUR = (0xE0, 0x20, 0x20)


def make_tiny_media(folder):
    media = {}
    r, g, b = TINY_COLOUR
    for name, (size, codec) in TINY.items():
        path = os.path.join(folder, name)
        ffmpeg("-f", "lavfi", "-i", f"color=c=0x{r:02X}{g:02X}{b:02X}:s={size}:r=25:d=3",
               "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000:duration=3",
               *codec, "-c:a", "pcm_s16le" if name.endswith(".avi") else "flac", path)
        media[name] = path
    return media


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
    return {"colours": colours, "colours_ts": colours_ts, "tone": tone, "late": late,
            **make_numbered_media(folder), **make_shape_and_colour_media(folder),
            **make_tiny_media(folder)}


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
            "pause": (media["colours"], "--pause", "1.0-2.2", "--at", "1.5", "--at", "2.35",
                      "--at", "3.6"),
            "audio": (media["tone"], "--at", "0.6"),
            "late": (media["late"], "--at", "1.0", "--at", "3.0"),
            "ts": (media["colours_ts"], "--at", "1.5", "--at", "2.5", "--at", "3.5", "--plain"),
            "ts-seek": (media["colours_ts"], "--seek", "4500@1.0", "--at", "1.0", "--at", "1.8"),
            "short": (media["short"], "--at", "1.0", "--at", "3.4"),
            "short-seek": (media["short"], "--seek", "3000@0.5", "--at", "3.5"),
            "slides-seek": (media["slides"], "--seek", "5000@0.5", "--at", "2.0"),
            "delayed": (media["delayed"], "--at", "1.2", "--at", "2.2"),
            "green709": (media["green709"], "--at", "1.0"),
            "green601full": (media["green601full"], "--at", "1.0"),
            "portrait": (media["portrait"], "--at", "1.0"),
            "wide": (media["wide"], "--at", "1.0"),
            "av1": (media["av1"], "--at", "1.0"),
            "slow": (media["slow"], "--at", "3.4", "--at", "3.9", "--at", "5.0"),
            # A seek and a close while the frame threads warm up; the DLL is unloaded after the
            # close, so that the video thread freeing what Close handed it would fault if its
            # code went.
            "warm-seek": (media["warm"], "--seek", f"{int(WARM_SEEK * 1000)}@0.1",
                          *[a for t in WARM_SHOTS for a in ("--at", str(t))]),
            "warm-close": (media["warm"], "--seconds", "0.1", "--unload"),
        }
        # Tiny pictures, each played a few times: a converter writing past them corrupts the
        # heap, which crashes a run now and then.
        for name in TINY:
            for i in range(TINY_RUNS):
                runs[f"{name}-{i}"] = (media[name], "--at", "1.0")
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

    def frame_number(self, run, at, picture=PICTURE):
        """The frame number the picture in the shot shows, read from its stripes."""
        shot, rows = self.shot(run, at)
        x, y, w, h = letterbox(AREA, picture)
        middle = y + h // 2
        bits = [rows[middle][x + int((i + 0.5) * w / NUMBER_BITS)] for i in range(NUMBER_BITS)]
        for i, p in enumerate(bits):
            self.assertTrue(near(p, (0, 0, 0), 40) or near(p, (255, 255, 255), 40),
                            f"{run} at {at}s: stripe {i} is {p}, neither black nor white")
        return shot, sum(1 << i for i, p in enumerate(bits) if p[0] > 128)

    def picture_mean(self, run, at, inset=8):
        """The mean colour of the picture's part of the area, its edges left out."""
        _, rows = self.shot(run, at)
        x, y, w, h = letterbox(AREA, PICTURE)
        pixels = [rows[j][i] for j in range(y + inset, y + h - inset, 4)
                  for i in range(x + inset, x + w - inset, 4)]
        return tuple(sum(p[c] for p in pixels) / len(pixels) for c in range(3))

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
        # Right after the pause the clock is where it stopped: a clock that ran on through the
        # pause would show second 2's picture here.
        for at in (2.35, 3.6):
            shot, _ = self.shot("pause", at)
            self.assert_letterboxed("pause", at,
                                    [PALETTE[s] for s in seconds_shown(shot["playback_time"])])

    def test_last_picture_stays_once_the_video_has_ended(self):
        shot, number = self.frame_number("short", 1.0, WIDE_PICTURE)
        self.assertLessEqual(abs(number - shot["playback_time"] * RATE), 8, f"at 1.0s: {number}")
        shot, number = self.frame_number("short", 3.4, WIDE_PICTURE)
        self.assertGreater(shot["playback_time"], 2.05, "the playback has not passed the video's end")
        self.assertEqual(number, 2 * RATE - 1, "the video's last picture")

    def test_seek_past_the_end_of_the_video_shows_its_last_picture(self):
        r = self.results["short-seek"]
        self.assertEqual(r["seeks"][0]["result"], 3.0, json.dumps(r["seeks"]))
        # The decoder gives its last pictures up once no packet came for half a second.
        shot, rows = self.shot("short-seek", 3.5)
        self.assertNotEqual(shot["mean"], [0, 0, 0], "still black after the seek")
        _, number = self.frame_number("short-seek", 3.5, WIDE_PICTURE)
        self.assertEqual(number, 2 * RATE - 1)

    def test_last_pictures_of_a_slow_stream_come_at_their_time(self):
        # Pictures 6 and 7 (3.0 s and 3.5 s) are the last two, which the decoder holds back for
        # its reordering until it is drained: they must come at their time, not at the end.
        for at in (3.4, 3.9, 5.0):
            shot, number = self.frame_number("slow", at)
            expected = min(int(shot["playback_time"] * SLOW_RATE), 4 * SLOW_RATE - 1)
            late = int((shot["playback_time"] - 0.3) * SLOW_RATE)  # allow a paint's lag
            self.assertIn(number, {expected, min(late, 4 * SLOW_RATE - 1)},
                          f"at {at}s (playback {shot['playback_time']:.2f}s): picture {number}")
        self.assertEqual(self.frame_number("slow", 5.0)[1], 4 * SLOW_RATE - 1, "the last picture")

    def test_seek_while_frame_threads_warm_up_shows_no_older_picture(self):
        r = self.results["warm-seek"]
        self.assertNotIn("error", r)
        seek = r["seeks"][0]
        self.assertEqual(seek["result"], WARM_SEEK)
        # Loose: a slow machine; the reset itself no longer waits for the video decoder.
        self.assertLess(seek["seek_ms"], 1000, seek)
        # Black while the seek resyncs (slowly on a busy machine); then pictures from the
        # keyframe the seek landed on, never one from before the seek.
        landed = WARM_FIRST + math.floor(WARM_SEEK) * RATE
        pictures = 0
        for at in WARM_SHOTS:
            shot, number = self.frame_number("warm-seek", at, WARM_PICTURE)
            if number == 0:
                continue
            pictures += 1
            where = f"picture {number - WARM_FIRST} at {shot['playback_time']:.2f}s"
            self.assertGreaterEqual(number, landed, f"{where}: from before the seek")
            self.assertLessEqual(number, WARM_FIRST + shot["playback_time"] * RATE + 2, where)
        self.assertGreater(pictures, 0, "no picture after the seek")

    def test_close_while_frame_threads_warm_up(self):
        r = self.results["warm-close"]
        self.assertNotIn("error", r)
        self.assertIn("close_ms", r)
        self.assertLess(r["close_ms"], 2000, "loose: a slow machine")
        self.assertTrue(r["unloaded"])
        self.assertTrue(any(line.startswith("vt: totals") for line in r["log"]),
                        "the totals of the presentation that Close ended")

    def test_tiny_pictures_play_without_a_fault(self):
        for name in TINY:
            for i in range(TINY_RUNS):
                run = f"{name}-{i}"
                with self.subTest(run=run):
                    r = self.results[run]
                    self.assertNotIn("error", r, json.dumps(r)[:1500])
                    shot, rows = self.shot(run, 1.0)
                    # The picture fills the middle of the area, whatever its bars.
                    self.assertTrue(near(rows[AREA[1] // 2][AREA[0] // 2], TINY_COLOUR, 48),
                                    f"{run}: centre {rows[AREA[1] // 2][AREA[0] // 2]}")

    def test_seek_into_sparse_pictures_shows_the_newest_before_the_target(self):
        r = self.results["slides-seek"]
        self.assertEqual(r["seeks"][0]["result"], 5.0, json.dumps(r["seeks"]))
        shot, _ = self.shot("slides-seek", 2.0)
        self.assertNotEqual(shot["mean"], [0, 0, 0], "still black after the seek")
        self.assertLess(shot["playback_time"], 8.0)
        _, number = self.frame_number("slides-seek", 2.0)
        self.assertEqual(number, 1, "the picture of 4 s, the newest before 5 s")

    def test_pictures_keep_to_audio_that_starts_late(self):
        # The host's clock starts with the first audio sample, AUDIO_DELAY into the pictures:
        # timed from the container's start, every picture would be AUDIO_DELAY * RATE (12.5)
        # frames late. A loaded machine may leave the first shot a few frames behind while the
        # decoder starts, so one shot must be close and neither near that lag.
        misses = []
        for at in (1.2, 2.2):
            shot, number = self.frame_number("delayed", at)
            expected = (shot["playback_time"] + AUDIO_DELAY) * RATE
            misses.append((abs(number - expected), f"at {at}s (playback {shot['playback_time']:.2f}s): "
                                                   f"frame {number}, expected about {expected:.1f}"))
        self.assertLessEqual(min(misses)[0], 4, misses)
        self.assertLessEqual(max(misses)[0], 8, misses)

    def test_colours_follow_the_matrix_and_range(self):
        for run in ("green709", "green601full"):
            with self.subTest(run=run):
                mean = self.picture_mean(run, 1.0)
                self.assertTrue(near(mean, GREEN, 4), f"{run}: the picture is {mean}")

    def test_turned_picture_stands_upright(self):
        # 320x240 turned a quarter clockwise is 240x320: the left half (red) on top.
        _, rows = self.shot("portrait", 1.0)
        x, y, w, h = letterbox(AREA, (PICTURE[1], PICTURE[0]))
        for x0, x1 in ((0, x - 2), (x + w + 2, AREA[0])):
            self.assertIsNone(region_problem(rows, x0, 0, x1, AREA[1], BLACK, 12), f"bar {x0}-{x1}")
        self.assertIsNone(region_problem(rows, x + 4, 4, x + w - 4, h // 2 - 4, (255, 0, 0), 60, 0.98),
                          "top half red")
        self.assertIsNone(region_problem(rows, x + 4, h // 2 + 4, x + w - 4, h - 4, (0, 0, 255), 60, 0.98),
                          "bottom half blue")

    def test_container_aspect_wins_over_the_bitstream(self):
        # 16:9 from the container fills the 16:9 area; the bitstream's square pixels would leave
        # bars left and right.
        _, rows = self.shot("wide", 1.0)
        self.assertIsNone(region_problem(rows, 2, 2, AREA[0] - 2, AREA[1] - 2, PALETTE[2], 48, 0.98))

    def test_av1_is_shown_without_flooding_the_log(self):
        r = self.results["av1"]
        self.assert_letterboxed("av1", 1.0, [PALETTE[3]])
        ff = [line for line in r["log"] if line.startswith("  ff:")]
        self.assertLess(len(ff), 10, "\n".join(ff[:20]))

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

#!/usr/bin/env python3
"""Playback through the real DLL as hostsim drives it: probe, info, play with seeks, the texts and
the format record, host files of every kind, and http/https URLs served on 127.0.0.1. Decoded
audio is compared with what Debian's ffmpeg command-line tool decodes from the same file. Files
with video play ramps whose samples carry their own source time, at full speed and paced like a
network stream, with and without a seek; after a seek (to 0 too) the audio of lossy codecs, with
and without video, is ffmpeg's at the target from the first sample on; damaged audio packets are
dropped as ffmpeg drops them, and a file plays on after any stretch of damage; Speex plays as
ffmpeg decodes it; lengths are the audio that plays; streams that stop sending end; servers that
ignore Range or send no length give streams that can't seek and play once. ID3v2 tags of any size
are probed past on every kind of host file; host files whose download stops end within the bound;
HLS over throttled links is read while bytes come and ends when they stop.

usage: playback_test.py BUILD_DIR MEDIA_DIR   (media made by make_media.py)
"""
import array
import concurrent.futures
import functools
import gzip
import http.server
import json
import math
import os
import random
import re
import shutil
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import unittest

import vis_support

BUILD = os.path.abspath(sys.argv.pop(1))
MEDIA = os.path.abspath(sys.argv.pop(1))
HERE = os.path.dirname(os.path.abspath(__file__))
RUN = os.path.join(HERE, "..", "tools", "run-windows.sh")
HOSTSIM = os.path.join(BUILD, "hostsim.exe")
ROOT_TOOL = os.path.join(BUILD, "tests", "root_store_tool.exe")


def media(name):
    return os.path.join(MEDIA, name)


def win(path):
    return "Z:" + path.replace("/", "\\")


def hostsim(*args, timeout=120, expect_code=0):
    # Output goes to a file: Wine's helper processes may keep a pipe open after hostsim ends.
    with tempfile.TemporaryFile() as out:
        p = subprocess.run(["bash", RUN, HOSTSIM, *args], stdout=out, stderr=subprocess.DEVNULL,
                           stdin=subprocess.DEVNULL, timeout=timeout)
        out.seek(0)
        text = out.read().decode("utf-8", "replace")
    try:
        report = json.loads(text)
    except ValueError:
        raise AssertionError(f"hostsim {args} printed no JSON (exit {p.returncode}):\n{text}")
    if p.returncode != expect_code:
        raise AssertionError(f"hostsim {args} exited {p.returncode}: {report.get('error')}\n"
                             + "\n".join(report.get("log", [])))
    return report


@functools.lru_cache(maxsize=None)
def reference(path):
    """Interleaved floats as ffmpeg decodes them."""
    raw = subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-i", path, "-map", "0:a:0",
                          "-f", "f32le", "-"], capture_output=True, check=True).stdout
    return array.array("f", raw)


@functools.lru_cache(maxsize=None)
def piped(path):
    """The same, read as a stream of unknown size."""
    with open(path, "rb") as source:
        raw = subprocess.run(["ffmpeg", "-v", "error", "-i", "pipe:", "-map", "0:a:0", "-f",
                              "f32le", "-"], stdin=source, capture_output=True, check=True).stdout
    return array.array("f", raw)


def wav_floats(path):
    with open(path, "rb") as f:
        data = f.read()
    pos = 12
    while pos + 8 <= len(data):
        size = int.from_bytes(data[pos + 4:pos + 8], "little")
        if data[pos:pos + 4] == b"data":
            return array.array("f", data[pos + 8:pos + 8 + size])
        pos += 8 + size + (size & 1)
    raise AssertionError(f"{path}: no data chunk")


def play_to_temp_wav(target, *args, **kwargs):
    """hostsim's play report and the floats it delivered, through a WAV removed afterwards."""
    out = tempfile.mktemp(suffix=".wav")
    try:
        report = hostsim("play", target, "--wav", win(out), *args, **kwargs)
        return report, wav_floats(out)
    finally:
        if os.path.exists(out):
            os.remove(out)


def first_difference(a, b):
    for i, (x, y) in enumerate(zip(a, b)):
        if x != y:
            return i
    return None if len(a) == len(b) else min(len(a), len(b))


def audio_difference(got, expected):
    """None when the floats are equal, else where they part."""
    diff = first_difference(got, expected)
    if diff is None:
        return None
    return f"{len(got)} floats against {len(expected)}, first difference at float {diff}"


def log_has(report, pattern):
    return any(re.fullmatch(pattern, line) for line in report["log"])


RAMP_RATE = 8000  # the ramp fixtures of make_media.py


def ramp_frames(floats):
    """The source sample number that each delivered stereo frame of a ramp fixture carries:
    channel 1 tells the second, channel 0 the place within it."""
    frames = []
    for i in range(0, len(floats) - 1, 2):
        second = round((floats[i + 1] + 0.4) * 32)
        frames.append(round((second + (floats[i] + 0.45) / 0.9) * RAMP_RATE))
    return frames


def ramp_jumps(frames):
    """(output frame, source before, source after) wherever the source does not go on by one."""
    return [(k + 1, frames[k], frames[k + 1]) for k in range(len(frames) - 1)
            if frames[k + 1] != frames[k] + 1]


PACED = ("--kind", "net", "--piece", "4096", "--piece-ms", "99")


class WithTempFolder(unittest.TestCase):
    """Tests with a temporary folder of their class (tmp) for what hostsim writes."""

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="quenvo-playback-")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def play_to_wav(self, target, *args, **kwargs):
        out = os.path.join(self.tmp, f"out-{time.monotonic_ns()}.wav")
        report = hostsim("play", target, "--wav", win(out), *args, **kwargs)
        return report, wav_floats(out)


class Playback(WithTempFolder):

    def assertSameAudio(self, got, expected, what):
        self.assertIsNone(audio_difference(got, expected), what)

    def test_lossless_files_equal_ffmpeg(self):
        for name, resolution in (("tone.wav", 2), ("tone.flac", 2), ("tone24.tta", 3)):
            with self.subTest(name):
                report, got = self.play_to_wav(win(media(name)))
                self.assertEqual(report["open"], 1)
                self.assertEqual((report["rate"], report["channels"], report["resolution"]),
                                 (44100, 2, resolution))
                self.assertEqual(report["channel_mask"], "0x3")
                self.assertEqual(report["stop_reason"], "short")
                self.assertAlmostEqual(report["length"], 3.0, places=3)
                self.assertEqual(report["seekable"], 1)
                self.assertIsNone(report["buffer_rate"])
                self.assertSameAudio(got, reference(media(name)), name)

    def test_lossy_files_match_ffmpeg_length_within_a_frame(self):
        # frame: the most samples per channel one packet decodes to
        cases = [("tone.mp3", 1152), ("tone.ogg", 2048), ("tone.opus", 960), ("tone.m4a", 1024),
                 ("speech.c2", 160), ("video.mkv", 2048)]
        for name, frame in cases:
            with self.subTest(name):
                report = hostsim("play", win(media(name)))
                self.assertEqual(report["open"], 1)
                self.assertEqual(report["stop_reason"], "short")
                expected = len(reference(media(name)))
                channels = report["channels"]
                self.assertLessEqual(abs(report["floats"] - expected), frame * channels,
                                     f"{report['floats']} floats, ffmpeg {expected}")

    def test_game_music_file_plays(self):
        files = [f for f in os.listdir(MEDIA) if f.startswith("gme-")]
        if not files:
            self.skipTest("the dependency build copied no game-music file")
        for name in files:
            with self.subTest(name):
                report = hostsim("play", win(media(name)), "--seconds", "2")
                self.assertEqual(report["probe"], 1)
                self.assertEqual(report["open"], 1)
                self.assertEqual(report["stop_reason"], "seconds")
                self.assertTrue(log_has(report, r"open ok: format=libgme streams=1 file=.*"),
                                report["log"])

    def test_probe(self):
        # Bytes without structure under a name no format claims.
        junk = os.path.join(self.tmp, "junk.qqq")
        with open(junk, "wb") as f:
            x = 12345
            for _ in range(4000):
                x = (x * 1103515245 + 12345) % 2**31
                f.write(bytes([x >> 23]))
        cases = [("tone.mp3", media("tone.mp3"), 1, r"check: .*\\tone\.mp3 -> mp3 score=\d+"),
                 ("tone.flac", media("tone.flac"), 1, r"check: .*\\tone\.flac -> flac score=\d+"),
                 ("junk", junk, 0, r"check: .*\\junk\.qqq -> \S+ score=(\d|1\d|2[0-4])")]
        for what, path, expected, line in cases:
            with self.subTest(what):
                report = hostsim("probe", win(path))
                self.assertEqual(report["probe"], expected)
                self.assertTrue(log_has(report, line), report["log"])
                self.assertEqual(report["file"]["pos"], 0)

    def test_info_tags_and_texts(self):
        tags = {"title": "Tone Title", "artist": "Tone Artist", "album": "Tone Album",
                "date": "2021", "track": "7", "genre": "Test", "comment": "made by the tests"}
        report = hostsim("info", win(media("tone.mp3")))
        self.assertEqual(report["ok"], 1)
        self.assertAlmostEqual(report["length"], 3.0, delta=0.06)
        self.assertEqual(report["tags"], tags)
        self.assertEqual(report["tag_order"], list(tags))
        self.assertTrue(report["tags_terminated"])
        self.assertIn(f"cb: GetFileInfo({win(media('tone.mp3'))})", report["log"])
        self.assertIsNone(hostsim("info", win(media("tone.mp3")), "--no-length")["length"])

        report = hostsim("play", win(media("tone.mp3")), "--seconds", "0.5")
        self.assertEqual(report["tags"], tags)
        self.assertEqual(report["short_info"], "mp3 - 128kb/s - 44100hz")
        self.assertEqual(report["general_info"],
                         "Format\tMP2/3 (MPEG audio layer 2/3)\rAudio codec\tmp3\r"
                         "Bit rate\t128 kbps\rSample rate\t44100 hz\rChannels\t2\r")
        self.assertEqual(report["info_overruns"], [])
        self.assertIn(["title", "Tone Title"], report["message"])
        self.assertTrue(report["message_chain_ok"])
        self.assertEqual(report["resolution"], 4)  # mp3 decodes to float without a raw size

        report = hostsim("play", win(media("video.mkv")), "--seconds", "0.5")
        # The audio stream carries no bit rate; the container's stands in.
        self.assertRegex(report["general_info"],
                         r"^Format\tMatroska / WebM\rAudio codec\tvorbis\rVideo\th264 320x240\r"
                         r"Bit rate\t\d+ kbps\rSample rate\t44100 hz\rChannels\t2\r$")
        self.assertRegex(report["short_info"], r"^vorbis - \d+kb/s - 44100hz$")
        self.assertTrue(log_has(report, r"video decoder OPEN: h264 320x240"), report["log"])
        self.assertTrue(log_has(report, r"OPEN: vstream=0 audio=vorbis dur=3\.\d+ seekable=1"),
                        report["log"])

    def test_seek_continues_at_the_target(self):
        # The demultiplexer of a frame-based format lands on the frame that holds the target or
        # before it; the samples before the target are dropped, so the audio resumes exactly
        # there. The transport stream's timestamps start at 1.4 s while the host's target counts
        # from the start of the file.
        for name in ("tone.wav", "tone.flac", "tone.ts"):
            with self.subTest(name):
                report, got = self.play_to_wav(win(media(name)), "--seek", "1500@0.5",
                                               "--chunk", "4410")
                seek = report["seeks"][0]
                self.assertEqual(seek["result"], 1.5)
                self.assertTrue(log_has(report, r"seek: begin pos=1500 t=1\.500"))
                self.assertTrue(log_has(report, r"seek: ok pos=1500 t=1\.500 \(gran=0\.001, "
                                                r"xmp-now=\d+\.\d{3}\)"), report["log"])
                ref = reference(media(name))
                rate, channels = report["rate"], report["channels"]
                before = round(seek["delivered"] * rate) * channels
                self.assertSameAudio(got[:before], ref[:before], "before the seek")
                target = 1500 * rate // 1000 * channels
                self.assertSameAudio(got[before:], ref[target:], "from the target on")

    def test_not_seekable_host_file(self):
        report = hostsim("play", win(media("tone.wav")), "--kind", "noseek", "--seek", "1000@0.2")
        self.assertEqual(report["seeks"][0]["result"], -1)
        self.assertEqual(report["seekable"], 0)
        seek_lines = [l for l in report["log"] if l.startswith("seek:")]
        self.assertEqual(seek_lines, ["seek: begin pos=1000 t=1.000",
                                      "seek: not seekable (pos=1000 t=1.000)"])
        self.assertEqual(report["floats"], len(reference(media("tone.wav"))))

    def test_cover_art_is_not_video(self):
        report = hostsim("play", win(media("cover.mp3")))
        self.assertEqual(report["open"], 1)
        for line in (r"video scan: candidate stream idx=-1",
                     r"no video stream found at open \(may appear later\)",
                     r"OPEN: vstream=-1 audio=mp3 dur=3\.\d+ seekable=1"):
            self.assertTrue(log_has(report, line), f"{line}\n" + "\n".join(report["log"]))
        self.assertFalse(log_has(report, r"late video attach:.*"))

    def test_late_video_stream_is_attached(self):
        # Not seekable, like a broadcast: nothing is read from the end of the file at the open.
        # The new stream is attached when the demultiplexer first has it, whatever the calls: in
        # calls of 4608 floats (0.2 s of this mono file) a scan every 200 calls would come after
        # the end of the file.
        for chunk in ("256", "4608"):
            with self.subTest(chunk=chunk):
                report = hostsim("play", win(media("late-video.ts")), "--kind", "noseek",
                                 "--chunk", chunk)
                self.assertTrue(log_has(report, r"OPEN: vstream=-1 audio=mp2 .*"), report["log"])
                self.assertTrue(log_has(report, r"late video attach: stream 1 h264 \d+x\d+"),
                                "\n".join(report["log"]))

    def test_network_host_file_with_delayed_data(self):
        report, got = self.play_to_wav(win(media("tone.flac")), "--kind", "net",
                                       "--piece", "8192", "--piece-ms", "3")
        self.assertEqual(report["open"], 1)
        self.assertGreater(report["file"]["data_not_ready"], 0)
        # The container's bit rate, as the general text shows it, in bytes per second.
        kbps = re.search(r"Bit rate\t(\d+) kbps", report["general_info"])
        self.assertEqual(report["buffer_rate"], int(kbps.group(1)) * 125)
        self.assertSameAudio(got, reference(media("tone.flac")), "net kind")

    def test_stop_request_ends_a_waiting_read(self):
        started = time.monotonic()
        report = hostsim("play", win(media("tone.flac")), "--kind", "net", "--piece", "4096",
                         "--piece-ms", "600000", "--stop-after-ms", "1000", timeout=60)
        self.assertLess(time.monotonic() - started, 30)
        self.assertGreater(report["file"]["data_not_ready"], 0)
        self.assertEqual(report["open"], 0)
        self.assertTrue(log_has(report, r"open_input FAILED -\d+ file=.*tone\.flac"), report["log"])


class AudioOfFilesWithVideo(unittest.TestCase):
    """Ramp fixtures played at full speed and paced like a network stream, with and without a
    seek: the audio must come in the order of its source, whole, and from the seek's target."""

    # file, seek target in ms, frames a target may be missed by (Matroska keeps milliseconds)
    RAMPS = [("ramp-flac.mkv", 6250, 4), ("ramp-alac.mp4", 6250, 0), ("ramp.mka", 7250, 4),
             ("ramp-short-video.mkv", 6500, 4), ("ramp-one-keyframe.mkv", 8500, 4),
             ("ramp-bframes.avi", 4500, 0)]
    SEEK_AT = 0.5  # seconds of audio delivered before the seek

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="quenvo-ramps-")
        runs = [(name, mode, target) for name, target, _ in cls.RAMPS
                for mode in ("full speed", "paced") for target in (None, target)]

        def play(run):
            name, mode, target = run
            out = os.path.join(cls.tmp, f"{len(runs)}-{runs.index(run)}.wav")
            args = ["play", win(media(name)), "--wav", win(out), "--chunk", "1000"]
            if mode == "paced":
                args += PACED
            if target is not None:
                args += ["--seek", f"{target}@{cls.SEEK_AT}"]
            report = hostsim(*args)
            return run, report, wav_floats(out)

        # Paced runs mostly wait for their pieces, so several at once cost little.
        with concurrent.futures.ThreadPoolExecutor(max_workers=4) as pool:
            cls.results = list(pool.map(play, runs))

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def test_audio_follows_its_source_whole(self):
        for (name, mode, target), report, got in self.results:
            if target is not None:
                continue
            with self.subTest(name=name, mode=mode):
                ref = reference(media(name))
                frames = ramp_frames(got)
                self.assertEqual(ramp_jumps(frames)[:5], [], "the source jumps")
                self.assertEqual((frames[0], frames[-1]), (0, len(ref) // 2 - 1))
                self.assertEqual(report["stop_reason"], "short")
                self.assertIsNone(audio_difference(got, ref), "against ffmpeg")

    def test_seek_plays_from_the_target_on(self):
        slack = {name: frames for name, _, frames in self.RAMPS}
        for (name, mode, target), report, got in self.results:
            if target is None:
                continue
            with self.subTest(name=name, mode=mode):
                self.assertEqual(report["seeks"][0]["result"], target / 1000)
                ref = reference(media(name))
                before = round(report["seeks"][0]["delivered"] * RAMP_RATE) * 2
                self.assertIsNone(audio_difference(got[:before], ref[:before]), "before the seek")
                frames = ramp_frames(got[before:])
                wanted = target * RAMP_RATE // 1000
                self.assertLessEqual(abs(frames[0] - wanted), slack[name],
                                     f"the audio after the seek begins at source frame "
                                     f"{frames[0]}, the target is {wanted}")
                self.assertEqual(ramp_jumps(frames)[:5], [], "the source jumps after the seek")
                self.assertEqual(frames[-1], len(ref) // 2 - 1, "the end is cut")


class DamagedAudio(unittest.TestCase):
    def test_a_damaged_stretch_plays_on_after_it_as_ffmpeg_plays_it(self):
        # 3 s of damaged FLAC frames (125 of 24 ms, from 7 s on) in the middle of 17 s: the audio
        # goes on after them. The file's samples carry their own time, so a cut shows in them.
        folder = tempfile.mkdtemp(prefix="quenvo-damage-")
        try:
            with open(media("ramp17.mka"), "rb") as f:
                data = bytearray(f.read())
            headers = [m.start() for m in re.finditer(rb"\xff\xf8\x14", data)]
            self.assertEqual(len(headers), 708)
            first, end = 7 * RAMP_RATE // 192, 10 * RAMP_RATE // 192
            for number in range(first, end):
                data[headers[number]:headers[number] + 2] = bytes(2)
            damaged = os.path.join(folder, "damaged-stretch.mka")
            with open(damaged, "wb") as f:
                f.write(data)
            out = os.path.join(folder, "out.wav")
            report = hostsim("play", win(damaged), "--wav", win(out))
            got = wav_floats(out)
            ref = reference(damaged)
        finally:
            shutil.rmtree(folder, ignore_errors=True)
        self.assertEqual(report["stop_reason"], "short")
        self.assertEqual(len(ref), 14 * RAMP_RATE * 2, "ffmpeg drops the 3 s")
        self.assertIsNone(audio_difference(got, ref), "against ffmpeg")
        frames = ramp_frames(got)
        self.assertEqual(ramp_jumps(frames), [(first * 192, first * 192 - 1, end * 192)])
        self.assertTrue(log_has(report, rf"decode: audio ended, {end - first} damaged packets "
                                        rf"dropped"), report["log"])

    def test_twelve_damaged_seconds_in_a_file_play_on_as_ffmpeg_plays_them(self):
        # AAC in MP4 with garbage from 6 s to 18 s of 26: more than the 10 s that end an endless
        # stream's audio, but a file ends, and what comes after the damage plays.
        report, got = play_to_temp_wav(win(media("damaged.m4a")))
        ref = reference(media("damaged.m4a"))
        self.assertEqual(report["stop_reason"], "short")
        self.assertAlmostEqual(len(ref) / (22050 * 2), 14.0, delta=0.05, msg="ffmpeg drops 12 s")
        # The same decoder as Debian's ffmpeg, of another release: equal but for rounding.
        self.assertEqual(len(got), len(ref))
        worst = max(abs(a - b) for a, b in zip(got, ref))
        self.assertLess(worst, 1e-4, "against ffmpeg")
        self.assertFalse(log_has(report, r"decode: nothing decoded .*"), report["log"])
        self.assertTrue(log_has(report, r"decode: audio ended, 2\d\d damaged packets dropped"),
                        report["log"])

    def test_damaged_packets_are_dropped_as_ffmpeg_drops_them(self):
        out = tempfile.mktemp(suffix=".wav")
        try:
            report = hostsim("play", win(media("damaged.mkv")), "--wav", win(out))
            got = wav_floats(out)
        finally:
            if os.path.exists(out):
                os.remove(out)
        ref = reference(media("damaged.mkv"))
        self.assertEqual(report["stop_reason"], "short")
        self.assertIsNone(audio_difference(got, ref), "against ffmpeg")
        self.assertTrue(log_has(report, r"decode: damaged audio packet dropped "
                                        r"\(error -\d+, 1 so far\)"), report["log"])
        # From frame 77 of 192 on every third one: 39 damaged frames.
        self.assertTrue(log_has(report, r"decode: audio ended, 39 damaged packets dropped"),
                        report["log"])


class PictureAfterSeek(unittest.TestCase):
    # file, its last second, colour step per second (second s is (40 + step s, 220 - step s,
    # 128)), seek target in ms, seconds of wall time at which shots are taken. The area is black
    # until the target's first picture is shown, which a loaded machine may show late; from then
    # on it shows the second of the playback clock. Pictures decoded from a broken chain show
    # seconds behind it.
    CASES = [("ramp-bframes.avi", 5, 30, 4300, (1.0, 1.6, 2.2)),
             ("pictures-60fps.mkv", 15, 12, 12300, (1.0, 2.0, 3.0, 4.0))]

    def test_seek_shows_the_target_however_far_its_keyframe(self):
        def run(case):
            name, _, _, target, shots = case
            out = tempfile.mkdtemp(prefix="quenvo-seek-vis-")
            try:
                return vis_support.hostsim_vis(
                    BUILD, media(name), out, (320, 240), "0x000000,0xffffff,0x808080", "--seek",
                    f"{target}@0.5", *[arg for at in shots for arg in ("--at", str(at))])
            finally:
                shutil.rmtree(out, ignore_errors=True)

        with concurrent.futures.ThreadPoolExecutor(max_workers=len(self.CASES)) as pool:
            reports = list(pool.map(run, self.CASES))
        for (name, last, step, target, _), report in zip(self.CASES, reports):
            with self.subTest(name):
                self.assertEqual(report["seeks"][0]["result"], target / 1000, report.get("error"))
                shown = [shot for shot in report["shots"]
                         if not vis_support.near(shot["mean"], (0, 0, 0), 8)]
                self.assertTrue(shown, "the area stayed black after the seek")
                for shot in shown:
                    # A picture is shown up to 0.06 s early; the painting lags a few passes.
                    clock = shot["playback_time"]
                    seconds = {min(last, math.floor(clock + d)) for d in (-0.25, 0.0, 0.1)}
                    self.assertTrue([s for s in seconds if vis_support.near(
                                        shot["mean"], (40 + step * s, 220 - step * s, 128), 6)],
                                    f"the picture at {clock:.2f} s is {shot['mean']}, not from "
                                    f"second {sorted(seconds)}")
                self.assertFalse([l for l in report["log"] if "no keyframe" in l], report["log"])


class QuietHandler(http.server.SimpleHTTPRequestHandler):
    def __init__(self, *args, **kwargs):
        super().__init__(*args, directory=MEDIA, **kwargs)

    def log_message(self, *args):
        pass


class QuietServer(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def handle_error(self, request, client_address):
        pass  # clients that refuse our certificate hang up mid-handshake


def serve(context=None):
    server = QuietServer(("127.0.0.1", 0), QuietHandler)
    if context:
        server.socket = context.wrap_socket(server.socket, server_side=True)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


class Urls(unittest.TestCase):
    def test_http_direct_and_fallback(self):
        server = serve()
        try:
            port = server.server_address[1]
            out = tempfile.mktemp(suffix=".wav")
            # A URL without a host file: the probe sees no bytes, so the open is forced.
            report = hostsim("play", f"http://127.0.0.1:{port}/tone.flac", "--wav", win(out),
                             "--force-open")
            self.assertEqual(report["open"], 2)
            self.assertTrue(log_has(report, rf"direct-net open ok: format=flac "
                                            rf"file=http://127\.0\.0\.1:{port}/tone\.flac"),
                            report["log"])
            # Python's file server answers every request with the whole file: no ranges, no
            # seeks.
            self.assertEqual(report["seekable"], 0)
            got = wav_floats(out)
            os.remove(out)
            self.assertEqual(got, reference(media("tone.flac")))

            url = f"http://listener:hunter2@127.0.0.1:{port}/missing.flac"
            report = hostsim("play", url, "--via", win(media("tone.flac")), "--seconds", "0.5")
            self.assertEqual(report["open"], 1)
            self.assertTrue(log_has(report, r"direct-net failed -\d+, using XMPFILE layer"),
                            report["log"])
            shown = rf"http://\*\*\*@127\.0\.0\.1:{port}/missing\.flac"
            self.assertTrue(log_has(report, rf"open ok: format=flac streams=1 file={shown}"),
                            report["log"])
            self.assertTrue(log_has(report, rf"cb: Open\({shown}, file=\S+\)"), report["log"])
            self.assertFalse([l for l in report["log"] if "hunter2" in l])
        finally:
            server.shutdown()

    def test_https_needs_a_trusted_root(self):
        folder = tempfile.mkdtemp(prefix="quenvo-tls-")
        ca_der = os.path.join(folder, "ca.der")
        try:
            context = make_test_pki(folder)
            server = serve(context)
            port = server.server_address[1]
            url = f"https://127.0.0.1:{port}/tone.flac"

            report = hostsim("play", url, "--via", win(media("tone.flac")), "--seconds", "0.5")
            self.assertEqual(report["open"], 1, "an untrusted server must not be read directly")
            self.assertTrue(log_has(report, r"direct-net failed -\d+, using XMPFILE layer"),
                            report["log"])

            subprocess.run(["bash", RUN, ROOT_TOOL, "add", win(ca_der)], check=True,
                           stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, timeout=60)
            report = hostsim("play", url, "--via", win(media("tone.flac")))
            self.assertEqual(report["open"], 2, "\n".join(report["log"]))
            self.assertTrue(log_has(report, rf"direct-net open ok: format=flac file={url}"),
                            report["log"])
            self.assertEqual(report["floats"], len(reference(media("tone.flac"))))
            server.shutdown()
        finally:
            if os.path.exists(ca_der):
                subprocess.run(["bash", RUN, ROOT_TOOL, "remove", win(ca_der)],
                               stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, timeout=60)
            shutil.rmtree(folder, ignore_errors=True)


class LargeTags(WithTempFolder):
    """An ID3v2 tag (cover art, mostly) larger than the probe's first read: the bytes after the
    tag decide, read through the host file, and the file is rewound as before."""

    def test_probe_looks_past_a_large_tag(self):
        # Not media at all behind a well-formed tag header; the name claims MP3.
        fake = os.path.join(self.tmp, "fake-id3.mp3")
        x = 4242
        junk = bytearray()
        for _ in range(400000):
            x = (x * 1103515245 + 12345) % 2**31
            junk.append(x >> 23)
        with open(fake, "wb") as f:
            f.write(b"ID3\x03\x00\x00" + bytes([0, 18, 39, 96]) + bytes(junk))  # 300000 bytes
        cases = [("mp3, 875 KB cover", media("cover-900k.mp3"), 1, "mp3"),
                 ("ADTS AAC, 200 KB cover", media("cover-200k.aac"), 1, "aac"),
                 ("fake tag before junk", fake, 0, None)]
        for what, path, expected, format_name in cases:
            with self.subTest(what):
                with open(path, "rb") as f:
                    header = f.read(10)
                tag = (header[6] << 21 | header[7] << 14 | header[8] << 7 | header[9]) + 10
                self.assertGreater(tag, 65536)
                report = hostsim("probe", win(path))
                self.assertEqual(report["probe"], expected, report["log"])
                self.assertIn(f"check: ID3v2 tag of {tag} bytes, probing the bytes after it",
                              report["log"])
                verdict = rf"check: .* -> {format_name} score=(2[5-9]|[3-9]\d|100)" if expected \
                    else r"check: .* -> \S+ score=(\d|1\d|2[0-4])"
                self.assertTrue(log_has(report, verdict), report["log"])
                self.assertEqual(report["file"]["pos"], 0, "rewound")
                if expected:
                    played = hostsim("play", win(path), "--seconds", "1")
                    self.assertEqual((played["probe"], played["open"], played["stop_reason"]),
                                     (1, 1, "seconds"))


def id3v2_tag_of_size(total):
    """An ID3v2.4 tag of exactly total bytes: a title frame, then padding."""
    title = b"TIT2" + bytes([0, 0, 0, 8]) + b"\x00\x00" + b"\x03Tagged\x00"
    body = title + bytes(total - 10 - len(title))
    size = len(body)
    return b"ID3\x04\x00\x00" + bytes([size >> 21 & 0x7F, size >> 14 & 0x7F, size >> 7 & 0x7F,
                                        size & 0x7F]) + body


class TagsOnEveryKindOfHostFile(WithTempFolder):
    """MP3 and ADTS AAC behind ID3v2 tags of any size, through every kind of host file: a tag
    that leaves only a little of the audio in the first 64 KiB read, and one of 700 KB, are
    probed past as a small one is: the local file is sought past the tag, the network file read
    on as its pieces come, the one that can't seek read forward."""

    def test_probe_and_open_past_tags_of_any_size(self):
        formats = {"mp3": ["-c:a", "libmp3lame", "-b:a", "128k", "-id3v2_version", "0", "-f", "mp3"],
                   "aac": ["-c:a", "aac", "-b:a", "128k", "-f", "adts"]}
        sizes = {"small": 1000, "a little audio in the first read": 65536 - 600,
                 "700 KB": 700 * 1024}
        kinds = {"local": ("--kind", "local"), "noseek": ("--kind", "noseek"),
                 "net in pieces": ("--kind", "net", "--piece", "8192", "--piece-ms", "10")}
        cases = []
        for fmt, codec in formats.items():
            audio = os.path.join(self.tmp, f"audio.{fmt}")
            subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
                            "sine=frequency=440:sample_rate=44100:duration=3", *codec, audio],
                           check=True)
            with open(audio, "rb") as f:
                body = f.read()
            for size_name, size in sizes.items():
                path = os.path.join(self.tmp, f"tag{size}.{fmt}")
                with open(path, "wb") as f:
                    f.write(id3v2_tag_of_size(size) + body)
                for kind_name, kind in kinds.items():
                    cases.append((f"{fmt}, {size_name} tag, {kind_name}", path, size, fmt, kind))

        def play(case):
            _, path, _, _, kind = case
            return hostsim("play", win(path), *kind, "--seconds", "1")

        with concurrent.futures.ThreadPoolExecutor(max_workers=4) as pool:
            reports = list(pool.map(play, cases))
        for (name, _, size, fmt, _), report in zip(cases, reports):
            with self.subTest(name):
                # Sure of it, as FFmpeg's probe is when it sees several frames: above the 25 at
                # which it warns that it may be wrong.
                verdict = [int(m.group(1)) for m in map(
                    re.compile(rf"check: .* -> {fmt} score=(\d+)").fullmatch, report["log"]) if m]
                self.assertEqual(len(verdict), 1, report["log"])
                self.assertGreater(verdict[0], 25, report["log"])
                self.assertEqual((report["probe"], report["open"], report["stop_reason"]),
                                 (1, 1, "seconds"), report["log"])


def game_music(name):
    path = media("gme-" + name)
    if not os.path.exists(path):
        raise unittest.SkipTest("the dependency build copied no game-music file")
    return path


def vgm_file(commands, loop=0, data_offset=0x0C, psg=3579545, ym2612=7670453, gd3=0,
             samples=441000):
    """A VGM 1.50 file around the commands (bytes), with the header fields a test damages and the
    length (samples at 44.1 kHz)."""
    header = bytearray(0x40)
    header[0:4] = b"Vgm "
    for offset, value in ((0x04, 0x3C + len(commands)), (0x08, 0x150), (0x0C, psg),
                          (0x14, gd3), (0x18, samples), (0x1C, loop), (0x2C, ym2612),
                          (0x34, data_offset)):
        header[offset:offset + 4] = value.to_bytes(4, "little")
    return bytes(header) + bytes(commands)


def le32(value):
    return value.to_bytes(4, "little")


# A PCM data block of 16 bytes: 0x67 0x66 type size data.
PCM_BLOCK = b"\x67\x66\x00" + le32(16) + bytes(range(16))
WAIT = b"\x62" * 20  # a third of a second


class GameMusic(WithTempFolder):
    """Game music through FFmpeg's libgme demuxer and game-music-emu, both with our patches."""

    def play(self, path, *args, **kwargs):
        return self.play_to_wav(win(path), "--chunk", "4410", *args, **kwargs)

    def test_seeks_land_on_the_target_and_play_on(self):
        # A seek emulates up to the target, so after it the audio is exactly what playing from
        # the start gives at the target. Forward from the start, and back from later on.
        for name in ("test.nsf", "test.vgz"):
            path = game_music(name)
            straight_report, straight = self.play(path, "--seconds", "4")
            self.assertEqual(straight_report["stop_reason"], "seconds")
            for ms, at in ((1500, 0.5), (1000, 3.0)):
                with self.subTest(f"{name}: {ms} ms at {at} s"):
                    report, got = self.play(path, "--seek", f"{ms}@{at}", "--seconds", f"{at + 1.5}")
                    seek = report["seeks"][0]
                    self.assertEqual(seek["result"], ms / 1000, "\n".join(report["log"]))
                    self.assertTrue(log_has(report, rf"seek: ok pos={ms} t=.*"), report["log"])
                    self.assertEqual(report["stop_reason"], "seconds")
                    rate, channels = report["rate"], report["channels"]
                    before = round(seek["delivered"] * rate) * channels
                    target = ms * rate // 1000 * channels
                    after = got[before:]
                    expected = straight[target:target + len(after)]
                    diff = first_difference(after, expected)
                    self.assertIsNone(diff, f"the audio after the seek differs from the file's at "
                                            f"the target from float {diff} on")

    def test_seeks_across_the_length_land_as_straight_play(self):
        # test.vgz is 89.6 s of FM music, which emulates at some ten to forty times real time, so
        # a seek far into it takes seconds; within the length none gives up. On from where the
        # track plays (to 38 s, on to 45, 60 and 85 s); to near the end, a short step past the
        # length (the track loops on) and back to 40 s from the start. Each lands on its target
        # and the audio after it is what playing from the start gives there, sample for sample.
        path = game_music("test.vgz")
        runs = {"on": [(38000, 0.5), (45000, 1.0), (60000, 1.5), (85000, 2.0)],
                "past the length and back": [(89000, 0.5), (95000, 1.0), (40000, 1.5)]}

        def play(seeks):
            args = [a for ms, at in seeks for a in ("--seek", f"{ms}@{at}")]
            return self.play(path, *args, "--seconds", f"{seeks[-1][1] + 0.5}", timeout=300)

        with concurrent.futures.ThreadPoolExecutor(len(runs) + 1) as pool:
            straight_run = pool.submit(self.play, path, "--seconds", "95.6", timeout=300)
            done = dict(zip(runs, pool.map(play, runs.values())))
            straight_report, straight = straight_run.result()
        self.assertEqual(straight_report["stop_reason"], "seconds")
        for name, seeks in runs.items():
            report, got = done[name]
            self.assertEqual(report["stop_reason"], "seconds", name)
            rate, channels = report["rate"], report["channels"]
            starts = [round(seek["delivered"] * rate) * channels for seek in report["seeks"]]
            for (ms, at), seek, start, end in zip(seeks, report["seeks"], starts,
                                                  starts[1:] + [len(got)]):
                with self.subTest(f"{name}: {ms} ms at {at} s"):
                    self.assertEqual(seek["result"], ms / 1000, "\n".join(report["log"]))
                    after = got[start:end]
                    self.assertGreater(len(after), rate * channels // 4)
                    target = ms * rate // 1000 * channels
                    diff = first_difference(after, straight[target:target + len(after)])
                    self.assertIsNone(diff, f"the audio after the seek differs from the file's at "
                                            f"the target from float {diff} on")

    def test_seek_into_a_pause_plays_on(self):
        # gme ends a track after some seconds of silence, which it watches for as it plays. A seek
        # that skipped to its target instead would land in this tone's pause with the silence
        # counted from long before, and the track would end there.
        second = b"\x62" * 60
        loud = b"\x50\x90"
        commands = (b"\x50\x8E\x50\x0F" + loud + second * 9 + b"\x50\x9F" + second + loud +
                    second * 3 + b"\x66")
        path = os.path.join(self.tmp, "pause.vgm")
        with open(path, "wb") as f:
            f.write(vgm_file(commands, ym2612=0, samples=13 * 44100))
        straight_report, straight = self.play(path, "--seconds", "12")
        self.assertEqual(straight_report["stop_reason"], "seconds")
        report, got = self.play(path, "--seek", "9300@0.5", "--seconds", "2.5")
        seek = report["seeks"][0]
        self.assertEqual(seek["result"], 9.3, "\n".join(report["log"]))
        self.assertEqual(report["stop_reason"], "seconds", "the track ended in the pause")
        rate, channels = report["rate"], report["channels"]
        after = got[round(seek["delivered"] * rate) * channels:]
        target = 9300 * rate // 1000 * channels
        self.assertIsNone(first_difference(after, straight[target:target + len(after)]))

    def test_far_seek_in_an_endless_track_gives_up_in_bounded_time(self):
        # Six hours into a track that loops for ever: FM music emulates at some ten to a hundred
        # times real time, far too slow for that. The seek fails within a few seconds (the retries
        # of the other strategies at once) and the track plays on where it was; once the track
        # has played a second, and its speed is known, such a seek fails at once; beyond what gme
        # can count a seek fails at once.
        path = game_music("test.vgz")
        _, straight = self.play(path, "--seconds", "2")
        started = time.monotonic()
        report, got = self.play(path, "--seek", "21600000@0.5", "--seek", "4000000000@1",
                                "--seek", "21600000@1.5", "--seconds", "2", "--timeout", "40",
                                timeout=60)
        elapsed = time.monotonic() - started
        self.assertEqual([s["result"] for s in report["seeks"]], [-1, -1, -1])
        self.assertEqual(len([l for l in report["log"] if l.startswith("seek: FAILED")]), 3)
        self.assertTrue(log_has(report, r"  ff: Seek to sample 952560000 gave up at \d+ after the time limit"),
                        report["log"])
        self.assertTrue(log_has(report, r"  ff: Seek to sample 952560000 gave up at \d+: about \d+ ms "
                                        r"of emulation, more than the time limit"), report["log"])
        self.assertLess(elapsed, 25)
        self.assertEqual(report["stop_reason"], "seconds")
        self.assertIsNone(first_difference(got, straight), "playback did not go on where it was")

    def test_damaged_files_never_crash_the_host(self):
        vgz = open(game_music("test.vgz"), "rb").read()
        vgm = gzip.decompress(vgz)
        nsf = open(game_music("test.nsf"), "rb").read()
        far = 0x7FFFFF00
        files = {
            # The PCM position far past the data, then reads from there.
            "pcm-seek-far.vgm": vgm_file(PCM_BLOCK + b"\xE0" + le32(far) + b"\x81" * 64 + WAIT + b"\x66"),
            "pcm-seek-wraps.vgm": vgm_file(PCM_BLOCK + b"\xE0" + le32(0xFFFFFF00) + b"\x81" * 64 + b"\x66"),
            "pcm-reads-past-the-end.vgm": vgm_file(PCM_BLOCK + b"\xE0" + le32(15) + b"\x8F" * 40),
            "data-block-claims-more.vgm": vgm_file(b"\x67\x66\x00" + le32(0xFFFFFFF0) + b"\x81" * 64),
            "data-block-cut.vgm": vgm_file(WAIT + b"\x67\x66"),
            "delay-cut.vgm": vgm_file(WAIT + b"\x61"),
            "loop-past-the-end.vgm": vgm_file(WAIT + b"\x66", loop=far),
            "loop-wraps.vgm": vgm_file(WAIT + b"\x66", loop=0xFFFFFF00),
            # A loop in which no time passes would spin for ever.
            "loop-without-time.vgm": vgm_file(WAIT + b"\x50\x00\x66", loop=0x40 + len(WAIT) - 0x1C),
            "data-offset-past-the-end.vgm": vgm_file(WAIT + b"\x66", data_offset=far),
            "gd3-past-the-end.vgm": vgm_file(WAIT + b"\x66", gd3=far),
            "psg-clock-0.vgm": vgm_file(b"\x50\x90" + WAIT + b"\x66", psg=0x40000000, ym2612=0),
            "psg-clock-huge.vgm": vgm_file(b"\x50\x90" + WAIT + b"\x66", psg=0x0FFFFFFF, ym2612=0),
            "fm-clock-0.vgm": vgm_file(b"\x52\x28\xF0" + WAIT + b"\x66", ym2612=0x40000000),
            "truncated.vgz": gzip.compress(vgm[:len(vgm) // 3]),
        }
        rng = random.Random(11)
        for i in range(6):
            damaged = bytearray(vgz)
            at = rng.randrange(10, len(vgz) - 8)  # past the gzip header, before its trailer
            damaged[at] ^= 1 << rng.randrange(8)
            files[f"compressed-bit-{i}.vgz"] = bytes(damaged)
            damaged = bytearray(vgm)
            for _ in range(3):
                damaged[rng.randrange(0x40, len(vgm))] = rng.choice(b"\xE0\x67\x66\x61\x8F\x52")
            files[f"commands-{i}.vgz"] = gzip.compress(bytes(damaged))
            damaged = bytearray(nsf)
            for _ in range(4):
                damaged[rng.randrange(len(nsf))] ^= 1 << rng.randrange(8)
            files[f"bits-{i}.nsf"] = bytes(damaged)

        def run(name):
            path = os.path.join(self.tmp, name)
            with open(path, "wb") as f:
                f.write(files[name])
            # Forced open: the probe may refuse a damaged file, the open must hold all the same.
            return hostsim("play", win(path), "--force-open", "--seconds", "3", "--seek", "1000@0.5",
                           "--timeout", "60", timeout=90)

        with concurrent.futures.ThreadPoolExecutor(4) as pool:
            for name, report in zip(files, pool.map(run, files)):
                with self.subTest(name):
                    self.assertNotIn("error", report)
                    self.assertIn(report.get("stop_reason"), ("short", "seconds", None))
        # The spinning loop ends the track instead of hanging it.
        self.assertEqual(run("loop-without-time.vgm")["stop_reason"], "short")


class LoopbackServer:
    """A socket server on 127.0.0.1 whose connections each get a thread running answer() (a
    subclass's), unless answers() says no; every connection stays open until close()."""

    def __init__(self):
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.listener.settimeout(0.1)
        self.port = self.listener.getsockname()[1]
        self.closing = threading.Event()
        self.connections = []
        threading.Thread(target=self.accept, daemon=True).start()

    def answers(self):
        return True

    def accept(self):
        while not self.closing.is_set():
            try:
                connection, _ = self.listener.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            self.connections.append(connection)
            if self.answers():
                threading.Thread(target=self.answer, args=(connection,), daemon=True).start()

    @staticmethod
    def read_request(connection):
        """The request's head, or None when the peer closed before its end."""
        connection.settimeout(None)
        request = b""
        while b"\r\n\r\n" not in request:
            piece = connection.recv(4096)
            if not piece:
                return None
            request += piece
        return request

    def close(self):
        self.closing.set()
        self.listener.close()
        for connection in self.connections:
            connection.close()


class StallingServer(LoopbackServer):
    """HTTP that answers every request with the first `send` bytes of a file, the whole file
    announced, and then keeps the connection open without a word; with send None it never
    answers at all."""

    def __init__(self, path, send):
        self.path, self.send = path, send
        super().__init__()

    def answers(self):
        return self.send is not None

    def answer(self, connection):
        if self.read_request(connection) is None:
            return
        with open(self.path, "rb") as f:
            body = f.read()
        connection.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: audio/mpeg\r\n"
                           b"Content-Length: %d\r\n\r\n" % len(body) + body[:self.send])


class StalledStreams(unittest.TestCase):
    STALL_LINE = r"direct-net: no data for 10000 ms, read given up"

    def test_a_stalled_stream_ends(self):
        head = 200 * 1024
        source = media("tone20.mp3")
        talking, silent = StallingServer(source, head), StallingServer(source, None)
        folder = tempfile.mkdtemp(prefix="quenvo-stall-")
        try:
            part = os.path.join(folder, "head.mp3")
            with open(source, "rb") as f, open(part, "wb") as out:
                out.write(f.read(head))
            expected = len(reference(part))
            stalls = f"http://127.0.0.1:{talking.port}/tone20.mp3"
            never = f"http://127.0.0.1:{silent.port}/tone20.mp3"
            runs = {"stalls, bound": (stalls,), "stalls, stop": (stalls, "--stop-after-ms", "4000"),
                    "never answers, bound": (never,),
                    "never answers, stop": (never, "--stop-after-ms", "1500")}

            def play(args):
                started = time.monotonic()
                report = hostsim("play", *args, "--force-open", timeout=90)
                return report, time.monotonic() - started

            # The two waits for the stall bound overlap, so the test waits for it once.
            with concurrent.futures.ThreadPoolExecutor(max_workers=len(runs)) as pool:
                done = dict(zip(runs, pool.map(play, runs.values())))
        finally:
            talking.close()
            silent.close()
            shutil.rmtree(folder, ignore_errors=True)

        frame = 1152 * 2  # floats of one MP3 frame
        for name in ("stalls, bound", "stalls, stop"):
            with self.subTest(name):
                report, seconds = done[name]
                self.assertEqual(report["open"], 2)
                self.assertEqual(report["stop_reason"], "short")
                self.assertLessEqual(abs(report["floats"] - expected), 2 * frame,
                                     f"{report['floats']} floats, the head holds {expected}")
                self.assertEqual(log_has(report, self.STALL_LINE), name.endswith("bound"),
                                 report["log"])
                if name.endswith("bound"):
                    self.assertGreaterEqual(seconds, 10)
        for name in ("never answers, bound", "never answers, stop"):
            with self.subTest(name):
                report, seconds = done[name]
                self.assertEqual(report["open"], 0)
                self.assertTrue(log_has(report, r"direct-net failed -\d+, using XMPFILE layer"),
                                report["log"])
                self.assertIn("open: no XMPFILE and direct open failed", report["log"])
                self.assertEqual(log_has(report, self.STALL_LINE), name.endswith("bound"),
                                 report["log"])


class SeeksNeverHoldTheHost(unittest.TestCase):
    """A seek's first decode call only reads: it never waits for the video thread, however many
    pictures lie between the keyframe and the target, and a target past the end of the audio
    ends the track at once. Times are wall times on a shared machine, so they are bounded
    loosely; the faults they guard against took seconds to minutes."""

    def test_seek_past_the_end_of_the_audio_ends_the_track(self):
        # 60 s of video beside 5 s of audio: the rest of the video is never read for audio.
        started = time.monotonic()
        report = hostsim("play", win(media("tail-seek.mkv")), "--seek", "30000@1", timeout=60)
        elapsed = time.monotonic() - started
        seek = report["seeks"][0]
        self.assertLess(seek["seek_ms"], 1000)
        self.assertLess(seek["first_fill_ms"], 1000)
        self.assertLess(elapsed, 30)
        self.assertEqual(seek["result"], 30.0)
        self.assertEqual(report["length"], 5.0)
        self.assertEqual(report["stop_reason"], "short")
        self.assertLess(report["seconds"], 1.5, "audio came after the seek")
        self.assertTrue(log_has(report, r"seek: t=30\.000 is past the end of the audio "
                                        r"\(5\.000 s\), the track ends"), report["log"])

    def test_seek_far_from_the_keyframe_resumes_the_audio_at_once(self):
        # 1080p with its only keyframe at 0: the 800 pictures before 16 s are queued for the video
        # thread, and the audio comes back at the target in the same call. ramp(20) audio.
        out = tempfile.mktemp(suffix=".wav")
        try:
            report = hostsim("play", win(media("one-keyframe-1080p.mkv")), "--wav", win(out),
                             "--seek", "16000@0.5", "--seconds", "2", "--chunk", "1000",
                             timeout=60)
            got = wav_floats(out)
        finally:
            if os.path.exists(out):
                os.remove(out)
        seek = report["seeks"][0]
        self.assertEqual(seek["result"], 16.0)
        self.assertEqual(report["stop_reason"], "seconds")
        # Within 0.2 s on an idle machine; the video thread's flush at the seek is in seek_ms.
        self.assertLess(seek["first_fill_ms"], 1000)
        self.assertLess(seek["seek_ms"] + seek["first_fill_ms"], 3000)
        before = round(seek["delivered"] * RAMP_RATE) * 2
        frames = ramp_frames(got[before:])
        self.assertLessEqual(abs(frames[0] - 16 * RAMP_RATE), 4, "the audio after the seek")
        self.assertEqual(ramp_jumps(frames)[:5], [])
        self.assertFalse([l for l in report["log"] if l.startswith("video queue full")],
                         "the pictures fit the queue")


class WholeAudioAfterASeek(WithTempFolder):
    """After every seek, Seek(0) included, the first sample is the one straight play gives at the
    target, and the audio goes on whole from there: compared with ffmpeg's full decode of the same
    encoded file. Lossy codecs need the frames before the target (MP3's bit reservoir, Opus's
    pre-roll, overlapping transforms); Matroska's seek by its video's keyframes can't reach the
    audio before the first of them. The media, made here, sweep in pitch, so that no stretch of
    them matches another place."""

    SWEEP = ("aevalsrc=0.4*sin(2*PI*(200+400*t)*t)|0.3*sin(2*PI*(900-100*t)*t+1)"
             ":s={rate}:d=4")
    PICTURES = ["-f", "lavfi", "-i", "testsrc2=size=64x48:rate=25:duration=4"]
    X264 = ["-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-g", "25"]
    VP9 = ["-c:v", "libvpx-vp9", "-deadline", "realtime", "-g", "25"]
    VP8 = ["-c:v", "libvpx", "-deadline", "realtime", "-g", "25"]
    # name: (audio rate, arguments after the audio input, frames a landing may be off: Matroska
    # keeps milliseconds)
    MEDIA = {
        "mpeg1.mp3": (44100, ["-c:a", "libmp3lame", "-b:a", "128k"], 0),
        "mpeg2-layer3.mp3": (24000, ["-c:a", "libmp3lame", "-b:a", "32k"], 0),
        "aac.m4a": (44100, ["-c:a", "aac", "-b:a", "128k"], 0),
        "opus.opus": (48000, ["-c:a", "libopus", "-b:a", "96k"], 0),
        "vorbis.ogg": (44100, ["-c:a", "libvorbis"], 0),
        "h264-aac.mkv": (44100, [*PICTURES, *X264, "-c:a", "aac"], 45),
        "h264-mp3.mkv": (44100, [*PICTURES, *X264, "-c:a", "libmp3lame"], 45),
        "h264-opus.mkv": (48000, [*PICTURES, *X264, "-c:a", "libopus"], 48),
        "h264-vorbis.mkv": (44100, [*PICTURES, *X264, "-c:a", "libvorbis"], 45),
        "h264-ac3.mkv": (48000, [*PICTURES, *X264, "-c:a", "ac3"], 48),
        "vp9-opus.webm": (48000, [*PICTURES, *VP9, "-c:a", "libopus"], 48),
        "vp8-vorbis.webm": (44100, [*PICTURES, *VP8, "-c:a", "libvorbis"], 45),
        # The first keyframe 163 ms after the first audio, as mkvmerge lays out H.264 and AAC.
        "late-keyframe.mkv": (44100, ["-itsoffset", "0.163", *PICTURES, "-map", "0:a",
                                      "-map", "1:v", *X264, "-c:a", "aac"], 45),
        # The video begins 3 s after the audio: its keyframes can't reach 1 s.
        "video-after-3s.mkv": (44100, ["-itsoffset", "3", "-f", "lavfi", "-i",
                                       "testsrc2=size=64x48:rate=25:duration=1", "-map", "0:a",
                                       "-map", "1:v", *X264, "-c:a", "aac"], 45),
    }
    # ms, seconds of audio delivered when it is asked for
    SEEKS = [(2345, 0.3), (1000, 0.6), (0, 0.9), (120, 1.2)]
    END = 1.5
    # The most a sample may differ from ffmpeg's: the same decoders, run from another place.
    MOST_APART = 0.02

    @classmethod
    def setUpClass(cls):
        super().setUpClass()

        def make(name):
            rate, args, _ = cls.MEDIA[name]
            path = os.path.join(cls.tmp, name)
            subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
                            cls.SWEEP.format(rate=rate), *args, path], check=True)
            out = os.path.join(cls.tmp, name + ".wav")
            seeks = [a for ms, at in cls.SEEKS for a in ("--seek", f"{ms}@{at}")]
            report = hostsim("play", win(path), "--wav", win(out), *seeks, "--seconds",
                             str(cls.END), "--chunk", "1024")
            return report, wav_floats(out), reference(path)

        with concurrent.futures.ThreadPoolExecutor(max_workers=4) as pool:
            cls.results = dict(zip(cls.MEDIA, pool.map(make, cls.MEDIA)))

    @staticmethod
    def apart(got, ref, offset, channels):
        """The largest difference of channel 0 between got and ref from frame offset on."""
        frames = min(len(got) // channels, len(ref) // channels - offset)
        if offset < 0 or frames <= 0:
            return math.inf
        return max(abs(got[i * channels] - ref[(offset + i) * channels]) for i in range(frames))

    @staticmethod
    def landing(got, ref, expected, channels, reach, frames=64):
        """The frame of ref within reach of expected that the start of got matches best."""
        def error(k):
            return sum(abs(got[i * channels] - ref[(k + i) * channels]) for i in range(frames))
        candidates = range(max(0, expected - reach), expected + reach + 1)
        return min(candidates, key=error)

    def test_the_audio_after_a_seek_is_straight_play_at_the_target(self):
        for name, (report, got, ref) in self.results.items():
            _, _, slack = self.MEDIA[name]
            with self.subTest(name):
                rate, channels = report["rate"], report["channels"]
                self.assertEqual([s["result"] for s in report["seeks"]],
                                 [ms / 1000 for ms, _ in self.SEEKS], report["log"])
                starts = [round(s["delivered"] * rate) * channels for s in report["seeks"]]
                ends = starts[1:] + [len(got)]
                self.assertLess(self.apart(got[:starts[0]], ref, 0, channels), self.MOST_APART,
                                "straight play")
                for (ms, _), start, end in zip(self.SEEKS, starts, ends):
                    after = got[start:end]
                    # A target between two samples may land on either.
                    expected = ms * rate // 1000
                    best = self.landing(after, ref, expected, channels, max(slack, 1))
                    apart = self.apart(after, ref, best, channels)
                    if apart >= self.MOST_APART:
                        where = self.landing(after, ref, expected, channels, rate // 10)
                        self.fail(f"after Seek({ms}) the audio is {apart:.3f} apart from "
                                  f"ffmpeg's at frame {best}; it looks most like frame {where}, "
                                  f"{(where - expected) / rate * 1000:+.1f} ms from the target")

    def test_a_seek_past_the_end_returns_the_target_and_ends(self):
        # Every format alike, AIFF among them, which can't be sought past its end.
        for name, codec in (("tone.aiff", "pcm_s16be"), ("tone.wav", "pcm_s16le"),
                            ("tone.flac", "flac")):
            with self.subTest(name):
                path = os.path.join(self.tmp, name)
                subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
                                "sine=frequency=440:sample_rate=44100:duration=3", "-c:a", codec,
                                path], check=True)
                report = hostsim("play", win(path), "--seek", "5000@0.5")
                self.assertEqual(report["seeks"][0]["result"], 5.0, report["log"])
                self.assertEqual(report["stop_reason"], "short")
                self.assertAlmostEqual(report["seconds"], 0.5, delta=0.11,
                                       msg="audio came after the seek")


class WholeAudioAfterASeekInRealFiles(unittest.TestCase):
    """Codecs ffmpeg can't encode, in real files (tests/data): after a seek during play the audio
    is ffmpeg's full decode from the target to the end. WMA Pro gives its frames no time once its
    decoder has dropped the first one after the seek, and ASF keeps milliseconds; TAK's decoder
    learns the stream's parameters only from the frames that carry them. The WMA Pro file is
    digital silence, so its landing shows in how much audio remains; the TAK file's dither shows
    it sample by sample."""

    # file, frames a landing may be off
    FILES = [("silence-2.wma", 44), ("silence-44-s.tak", 0)]
    # the target of 3000 lies in the WMA Pro file's second ASF packet
    TARGETS = [1842, 3000, 0]

    def test_the_audio_after_a_seek_is_straight_play_from_the_target(self):
        def run(case):
            (name, _), ms = case
            path = os.path.join(HERE, "data", name)
            with tempfile.TemporaryDirectory(prefix="quenvo-real-") as tmp:
                out = os.path.join(tmp, "out.wav")
                report = hostsim("play", win(path), "--wav", win(out), "--seek", f"{ms}@0.1",
                                 "--chunk", "1024")
                return report, wav_floats(out), reference(path)

        cases = [(file, ms) for file in self.FILES for ms in self.TARGETS]
        with concurrent.futures.ThreadPoolExecutor(max_workers=4) as pool:
            results = list(pool.map(run, cases))
        for ((name, slack), ms), (report, got, ref) in zip(cases, results):
            with self.subTest(name, ms=ms):
                rate, channels = report["rate"], report["channels"]
                seek = report["seeks"][0]
                self.assertEqual(seek["result"], ms / 1000, report["log"])
                after = got[round(seek["delivered"] * rate) * channels:]
                expected = ms * rate // 1000
                remaining = len(after) // channels
                self.assertLessEqual(abs(len(ref) // channels - remaining - expected), slack,
                                     f"{remaining} frames after Seek({ms}), ffmpeg decodes "
                                     f"{len(ref) // channels - expected} from the target")
                best = WholeAudioAfterASeek.landing(after, ref, expected, channels, slack)
                self.assertEqual(WholeAudioAfterASeek.apart(after, ref, best, channels), 0,
                                 f"the audio after Seek({ms}) is not ffmpeg's from frame {best}")


class LengthOfWhatPlays(unittest.TestCase):
    """The length the host is told is the span of the audio that plays, from the session's zero
    (the first audio sample) to the audio's end, at the open and in the file information alike;
    targets count from the same zero."""

    # file, the audio's length in seconds (None: what ffmpeg decodes), slack
    CASES = [("tail-seek.mkv", 5.0, 0.2), ("late-audio.mkv", 7.0, 0.2),
             ("remux-late-audio.mkv", 8.0, 0.01), ("mkvmerge-late-audio.mkv", 8.0, 0.01),
             ("tone.wav", None, 0.001), ("tone.flac", None, 0.001), ("tone24.tta", None, 0.001),
             ("ramp-short-video.mkv", None, 0.001), ("ramp-alac.mp4", None, 0.001),
             ("tone.ts", None, 0.2), ("speex-nb.spx", 6.0, 0.001),
             ("speex-wb.spx", 6.0, 0.001), ("speex-uwb.spx", 6.0, 0.001)]

    def test_length_is_the_audio_that_plays(self):
        def run(case):
            name = case[0]
            return hostsim("info", win(media(name))), hostsim("play", win(media(name)))

        with concurrent.futures.ThreadPoolExecutor(max_workers=4) as pool:
            reports = list(pool.map(run, self.CASES))
        for (name, expected, slack), (info, played) in zip(self.CASES, reports):
            with self.subTest(name):
                rate, channels = played["rate"], played["channels"]
                decoded = len(reference(media(name))) / (rate * channels)
                if expected is not None:
                    self.assertAlmostEqual(decoded, expected, delta=0.01, msg="the fixture")
                self.assertLessEqual(abs(played["length"] - decoded), slack,
                                     f"length {played['length']}, ffmpeg decodes {decoded} s")
                self.assertEqual(info["length"], played["length"], "GetFileInfo and Open")
                self.assertAlmostEqual(played["seconds"], decoded, delta=0.001)

    # file, seconds of audio it plays, seek target in ms, source frame the audio resumes at
    # (None: past the end, the track ends)
    SEEKS = [
        # Audio from 3 s to 10 s of the file: 5 s into it is its own 5 s, 8 s lies past its end.
        ("late-audio.mkv", 7, 5000, 5 * RAMP_RATE), ("late-audio.mkv", 7, 8000, None),
        # Audio from 1.5 s to 9.5 s, whatever its DURATION tag means: its last second plays.
        ("remux-late-audio.mkv", 8, 7500, 7.5 * RAMP_RATE),
        ("remux-late-audio.mkv", 8, 8500, None),
        ("mkvmerge-late-audio.mkv", 8, 7500, 7.5 * RAMP_RATE),
    ]

    def test_targets_count_from_the_first_audio_sample(self):
        for name, seconds, ms, resumes in self.SEEKS:
            with self.subTest(name, ms=ms):
                report, got = play_to_temp_wav(win(media(name)), "--seek", f"{ms}@1",
                                               "--chunk", "1000")
                seek = report["seeks"][0]
                self.assertEqual(seek["result"], ms / 1000)
                self.assertEqual(report["stop_reason"], "short")
                before = round(seek["delivered"] * RAMP_RATE) * 2
                frames = ramp_frames(got[before:])
                if resumes is None:
                    self.assertEqual(frames, [], "audio after a seek past the end")
                else:
                    self.assertLessEqual(abs(frames[0] - resumes), 4)
                    self.assertEqual(ramp_jumps(frames), [])
                    self.assertEqual(frames[-1], seconds * RAMP_RATE - 1)


class Speex(unittest.TestCase):
    def test_speex_plays_as_ffmpeg_decodes_it(self):
        # Wideband and ultra-wideband frames once played at twice their spacing, silence between
        # them: twice the length. The decoders are the same code, so only the floating point of
        # the build can part the samples.
        for name in ("speex-nb.spx", "speex-wb.spx", "speex-uwb.spx"):
            with self.subTest(name):
                report, got = play_to_temp_wav(win(media(name)))
                ref = reference(media(name))
                self.assertEqual(report["stop_reason"], "short")
                self.assertEqual(len(got), len(ref))
                worst = max(abs(a - b) for a, b in zip(got, ref))
                self.assertLess(worst, 0.01, "against ffmpeg")


class LiveServer(LoopbackServer):
    """An endless MP3, as a radio station sends it: no Content-Length, no ranges, the same bytes
    (whole frames) over and over at `rate` bytes per second."""

    def __init__(self, body, rate):
        self.body, self.rate = body, rate
        super().__init__()

    def answer(self, connection):
        try:
            if self.read_request(connection) is None:
                return
            connection.sendall(b"HTTP/1.0 200 OK\r\nContent-Type: audio/mpeg\r\n"
                               b"icy-name: quenvo test\r\n\r\n")
            piece, sent, started = 4096, 0, time.monotonic()
            while not self.closing.is_set():
                at = sent % len(self.body)
                connection.sendall(self.body[at:at + piece])
                sent += min(piece, len(self.body) - at)
                ahead = sent / self.rate - (time.monotonic() - started)
                if ahead > 0:
                    time.sleep(ahead)
        except OSError:
            pass
        finally:
            connection.close()


class LiveStream(unittest.TestCase):
    def test_a_live_stream_says_it_cannot_seek(self):
        # A seek forward would read the stream at its own pace; one back would not move it at all
        # and the host's time would be wrong from then on. Both fail at once and the audio goes on
        # as it was: the same samples as the stream decoded straight.
        folder = tempfile.mkdtemp(prefix="quenvo-live-")
        loop = os.path.join(folder, "loop.mp3")
        subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-f", "lavfi", "-i",
                        "aevalsrc=0.4*sin(2*PI*(200+100*t)*t):s=44100:d=4", "-c:a", "libmp3lame",
                        "-b:a", "128k", "-write_xing", "0", "-id3v2_version", "0", loop],
                       check=True)
        with open(loop, "rb") as f:
            body = f.read()
        twice = os.path.join(folder, "twice.mp3")
        with open(twice, "wb") as f:
            f.write(body * 2)
        server = LiveServer(body, 3 * 16000)
        try:
            started = time.monotonic()
            report = hostsim("play", f"http://127.0.0.1:{server.port}/live.mp3", "--force-open",
                             "--wav", win(os.path.join(folder, "out.wav")), "--seconds", "6",
                             "--seek", "17000@1", "--seek", "500@4.5", timeout=60)
            elapsed = time.monotonic() - started
            got = wav_floats(os.path.join(folder, "out.wav"))
            ref = reference(twice)
        finally:
            server.close()
            shutil.rmtree(folder, ignore_errors=True)
        self.assertEqual(report["open"], 2)
        self.assertEqual((report["length"], report["seekable"]), (-1, 0))
        self.assertEqual([s["result"] for s in report["seeks"]], [-1, -1])
        for seek in report["seeks"]:
            self.assertLess(seek["seek_ms"], 1000)
        self.assertEqual(len([l for l in report["log"] if l.startswith("seek: not seekable")]), 2)
        self.assertEqual(report["stop_reason"], "seconds")
        self.assertLess(elapsed, 20, "the seek forward read the stream at its pace")
        self.assertIsNone(audio_difference(got, ref[:len(got)]), "the audio went on as it was")


class FileServer(LoopbackServer):
    """HTTP/1.1 for one file, one request per connection. With `ranges` it serves them (206 and
    Content-Range); otherwise every answer is 200 with the whole body, saying "Accept-Ranges:
    bytes" all the same when `claims`, and without a Content-Length unless `length` (the body
    then ends when the connection closes). With `drop_after` the first answer breaks off after
    that many bytes of its body. Counts the requests and the body bytes sent."""

    def __init__(self, body, ranges=False, claims=False, length=True, drop_after=None):
        self.body, self.ranges, self.claims, self.length = body, ranges, claims, length
        self.drop_after = drop_after
        self.lock = threading.Lock()
        self.requests, self.sent = 0, 0
        super().__init__()

    def answer(self, connection):
        try:
            request = self.read_request(connection)
            if request is None:
                return
            with self.lock:
                self.requests += 1
                first = self.requests == 1
            size = len(self.body)
            asked = re.search(rb"\r\nRange: bytes=(\d+)-(\d*)\r\n", request, re.I)
            start, end = 0, size
            if self.ranges and asked:
                start = int(asked[1])
                end = min(int(asked[2]) + 1, size) if asked[2] else size
                if start >= end:
                    connection.sendall(b"HTTP/1.1 416 Range Not Satisfiable\r\n"
                                       b"Content-Range: bytes */%d\r\nContent-Length: 0\r\n"
                                       b"Connection: close\r\n\r\n" % size)
                    return
                head = b"HTTP/1.1 206 Partial Content\r\nContent-Range: bytes %d-%d/%d\r\n" % (
                    start, end - 1, size)
            else:
                head = b"HTTP/1.1 200 OK\r\n"
            if self.ranges or self.claims:
                head += b"Accept-Ranges: bytes\r\n"
            if self.length:
                head += b"Content-Length: %d\r\n" % (end - start)
            connection.sendall(head + b"Content-Type: application/octet-stream\r\n"
                               b"Connection: close\r\n\r\n")
            if first and self.drop_after is not None:
                end = min(end, start + self.drop_after)
            for at in range(start, end, 65536):
                piece = self.body[at:min(at + 65536, end)]
                connection.sendall(piece)
                with self.lock:
                    self.sent += len(piece)
        except OSError:
            pass  # the client went on to another request
        finally:
            connection.close()


class ServersWithoutRangesOrLength(WithTempFolder):
    """Files served straight to FFmpeg by servers that ignore Range (200 and the whole body to
    every request, some saying they serve ranges all the same) or that send no length (the body
    ends when the connection closes). Such a stream can't seek: a seek returns -1 at once and the
    audio goes on untouched, and the track is the file's audio once, from one download; its length
    is the file's, or unknown where only the end of the file would tell it. A server that serves
    ranges keeps its seeks. The audio is compared with ffmpeg's decode of the same file: its left
    channel is its own time, so a replay or a jump shows."""

    SOURCE = "aevalsrc=t/20|0.3*sin(2*PI*(300+40*t)*t):s=44100:d=8"
    # name: encoder arguments; lossless: the samples are compared exactly
    FORMATS = {"ramp.mp3": (["-c:a", "libmp3lame", "-b:a", "128k"], False),
               "ramp.wav": (["-c:a", "pcm_s16le"], True),
               "ramp.flac": (["-c:a", "flac", "-sample_fmt", "s16"], True),
               "ramp.ogg": (["-c:a", "libvorbis", "-q:a", "3"], False)}
    # name: FileServer arguments
    SERVERS = {"serves ranges": dict(ranges=True),
               "ignores Range": dict(),
               "ignores Range, says it serves them": dict(claims=True),
               "no length": dict(length=False),
               "no length, says it serves ranges": dict(claims=True, length=False)}
    SEEKS = (2000, 500)  # ms, made when 1 s and 3 s of audio were delivered
    # Where the length is unknown (-1): Ogg tells it only in its last page, which a stream without
    # ranges can't reach; without the file's size FFmpeg doesn't take a WAV header's size, and its
    # MP3 reader takes the unknown size for a huge one and drops the frame count of the Xing
    # header as not matching it (the encoder's padding at the end then stays, too).
    UNKNOWN_LENGTH = {("ramp.ogg", "ignores Range"),
                      ("ramp.ogg", "ignores Range, says it serves them"),
                      ("ramp.ogg", "no length"), ("ramp.ogg", "no length, says it serves ranges"),
                      ("ramp.wav", "no length"), ("ramp.wav", "no length, says it serves ranges"),
                      ("ramp.mp3", "no length"), ("ramp.mp3", "no length, says it serves ranges")}

    def assertAudio(self, got, expected, lossless, what):
        if lossless:
            self.assertIsNone(audio_difference(got, expected), what)
            return
        self.assertEqual(len(got), len(expected), what)
        worst = max((abs(x - y) for x, y in zip(got, expected)), default=0)
        self.assertLess(worst, 1e-4, what)

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        for name, (codec, _) in cls.FORMATS.items():
            subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
                            cls.SOURCE, *codec, os.path.join(cls.tmp, name)], check=True)

    def serve_and_play(self, name, server_name, server_args, args):
        """Plays the file from its server: (report, floats, wall seconds, requests, bytes sent),
        or the failure, so that each case of a table fails on its own."""
        with open(os.path.join(self.tmp, name), "rb") as f:
            server = FileServer(f.read(), **server_args)
        out = os.path.join(self.tmp, f"{name}-{server_name}.wav")
        try:
            started = time.monotonic()
            # A replay would play on past the file's 8 s.
            report = hostsim("play", f"http://127.0.0.1:{server.port}/{name}", "--force-open",
                             "--wav", win(out), "--chunk", "4410", "--seconds", "20", *args,
                             timeout=90)
            elapsed = time.monotonic() - started
            return report, wav_floats(out), elapsed, server.requests, server.sent
        except (AssertionError, subprocess.TimeoutExpired) as failure:
            return failure
        finally:
            server.close()

    def test_a_dropped_connection_resumes_only_where_ranges_are_served(self):
        # The first connection breaks off 40 KB into the FLAC (some 1.5 s). A server that serves
        # ranges is asked for the rest and the file plays whole; any other would send the body
        # from its start again, so the track ends where the connection broke.
        name, drop = "ramp.flac", 40000
        ref = reference(os.path.join(self.tmp, name))
        for server_name, args, whole in (
                ("serves ranges", dict(ranges=True), True),
                ("ignores Range", dict(), False),
                ("ignores Range, says it serves them", dict(claims=True), False)):
            with self.subTest(server_name):
                outcome = self.serve_and_play(name, server_name, dict(args, drop_after=drop), [])
                if isinstance(outcome, Exception):
                    raise outcome
                report, got, _, requests, _ = outcome
                self.assertEqual(report["stop_reason"], "short", report["log"])
                if whole:
                    self.assertIsNone(audio_difference(got, ref))
                    continue
                self.assertIsNone(audio_difference(got, ref[:len(got)]), "the file's start")
                self.assertLess(len(got), len(ref) // 2, "played on after the break")
                self.assertLessEqual(requests, 2)

    def test_seeks_lengths_and_ends(self):
        cases = [(f, s) for f in self.FORMATS for s in self.SERVERS]
        seeks = [a for ms, at in zip(self.SEEKS, (1, 3)) for a in ("--seek", f"{ms}@{at}")]
        with concurrent.futures.ThreadPoolExecutor(max_workers=4) as pool:
            done = dict(zip(cases, pool.map(
                lambda case: self.serve_and_play(*case, self.SERVERS[case[1]], seeks), cases)))

        for (name, server_name), outcome in done.items():
            with self.subTest(f"{name} from a server that {server_name}"):
                if isinstance(outcome, Exception):
                    raise outcome
                report, got, elapsed, requests, sent = outcome
                path = os.path.join(self.tmp, name)
                lossless = self.FORMATS[name][1]
                ref = reference(path)
                rate, channels = report["rate"], report["channels"]
                true_length = len(ref) / (rate * channels)
                # An MP3's length counts its encoder's padding (within 0.06 s).
                if (name, server_name) in self.UNKNOWN_LENGTH:
                    self.assertEqual(report["length"], -1)
                else:
                    self.assertAlmostEqual(report["length"], true_length, delta=0.06)
                self.assertEqual((report["open"], report["stop_reason"]), (2, "short"),
                                 report["log"])
                self.assertLess(elapsed, 30, "the file was read more than once")
                results = [seek["result"] for seek in report["seeks"]]
                if server_name == "serves ranges":
                    self.assertEqual((report["seekable"], results), (1, [2.0, 0.5]),
                                     report["log"])
                    marks = [round(seek["delivered"] * rate) * channels
                             for seek in report["seeks"]] + [len(got)]
                    self.assertAudio(got[:marks[0]], ref[:marks[0]], lossless, "before")
                    for k, ms in enumerate(self.SEEKS):
                        # How whole the first moments after a lossy landing are is the business
                        # of the landing; from 0.1 s on the audio is the file's.
                        settle = 0 if lossless else 100
                        at = (ms + settle) * rate // 1000 * channels
                        begin = marks[k] + settle * rate // 1000 * channels
                        self.assertAudio(got[begin:marks[k + 1]],
                                         ref[at:at + marks[k + 1] - begin], lossless,
                                         f"after Seek({ms})")
                    continue
                self.assertEqual((report["seekable"], results), (0, [-1, -1]), report["log"])
                for seek in report["seeks"]:
                    self.assertLess(seek["seek_ms"], 1000)
                    self.assertLess(seek["first_fill_ms"], 1000)
                # Without a length, what FFmpeg decodes from a pipe.
                whole = ref if self.SERVERS[server_name].get("length", True) else piped(path)
                self.assertAudio(got, whole, lossless, "the whole file, once")
                self.assertLessEqual(requests, 2 if self.SERVERS[server_name].get("claims")
                                     else 1)
                self.assertLessEqual(sent, 2 * os.path.getsize(path))


class ThrottledServer:
    """HTTP on 127.0.0.1 serving a folder at `rate` bytes per second on each connection, in
    twentieths of a second; once `stop_after` bytes were sent in all, every connection goes silent
    and stays open (a link that stops). Connections stay open until close()."""

    def __init__(self, folder, rate, stop_after=None):
        self.rate, self.stop_after, self.sent = rate, stop_after, 0
        self.lock, self.closing = threading.Lock(), threading.Event()
        outer = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def do_GET(self):
                path = os.path.join(folder, os.path.basename(self.path.split("?")[0]))
                if not os.path.isfile(path):
                    self.send_error(404)
                    return
                with open(path, "rb") as f:
                    body = f.read()
                self.send_response(200)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                step, start = max(1, outer.rate // 20), time.monotonic()
                for at in range(0, len(body), step):
                    wait = start + at / outer.rate - time.monotonic()
                    if wait > 0:
                        time.sleep(wait)
                    with outer.lock:
                        allowed = len(body) if outer.stop_after is None else \
                            max(0, min(step, outer.stop_after - outer.sent))
                        piece = body[at:at + min(step, allowed)]
                        outer.sent += len(piece)
                    if piece:
                        self.wfile.write(piece)
                        self.wfile.flush()
                    if len(piece) < min(step, len(body) - at):
                        outer.closing.wait()  # silent from here on
                        return

        class Server(QuietServer):
            pass

        self.server = Server(("127.0.0.1", 0), Handler)
        self.port = self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def url(self, name):
        return f"http://127.0.0.1:{self.port}/{name}"

    def close(self):
        self.closing.set()
        self.server.shutdown()
        self.server.server_close()


class SlowHls(WithTempFolder):
    """HLS made by ffmpeg's segmenter, served by throttled loopback servers. The stall bound of a
    direct stream counts the bytes of every I/O context the HLS reader opens (playlists,
    segments), so a slow but steady link never trips it: not at the open of a master playlist
    that reads two variants for longer than the bound, nor at a seek near the end; a link that
    stops still ends within about the bound, not after one bound per segment tried."""
    STALL_LINE = "direct-net: no data for 10000 ms, read given up"

    def test_slow_links_are_read_and_stopped_ones_end(self):
        for name, rate in {"lo": "32k", "hi": "64k"}.items():
            subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
                            "sine=frequency=440:sample_rate=44100:duration=30", "-c:a", "aac",
                            "-b:a", rate, "-f", "hls", "-hls_time", "10", "-hls_list_size", "0",
                            "-hls_segment_filename", os.path.join(self.tmp, f"{name}%d.ts"),
                            os.path.join(self.tmp, f"{name}.m3u8")], check=True)
        with open(os.path.join(self.tmp, "master.m3u8"), "w") as f:
            f.write("#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=40000\nlo.m3u8\n"
                    "#EXT-X-STREAM-INF:BANDWIDTH=80000\nhi.m3u8\n")
        hi_rate = sum(os.path.getsize(os.path.join(self.tmp, n)) for n in os.listdir(self.tmp)
                      if n.startswith("hi") and n.endswith(".ts")) / 30  # bytes a second
        # The open of the master playlist reads the low variant's first segment whole and then
        # the high one's: at half the high variant's rate, some 15 s of a steady trickle.
        slow = ThrottledServer(self.tmp, int(hi_rate / 2))
        steady = ThrottledServer(self.tmp, int(hi_rate * 1.5))
        stopping = ThrottledServer(self.tmp, int(hi_rate * 2), stop_after=int(hi_rate * 16))
        runs = {"master playlist, slow link": (slow.url("master.m3u8"), "--seconds", "3"),
                "seek near the end, steady link": (steady.url("hi.m3u8"), "--seek", "27000@0.5"),
                "a link that stops": (stopping.url("hi.m3u8"),)}

        def play(args):
            started = time.monotonic()
            report = hostsim("play", *args, "--force-open", timeout=120)
            return report, time.monotonic() - started

        try:
            with concurrent.futures.ThreadPoolExecutor(max_workers=len(runs)) as pool:
                done = dict(zip(runs, pool.map(play, runs.values())))
        finally:
            for server in (slow, steady, stopping):
                server.close()
        # name: (stop reason, stall lines)
        expected = {"master playlist, slow link": ("seconds", 0),
                    "seek near the end, steady link": ("short", 0),
                    "a link that stops": ("short", 1)}
        for name, (stop_reason, stalls) in expected.items():
            with self.subTest(name):
                report, seconds = done[name]
                self.assertEqual((report["open"], report["stop_reason"]), (2, stop_reason),
                                 report["log"])
                self.assertEqual(report["log"].count(self.STALL_LINE), stalls, report["log"])
        report, seconds = done["master playlist, slow link"]
        self.assertTrue(log_has(report, r"open ok: format=hls streams=2 .*"), report["log"])
        self.assertGreater(seconds, 12, "the open was not slow enough to show anything")
        report, seconds = done["seek near the end, steady link"]
        self.assertEqual(report["seeks"][0]["result"], 27.0)
        report, seconds = done["a link that stops"]
        self.assertLess(report["seconds"], 16)
        self.assertLess(seconds, 35, "one bound per segment tried")


class HlsSeek(WithTempFolder):
    """After a seek the HLS reader starts the target's segment from its beginning, and the first
    audio packets it gives there carry no time: the audio before the target must still be
    skipped, not played from the segment's start as if it were the target."""

    def test_audio_resumes_at_the_target_inside_a_segment(self):
        # 60 s whose samples are their own time (t/100), in segments of 20 s; 38 s lies 18 s into
        # the second one.
        subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
                        "aevalsrc=t/100:s=44100:d=60", "-c:a", "aac", "-b:a", "128k", "-f", "hls",
                        "-hls_time", "20", "-hls_list_size", "0", "-hls_segment_filename",
                        os.path.join(self.tmp, "ramp%d.ts"), os.path.join(self.tmp, "ramp.m3u8")],
                       check=True)
        server = ThrottledServer(self.tmp, 50_000_000)
        out = os.path.join(self.tmp, "hls-seek.wav")
        try:
            report = hostsim("play", server.url("ramp.m3u8"), "--force-open", "--seek",
                             "38000@0.5", "--seconds", "2", "--wav", win(out), timeout=60)
        finally:
            server.close()
        seek = report["seeks"][0]
        self.assertEqual(seek["result"], 38.0, report["log"])
        got = wav_floats(out)
        at = round(seek["delivered"] * 44100)
        # AAC keeps the ramp to within a few hundredths of a second.
        heard = [round(got[at + round(after * 44100)] * 100, 2) for after in (0.1, 0.5, 1.0)]
        for after, value in zip((0.1, 0.5, 1.0), heard):
            self.assertAlmostEqual(value, 38 + after, delta=0.1, msg=f"heard {heard}")


class StalledHostFiles(WithTempFolder):
    """Host files of the network kind whose download stops (hostsim's --stall-at): the wait for
    the rest gives up after 10 s without a byte, so playing ends, and a seek into the missing part,
    an open that needs it, or a probe that waits for the audio behind a large tag returns, each
    within about the bound; the host's stop request ends the probe's wait sooner."""
    STALL_LINE = "host-file: no data for 10000 ms, read given up"
    PROBE_STALL_LINE = "check: no data for 10000 ms, probe given up"

    def test_a_stalled_download_ends(self):
        head = 160000  # about half of the 20 s
        source = media("tone20.mp3")
        part = os.path.join(self.tmp, "head.mp3")
        with open(source, "rb") as f, open(part, "wb") as out:
            out.write(f.read(head))
        cover = media("cover-900k.mp3")  # the stall falls inside its tag
        # name: (arguments, probe, open, fewest and most seconds the run may take, the stall lines
        # of the read (one per host call that waited) and of the probe). The seek reads where it
        # lands within its own call, so its wait is the only one: the read that gave up leaves
        # FFmpeg's reader at its end for the decode call after it.
        runs = {"plays to the stall": ((source, "--stall-at", str(head)), 1, 1, 10, 30, 1, 0),
                "a seek past the stall":
                    ((source, "--stall-at", str(head), "--seek", "17000@1"), 1, 1, 10, 30, 1, 0),
                "an open that needs what never comes":
                    ((media("tone.flac"), "--stall-at", "1000"), 1, 0, 10, 30, 1, 0),
                "a probe behind a tag whose rest never comes":
                    ((cover, "--stall-at", "300000"), 0, None, 10, 30, 0, 1),
                "the same, and the host asks to stop":
                    ((cover, "--stall-at", "300000", "--stop-after-ms", "1500"), 0, None, 0, 9, 0,
                     0)}

        def play(args):
            started = time.monotonic()
            report = hostsim("play", win(args[0]), "--kind", "net", *args[1:], timeout=90)
            return report, time.monotonic() - started

        # The waits overlap, so the test waits for the bound about twice, not six times.
        with concurrent.futures.ThreadPoolExecutor(max_workers=len(runs)) as pool:
            done = dict(zip(runs, pool.map(play, (run[0] for run in runs.values()))))

        for name, (_, probed, opened, least, most, stalls, probe_stalls) in runs.items():
            with self.subTest(name):
                report, seconds = done[name]
                self.assertEqual((report["probe"], report["open"]), (probed, opened),
                                 report["log"])
                self.assertGreaterEqual(seconds, least, "gave up before the bound")
                self.assertLess(seconds, most)
                self.assertEqual(report["log"].count(self.STALL_LINE), stalls, report["log"])
                self.assertEqual(report["log"].count(self.PROBE_STALL_LINE), probe_stalls,
                                 report["log"])
        frame = 1152 * 2  # floats of one MP3 frame
        report = done["plays to the stall"][0]
        self.assertEqual(report["stop_reason"], "short")
        self.assertLessEqual(abs(report["floats"] - len(reference(part))), 2 * frame,
                             f"{report['floats']} floats, the head holds {len(reference(part))}")
        report = done["a seek past the stall"][0]
        self.assertEqual(report["stop_reason"], "short")
        self.assertIsNotNone(report["seeks"][0]["result"])
        self.assertTrue(log_has(done["an open that needs what never comes"][0],
                                r"open_input FAILED -\d+ file=.*tone\.flac"))


def make_test_pki(folder):
    """A certificate authority of the test's own and a server certificate for 127.0.0.1."""
    def openssl(*args):
        subprocess.run(["openssl", *args], cwd=folder, check=True, capture_output=True)
    openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "ca.key", "-out", "ca.pem",
            "-days", "2", "-subj", "/CN=quenvo test CA", "-addext",
            "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    openssl("x509", "-in", "ca.pem", "-outform", "der", "-out", "ca.der")
    openssl("req", "-newkey", "rsa:2048", "-nodes", "-keyout", "server.key", "-out", "server.csr",
            "-subj", "/CN=127.0.0.1")
    with open(os.path.join(folder, "ext.cnf"), "w") as f:
        f.write("subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n"
                "extendedKeyUsage=serverAuth\n")
    openssl("x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
            "-CAcreateserial", "-out", "server.pem", "-days", "2", "-extfile", "ext.cnf")
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(os.path.join(folder, "server.pem"), os.path.join(folder, "server.key"))
    return context


if __name__ == "__main__":
    unittest.main(verbosity=2)

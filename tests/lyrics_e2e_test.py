#!/usr/bin/env python3
"""Lyrics for tracks without video, end to end: hostsim plays generated tracks in real time and
paints the visualisation area; the lyrics come from a sidecar .lrc next to the track, from LRC
text in the track's tags, or from the online service, played here by an HTTP server on
127.0.0.1. The shots must show the active line in the active colour in its row and the other
lines in the mixed colour; the fetched lyrics must be saved next to the track as they came."""
import concurrent.futures
import http.server
import json
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.parse

import vis_support
from vis_support import near, read_bmp

BUILD = sys.argv.pop(1)

AREA = (640, 360)
COLORS_ARG = "0x336699,0xFFFFFF,0x808080"
COLOUR0 = (0x99, 0x66, 0x33)           # the fill, COLORREF 0x00336699
ACTIVE = (0x88, 0xFF, 0x00)            # the default active colour, COLORREF 0x0000FF88
# The other lines: colours 0 and 1 mixed byte by byte, the mix of byte 0 going to byte 2.
INACTIVE = (0x99, 0xB2, 0xCC)
ROW = 18 + 6                           # the default font size plus 6

SIDECAR_LRC = "[00:00.00]first line\n[00:01.00]second line\n[00:02.00]third line\n[00:03.00]last\n"
TAG_LRC = "[00:00.50]alpha\n[00:01.50]beta\n"
SERVED_LRC = "[00:00.00]uno\r\n[00:01.00]dos\r\n[00:09.00]tres\r\n"
# A user's own file that discovery does not take (its tags have one minute digit).
USERS_LRC = b"[1:05.00]my own words\r\n"
FETCH_ARTIST, FETCH_TITLE = "Fetched Artist", "Fetched Sóng"
SIDECAR_MAX_BYTES = 16 * 1024 * 1024
PAINTS_PER_SECOND = 30                 # hostsim's painting rate


def ffmpeg(*args):
    subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-y", *args], check=True, timeout=120)


def hex_utf16(text):
    """What the service expects for artist and title: UTF-16 units, low byte first, in hex."""
    return text.encode("utf-16-le").hex()


class ServiceHandler(http.server.BaseHTTPRequestHandler):
    requests = []

    def do_GET(self):
        ServiceHandler.requests.append(self.path)
        if self.path.startswith("/?sh?"):
            body = ('<result><lrc id="3" artist="Somebody" title="Other Song"></lrc>'
                    f'<lrc id="7" artist="{FETCH_ARTIST}" title="{FETCH_TITLE}"></lrc></result>')
        elif self.path == "/?dl?Id=7&Code=1":
            body = SERVED_LRC
        else:
            self.send_error(404)
            return
        data = body.encode("utf-8")
        self.send_response(200)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def log_message(self, *args):
        pass


class SlowServiceHandler(ServiceHandler):
    """Answers the search only after the host has closed the track and unloaded the plug-in."""
    def do_GET(self):
        if self.path.startswith("/?sh?"):
            time.sleep(1.5)
        super().do_GET()


def serve(handler):
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
    server.daemon_threads = True
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


def service_config(path, server):
    with open(path, "w") as out:
        out.write(f"[FFmpeg video]\nServiceURL=http://127.0.0.1:{server.server_address[1]}\n"
                  "UseService=1\nSaveSidecar=1\n")
    return vis_support.windows_path(path)


def hostsim_play_and_unload(path, config, linger_ms):
    args = ["bash", vis_support.RUN, os.path.join(BUILD, "hostsim.exe"), "play",
            vis_support.windows_path(path), "--config", config, "--unload",
            "--linger-ms", str(linger_ms)]
    done = subprocess.run(args, capture_output=True, text=True, timeout=120)
    try:
        return done.returncode, json.loads(done.stdout)
    except ValueError:
        raise AssertionError(f"hostsim printed no JSON (exit {done.returncode}):\n{done.stdout}")


class LyricsEndToEnd(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.mkdtemp(prefix="quenvo-lyrics-")
        f = cls.folder
        tone = os.path.join(f, "tone.flac")
        ffmpeg("-f", "lavfi", "-i", "sine=frequency=330:sample_rate=44100:duration=4", tone)
        cls.sidecar_track = os.path.join(f, "Some Artist - Some Song.flac")
        shutil.copy(tone, cls.sidecar_track)
        with open(os.path.join(f, "Some Artist - Some Song.lrc"), "wb") as out:
            out.write(b"\xff\xfe" + SIDECAR_LRC.encode("utf-16-le"))
        cls.tagged_track = os.path.join(f, "tagged.flac")
        ffmpeg("-i", tone, "-metadata", f"LYRICS={TAG_LRC}", "-c", "copy", cls.tagged_track)
        cls.fetched_track = os.path.join(f, "fetched.flac")
        ffmpeg("-i", tone, "-metadata", f"artist={FETCH_ARTIST}", "-metadata", f"title={FETCH_TITLE}",
               "-c", "copy", cls.fetched_track)
        cls.kept_track = os.path.join(f, "kept.flac")
        shutil.copy(cls.fetched_track, cls.kept_track)
        with open(os.path.join(f, "kept.lrc"), "wb") as out:
            out.write(USERS_LRC)
        # One line of nothing but time tags, as large as a sidecar may be.
        cls.stamps_track = os.path.join(f, "stamps.flac")
        shutil.copy(tone, cls.stamps_track)
        with open(os.path.join(f, "stamps.lrc"), "wb") as out:
            out.write(b"[00:01.00]" * (SIDECAR_MAX_BYTES // 10))

        cls.server = serve(ServiceHandler)
        cls.slow_server = serve(SlowServiceHandler)
        service_off = os.path.join(f, "off.ini")
        with open(service_off, "w") as out:
            out.write("[FFmpeg video]\nUseService=0\n")
        service_on = service_config(os.path.join(f, "on.ini"), cls.server)
        cls.slow_service = service_config(os.path.join(f, "slow.ini"), cls.slow_server)
        off = ("--config", vis_support.windows_path(service_off))
        runs = {
            "sidecar": (cls.sidecar_track, "--at", "0.5", "--at", "2.5", *off),
            "tags": (cls.tagged_track, "--at", "1.0", *off),
            "none": (tone, "--at", "0.5", *off),
            "service": (cls.fetched_track, "--at", "2.0", "--config", service_on),
            "kept": (cls.kept_track, "--at", "2.0", "--config", service_on),
            "stamps": (cls.stamps_track, "--at", "2.0", *off),
        }
        with concurrent.futures.ThreadPoolExecutor(len(runs)) as pool:
            futures = {name: pool.submit(vis_support.hostsim_vis, BUILD, path,
                                         os.path.join(f, "shots-" + name), AREA, COLORS_ARG, *options)
                       for name, (path, *options) in runs.items()}
            cls.results = {name: fut.result() for name, fut in futures.items()}

    @classmethod
    def tearDownClass(cls):
        cls.server.shutdown()
        cls.slow_server.shutdown()
        shutil.rmtree(cls.folder, ignore_errors=True)

    def lrc_lines(self, run):
        return [line for line in self.results[run]["log"] if line.startswith("lrc:")]

    def rows_of_shot(self, run, at):
        r = self.results[run]
        shots = [s for s in r.get("shots", []) if abs(s["at"] - at) < 1e-6 and s["path"]]
        self.assertEqual(len(shots), 1, f"{run}: no shot at {at}: {r.get('error')}")
        return read_bmp(shots[0]["path"])[2]

    def colours_by_row(self, rows):
        """For each text row of the panel: (pixels of the active colour, of the inactive one)."""
        counts = []
        for top in range(0, AREA[1] - ROW + 1, ROW):
            band = [p for y in range(top, top + ROW) for p in rows[y]]
            counts.append((sum(near(p, ACTIVE, 8) for p in band),
                           sum(near(p, INACTIVE, 8) for p in band)))
        return counts

    def assert_panel(self, run, at, line_count, active):
        """line_count lines drawn from the top row, the active one in the active colour."""
        rows = self.rows_of_shot(run, at)
        where = f"{run} at {at}s"
        for row, (active_pixels, inactive_pixels) in enumerate(self.colours_by_row(rows)):
            if row == active:
                self.assertGreater(active_pixels, 20, f"{where}: row {row} has no active text")
                self.assertEqual(inactive_pixels, 0, f"{where}: row {row}")
            elif row < line_count:
                self.assertGreater(inactive_pixels, 20, f"{where}: row {row} has no text")
                self.assertEqual(active_pixels, 0, f"{where}: row {row} drawn active")
            else:
                self.assertEqual((active_pixels, inactive_pixels), (0, 0), f"{where}: row {row}")
        # What the text leaves uncovered keeps the host's colour 0.
        self.assertTrue(near(rows[AREA[1] - 1][0], COLOUR0, 0), f"{where}: {rows[AREA[1] - 1][0]}")

    def test_sidecar_lyrics_follow_the_playback_clock(self):
        self.assertIn("lrc: sidecar lyrics lines=4", self.lrc_lines("sidecar"))
        self.assert_panel("sidecar", 0.5, 4, 0)
        self.assert_panel("sidecar", 2.5, 4, 2)

    def test_a_line_of_megabytes_paints_at_the_hosts_rate(self):
        # Sixteen entries of the same line: drawn from its first characters, a paint costs what
        # any other does, so the host keeps its painting rate.
        r = self.results["stamps"]
        self.assertIn("lrc: sidecar lyrics lines=16", self.lrc_lines("stamps"))
        self.assertGreaterEqual(r["paints"], 0.75 * PAINTS_PER_SECOND * r["wall_seconds"],
                                f"{r['paints']} paints in {r['wall_seconds']:.2f} s")
        self.assertLess(r["thread_cpu_seconds"]["paint"], 0.5 * r["wall_seconds"])
        rows = self.rows_of_shot("stamps", 2.0)
        self.assertTrue(any(near(p, ACTIVE, 8) for row in rows for p in row), "no active line drawn")

    def test_lyrics_from_the_tags(self):
        self.assertIn("lrc: embedded lyrics lines=2", self.lrc_lines("tags"))
        self.assert_panel("tags", 1.0, 2, 0)

    def test_no_lyrics_and_service_off_leaves_the_fill(self):
        self.assertIn("lrc: no local lyrics and service off -> none", self.lrc_lines("none"))
        rows = self.rows_of_shot("none", 0.5)
        self.assertTrue(all(near(p, COLOUR0, 0) for row in rows for p in row))

    def test_service_lyrics_are_fetched_drawn_and_saved(self):
        port = self.server.server_address[1]
        base = f"http://127.0.0.1:{port}"
        search = f"{base}/?sh?Artist={hex_utf16(FETCH_ARTIST)}&Title={hex_utf16(FETCH_TITLE)}"
        track = vis_support.windows_path(self.fetched_track)
        expected = [
            f'lrc: no local lyrics, fetching from {base} (artist="{FETCH_ARTIST}" title="{FETCH_TITLE}")',
            f"lrc: search {search}",
            "lrc: download id=7 (score=15)",
            f'lrc: got {len(SERVED_LRC)} bytes, head="[00:00.00]uno..[00:01.00]dos..[00:09.00]tres.."',
            f"lrc: sidecar saved next to {track}",
            "lrc: ready lines=3 state=2",
        ]
        self.assertEqual(self.lrc_lines("service"), expected)
        # The "kept" run asks the same server the same at the same time, so requests interleave.
        queries = [urllib.parse.urlsplit(p).query for p in ServiceHandler.requests]
        sent = [q for q in queries if q in (search.split("?", 1)[1], "dl?Id=7&Code=1")]
        self.assertGreaterEqual(len(sent), 4, queries)  # this run's and the "kept" run's
        self.assertEqual(sent.count("dl?Id=7&Code=1") * 2, len(sent), "one download per search")
        self.assertEqual(sent[0], search.split("?", 1)[1], "a download before any search")
        with open(os.path.join(self.folder, "fetched.lrc"), "rb") as saved:
            self.assertEqual(saved.read(), SERVED_LRC.encode("utf-8"))
        self.assert_panel("service", 2.0, 3, 1)

    def test_fetched_lyrics_never_replace_a_file_already_there(self):
        track = vis_support.windows_path(self.kept_track)
        lines = self.lrc_lines("kept")
        self.assertEqual(lines[-2:], [f"lrc: sidecar already there, kept for {track}",
                                      "lrc: ready lines=3 state=2"], lines)
        with open(os.path.join(self.folder, "kept.lrc"), "rb") as kept:
            self.assertEqual(kept.read(), USERS_LRC)
        # The fetched lines are shown all the same.
        self.assert_panel("kept", 2.0, 3, 1)

    def test_unload_while_a_fetch_waits_on_the_service(self):
        # The host closes the track and unloads the plug-in while the fetch thread still waits for
        # the search answer; the thread must finish in code that is still there, and drop its find.
        track = os.path.join(self.folder, "unload.flac")
        shutil.copy(self.fetched_track, track)
        code, report = hostsim_play_and_unload(track, self.slow_service, 6000)
        self.assertEqual((code, report.get("unloaded")), (0, True), report.get("error"))
        # Kept mapped while the fetch waits, let go once it has ended.
        self.assertEqual((report["mapped_after_unload"], report["mapped_after_linger"]), (True, False))
        lines = [line for line in report["log"] if line.startswith("lrc:")]
        # The download after the late search answer proves the thread ran on after the unload.
        self.assertEqual(lines[-3], "lrc: download id=7 (score=15)", lines)
        self.assertEqual(lines[-1], "lrc: fetch stale, dropped", lines)
        self.assertFalse(os.path.exists(os.path.join(self.folder, "unload.lrc")))


if __name__ == "__main__":
    unittest.main()

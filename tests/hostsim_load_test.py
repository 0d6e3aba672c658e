#!/usr/bin/env python3
"""The plug-in as hostsim loads it: table, provider calls, host options, the warning box."""
import json
import os
import subprocess
import sys
import tempfile
import unittest

BUILD = sys.argv.pop(1)
RUN = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools", "run-windows.sh")


def hostsim(*args):
    out = subprocess.run(["bash", RUN, os.path.join(BUILD, "hostsim.exe"), *args],
                         capture_output=True, text=True, timeout=120)
    try:
        return json.loads(out.stdout)
    except ValueError:
        raise AssertionError(f"hostsim {args} printed no JSON:\n{out.stdout}\n{out.stderr}")


class Load(unittest.TestCase):
    def test_interface_4(self):
        r = hostsim("load")
        self.assertTrue(r["table"])
        self.assertEqual(r["flags"], "0x503")
        self.assertEqual(r["name"], "FFmpeg (audio+video)")
        self.assertEqual(r["vis_name"], "FFmpeg video / lyrics")
        self.assertEqual(r["provider_calls"], [11, 0, 2, 3, 4, 1])
        self.assertEqual([g["name"] for g in r["groups"]],
                         ["FFmpeg audio", "FFmpeg video (audio + video window)"])
        self.assertEqual([len(g["extensions"]) for g in r["groups"]], [65, 52])
        self.assertIn(3, r["filled_slots"])   # About
        self.assertIn(16, r["filled_slots"])  # seek granularity
        self.assertIn(31, r["filled_slots"])  # lyrics settings dialog
        for empty in (4, 9, 17, 19, 20, 21, 22, 23, 30):
            self.assertNotIn(empty, r["filled_slots"])
        loaded = [l for l in r["log"] if l.startswith("=== plugin loaded: ")]
        self.assertEqual(len(loaded), 1, r["log"])
        self.assertRegex(loaded[0], r"^=== plugin loaded: quenvo 1\.3 \| flags=0x503 \| FFmpeg \S+ \| protocols: (\w+ )+$")

    def test_host_options(self):
        cases = [
            (["--no-config-table"], True),
            (["--no-status-table"], True),
            (["--no-config-table", "--no-status-table", "--host-version", "0x03080000"], True),
            (["--interface", "5"], False),
        ]
        for args, table in cases:
            with self.subTest(args=args):
                r = hostsim("load", "--close-boxes", *args)
                self.assertEqual(r["table"], table)
                self.assertEqual(r.get("boxes", []), [])
                if table:
                    self.assertEqual(r["provider_calls"], [11, 0, 2, 3, 4, 1])
                else:
                    self.assertEqual(r["provider_calls"], [])
                    self.assertEqual(r["log"], [])

    def test_old_host_gets_one_warning(self):
        r = hostsim("load", "--interface", "3", "--close-boxes")
        self.assertFalse(r["table"])
        self.assertEqual(r["provider_calls"], [])
        self.assertEqual([b["text"] for b in r["boxes"]], ["quenvo requires XMPlay 3.8 or above."])


class Settings(unittest.TestCase):
    """The settings dialog over hostsim's settings file: OK stores what the dialog showed, which is
    what was loaded (defaults for the missing keys); the close box stores nothing."""

    KEYS = ["ServiceURL", "UseService", "SaveSidecar", "CurColor", "FontName", "FontSize", "OffsetTenths"]

    def test_ok_stores_what_was_loaded_and_close_stores_nothing(self):
        stored = "[FFmpeg video]\nCurColor=1193046\nFontName=Arial\nOffsetTenths=-25\nUseService=0\n"
        with tempfile.TemporaryDirectory(dir=BUILD) as folder:
            path = os.path.join(folder, "settings.ini")
            for ok in (False, True):
                with self.subTest(ok=ok):
                    with open(path, "w") as f:
                        f.write(stored)
                    r = hostsim("settings", "--config", "Z:" + path.replace("/", "\\"),
                                *(["--boxes-ok"] if ok else []))
                    self.assertTrue(r["shown"])
                    self.assertEqual([b["caption"] for b in r["boxes"]], ["FFmpeg lyrics"])
                    sets = [c for c in r["config_calls"] if c["op"].startswith("Set")]
                    if not ok:
                        self.assertEqual(sets, [])
                        with open(path) as f:
                            self.assertEqual(f.read(), stored)
                        continue
                    self.assertEqual([(c["section"], c["key"]) for c in sets],
                                     [("FFmpeg video", k) for k in self.KEYS])
                    self.assertEqual({k: str(v) for k, v in r["config"]["FFmpeg video"].items()}, {
                        "ServiceURL": "http://localhost:88", "UseService": "0", "SaveSidecar": "1",
                        "CurColor": "1193046", "FontName": "Arial", "FontSize": "18",
                        "OffsetTenths": "-25"})


if __name__ == "__main__":
    unittest.main(verbosity=2)

#!/usr/bin/env python3
"""The plug-in as hostsim loads it: table, provider calls, host options, the warning box."""
import json
import os
import subprocess
import sys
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


if __name__ == "__main__":
    unittest.main(verbosity=2)

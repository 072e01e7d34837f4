"""Touch commands over the TCP debug protocol: ostrel-run in TCP mode on the
demo game cartridge. The game has no touch mapper, so nothing replays scripts:
they stay queued, and the model's reports show what was injected.

Usage: touch_tcp_test.py <ostrel-run> <cart dir> <bios> <debug client dir>
"""

import os
import sys
import tempfile
import unittest

PROGRAM, CART_DIR, BIOS, CLIENT_DIR = sys.argv[1:5]
del sys.argv[1:5]
sys.path.insert(0, CLIENT_DIR)

from debug_client import TcpSession  # noqa: E402

ROM = os.path.join(CART_DIR, "demo_game.gba")


class TouchOverTcp(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        rom = os.path.join(self.dir.name, "demo_game.gba")
        with open(ROM, "rb") as src, open(rom, "wb") as dst:
            dst.write(src.read())
        self.session = TcpSession(PROGRAM, rom, BIOS, workdir=self.dir.name)
        self.c = self.session.client

    def tearDown(self):
        self.session.kill()
        self.dir.cleanup()

    def test_commands_reach_the_touch_model(self):
        c = self.c
        status = c.ask({"cmd": "touch_status"})
        self.assertTrue(status["ok"], status)
        self.assertEqual(status["script_pending"], 0)
        self.assertEqual(status["events"], 0)

        # Pointer events are stored at once, in view space by default.
        self.assertEqual(c.ask({"cmd": "touch_down", "x": 10, "y": 20, "pointer": "0x10"}), {"ok": True})
        self.assertEqual(c.ask({"cmd": "touch_move", "x": 250, "y": 20, "pointer": 16.7}), {"ok": True})
        self.assertEqual(c.ask({"cmd": "touch_up", "x": 250, "y": 20, "pointer": 16}), {"ok": True})
        events = c.ask({"cmd": "touch_events"})["events"]
        self.assertEqual([(e["pointer"], e["phase"], e["source"]) for e in events],
                         [(16, "down", "tcp"), (16, "move", "tcp"), (16, "up", "tcp")])
        self.assertEqual((events[0]["vx"], events[0]["vy"], events[0]["in_view"]), (10, 20, True))
        self.assertFalse(events[1]["in_view"])  # x 250 is past the 240-pixel view
        self.assertEqual(len(c.ask({"cmd": "touch_events", "since": events[1]["seq"]})["events"]), 1)

        # Without a window the model keeps its constructed geometry: 240 x 160
        # view pixels shown four times as large.
        self.assertEqual((events[1]["dx"], events[1]["dy"]), (1000, 80))

        self.assertEqual(c.ask({"cmd": "touch_back"}), {"ok": True})
        reply = c.ask({"cmd": "touch_gestures"})
        gestures = reply["gestures"]
        # The pointer moved far past the slop: a drag, recognised at once on
        # the host clock; then the injected back.
        self.assertEqual(gestures[0]["kind"], "drag_begin")
        self.assertIn("drag_end", [g["kind"] for g in gestures])
        self.assertEqual(gestures[-1]["kind"], "back")
        self.assertEqual(gestures[-1]["source"], "tcp")
        self.assertEqual(reply["total"], len(gestures))
        self.assertEqual(c.ask({"cmd": "touch_gestures", "since": gestures[-2]["seq"]})["gestures"], [gestures[-1]])

        # Scripts are answered and queued; a new one replaces the waiting one.
        self.assertEqual(c.ask({"cmd": "touch_tap", "x": 30, "y": 40}), {"ok": True, "queued_steps": 2})
        self.assertEqual(c.ask({"cmd": "touch_status"})["script_pending"], 2)
        self.assertEqual(c.ask({"cmd": "touch_drag", "points": [[10, 10], [20, 20], [30, 30]]}),
                         {"ok": True, "queued_steps": 4})
        self.assertEqual(c.ask({"cmd": "touch_three_finger_tap", "x": 100, "y": 50}),
                         {"ok": True, "queued_steps": 6})
        self.assertEqual(c.ask({"cmd": "touch_drag", "points": [[10, 10]]}),
                         {"ok": False, "error": "touch_drag needs points:[[x,y],...] (>=2)"})
        self.assertEqual(c.ask({"cmd": "touch_script", "steps": [{"phase": "DOWN"}]}),
                         {"ok": False, "error": "touch_script step needs phase down|move|up|cancel"})
        self.assertEqual(c.ask({"cmd": "touch_nope"}), {"ok": False, "error": "unknown touch command"})
        status = c.ask({"cmd": "touch_status"})
        self.assertEqual(status["script_pending"], 6)
        self.assertEqual(status["events"], 3)
        self.assertEqual((status["claims"], status["view"], status["drawable"]), (0, [240, 160], [960, 640]))

        # Running the game replays nothing: it has no touch mapper, so no
        # frame hook advances the model.
        self.assertTrue(c.ask({"cmd": "run_frames", "n": 10})["ok"])
        status = c.ask({"cmd": "touch_status"})
        self.assertEqual((status["script_pending"], status["events"], status["synth_frames"]), (6, 3, 0))
        self.assertFalse(status["script_clock"])
        self.assertEqual([e["frame"] for e in c.ask({"cmd": "touch_events"})["events"]], [0, 0, 0])
        self.assertEqual(c.ask({"cmd": "key_synth", "limit": "0x10"}), {"ok": True, "total": 0, "samples": []})
        self.assertEqual(c.ask({"cmd": "touch_script", "steps": []}), {"ok": True, "queued_steps": 0})
        self.assertEqual(c.ask({"cmd": "touch_status"})["script_pending"], 0)

        # Other lines go on to the debug command set.
        self.assertTrue(c.ask({"cmd": "touchdown"}).get("ok") is not True)
        self.assertEqual(c.ask({"cmd": "quit"}), {"ok": True, "bye": True})
        code, _, err = self.session.finish()
        self.assertEqual(code, 0, err)


if __name__ == "__main__":
    unittest.main()

"""ostrel-run with a window and the observe server beside it (run under
xvfb-run): read commands answered through the emulation thread, savestates
through the mailbox, no stepping.

Usage: observe_mode_test.py <ostrel-run> <cart dir> <bios>
"""

import os
import signal
import subprocess
import sys
import tempfile
import unittest

from debug_client import Client, free_port, program_in, sha1, wait_for

PROGRAM, CART_DIR, BIOS = sys.argv[1:4]
del sys.argv[1:4]

ROM = os.path.join(CART_DIR, "demo_game.gba")
DISPCNT_TEXT = 0x1140


class ObserveModeTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.rom = os.path.join(self.dir.name, "demo_game.gba")
        with open(ROM, "rb") as src, open(self.rom, "wb") as dst:
            dst.write(src.read())
        self.port = free_port()
        env = {k: v for k, v in os.environ.items() if not k.startswith("OSTREL_")}
        env.update({"SDL_AUDIODRIVER": "dummy", "SDL_RENDER_DRIVER": "software"})
        self.proc = subprocess.Popen(
            [program_in(PROGRAM, self.dir.name), "--rom", self.rom, "--rom-sha1", sha1(self.rom), "--bios", BIOS, "--bios-sha1", sha1(BIOS),
             "--window", "--tcp-observe", str(self.port)],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env, cwd=self.dir.name)
        self.c = Client(self.port)

    def tearDown(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.communicate()
        self.dir.cleanup()

    def test_reads_and_mailbox_savestates_beside_the_window(self):
        c = self.c
        self.assertEqual(c.ask({"cmd": "ping"}), {"ok": True, "who": "ostrel_native"})
        status = c.ask({"cmd": "run_status"})
        self.assertEqual((status["run"], status["parked"]), ("windowed", False))
        # The game runs on its own: the published frame moves on.
        first = c.ask({"cmd": "frame"})["frame"]
        wait_for(lambda: c.ask({"cmd": "frame"})["frame"] > first + 3)

        io = c.ask({"cmd": "read_io", "addr": 0x04000000, "len": 2})
        self.assertTrue(io["ok"], io)
        self.assertEqual(int.from_bytes(bytes.fromhex(io["data"]), "little"), DISPCNT_TEXT)
        regs = c.ask({"cmd": "registers"})
        self.assertTrue(regs["ok"], regs)
        self.assertEqual(regs["cpsr"] & 0x1F, 0x1F)
        self.assertTrue(c.ask({"cmd": "state_hash"})["ok"])
        self.assertEqual(c.ask({"cmd": "step"}), {"ok": False, "error": "step callback not wired"})

        path = os.path.join(self.dir.name, "observe.state")
        self.assertEqual(c.ask({"cmd": "savestate_save", "path": path}), {"ok": True, "saved": path})
        self.assertGreater(os.path.getsize(path), 0)
        self.assertTrue(c.ask({"cmd": "savestate_load", "path": path})["ok"])
        bad = c.ask({"cmd": "savestate_load", "path": os.path.join(self.dir.name, "none.state")})
        self.assertFalse(bad["ok"])

        # The observe server's quit ends only the server; the window session
        # ends on its own terms.
        self.assertEqual(c.ask({"cmd": "quit"}), {"ok": True, "bye": True})
        c.close()
        self.proc.send_signal(signal.SIGINT)
        out, err = self.proc.communicate(timeout=60)
        out, err = out.decode(errors="replace"), err.decode(errors="replace")
        self.assertEqual(self.proc.returncode, 0, err)
        self.assertIn("[ostrel:runtime] windowed observe TCP on 127.0.0.1:%d (reads, touch_*, game commands, "
                      "queued savestates; no step)" % self.port, err)
        self.assertIn('observer_savestate_saved path="%s" ok=1' % path, out)
        self.assertIn('observer_savestate_loaded path="%s" ok=1' % path, out)
        self.assertIn('observer_savestate_loaded path="%s" ok=0' % os.path.join(self.dir.name, "none.state"), out)


if __name__ == "__main__":
    unittest.main(verbosity=2)

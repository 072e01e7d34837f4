"""ostrel-run in TCP mode on the demo game cartridge, driven over 127.0.0.1.

Usage: tcp_mode_test.py <ostrel-run> <cart dir> <bios>
"""

import json
import os
import signal
import sys
import tempfile
import unittest

from debug_client import Client, TcpSession, elf_symbols, wait_for

PROGRAM, CART_DIR, BIOS = sys.argv[1:4]
del sys.argv[1:4]

ROM = os.path.join(CART_DIR, "demo_game.gba")
SYMBOLS = elf_symbols(os.path.join(CART_DIR, "demo_game.elf"))

KEYS_RELEASED = 0x3FF
KEY_A = 0x001
DISPCNT_TEXT = 0x1140
DISPCNT_BITMAP = 0x1443
VAR_FRAMES = 0x03000004


def rgb15(r, g, b):
    return r | g << 5 | b << 10


def word(reply, at=0):
    return int.from_bytes(bytes.fromhex(reply["data"])[at:at + 4], "little")


def half(reply, at=0):
    return int.from_bytes(bytes.fromhex(reply["data"])[at:at + 2], "little")


class TcpModeTest(unittest.TestCase):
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

    def quit(self):
        self.assertEqual(self.c.ask({"cmd": "quit"}), {"ok": True, "bye": True})
        return self.session.finish()

    def dispcnt(self):
        reply = self.c.ask({"cmd": "read_io", "addr": 0x04000000, "len": 2})
        self.assertTrue(reply["ok"], reply)
        return half(reply)

    def test_drives_the_game_and_quits_with_code_zero(self):
        c = self.c
        self.assertEqual(c.ask({"cmd": "ping"}), {"ok": True, "who": "ostrel_native"})
        status = c.ask({"cmd": "run_status"})
        self.assertEqual((status["run"], status["parked"]), ("paused", True))

        # Frames: a frame runs to the next vblank start, so from the first
        # one on the PPU counter and the game's own vblank count move by one.
        self.assertTrue(c.ask({"cmd": "run_frames", "n": 1})["ok"])
        start = c.ask({"cmd": "frame"})["frame"]
        reply = c.ask({"cmd": "run_frames", "n": 5})
        self.assertEqual((reply["ok"], reply["frames"], reply["frame"]), (True, 5, start + 5))
        before = word(c.ask({"cmd": "read_iwram", "addr": VAR_FRAMES, "len": 4}))
        self.assertTrue(c.ask({"cmd": "step"})["ok"])
        self.assertEqual(word(c.ask({"cmd": "read_iwram", "addr": VAR_FRAMES, "len": 4})), before + 1)
        self.assertEqual(c.ask({"cmd": "run_status"})["run"], "paused")

        # One step at a time: the step counter counts each.
        steps = c.ask({"cmd": "counters"})["steps"]
        for _ in range(3):
            self.assertTrue(c.ask({"cmd": "step_inst"})["ok"])
        self.assertEqual(c.ask({"cmd": "counters"})["steps"], steps + 3)

        regs = c.ask({"cmd": "registers"})
        # The game's system-mode stack and its I/O base register (IO + 0x200).
        self.assertEqual(regs["cpsr"] & 0x1F, 0x1F)
        self.assertEqual((regs["r13"], regs["r10"]), (0x03007F00, 0x04000200))

        # The text screen, then A pressed: the bitmap screen with its gradient.
        self.assertEqual(self.dispcnt(), DISPCNT_TEXT)
        self.assertTrue(c.ask({"cmd": "set_keyinput", "value": KEYS_RELEASED & ~KEY_A})["ok"])
        # Drawing the bitmap takes the game several frames.
        self.assertTrue(c.ask({"cmd": "run_frames", "n": 12})["ok"])
        c.ask({"cmd": "set_keyinput", "value": KEYS_RELEASED})
        self.assertEqual(self.dispcnt(), DISPCNT_BITMAP)
        x, y = 100, 60
        pixel = c.ask({"cmd": "read_vram", "addr": 0x06000000 + (y * 240 + x) * 2, "len": 2})
        self.assertEqual(half(pixel), rgb15(x >> 3, y >> 3, (x + y) >> 4))

        # The screenshot shows that pixel as RGB888 (5-bit channel << 3).
        c.ask({"cmd": "run_frames", "n": 1})
        shot = c.ask({"cmd": "screenshot"})
        self.assertEqual((shot["w"], shot["h"]), (240, 160))
        rgb = bytes.fromhex(shot["data"])[(y * 240 + x) * 3:(y * 240 + x) * 3 + 3]
        self.assertEqual([v >> 3 for v in rgb], [x >> 3, y >> 3, (x + y) >> 4])

        audio = c.ask({"cmd": "audio_samples", "n": 64})
        self.assertTrue(audio["ok"], audio)
        self.assertGreater(audio["samples_generated"], 0)
        self.assertTrue(c.ask({"cmd": "audio_state"})["ok"])
        trace = c.ask({"cmd": "runtime_trace", "max": 8})
        self.assertTrue(trace["ok"], trace)

        code, out, err = self.quit()
        self.assertEqual(code, 0, err)

    def test_savestate_round_trip_restores_the_state_hash(self):
        c = self.c
        c.ask({"cmd": "run_frames", "n": 3})
        saved = c.ask({"cmd": "state_hash"})
        path = os.path.join(self.dir.name, "a.state")
        self.assertEqual(c.ask({"cmd": "savestate_save", "path": path}), {"ok": True, "saved": path})
        frame = c.ask({"cmd": "frame"})["frame"]

        c.ask({"cmd": "set_keyinput", "value": KEYS_RELEASED & ~KEY_A})
        c.ask({"cmd": "run_frames", "n": 4})
        self.assertNotEqual(c.ask({"cmd": "state_hash"})["hash"], saved["hash"])

        loaded = c.ask({"cmd": "savestate_load", "path": path})
        self.assertTrue(loaded["ok"], loaded)
        self.assertEqual(loaded["frame"], frame)
        after = c.ask({"cmd": "state_hash"})
        for region in ("iwram", "ewram", "vram", "pal", "oam"):
            self.assertEqual(after[region], saved[region], region)
        self.assertEqual(self.dispcnt(), DISPCNT_TEXT)

        missing = c.ask({"cmd": "savestate_load", "path": os.path.join(self.dir.name, "none.state")})
        self.assertFalse(missing["ok"])
        code, _, err = self.quit()
        self.assertEqual(code, 0, err)

    def test_savestate_load_refuses_files_no_state_can_be(self):
        c = self.c
        c.ask({"cmd": "run_frames", "n": 2})
        before = c.ask({"cmd": "state_hash"})
        huge = os.path.join(self.dir.name, "huge.state")
        with open(huge, "wb") as f:
            f.truncate(64 << 30)  # sparse: nothing is on disk
        fifo = os.path.join(self.dir.name, "fifo.state")
        os.mkfifo(fifo)
        reply = c.ask({"cmd": "savestate_load", "path": huge})
        self.assertFalse(reply["ok"])
        self.assertRegex(reply["error"], r"^snapshot: %s: too large: 68719476736 bytes, a state is at most \d+ bytes$"
                         % huge)
        # A FIFO without a writer is refused at once.
        self.assertEqual(c.ask({"cmd": "savestate_load", "path": fifo}),
                         {"ok": False, "error": "snapshot: %s: not a regular file" % fifo})
        # The server and the machine are as they were.
        self.assertEqual(c.ask({"cmd": "state_hash"}), before)
        code, _, err = self.quit()
        self.assertEqual(code, 0, err)

    def test_file_writing_commands_write_only_regular_files(self):
        c = self.c
        c.ask({"cmd": "run_frames", "n": 2})
        d = self.dir.name
        victim = os.path.join(d, "victim")
        with open(victim, "w") as f:
            f.write("not a state")
        os.symlink(victim, os.path.join(d, "link.state"))
        os.mkfifo(os.path.join(d, "fifo.state"))
        os.mkdir(os.path.join(d, "folder.state"))
        refused = [(os.path.join(d, "link.state"), "a symbolic link"), (os.path.join(d, "fifo.state"), "a FIFO"),
                   (os.path.join(d, "folder.state"), "a folder"), ("/dev/null", "a device")]
        for cmd in ("savestate_save", "fp_save"):
            for path, what in refused:
                self.assertEqual(c.ask({"cmd": cmd, "path": path}),
                                 {"ok": False, "error": "not a regular file (%s): %s" % (what, path)}, (cmd, path))
        with open(victim) as f:
            self.assertEqual(f.read(), "not a state")
        self.assertEqual(os.listdir(os.path.join(d, "folder.state")), [])

        # A relative path lands in the session's folder, over the old file.
        with open(os.path.join(d, "rel.state"), "w") as f:
            f.write("old")
        self.assertEqual(c.ask({"cmd": "savestate_save", "path": "rel.state"}), {"ok": True, "saved": "rel.state"})
        with open(os.path.join(d, "rel.state"), "rb") as f:
            self.assertEqual(f.read(4), b"GBAS")
        self.assertFalse(os.path.exists(os.path.join(d, "rel.state.tmp")))

        # A path that is not UTF-8 comes back in an error a strict parser takes.
        c.raw(b'{"cmd":"savestate_load","path":"' + os.path.join(d, "x").encode() + b'\xff\xfe.state"}\n')
        reply = json.loads(c.line())
        self.assertFalse(reply["ok"])
        self.assertIn("x\ufffd\ufffd.state", reply["error"])
        code, _, err = self.quit()
        self.assertEqual(code, 0, err)

    def test_fp_save_that_writes_no_file_says_why(self):
        c = self.c
        c.ask({"cmd": "run_frames", "n": 2})
        path = os.path.join(self.dir.name, "run.gfp")
        self.assertEqual(c.ask({"cmd": "fp_save", "path": path}),
                         {"ok": False, "error": "no instruction fingerprints recorded "
                                                "(start the session with OSTREL_INSN_TRACE=1)"})
        self.assertEqual(self.quit()[0], 0)

        self.session = TcpSession(PROGRAM, os.path.join(self.dir.name, "demo_game.gba"), BIOS,
                                  workdir=self.dir.name, env={"OSTREL_INSN_TRACE": "1"})
        self.c = c = self.session.client
        # The trace is on, but nothing has run yet.
        self.assertEqual(c.ask({"cmd": "fp_save", "path": path}),
                         {"ok": False, "error": "no instruction fingerprints recorded yet: no guest instruction has "
                                                "run since the session started"})
        self.assertFalse(os.path.exists(path))
        c.ask({"cmd": "run_frames", "n": 2})
        missing = os.path.join(self.dir.name, "missing", "run.gfp")
        self.assertEqual(c.ask({"cmd": "fp_save", "path": missing}),
                         {"ok": False, "error": "could not write %s: No such file or directory" % missing})
        self.assertFalse(os.path.exists(os.path.dirname(missing)))
        # A file that is there, in a folder that takes no new file.
        self.assertEqual(c.ask({"cmd": "fp_save", "path": "/proc/self/mem"}),
                         {"ok": False, "error": "could not write /proc/self/mem: no file can be made in the folder "
                                                "/proc/self"})
        reply = c.ask({"cmd": "fp_save", "path": path})
        self.assertTrue(reply["ok"], reply)
        self.assertGreater(reply["count"], 0)
        with open(path, "rb") as f:
            self.assertEqual(f.read(4), b"GFP1")
        self.assertEqual(self.quit()[0], 0)

    def test_load_state_at_start_is_in_place_before_the_first_command(self):
        c = self.c
        c.ask({"cmd": "set_keyinput", "value": KEYS_RELEASED & ~KEY_A})
        c.ask({"cmd": "run_frames", "n": 12})
        saved = c.ask({"cmd": "state_hash"})
        frame = c.ask({"cmd": "frame"})["frame"]
        path = os.path.join(self.dir.name, "start.state")
        self.assertTrue(c.ask({"cmd": "savestate_save", "path": path})["ok"])
        self.assertEqual(self.quit()[0], 0)

        self.session = TcpSession(PROGRAM, os.path.join(self.dir.name, "demo_game.gba"), BIOS,
                                  extra=["--load-state", path], workdir=self.dir.name)
        self.c = c = self.session.client
        self.assertEqual(c.ask({"cmd": "frame"})["frame"], frame)
        after = c.ask({"cmd": "state_hash"})
        for region in ("iwram", "ewram", "vram", "pal", "oam"):
            self.assertEqual(after[region], saved[region], region)
        self.assertEqual(self.dispcnt(), DISPCNT_BITMAP)
        code, out, err = self.quit()
        self.assertEqual(code, 0, err)
        self.assertIn('savestate_loaded path="%s"' % path, out)

    def test_machine_commands_wait_for_a_parked_worker(self):
        c = self.c
        c.ask({"cmd": "run_frames", "n": 1})
        self.assertEqual(c.ask({"cmd": "continue"})["run"], "running")
        wait_for(lambda: c.ask({"cmd": "run_status"})["parked"] is False)
        # Never parked implicitly: these answer the error while it runs.
        for request in ({"cmd": "registers"}, {"cmd": "read_iwram", "addr": 0x03000000, "len": 4},
                        {"cmd": "set_keyinput", "value": 0x3FF}, {"cmd": "step_inst"}, {"cmd": "state_hash"}):
            reply = c.ask(request)
            self.assertEqual(reply, {"ok": False, "error": "core not parked (running/wedged) \u2014 pause first"},
                             request)
        self.assertEqual(c.ask({"cmd": "run_status"})["run"], "running")
        paused = c.ask({"cmd": "pause"})
        self.assertEqual((paused["run"], paused["parked"]), ("paused", True))
        self.assertTrue(c.ask({"cmd": "registers"})["ok"])

        # A savestate parks a run first and leaves it parked.
        c.ask({"cmd": "continue"})
        path = os.path.join(self.dir.name, "run.state")
        self.assertTrue(c.ask({"cmd": "savestate_save", "path": path})["ok"])
        self.assertEqual(c.ask({"cmd": "run_status"})["run"], "paused")
        code, _, err = self.quit()
        self.assertEqual(code, 0, err)

    def test_break_address_stops_a_run_before_it(self):
        c = self.c
        draw = SYMBOLS["draw_bitmap"]
        c.ask({"cmd": "run_frames", "n": 2})
        self.assertEqual(c.ask({"cmd": "set_break_pc", "value": draw}), {"ok": True})
        c.ask({"cmd": "set_keyinput", "value": KEYS_RELEASED & ~KEY_A})
        c.ask({"cmd": "continue"})
        status = wait_for(lambda: (lambda s: s if s["parked"] and s["run"] == "paused" else None)(
            c.ask({"cmd": "run_status"})))
        self.assertEqual(int(status["pc"], 16), draw)
        # Stopped before the bitmap was drawn and shown.
        self.assertEqual(self.dispcnt(), DISPCNT_TEXT)
        self.assertEqual(c.ask({"cmd": "set_break_pc", "value": 0}), {"ok": True})
        self.assertTrue(c.ask({"cmd": "run_frames", "n": 12})["ok"])
        self.assertEqual(self.dispcnt(), DISPCNT_BITMAP)
        code, _, err = self.quit()
        self.assertEqual(code, 0, err)

    def test_browser_shaped_post_is_refused_and_runs_nothing(self):
        c = self.c
        start = c.ask({"cmd": "frame"})["frame"]
        c.close()
        body = '{"cmd":"run_frames","n":5}\n{"cmd":"quit"}\n'
        post = ("POST / HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nContent-Type: text/plain\r\n"
                "Content-Length: %d\r\n\r\n%s" % (self.session.port, len(body), body))
        web = Client(self.session.port)
        web.raw(post.encode())
        reply = web.line()
        self.assertIn('"ok":false', reply)
        # The connection ends after the refusal: nothing of the body is read.
        web.sock.settimeout(10)
        rest = b""
        while True:
            chunk = web.sock.recv(4096)
            if not chunk:
                break
            rest += chunk
        self.assertEqual(rest, b"")
        web.close()

        self.session.client = self.c = c = Client(self.session.port)
        self.assertEqual(c.ask({"cmd": "frame"})["frame"], start)
        self.assertEqual(self.session.proc.poll(), None)
        code, _, err = self.quit()
        self.assertEqual(code, 0, err)

    def test_interrupt_ends_the_session_normally(self):
        self.assertTrue(self.c.ask({"cmd": "run_frames", "n": 2})["ok"])
        self.session.proc.send_signal(signal.SIGINT)
        code, _, err = self.session.finish()
        self.assertEqual(code, 0, err)


if __name__ == "__main__":
    unittest.main(verbosity=2)

"""The deep-call cartridge translated into a native runner, run in TCP mode:
its 1,000 nested guest calls nest as host calls on the guest worker.

Usage: deep_call_test.py <native runner> <cart dir> <bios>
"""

import os
import sys
import tempfile
import unittest

from debug_client import TcpSession

PROGRAM, CART_DIR, BIOS = sys.argv[1:4]
del sys.argv[1:4]

DEPTH = 1000
DONE_MAGIC = 0xDEE9CA11


class DeepCallTest(unittest.TestCase):
    def test_recursion_completes_on_the_worker(self):
        with tempfile.TemporaryDirectory() as d:
            rom = os.path.join(d, "deep_call.gba")
            with open(os.path.join(CART_DIR, "deep_call.gba"), "rb") as src, open(rom, "wb") as dst:
                dst.write(src.read())
            session = TcpSession(PROGRAM, rom, BIOS, workdir=d)
            try:
                c = session.client
                self.assertTrue(c.ask({"cmd": "run_frames", "n": 30})["ok"])
                reply = c.ask({"cmd": "read_iwram", "addr": 0x03000000, "len": 8})
                data = bytes.fromhex(reply["data"])
                self.assertEqual(int.from_bytes(data[0:4], "little"), DONE_MAGIC)
                self.assertEqual(int.from_bytes(data[4:8], "little"), DEPTH * (DEPTH + 1) // 2)
                self.assertEqual(c.ask({"cmd": "quit"})["bye"], True)
                code, _, err = session.finish()
                self.assertEqual(code, 0, err)
                self.assertNotIn("FORCE-INTERP", err)
            finally:
                session.kill()


if __name__ == "__main__":
    unittest.main(verbosity=2)

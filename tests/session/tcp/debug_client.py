"""A line client of the debug server and a TCP-mode session to drive it."""

import json
import os
import socket
import struct
import subprocess
import time


def free_port():
    """A port nothing listens on right now: bind to port 0 and read it back."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def elf_symbols(path):
    """Name -> value of the symbols of a 32-bit little-endian ELF file."""
    data = open(path, "rb").read()
    shoff, = struct.unpack_from("<I", data, 0x20)
    shentsize, shnum = struct.unpack_from("<HH", data, 0x2E)
    sections = [struct.unpack_from("<IIIIIIIIII", data, shoff + i * shentsize) for i in range(shnum)]
    out = {}
    for sec in sections:
        if sec[1] != 2:  # SHT_SYMTAB
            continue
        strtab = sections[sec[6]]
        for at in range(sec[4], sec[4] + sec[5], 16):
            name_off, value = struct.unpack_from("<II", data, at)
            end = data.index(b"\0", strtab[4] + name_off)
            name = data[strtab[4] + name_off:end].decode()
            if name:
                out[name] = value
    return out


class Client:
    def __init__(self, port, timeout=60.0):
        deadline = time.monotonic() + timeout
        while True:
            try:
                self.sock = socket.create_connection(("127.0.0.1", port), timeout=timeout)
                break
            except OSError:
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.05)
        self.buf = b""

    def raw(self, data):
        self.sock.sendall(data)

    def line(self):
        while b"\n" not in self.buf:
            chunk = self.sock.recv(1 << 16)
            if not chunk:
                raise EOFError("server closed the connection")
            self.buf += chunk
        text, self.buf = self.buf.split(b"\n", 1)
        return text.decode()

    def ask(self, request):
        self.raw((json.dumps(request) if isinstance(request, dict) else request).encode() + b"\n")
        return json.loads(self.line())

    def close(self):
        self.sock.close()


def program_in(program, folder):
    """A link to `program` in `folder`, to start it by: the program keeps the
    paths it remembers (bios.cfg, rom.cfg) beside the path it was started by,
    so a test's run leaves nothing beside the build's programs."""
    link = os.path.join(folder, os.path.basename(program))
    if not os.path.lexists(link):
        os.symlink(os.path.abspath(program), link)
    return link


class TcpSession:
    """ostrel-run (or a native runner) in TCP mode on a free port, started
    from `workdir`, the test's own folder."""

    def __init__(self, program, rom, bios, workdir, extra=(), env=None):
        self.port = free_port()
        args = [program_in(program, workdir), "--rom", rom, "--bios", bios, "--rom-sha1", sha1(rom), "--bios-sha1", sha1(bios), "--tcp", str(self.port)]
        args += list(extra)
        full_env = {k: v for k, v in os.environ.items() if not k.startswith("OSTREL_")}
        full_env.update(env or {})
        self.proc = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=full_env,
                                     cwd=workdir)
        self.client = Client(self.port)

    def finish(self, timeout=60):
        self.client.close()
        out, err = self.proc.communicate(timeout=timeout)
        return self.proc.returncode, out.decode(errors="replace"), err.decode(errors="replace")

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.communicate()


def sha1(path):
    import hashlib
    with open(path, "rb") as f:
        return hashlib.sha1(f.read()).hexdigest()


def wait_for(predicate, timeout=30.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(0.02)
    raise AssertionError("condition not met in time")

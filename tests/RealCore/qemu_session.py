"""QEMU for the real-core tests: a machine whose serial console is read as it
comes, with its port writes traced to a file and a gdb stub to attach to."""
import pathlib
import socket
import sys
import subprocess
import threading
import time


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Qemu:
    """A QEMU machine. Serial console on stdio; every device write traced to
    ports.log in the scratch folder; gdb stub on self.gdb_port (stopped at
    reset when `stopped`)."""

    def __init__(self, binary, args, scratch: pathlib.Path, stopped=False):
        self.scratch = scratch
        self.gdb_port = free_port()
        cmd = [binary, "-nographic", "-no-reboot", "-net", "none", "-m", "256",
               "-trace", "memory_region_ops_write", "-D", str(scratch / "ports.log"),
               "-gdb", f"tcp:127.0.0.1:{self.gdb_port}"] + (["-S"] if stopped else []) + args
        self.started = time.monotonic()
        self.proc = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                     cwd=scratch)
        self.output = bytearray()
        self.lock = threading.Lock()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        while True:
            chunk = self.proc.stdout.read1(4096)
            if not chunk:
                return
            with self.lock:
                self.output += chunk

    def text(self) -> str:
        with self.lock:
            return self.output.decode("latin-1")

    def wait_for(self, what, timeout: float) -> bool:
        """Waits until what(self) is true; False on timeout or exit."""
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            if what(self):
                return True
            if self.proc.poll() is not None:
                return what(self)
            time.sleep(0.1)
        return False

    def type(self, text: str):
        self.proc.stdin.write(text.encode())
        self.proc.stdin.flush()

    def elapsed(self) -> float:
        return time.monotonic() - self.started

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()


def post_writes(qemu: Qemu, port: int, limit: int):
    """The 32-bit values written to port (byte by byte, as QEMU's trace of the
    port shows them), at most limit of them."""
    log = qemu.scratch / "ports.log"
    if not log.exists():
        return []
    values, current = [], {}
    with open(log, "rb") as trace:
        for line in trace:
            if b"name 'ioport80'" not in line:
                continue
            fields = line.split()
            addr = int(fields[fields.index(b"addr") + 1], 16)
            value = int(fields[fields.index(b"value") + 1], 16)
            if addr == port and current:
                values.append(sum(v << (8 * (a - port)) for a, v in current.items()))
                current = {}
                if len(values) >= limit:
                    break
            current[addr] = value
    return values


def insert_platform(imagetool, firmware, platform: pathlib.Path, *payload):
    """Makes PLATFORM, the firmware image with the payload put in by imagetool insert, and prints
    what imagetool said and how long it took; no PLATFORM is left when it fails. The finished
    process, or None when it failed."""
    platform.parent.mkdir(parents=True, exist_ok=True)
    platform.unlink(missing_ok=True)
    started = time.monotonic()
    placed = subprocess.run([imagetool, "insert", str(firmware), str(platform), *payload],
                            capture_output=True, text=True)
    print(placed.stdout + placed.stderr + f"insert took {time.monotonic() - started:.1f} s")
    if placed.returncode != 0:
        platform.unlink(missing_ok=True)
        return None
    return placed


def verdict(failures) -> int:
    """Prints each failure; the test's exit code."""
    for failure in failures:
        print("FAIL: " + failure)
    return 1 if failures else 0


def independent_parser_failures(image: pathlib.Path, *modules):
    """UEFIExtract's complaints about a platform image and about the modules
    in it (tests/Tools/volume_report.py), as failures."""
    script = pathlib.Path(__file__).parent.parent / "Tools" / "volume_report.py"
    run = subprocess.run([sys.executable, str(script), str(image)] + list(modules), capture_output=True, text=True)
    if run.returncode == 0:
        return []
    return ["UEFIExtract: " + line for line in run.stdout.splitlines() if "|" not in line][:20] or ["UEFIExtract failed"]

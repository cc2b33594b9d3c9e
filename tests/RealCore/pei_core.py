#!/usr/bin/env python3
"""A PEIM on a real PEI core: `imagetool insert` puts the PEIM file into the
PEI volume of the IA-32 OVMF firmware (inside its LZMA section), based for the
place where it lands, with no a priori entry: the core dispatches it as any
PEIM, by its dependency expression. Then QEMU boots it and gdb, through the
stub, shows the core calling the entry point and the entry point returning
EFI_SUCCESS.

Where the core runs the entry is its choice. A PEIM dispatched before memory
is installed runs in place; one dispatched after it (as a file at the end of
OVMF's PEI volume is) is copied into permanent memory first and runs there.
gdb therefore breaks at the entry in place and also follows each copy of the
image's code (a read watchpoint on an entry byte; a copy reads it with ESI and
writes it at EDI) to break at the entry in the copy.

The platform image is made apart (place), before the boots, so that the
slow repacking of the LZMA section does not count in a boot's time and
several placings can run at once; the insert's report, which names the entry
point where the PEIM lands, is kept beside the image.

Usage: pei_core.py place PLATFORM.fd IMAGETOOL IMAGE.te PEIM_GUID DEPEX
       pei_core.py boot PLATFORM.fd"""
import pathlib
import re
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, str(pathlib.Path(__file__).parent))
from qemu_session import Qemu, independent_parser_failures, insert_platform, verdict  # noqa: E402

OVMF = pathlib.Path("/usr/share/OVMF")
CODE, VARS = OVMF / "OVMF32_CODE_4M.secboot.fd", OVMF / "OVMF32_VARS_4M.fd"
GDB_LIMIT = 90  # seconds; the entry is usually reached within 20

GDB_SESSION = """
import gdb
def say(text):
    print("session: " + text, flush=True)
def register(name):
    return int(gdb.parse_and_eval("$" + name)) & 0xFFFFFFFF
entry, watched = {entry:#x}, {entry:#x} + 4
entries = {{entry: "in place"}}
gdb.execute(f"break *{{entry:#x}}", to_string=True)
gdb.execute(f"rwatch *(unsigned char *) {{watched:#x}}", to_string=True)
returns = None
for _ in range(60):
    gdb.execute("continue", to_string=True)
    pc, esi, edi = register("pc"), register("esi"), register("edi")
    if returns is not None and pc == returns:
        say(f"entry returned: EAX {{register('eax'):#x}}")
        break
    if pc in entries:
        esp = register("esp")
        returns = int.from_bytes(bytes(gdb.selected_inferior().read_memory(esp, 4)), "little")
        say(f"entry reached {{entries[pc]}}: pc {{pc:#x}}, returns to {{returns:#x}}")
        gdb.execute("delete")
        gdb.execute(f"break *{{returns:#x}}", to_string=True)
    elif watched < esi <= watched + 16 and edi != esi:
        copy = entry + edi - esi
        if copy not in entries:
            entries[copy] = f"in a copy made at pc {{pc:#x}}"
            gdb.execute(f"break *{{copy:#x}}", to_string=True)
            say(f"image copied: its entry point lies at {{copy:#x}}")
gdb.execute("delete")
gdb.execute("detach")
"""


def run_gdb(qemu: Qemu, session: str, scratch: pathlib.Path):
    """Runs the session in gdb attached to QEMU, at most GDB_LIMIT seconds;
    its progress lines, also those of a session cut short."""
    (scratch / "session.py").write_text(session)
    with open(scratch / "gdb.log", "w") as output:
        gdb = subprocess.Popen(["gdb", "-nx", "-batch", "-ex", "set architecture i386",
                                "-ex", f"target remote 127.0.0.1:{qemu.gdb_port}", "-x", str(scratch / "session.py")],
                               stdout=output, stderr=subprocess.STDOUT)
        try:
            gdb.wait(timeout=GDB_LIMIT)
        except subprocess.TimeoutExpired:
            gdb.kill()
            gdb.wait()
            print(f"gdb stopped after {GDB_LIMIT} s")
    log = [l for l in (scratch / "gdb.log").read_text().splitlines() if "session:" in l or "rror" in l]
    print("\n".join(log))
    return log


def place(platform, imagetool, te, guid, depex) -> int:
    """Puts the PEIM into the IA-32 firmware's PEI volume; the insert's report goes to PLATFORM.txt."""
    platform = pathlib.Path(platform)
    report(platform).unlink(missing_ok=True)
    placed = insert_platform(imagetool, CODE, platform, "--into", "pei", "--peim", "BoardPei", guid, depex, te)
    if not placed:
        return verdict(["imagetool insert"])
    report(platform).write_text(placed.stdout)
    return 0


def report(platform: pathlib.Path) -> pathlib.Path:
    return platform.with_name(platform.name + ".txt")


def boot(platform) -> int:
    platform = pathlib.Path(platform)
    with tempfile.TemporaryDirectory() as scratch_name:
        scratch = pathlib.Path(scratch_name)
        shutil.copy(platform, scratch / "code.fd")
        placed = report(platform).read_text()
        print(placed)
        failures = independent_parser_failures(scratch / "code.fd", "BoardPei")
        if failures:
            return verdict(failures)
        entry = int(re.search(r"entry point (0x[0-9A-F]+)", placed).group(1), 16)
        shutil.copy(VARS, scratch / "vars.fd")
        qemu = Qemu("qemu-system-i386", [
            "-machine", "q35,smm=on", "-global", "driver=cfi.pflash01,property=secure,value=on",
            "-drive", f"if=pflash,format=raw,unit=0,readonly=on,file={scratch / 'code.fd'}",
            "-drive", f"if=pflash,format=raw,unit=1,file={scratch / 'vars.fd'}"], scratch, stopped=True)
        try:
            log = run_gdb(qemu, GDB_SESSION.format(entry=entry), scratch)
        finally:
            qemu.stop()
            print(f"QEMU ran {qemu.elapsed():.1f} s")
        failures = []
        if not any("entry reached" in l for l in log):
            failures.append("the PEI core did not call the entry point, in place or in a copy")
        if not any("entry returned: EAX 0x0" in l for l in log):
            failures.append("the entry point did not return EFI_SUCCESS")
        return verdict(failures)


if __name__ == "__main__":
    if sys.argv[1:2] == ["place"] and len(sys.argv) == 7:
        sys.exit(place(*sys.argv[2:7]))
    if sys.argv[1:2] == ["boot"] and len(sys.argv) == 3:
        sys.exit(boot(sys.argv[2]))
    sys.exit(__doc__)

#!/usr/bin/env python3
"""BoardDxe.efi on a real DXE core: the x64 OVMF shell loads it from a FAT
folder (startup.nsh: load, then dh).

trap:     the core as it is. Its processor model reads MSR 0xC0010058 as 0, so
          the S3 save library finds the MMIO configuration space disabled and
          the driver stops in its error trap: the trap code 0x90869 goes to the
          POST-code port 0x80, then the DEAD pattern scrolls through it.
answered: gdb, through QEMU's gdb stub, breaks at that RDMSR and answers it
          with an enabled base; `load` reports Success and `dh` lists the board
          hook and heap list protocols.

Usage: dxe_shell.py trap|answered IMAGE"""
import os
import pathlib
import shutil
import struct
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, str(pathlib.Path(__file__).parent))
from qemu_session import Qemu, post_writes  # noqa: E402

OVMF = pathlib.Path("/usr/share/OVMF")
TRAP_CODE = 0x90869
BOARD_HOOK = "6B588D7C-C72E-4A78-8858-77E1DA8FC7F7"
HEAP_LIST = "AF62673D-DEDA-43AE-8F03-9C2D89FD78DA"
MMIO_CONFIG_BASE = 0xE0000021  # enabled, as the board model's processor has it


def rdmsr_rva(image: bytes) -> int:
    """RVA of the RDMSR that reads MSR 0xC0010058 (mov ecx, imm32; rdmsr)."""
    at = image.find(bytes.fromhex("b9580001c00f32"))
    if at < 0 or image.find(bytes.fromhex("b9580001c00f32"), at + 1) >= 0:
        raise SystemExit("the image does not read MSR 0xC0010058 at exactly one place")
    pe = struct.unpack_from("<I", image, 0x3C)[0]
    sections, optional = struct.unpack_from("<H", image, pe + 6)[0], struct.unpack_from("<H", image, pe + 20)[0]
    table = pe + 24 + optional
    for i in range(sections):
        size, rva, raw_size, raw = struct.unpack_from("<IIII", image, table + 40 * i + 8)
        if raw <= at + 5 < raw + raw_size:
            return rva + at + 5 - raw
    raise SystemExit("the RDMSR lies in no section")


def main(mode: str, image_path: str) -> int:
    image = pathlib.Path(image_path).read_bytes()
    with tempfile.TemporaryDirectory() as scratch_name:
        scratch = pathlib.Path(scratch_name)
        disk = scratch / "disk"
        disk.mkdir()
        shutil.copy(image_path, disk / "BoardDxe.efi")
        (disk / "startup.nsh").write_text("load fs0:\\BoardDxe.efi\r\ndh\r\n")
        shutil.copy(OVMF / "OVMF_VARS_4M.fd", scratch / "vars.fd")
        qemu = Qemu("qemu-system-x86_64", [
            "-machine", "q35",
            "-drive", f"if=pflash,format=raw,readonly=on,file={OVMF / 'OVMF_CODE_4M.fd'}",
            "-drive", f"if=pflash,format=raw,file={scratch / 'vars.fd'}",
            "-drive", f"file=fat:rw:{disk},format=raw,media=disk"], scratch)
        try:
            if not qemu.wait_for(lambda q: "startup.nsh" in q.text(), 50):
                print(qemu.text()[-2000:])
                print("FAIL: the shell did not reach its startup script")
                return 1
            print(f"shell up after {qemu.elapsed():.1f} s")
            if mode == "trap":
                return trap(qemu)
            return answered(qemu, image, scratch)
        finally:
            qemu.stop()
            print(f"QEMU ran {qemu.elapsed():.1f} s")


def trap(qemu: Qemu) -> int:
    qemu.type("\r")
    pattern = lambda q: post_writes(q, 0x80, 8)  # noqa: E731
    qemu.wait_for(lambda q: len(pattern(q)) >= 8, 30)
    writes = pattern(qemu)
    print("port 0x80 writes: " + " ".join(f"{w:#010x}" for w in writes))
    print("serial after the prompt: " + qemu.text().split("Shell>")[-1].strip()[-200:])
    if not writes or writes[0] != TRAP_CODE:
        print(f"FAIL: the first POST code is not the trap code {TRAP_CODE:#x}")
        return 1
    # DEAD, the code and zeros rotate through the display a byte at a time.
    rotated = [(0xDEAD << 48 | TRAP_CODE << 16), ]
    for _ in range(6):
        rotated.append(((rotated[-1] << 8) | (rotated[-1] >> 56)) & (2**64 - 1))
    expected = [v & 0xFFFFFFFF for v in rotated[1:]]
    if writes[1:7] != expected:
        print("FAIL: the POST display pattern is not DEAD and the code: expected "
              + " ".join(f"{w:#010x}" for w in expected))
        return 1
    if "Success" in qemu.text().split("Shell>")[-1]:
        print("FAIL: load reported success")
        return 1
    print(f"trap 0x{TRAP_CODE:X} reached after {qemu.elapsed():.1f} s")
    return 0


def answered(qemu: Qemu, image: bytes, scratch: pathlib.Path) -> int:
    # DOS, PE and file headers: the loader rewrites ImageBase after them.
    file_header_end = struct.unpack_from("<I", image, 0x3C)[0] + 24
    env = dict(os.environ, IMAGE_HEADER=image[:file_header_end].hex(), RDMSR_RVA=hex(rdmsr_rva(image)),
               MSR_ANSWER=hex(MMIO_CONFIG_BASE))
    script = pathlib.Path(__file__).parent / "dxe_gdb_session.py"
    gdb = subprocess.Popen(["gdb", "-nx", "-batch", "-ex", "set pagination off",
                            "-ex", f"target remote 127.0.0.1:{qemu.gdb_port}", "-x", str(script)],
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, env=env, cwd=scratch)
    log = []
    typed = False
    for line in gdb.stdout:
        log.append(line.rstrip())
        if line.startswith("session: watching") and not typed:
            time.sleep(0.5)  # gdb resumes the machine before the key arrives
            qemu.type("\r")
            typed = True
    gdb.wait(timeout=30)
    print("\n".join(l for l in log if l.startswith("session:") or "Error" in l or "Traceback" in l))
    done = lambda q: "Shell>" in q.text().split("dh")[-1] or q.text().count("Shell>") >= 3  # noqa: E731
    qemu.wait_for(lambda q: HEAP_LIST in q.text() and BOARD_HOOK in q.text(), 20)
    qemu.wait_for(done, 3)
    text = qemu.text()
    after = text[text.find("load fs0:"):]
    print(after[-3000:])
    print("load: " + next((l.strip() for l in after.splitlines() if "loaded at" in l), "no report"))
    failures = []
    if not any("answered" in l for l in log):
        failures.append("gdb did not answer the RDMSR")
    if "Image 'FS0:\\BoardDxe.efi' loaded at" not in after or "- Success" not in after:
        failures.append("load did not report Success")
    for name, guid in (("board hook", BOARD_HOOK), ("heap list", HEAP_LIST)):
        if guid not in after:
            failures.append(f"dh does not list the {name} protocol {guid}")
    for failure in failures:
        print("FAIL: " + failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], sys.argv[2]))

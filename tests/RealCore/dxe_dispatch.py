#!/usr/bin/env python3
"""BoardDxe dispatched from flash by the real x64 DXE core. `imagetool insert`
puts the firmware volume we ship, whole, into OVMF's DXE volume as a volume
image file; the DXE core finds the driver in it and dispatches it once its
dependency expression holds. No shell loads anything.

trap:     the core as it is. Its processor model reads MSR 0xC0010058 as 0, so
          the S3 save library finds the MMIO configuration space disabled and
          the driver stops in its error trap: the trap code 0x90869 goes to the
          POST-code port 0x80, then the DEAD pattern scrolls through it.
answered: gdb, through QEMU's gdb stub from reset, breaks at that RDMSR and
          answers it with an enabled base; the boot reaches the shell, whose
          startup script runs dh: it lists the board hook and heap list
          protocols and the driver's image by its file GUID.
never:    a volume of the driver whose dependency expression names a GUID
          that nothing installs: the core never dispatches it, so the boot
          reaches the shell with no trap code, no image of the driver and no
          board hook protocol.

The platform image is made apart (place), before the boots, so that the
slow repacking of the LZMA section does not count in a boot's time and
several placings can run at once; trap and answered boot the same one.

Usage: dxe_dispatch.py place PLATFORM.fd IMAGETOOL BoardFirmware.fv VOLUME_FILE_GUID [BoardDxe.efi DRIVER_FILE_GUID]
                                 (with the driver: a volume of it whose dependency never holds)
       dxe_dispatch.py trap|answered|never PLATFORM.fd BoardDxe.efi DRIVER_FILE_GUID"""
import os
import pathlib
import re
import shutil
import struct
import subprocess
import sys
import tempfile

sys.path.insert(0, str(pathlib.Path(__file__).parent))
from qemu_session import Qemu, independent_parser_failures, insert_platform, post_writes, verdict  # noqa: E402

OVMF = pathlib.Path("/usr/share/OVMF")
TRAP_CODE = 0x90869
BOARD_HOOK = "6B588D7C-C72E-4A78-8858-77E1DA8FC7F7"
HEAP_LIST = "AF62673D-DEDA-43AE-8F03-9C2D89FD78DA"
NEVER_INSTALLED = "39877F7F-FDDE-4B97-A756-49424235AE06"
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


def place(platform, imagetool, volume, volume_guid, driver=None, driver_guid=None) -> int:
    """Puts the volume into the x64 firmware's DXE volume; given the driver, a volume of it whose
    dependency names a GUID nothing installs, in the shipped volume's layout."""
    with tempfile.TemporaryDirectory() as scratch_name:
        if driver is not None:
            # The shipped volume's layout, the driver's dependency changed.
            volume = str(pathlib.Path(scratch_name) / "never.fv")
            subprocess.run([imagetool, "volume", volume, "--base", "0xFFF00000",
                            "--driver", "BoardDxe", driver_guid, NEVER_INSTALLED, driver], check=True)
        placed = insert_platform(imagetool, OVMF / "OVMF_CODE_4M.fd", pathlib.Path(platform),
                                 "--into", "dxe", "--volume", volume_guid, volume)
    return 0 if placed else verdict(["imagetool insert"])


def main(mode, platform, driver, driver_guid) -> int:
    with tempfile.TemporaryDirectory() as scratch_name:
        scratch = pathlib.Path(scratch_name)
        shutil.copy(platform, scratch / "code.fd")
        if mode != "never":
            failures = independent_parser_failures(scratch / "code.fd", "BoardPei", "BoardDxe")
            if failures:
                return verdict(failures)
        disk = scratch / "disk"
        disk.mkdir()
        # dh: every handle with its protocols; then each image with its file.
        (disk / "startup.nsh").write_text("dh\r\ndh -v -p LoadedImage\r\n")
        shutil.copy(OVMF / "OVMF_VARS_4M.fd", scratch / "vars.fd")
        qemu = Qemu("qemu-system-x86_64", [
            "-machine", "q35",
            "-drive", f"if=pflash,format=raw,readonly=on,file={scratch / 'code.fd'}",
            "-drive", f"if=pflash,format=raw,file={scratch / 'vars.fd'}",
            "-drive", f"file=fat:rw:{disk},format=raw,media=disk"], scratch, stopped=mode == "answered")
        try:
            if mode == "trap":
                return trap(qemu)
            gdb_log = answer_rdmsr(qemu, pathlib.Path(driver).read_bytes(), scratch) if mode == "answered" else []
            return shell(qemu, mode, gdb_log, driver_guid)
        finally:
            qemu.stop()
            print(f"QEMU ran {qemu.elapsed():.1f} s")


def trap(qemu: Qemu) -> int:
    pattern = lambda q: post_writes(q, 0x80, 8)  # noqa: E731
    qemu.wait_for(lambda q: len(pattern(q)) >= 8, 60)
    writes = pattern(qemu)
    print("port 0x80 writes: " + " ".join(f"{w:#010x}" for w in writes))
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
    if "Shell>" in qemu.text():
        print("FAIL: the boot went on past the trap")
        return 1
    print(f"trap 0x{TRAP_CODE:X} reached after {qemu.elapsed():.1f} s")
    return 0


def answer_rdmsr(qemu: Qemu, image: bytes, scratch: pathlib.Path):
    """Runs the gdb session from reset to the answered RDMSR; its log."""
    # DOS, PE and file headers: the loader rewrites ImageBase after them.
    file_header_end = struct.unpack_from("<I", image, 0x3C)[0] + 24
    env = dict(os.environ, IMAGE_HEADER=image[:file_header_end].hex(), RDMSR_RVA=hex(rdmsr_rva(image)),
               MSR_ANSWER=hex(MMIO_CONFIG_BASE))
    script = pathlib.Path(__file__).parent / "dxe_gdb_session.py"
    run = subprocess.run(["gdb", "-nx", "-batch", "-ex", "set pagination off",
                          "-ex", f"target remote 127.0.0.1:{qemu.gdb_port}", "-x", str(script)],
                         capture_output=True, text=True, env=env, cwd=scratch, timeout=90)
    log = [l for l in (run.stdout + run.stderr).splitlines() if l.startswith("session:") or "rror" in l]
    print("\n".join(log))
    return log


def shell(qemu: Qemu, mode, gdb_log, driver_guid) -> int:
    """Waits for the shell's startup script and judges what dh lists."""
    qemu.wait_for(lambda q: "startup.nsh" in q.text(), 90)
    # Any key but ESC ends the shell's five-second countdown before the script.
    if qemu.proc.poll() is None:
        qemu.type("\r")
    qemu.wait_for(lambda q: q.text().split("startup.nsh")[-1].count("Shell>") >= 3, 60)
    text = re.sub(r"\x1b\[[0-9;]*[A-Za-z]", "", qemu.text())
    after = text[text.find("startup.nsh"):]
    image = next((l.strip() for l in after.splitlines() if f"FvFile({driver_guid})" in l and "Name" in l), None)
    print("\n".join(l for l in after.splitlines() if BOARD_HOOK in l or HEAP_LIST in l or "BoardDxe" in l))
    writes = post_writes(qemu, 0x80, 64)
    failures = []
    if "startup.nsh" not in text or "ImageDevicePath" not in after:
        failures.append("the boot did not reach the shell's startup script and its dh")
    if mode == "answered":
        if not any("answered" in l for l in gdb_log):
            failures.append("gdb did not answer the RDMSR")
        for name, guid in (("board hook", BOARD_HOOK), ("heap list", HEAP_LIST)):
            if guid not in after:
                failures.append(f"dh does not list the {name} protocol {guid}")
        if image is None or "BoardDxe" not in image:
            failures.append(f"dh -v lists no image of the file {driver_guid} named BoardDxe")
    else:
        if TRAP_CODE in writes:
            failures.append("the trap code was written: the driver ran")
        if BOARD_HOOK in after or image is not None:
            failures.append("dh lists the driver's image or its board hook protocol: the core loaded it")
    return verdict(failures)


if __name__ == "__main__":
    if sys.argv[1:2] == ["place"] and len(sys.argv) in (6, 8):
        sys.exit(place(*sys.argv[2:]))
    if sys.argv[1:2] in (["trap"], ["answered"], ["never"]) and len(sys.argv) == 5:
        sys.exit(main(*sys.argv[1:5]))
    sys.exit(__doc__)

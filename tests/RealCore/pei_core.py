#!/usr/bin/env python3
"""BoardPei on a real PEI core: the PEIM file goes into the PEI volume of the
IA-32 OVMF firmware, which lies inside an LZMA ('alone' format) compressed
section of the firmware's main volume. Unpack, add the file (built by
imagetool for the address where it lands, so its TE image runs unrelocated),
fix the checksums, repack; then boot under QEMU and show through the gdb stub
that the PEI core calls BoardPei's entry point at the address where the image
lies in the volume, and that the entry point returns EFI_SUCCESS. The image
lands elsewhere than in our own volume, so it is the build's relocatable TE.

Usage: pei_core.py IMAGETOOL BoardPeiRelocatable.te PEIM_GUID DEPEX"""
import lzma
import pathlib
import shutil
import struct
import subprocess
import sys
import tempfile

sys.path.insert(0, str(pathlib.Path(__file__).parent))
import pi_volume as pi  # noqa: E402
from qemu_session import Qemu  # noqa: E402

OVMF = pathlib.Path("/usr/share/OVMF")
CODE, VARS = OVMF / "OVMF32_CODE_4M.secboot.fd", OVMF / "OVMF32_VARS_4M.fd"


def te_info(data, at):
    """(ImageBase, entry RVA, StrippedSize) of the TE image at `at`."""
    stripped = struct.unpack_from("<H", data, at + 6)[0]
    entry = struct.unpack_from("<I", data, at + 8)[0]
    base = struct.unpack_from("<Q", data, at + 16)[0]
    return base, entry, stripped


def run_address_of(blob, volume: pi.Volume):
    """Where the volume lies when its PEIMs run, read from the PEI core's
    image, which is based for its place there."""
    for at, kind, size in volume.files():
        if kind != pi.TYPE_PEI_CORE:
            continue
        for s_at, s_type, _ in pi.sections(blob, at + 24, at + size):
            image = s_at + 4
            if s_type == pi.SECTION_TE:
                base, _, stripped = te_info(blob, image)
                return base - 40 + stripped - (image - volume.at)
            if s_type == pi.SECTION_PE32:
                pe = image + struct.unpack_from("<I", blob, image + 0x3C)[0]
                if struct.unpack_from("<H", blob, pe + 24)[0] != 0x10B:
                    continue
                return struct.unpack_from("<I", blob, pe + 24 + 28)[0] - (image - volume.at)
    raise SystemExit("no PEI core with a TE or PE32 image in the PEI volume")


def insert(firmware: bytearray, imagetool, te, guid, depex, scratch: pathlib.Path):
    main = pi.Volume(firmware, 0)
    file_at, _, file_size = next(f for f in main.files() if f[1] == pi.TYPE_VOLUME_IMAGE)
    section_at = file_at + 24
    if firmware[section_at + 3] != pi.SECTION_GUID_DEFINED or firmware[section_at + 4:section_at + 20] != pi.LZMA_SECTION:
        raise SystemExit("the main volume's file is not an LZMA compressed section")
    section_size = pi.u24(firmware, section_at)
    data_offset = struct.unpack_from("<H", firmware, section_at + 20)[0]
    packed = bytes(firmware[section_at + data_offset:section_at + section_size])
    blob = bytearray(lzma.decompress(packed, format=lzma.FORMAT_ALONE))
    print(f"unpacked: {len(packed)} bytes of LZMA give {len(blob)} bytes")

    # The PEI volume: the first volume image section whose volume has the PEI core.
    pei = None
    for s_at, s_type, _ in pi.sections(blob, 0, len(blob)):
        if s_type == pi.SECTION_VOLUME_IMAGE:
            volume = pi.Volume(blob, s_at + 4)
            if any(kind == pi.TYPE_PEI_CORE for _, kind, _ in volume.files()):
                pei = volume
                break
    if pei is None:
        raise SystemExit("no PEI volume in the compressed section")
    run_base = run_address_of(blob, pei)
    add_to_apriori(blob, pei, guid)
    at = pei.free_space()
    pad = b""
    if (at + 24 - pei.at) % 16:  # the file's data is 16-byte aligned
        pad = pi.pad_file(40 if (at + 24 + 40 - pei.at) % 16 == 0 else 32)
    file_address = run_base + (at - pei.at) + len(pad)
    out = scratch / "BoardPei.ffs"
    subprocess.run([imagetool, "file", str(out), "--at", hex(file_address), "--peim", "BoardPei", guid, depex, te],
                   check=True)
    peim = pad + out.read_bytes()
    if at + len(peim) > pei.at + pei.length:
        raise SystemExit("no room for the file in the PEI volume")
    blob[at:at + len(peim)] = peim
    print(f"PEI volume runs at {run_base:#x}; BoardPei file added at {file_address:#x} ({len(peim)} bytes)")

    # Repack: the decoder reads the size from the header, so it is written.
    repacked = bytearray(lzma.compress(bytes(blob), format=lzma.FORMAT_ALONE,
                                       filters=[{"id": lzma.FILTER_LZMA1, "preset": 1}]))
    repacked[5:13] = struct.pack("<Q", len(blob))
    new_section = bytearray(firmware[section_at:section_at + data_offset]) + repacked
    new_section[0:3] = struct.pack("<I", len(new_section))[:3]
    new_file = bytearray(firmware[file_at:file_at + 24]) + new_section
    new_file[20:23] = struct.pack("<I", len(new_file))[:3]
    pi.seal_file(new_file, 0)
    end = main.at + main.length
    if file_at + len(new_file) > end:
        raise SystemExit("the repacked section does not fit the main volume")
    firmware[file_at:end] = new_file + b"\xff" * (end - file_at - len(new_file))
    print(f"repacked: {len(repacked)} bytes of LZMA")

    # The TE image's place: after the file header, the sections before it.
    for s_at, s_type, _ in pi.sections(blob, at + len(pad) + 24, at + len(peim)):
        if s_type == pi.SECTION_TE:
            base, entry, stripped = te_info(blob, s_at + 4)
            te_address = run_base + (s_at + 4 - pei.at)
            return te_address, base, base + entry
    raise SystemExit("the added file has no TE section")


def add_to_apriori(blob, volume: pi.Volume, guid_text):
    """Appends the module to the PEI a priori file, so that the core
    dispatches it among the first PEIMs, before memory is installed, while
    the volume is where it was built to run (later PEIMs run from a copy of the
    volume the core migrates to permanent memory). The pad file behind the
    a priori file gives the room."""
    files = list(volume.files())
    for index, (at, kind, size) in enumerate(files[:-1]):
        if bytes(blob[at:at + 16]) != pi.APRIORI_PEI:
            continue
        pad_at, pad_kind, pad_size = files[index + 1]
        if pad_kind != pi.TYPE_PAD:
            raise SystemExit("no pad file behind the a priori file")
        raw = at + 24
        if blob[raw + 3] != pi.SECTION_RAW or pi.u24(blob, raw) != size - 24:
            raise SystemExit("the a priori file is not one raw section")
        g = guid_text.split("-")
        entry = (int(g[0], 16).to_bytes(4, "little") + int(g[1], 16).to_bytes(2, "little")
                 + int(g[2], 16).to_bytes(2, "little") + bytes.fromhex(g[3] + g[4]))
        apriori = bytearray(blob[at:at + size]) + entry
        apriori[20:23] = struct.pack("<I", len(apriori))[:3]
        apriori[24:27] = struct.pack("<I", len(apriori) - 24)[:3]
        pi.seal_file(apriori, 0)
        end = pad_at + pad_size
        new_pad_at = pi.align(at + len(apriori), 8)
        if end - new_pad_at < 24:
            raise SystemExit("no room to grow the a priori file")
        blob[at:end] = apriori + b"\xff" * (new_pad_at - at - len(apriori)) + pi.pad_file(end - new_pad_at)
        return
    raise SystemExit("no PEI a priori file in the PEI volume")


GDB_SESSION = """
import gdb
def say(text):
    print("session: " + text, flush=True)
gdb.execute("break *{entry:#x}", to_string=True)
gdb.execute("continue", to_string=True)
pc = int(gdb.parse_and_eval("$pc")) & 0xFFFFFFFF
esp = int(gdb.parse_and_eval("$esp")) & 0xFFFFFFFF
ret = int.from_bytes(bytes(gdb.selected_inferior().read_memory(esp, 4)), "little")
header = bytes(gdb.selected_inferior().read_memory({te_address:#x}, 2))
say(f"entry reached: pc {{pc:#x}}, TE header at {te_address:#x} reads {{header!r}}, returns to {{ret:#x}}")
gdb.execute("delete")
gdb.execute(f"break *{{ret:#x}}", to_string=True)
gdb.execute("continue", to_string=True)
eax = int(gdb.parse_and_eval("$eax")) & 0xFFFFFFFF
say(f"entry returned: EAX {{eax:#x}}")
gdb.execute("delete")
gdb.execute("detach")
"""


def main(imagetool, te, guid, depex) -> int:
    with tempfile.TemporaryDirectory() as scratch_name:
        scratch = pathlib.Path(scratch_name)
        firmware = bytearray(CODE.read_bytes())
        te_address, base, entry = insert(firmware, imagetool, te, guid, depex, scratch)
        print(f"BoardPei: TE header at {te_address:#x}, ImageBase {base:#x}, entry point {entry:#x}")
        (scratch / "code.fd").write_bytes(firmware)
        shutil.copy(VARS, scratch / "vars.fd")
        qemu = Qemu("qemu-system-i386", [
            "-machine", "q35,smm=on", "-global", "driver=cfi.pflash01,property=secure,value=on",
            "-drive", f"if=pflash,format=raw,unit=0,readonly=on,file={scratch / 'code.fd'}",
            "-drive", f"if=pflash,format=raw,unit=1,file={scratch / 'vars.fd'}"], scratch, stopped=True)
        try:
            (scratch / "session.py").write_text(GDB_SESSION.format(entry=entry, te_address=te_address))
            run = subprocess.run(["gdb", "-nx", "-batch", "-ex", "set architecture i386",
                                  "-ex", f"target remote 127.0.0.1:{qemu.gdb_port}", "-x",
                                  str(scratch / "session.py")], capture_output=True, text=True, timeout=40)
            log = [l for l in (run.stdout + run.stderr).splitlines() if "session:" in l or "rror" in l]
            print("\n".join(log))
        finally:
            qemu.stop()
            print(f"QEMU ran {qemu.elapsed():.1f} s")
        failures = []
        reached = next((l for l in log if "entry reached" in l), None)
        if reached is None or f"pc {entry:#x}" not in reached:
            failures.append("the PEI core did not call BoardPei's entry point where the image lies")
        elif "b'VZ'" not in reached:
            failures.append("no TE header where the image should lie")
        if not any("entry returned: EAX 0x0" in l for l in log):
            failures.append("the entry point did not return EFI_SUCCESS")
        for failure in failures:
            print("FAIL: " + failure)
        return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(*sys.argv[1:5]))

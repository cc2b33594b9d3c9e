"""Just enough of the PI firmware volume layout to put a file into the PEI
volume of a firmware image: volume and file headers, sections, checksums."""
import struct

FFS2 = bytes.fromhex("78e58c8c3d8a1c4f9935896185c32dd3")
LZMA_SECTION = bytes.fromhex("98584eee1439594 29d6edc7bd79403cf".replace(" ", ""))
APRIORI_PEI = bytes.fromhex("0acc451b6a158a42af6249864da0e6e6")
SECTION_RAW = 0x19
TYPE_PEI_CORE, TYPE_PEIM, TYPE_VOLUME_IMAGE, TYPE_PAD = 0x04, 0x06, 0x0B, 0xF0
SECTION_GUID_DEFINED, SECTION_PE32, SECTION_TE, SECTION_VOLUME_IMAGE = 0x02, 0x10, 0x12, 0x17
ATTRIB_CHECKSUM = 0x40


def align(value, alignment):
    return (value + alignment - 1) // alignment * alignment


def u24(data, at):
    return data[at] | data[at + 1] << 8 | data[at + 2] << 16


class Volume:
    def __init__(self, data: bytearray, at: int = 0):
        self.data, self.at = data, at
        if data[at + 40:at + 44] != b"_FVH" or data[at + 16:at + 32] != FFS2:
            raise ValueError(f"no FFS2 volume at {at:#x}")
        self.length = struct.unpack_from("<Q", data, at + 32)[0]
        header = struct.unpack_from("<H", data, at + 48)[0]
        ext = struct.unpack_from("<H", data, at + 52)[0]
        first = at + header
        if ext:
            first = at + ext + struct.unpack_from("<I", data, at + ext + 16)[0]
        self.first = align(first - at, 8) + at

    def files(self):
        """(offset, type, size) of each file, up to the free space."""
        at, end = self.first, self.at + self.length
        while at + 24 <= end and self.data[at:at + 24] != b"\xff" * 24:
            size = u24(self.data, at + 20)
            yield at, self.data[at + 18], size
            at = align(at + size, 8)

    def free_space(self):
        end = self.first
        for at, _, size in self.files():
            end = align(at + size, 8)
        return end


def sections(data, start, end):
    """(offset, type, size) of each section in data[start:end]."""
    at = start
    while at + 4 <= end:
        size = u24(data, at)
        yield at, data[at + 3], size
        at = align(at + size, 4)


def seal_file(data: bytearray, at: int):
    """Sets the header and data checksums of the file at `at` (valid state)."""
    size = u24(data, at + 20)
    data[at + 16] = 0
    data[at + 17] = 0
    state = data[at + 23]
    data[at + 23] = 0
    data[at + 16] = (-sum(data[at:at + 24])) & 0xFF
    if data[at + 19] & ATTRIB_CHECKSUM:
        data[at + 17] = (-sum(data[at + 24:at + size])) & 0xFF
    else:
        data[at + 17] = 0xAA
    data[at + 23] = state


def pad_file(size: int) -> bytes:
    header = bytearray(b"\xff" * 16 + bytes([0, 0, TYPE_PAD, 0]) + struct.pack("<I", size)[:3] + b"\xf8")
    data = header + b"\xff" * (size - 24)
    seal_file(data, 0)
    return bytes(data)

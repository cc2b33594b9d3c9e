# Runs inside gdb (batch mode), attached to QEMU from its reset or later.
# Finds the DXE core's debug image table through the system table pointer a
# debugger looks for on 4 MiB boundaries ("IBI SYST"), waiting for the core to
# publish both; watches the table until the image that starts with HEADER is
# loaded, then breaks at the image's RDMSR of the MMIO configuration base (RVA
# RDMSR_RVA) and answers it with ANSWER: EDX:EAX set, the instruction stepped
# over.
# Settings come from the environment; progress lines start with "session:".
import os
import struct

import gdb

HEADER = bytes.fromhex(os.environ["IMAGE_HEADER"])
RDMSR_RVA = int(os.environ["RDMSR_RVA"], 0)
ANSWER = int(os.environ["MSR_ANSWER"], 0)
DEBUG_IMAGE_INFO_TABLE_GUID = bytes.fromhex("772e1549da1a6447b7a27afefed95e8b")
MEMORY = int(os.environ.get("MEMORY_BYTES", str(256 << 20)), 0)
BOUNDARIES = range(0x400000, MEMORY, 0x400000)
inferior = gdb.selected_inferior()


def read(address, size):
    return bytes(inferior.read_memory(address, size))


def u64(address):
    return struct.unpack("<Q", read(address, 8))[0]


def say(text):
    print("session: " + text, flush=True)


def once_found(lookup, watched):
    """lookup()'s value, running the machine with write watchpoints on the
    watched addresses until it is not None."""
    value = lookup()
    if value is None:
        for address in watched:
            gdb.execute(f"watch *(unsigned long long *) {address:#x}", to_string=True)
        while value is None:
            gdb.execute("continue", to_string=True)
            value = lookup()
        gdb.execute("delete")
    return value


def system_table():
    """The system table, once the DXE core has published the pointer to it
    ("IBI SYST" and the address) on a 4 MiB boundary of memory."""
    def published():
        for base in BOUNDARIES:
            try:
                if read(base, 8) == b"IBI SYST" and u64(base + 8):
                    return u64(base + 8)
            except gdb.MemoryError:
                continue
        return None
    return once_found(published, [base + 8 for base in BOUNDARIES])


def debug_table_header(st):
    """The debug image table's header, once the core has installed it in the
    configuration table."""
    def lookup():
        count, tables = u64(st + 104), u64(st + 112)
        for i in range(count):
            if read(tables + 24 * i, 16) == DEBUG_IMAGE_INFO_TABLE_GUID:
                return u64(tables + 24 * i + 16)
        return None
    return once_found(lookup, [st + 104])


def find_image(header):
    status_size = read(header, 8)
    size = struct.unpack("<I", status_size[4:8])[0]
    entries = u64(header + 8)
    for i in range(size):
        entry = u64(entries + 8 * i)
        if entry == 0:
            continue
        loaded_image = u64(entry + 8)
        if loaded_image == 0:
            continue
        base = u64(loaded_image + 64)
        try:
            if base and read(base, len(HEADER)) == HEADER:
                return base
        except gdb.MemoryError:
            pass
    return None


st = system_table()
header = debug_table_header(st)
say(f"system table {st:#x}, debug image table header {header:#x}")
gdb.execute(f"watch *(unsigned int *) {header:#x}", to_string=True)
say("watching")
base = None
while base is None:
    gdb.execute("continue", to_string=True)
    base = find_image(header)
gdb.execute("delete")
say(f"image loaded at {base:#x}")
rdmsr = base + RDMSR_RVA
gdb.execute(f"break *{rdmsr:#x}", to_string=True)
gdb.execute("continue", to_string=True)
rcx = int(gdb.parse_and_eval("$rcx")) & 0xFFFFFFFF
pc = int(gdb.parse_and_eval("$pc"))
say(f"stopped at {pc:#x} (RVA {pc - base:#x}), rdmsr of ECX={rcx:#x}")
gdb.execute(f"set $rax = {ANSWER & 0xFFFFFFFF:#x}")
gdb.execute(f"set $rdx = {ANSWER >> 32:#x}")
gdb.execute(f"set $pc = {pc + 2:#x}")
say(f"answered EDX:EAX = {ANSWER:#x}")
gdb.execute("delete")
gdb.execute("detach")

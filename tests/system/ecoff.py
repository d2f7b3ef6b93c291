"""Rewrites a guest program as an ECOFF file, which makes it an Ultrix program."""

import struct

from machine import BUILD, tool

OMAGIC, NMAGIC, ZMAGIC = 0o407, 0o410, 0o413
MIPS1 = 0x162
PAGE = 4096


def ecoff_program(name, magic, entry="_start", gp=0):
    path = BUILD / "target/programs/tests" / name
    elf = path.read_bytes()
    symbols = {line.split()[-1]: line.split()[0] for line in tool("mipsel-linux-gnu-nm", path).decode().splitlines()}

    def segment(index):
        _, offset, address, _, stored, size = struct.unpack_from("<6I", elf, 52 + 32 * index)
        return address, elf[offset : offset + stored], size - stored

    (text_start, text, _), (data_start, data, bss) = segment(0), segment(1)
    text = text.ljust(data_start - text_start, b"\0")
    padding = -len(data) % (PAGE if magic == ZMAGIC else 16)
    data, bss = data + bytes(padding), max(bss - padding, 0)

    header = struct.pack("<2H3I2H", MIPS1, 0, 0, 0, 0, 56, 0)
    header += struct.pack("<2H7I20xI", magic, 23, len(text), len(data), bss, int(symbols[entry], 16), text_start, data_start, data_start + len(data), gp)
    # A demand-paged file's text begins with the header; in the others it follows at the next multiple of 16.
    return (header + text[len(header) :] if magic == ZMAGIC else header.ljust(80, b"\0") + text) + data

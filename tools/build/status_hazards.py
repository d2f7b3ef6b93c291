"""Checks that no write of the processor's Status register is followed too closely by what depends on it.

usage: status_hazards.py IMAGE...

A write of Status takes effect some instructions later, so the two instructions that run after one (other
than a write of zero) may not read or write Status, return from an exception, or use the floating-point
coprocessor, which the write may just have enabled. They are the two behind the write; for a write in the
delay slot of a branch or a direct jump, the two at its target as well; for a write in the delay slot of a
return, the two behind each call that may have come to the function, directly or through an entry stub
(whose routine is read from the pointer it loads; one that the boot sets could be any). Calls through
other pointers, and returns of a function that was jumped to rather than called, are not followed. The text
holds no data, so every word is decoded as an instruction. A failure names the function and the address of
the write.
"""
import bisect
import struct
import sys
from pathlib import Path

SPECIAL, REGIMM, J, JAL, COP0, COP1, COP3, LUI, LW = 0x00, 0x01, 0x02, 0x03, 0x10, 0x11, 0x13, 0x0F, 0x23
BRANCHES = {0x04, 0x05, 0x06, 0x07, 0x14, 0x15, 0x16, 0x17}  # beq, bne, blez, bgtz and their likely forms
COP1_TRANSFERS = {0x31, 0x35, 0x39, 0x3D}  # lwc1, ldc1, swc1, sdc1
COP_BRANCH = 0x08  # the rs field of a coprocessor's branch
MFC0, DMFC0, MTC0, DMTC0 = 0x00, 0x01, 0x04, 0x05
CO = 0x10  # rs fields from here on are coprocessor operations
RFE, ERET = 0x10, 0x18
JR, JALR = 0x08, 0x09
STATUS, T9, RA = 12, 25, 31
JUMP_INDEX, JUMP_REGION = (1 << 26) - 1, 0xF0000000
SHT_PROGBITS, SHT_SYMTAB = 1, 2
STT_NOTYPE, STT_FUNC = 0, 2


def fields(word):
    """The opcode and the rs, rt, rd and function fields."""
    return word >> 26, word >> 21 & 31, word >> 16 & 31, word >> 11 & 31, word & 63


def signed16(word):
    return ((word & 0xFFFF) ^ 0x8000) - 0x8000


def status_written(word):
    """The register whose value an instruction writes to Status, or None."""
    op, rs, rt, rd, _ = fields(word)
    return rt if op == COP0 and rs in (MTC0, DMTC0) and rd == STATUS else None


def depends_on_status(word):
    op, rs, _, rd, funct = fields(word)
    if op == COP0:
        return (rs in (MFC0, DMFC0, MTC0, DMTC0) and rd == STATUS) or (rs >= CO and funct in (RFE, ERET))
    return op == COP1 or op in COP1_TRANSFERS


def target(word, at):
    """Where a branch or a direct jump at `at` goes, or None for any other instruction."""
    op, rs, _, _, _ = fields(word)
    if op in (J, JAL):
        return (at + 4) & JUMP_REGION | (word & JUMP_INDEX) << 2
    if op in BRANCHES or op == REGIMM or (COP0 <= op <= COP3 and rs == COP_BRANCH):
        return at + 4 + 4 * signed16(word)
    return None


def register_jump(word):
    """"return" for jr ra, "register" for any other jump to a register, else None."""
    op, rs, _, _, funct = fields(word)
    if op != SPECIAL or funct not in (JR, JALR):
        return None
    return "return" if funct == JR and rs == RA else "register"


class Text:
    """The instructions of an image, its functions and its entry stubs.

    `symbols` are (address, name) sorted by address; `stubs` maps the address of each entry stub to the
    routine it leads to, or None where that is not known before the boot.
    """

    def __init__(self, base, words, symbols, stubs):
        self.base, self.words, self.symbols, self.stubs = base, words, symbols, stubs
        self.starts = [at for at, _ in symbols]
        self.calls = {}  # the return points of the direct calls of each address
        for index, word in enumerate(words):
            if word >> 26 == JAL:
                at = base + 4 * index
                self.calls.setdefault(target(word, at), []).append(at + 8)

    def word(self, at):
        index = (at - self.base) // 4
        return self.words[index] if 0 <= index < len(self.words) else None

    def function(self, at):
        index = bisect.bisect_right(self.starts, at) - 1
        return self.symbols[index] if index >= 0 else (self.base, "?")

    def return_points(self, routine):
        """Where the calls that may reach `routine` go on after it returns."""
        callees = [routine] + [stub for stub, reached in self.stubs.items() if reached in (routine, None)]
        return [point for callee in callees for point in self.calls.get(callee, [])]

    def followers(self, at):
        """The first of each pair of instructions that may run after the one at `at`."""
        before = self.word(at - 4)
        jump = register_jump(before) if before is not None else None
        went = target(before, at - 4) if before is not None else None
        if jump == "return":
            return self.return_points(self.function(at)[0])
        if jump == "register":
            return []
        if went is None:
            return [at + 4]
        return [went] if before >> 26 in (J, JAL) else [at + 4, went]


def hazards(code):
    """(function, address of the write, address of the instruction too close behind it), for each."""
    for index, word in enumerate(code.words):
        if word >> 26 != COP0 or status_written(word) in (None, 0):
            continue
        at = code.base + 4 * index
        for first in code.followers(at):
            for place in (first, first + 4):
                follower = code.word(place)
                if follower is not None and depends_on_status(follower):
                    yield code.function(at)[1], at, place


def load(image):
    """The text of a linked image."""
    data = Path(image).read_bytes()
    shoff, = struct.unpack_from("<I", data, 0x20)
    shentsize, shnum, shstrndx = struct.unpack_from("<HHH", data, 0x2E)
    headers = [struct.unpack_from("<10I", data, shoff + n * shentsize) for n in range(shnum)]

    def string(table, offset):
        start = headers[table][4] + offset
        return data[start:data.index(0, start)].decode()

    def loaded_word(address):
        """The word that an image's section holds at `address`, or None for memory the boot fills."""
        for _, kind, _, start, offset, size, *_ in headers:
            if kind == SHT_PROGBITS and start <= address < start + size:
                return struct.unpack_from("<I", data, offset + address - start)[0]
        return None

    base, words = next((start, struct.unpack_from(f"<{size // 4}I", data, offset))
                       for name, _, _, start, offset, size, *_ in headers if string(shstrndx, name) == ".text")
    symbols = []
    for _, kind, _, _, offset, size, link, _, _, entsize in headers:
        if kind != SHT_SYMTAB:
            continue
        for at in range(offset + entsize, offset + size, entsize):
            name, value, _, info = struct.unpack_from("<IIIB", data, at)
            if name and info & 0xF in (STT_NOTYPE, STT_FUNC) and base <= value <= base + 4 * len(words):
                symbols.append((value, string(link, name)))

    # A stub loads the routine's address from a pointer (lui, lw into t9) and jumps to it.
    stubs, marks = {}, {name: value for value, name in symbols}
    for at in range(marks.get("__stub_start", 0), marks.get("__stub_end", 0) - 4, 4):
        first, second = words[(at - base) // 4], words[(at - base) // 4 + 1]
        if first >> 26 == LUI and second >> 26 == LW and fields(second)[1:3] == (fields(first)[2], T9):
            routine = loaded_word(((first & 0xFFFF) << 16) + signed16(second) & 0xFFFFFFFF)
            stubs[at] = routine or None
    return Text(base, words, sorted(symbols), stubs)


def main(*images):
    failed = False
    for image in images:
        for function, at, place in hazards(load(image)):
            print(f"{image}: {function}: the write of Status at {at:#x} is followed at {place:#x} by an "
                  "instruction that depends on it", file=sys.stderr)
            failed = True
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main(*sys.argv[1:])

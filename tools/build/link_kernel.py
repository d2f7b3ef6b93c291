"""Links a kernel image and gives its symbols the plain names that the in-kernel debugger shows.

usage: link_kernel.py TOOL-PREFIX LINKER-SCRIPT IMAGE OBJECT...
"""
import bisect
import itertools
import struct
import subprocess
import sys
import tempfile
from pathlib import Path


def run(*command, stdin=None):
    return subprocess.run(command, input=stdin, stdout=subprocess.PIPE, text=True, check=True).stdout


ANONYMOUS = "(anonymous namespace)::"


def plain_names(cross, image):
    """Maps mangled names to their demangled text, with as little of it as tells the symbol apart.

    Global symbols choose first. The bare name comes first, then the whole text with the parameters, then
    that with the anonymous namespace that was left out; a name still taken (a file's own object named as
    another's) gets "#2", "#3"... after it.
    """
    symbols = [line.split()[-2:] for line in run(cross + "nm", image).splitlines()]
    taken = {name for _, name in symbols}
    symbols.sort(key=lambda symbol: symbol[0].islower())
    mangled = list(dict.fromkeys(name for _, name in symbols if name.startswith("_Z")))
    bare = run(cross + "c++filt", "-p", stdin="\n".join(mangled)).splitlines()
    full = run(cross + "c++filt", stdin="\n".join(mangled)).splitlines()
    for old, short, long in zip(mangled, bare, full):
        choices = itertools.chain([short.replace(ANONYMOUS, ""), long.replace(ANONYMOUS, ""), long],
                                  (f"{long}#{number}" for number in itertools.count(2)))
        new = next(name for name in choices if name not in taken)
        taken.add(new)
        yield old, new


def source_file_names(cross, image):
    """The names of the image's source-file symbols.

    The boot loader copies the symbol table into memory after the kernel, where it stays for the debugger,
    which skips these. Left out, they give every machine some 40 KB back.
    """
    rows = (line.split() for line in run(cross + "readelf", "-sW", image).splitlines())
    return sorted({row[7] for row in rows if len(row) == 8 and row[3] == "FILE"})


def quoted(word):
    """A word of a response file, which splits on white space and takes quotes and backslashes."""
    return "".join("\\" + c if c.isspace() or c in "\\'\"" else c for c in word)


STB_LOCAL, STB_GLOBAL = 0, 1
SHT_SYMTAB, SHT_PROGBITS = 2, 1
STT_NOTYPE, STT_FILE = 0, 4
SHN_UNDEF = 0
WORD = (1 << 32) - 1
HALF_WORD = (1 << 16) - 1
# Where the kernel looks for the mark that its table is in the build's order, and how many weak and unique
# symbols the mark can place among the locals.
ORDER_MARK = b"ksyms_build_order"
MERGE_SLOTS = 1024


def sort_symbols(image):
    """Sorts the symbol table's locals, its weak and unique symbols, and its globals, each by name, byte by byte.

    The kernel keeps its symbols sorted by name, globals first; found so, its table needs only a turn and the
    merge of two runs at boot in place of a sort. ELF wants the locals first, and the weak and unique symbols
    among the globals.
    """
    data = bytearray(Path(image).read_bytes())
    shoff, = struct.unpack_from("<I", data, 0x20)
    shentsize, shnum = struct.unpack_from("<HH", data, 0x2E)
    sections = [struct.unpack_from("<10I", data, shoff + n * shentsize) for n in range(shnum)]
    for _, kind, _, _, offset, size, link, first_global, _, entsize in sections:
        if kind != SHT_SYMTAB or entsize == 0:
            continue
        strings_offset = sections[link][4]

        def name(record):
            start = strings_offset + struct.unpack_from("<I", record)[0]
            return bytes(data[start:data.index(0, start)])

        # The first record is the null symbol.
        start = offset + entsize
        records = [bytes(data[at:at + entsize]) for at in range(start, offset + size, entsize)]
        locals_ = sorted(records[:first_global - 1], key=name)
        others = sorted((record for record in records[first_global - 1:] if record[12] >> 4 != STB_GLOBAL), key=name)
        globals_ = sorted((record for record in records[first_global - 1:] if record[12] >> 4 == STB_GLOBAL), key=name)
        data[start:offset + size] = b"".join(locals_ + others + globals_)
        if all(record[12] >> 4 == STB_LOCAL for record in locals_) and not any(
                record[12] >> 4 == STB_LOCAL for record in others + globals_):
            mark_order(data, sections, offset, size, strings_offset, sections[link][5])
    Path(image).write_bytes(data)


def mark_order(data, sections, offset, size, strings_offset, strings_size):
    """Writes where the kernel reads them the sizes and running sums of the sorted table, and what the kernel
    would find in compacting it: the range of values, the globals and the locals.

    The sums run over the name, value and word of binding, type and section of every record, in order. The
    records without a name, the null one and those of sections, sort first, and the kernel drops them; unless
    it would keep every other one, the image gets no mark. The mark also tells how the kernel's merge of the
    locals with the weak and unique symbols comes out: how many locals come before each of the latter, the
    locals first among equal names.
    """
    total = running = 0
    lowest, highest, globals_, locals_, dropped = WORD, 0, 0, 0, 0
    local_names, merged_names = [], []
    mark_address = None
    for index, at in enumerate(range(offset, offset + size, 16)):
        name, value, _, tail = struct.unpack_from("<4I", data, at)
        for word in (name, value, tail):
            total = (total + word) & WORD
            running = (running + total) & WORD
        if name == 0 and dropped == index:
            dropped += 1
            continue
        start = strings_offset + name
        text = bytes(data[start:data.index(0, start)]) if 0 < name < strings_size else None
        kind, binding, section_index = tail & 0xF, tail >> 4 & 0xF, tail >> 16
        if text is None or section_index == SHN_UNDEF or kind == STT_FILE or (
                kind == STT_NOTYPE and ((text == b"*ABS*" and value == 0) or text == b"gcc2_compiled.")):
            return
        if kind != STT_NOTYPE and text != b"*ABS*":
            lowest, highest = min(lowest, value), max(highest, value)
        globals_ += binding == STB_GLOBAL
        locals_ += binding == STB_LOCAL
        if binding == STB_LOCAL:
            local_names.append(text)
        elif binding != STB_GLOBAL:
            merged_names.append(text)
        if text == ORDER_MARK:
            mark_address = value
    if mark_address is None:
        sys.exit(f"no {ORDER_MARK.decode()} in the symbol table")
    locals_before = [bisect.bisect_right(local_names, name) for name in merged_names]
    described = len(locals_before) if len(locals_before) <= MERGE_SLOTS and locals_ <= HALF_WORD else WORD
    if described == WORD:
        locals_before = []
    for _, kind, _, address, section_offset, section_size, *_ in sections:
        if kind == SHT_PROGBITS and address <= mark_address < address + section_size:
            struct.pack_into(f"<10I{len(locals_before)}H", data, section_offset + mark_address - address, size,
                             strings_size, total, running, dropped, lowest, highest, globals_, locals_, described,
                             *locals_before)
            return
    sys.exit(f"{ORDER_MARK.decode()} lies in no section of the image")


OP_J, OP_JAL = 2, 3
JUMP_INDEX = (1 << 26) - 1
REGION = 0xF0000000


def section(data, wanted):
    """The address and contents of the section so named."""
    shoff, = struct.unpack_from("<I", data, 0x20)
    shentsize, shnum, shstrndx = struct.unpack_from("<HHH", data, 0x2E)
    headers = [struct.unpack_from("<10I", data, shoff + n * shentsize) for n in range(shnum)]
    names = headers[shstrndx][4]
    for name, _, _, address, offset, size, *_ in headers:
        if data[names + name:data.index(0, names + name)] == wanted:
            return address, data[offset:offset + size]
    raise ValueError(f"no section {wanted.decode()}")


def stub_calls(cross, image):
    """The addresses of the text's direct calls and jumps to an entry stub, which the kernel rewrites at boot.

    The text holds no data, so every word that looks like a jump is one, as the kernel's own scan assumes. The
    calls that are one word come together, so that the kernel looks at each stub once for each kind of jump;
    the list opens with its lowest and highest address. Without calls it is empty.
    """
    lines = run(cross + "nm", image).splitlines()
    marks = {words[2]: int(words[0], 16) & 0xFFFFFFFF for words in map(str.split, lines)
             if len(words) == 3 and words[2] in ("__stub_start", "__stub_end")}
    text_address, text = section(Path(image).read_bytes(), b".text")
    calls = []
    for index, (word,) in enumerate(struct.iter_unpack("<I", text)):
        if word >> 26 not in (OP_J, OP_JAL):
            continue
        at = text_address + 4 * index
        if marks["__stub_start"] <= (at & REGION) | (word & JUMP_INDEX) << 2 < marks["__stub_end"]:
            calls.append((word, at))
    if not calls:
        return []
    addresses = [at for _, at in sorted(calls)]
    return [min(addresses), max(addresses)] + addresses


def link(cross, script, scratch, output, objects, calls):
    """The script takes the list of stub calls from stub_calls.ld, behind the image, which it does not move."""
    Path(scratch, "stub_calls.ld").write_text("".join(f"LONG({at:#x})\n" for at in calls))
    run(cross + "ld", "-EL", "-static", "--no-warn-rwx-segments", "-L", scratch, "-T", script, "-o", output,
        *objects)


def main(cross, script, image, *objects):
    with tempfile.TemporaryDirectory() as scratch:
        linked, renames = Path(scratch, "linked"), Path(scratch, "renames")
        link(cross, script, scratch, linked, objects, [])
        calls = stub_calls(cross, linked)
        link(cross, script, scratch, linked, objects, calls)
        if stub_calls(cross, linked) != calls:
            sys.exit("the list of stub calls moved the text")
        # The names hold spaces, which a file of --redefine-syms cannot carry.
        renames.write_text("".join(f"--redefine-sym {quoted(old + '=' + new)}\n"
                                   for old, new in plain_names(cross, linked)) +
                           "".join(f"--strip-symbol {quoted(name)}\n" for name in source_file_names(cross, linked)))
        run(cross + "objcopy", f"@{renames}", linked, image)
    sort_symbols(image)


if __name__ == "__main__":
    try:
        main(*sys.argv[1:])
    except subprocess.CalledProcessError as failure:
        sys.exit(failure.returncode)

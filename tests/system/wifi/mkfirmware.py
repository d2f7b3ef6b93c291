"""Firmware and register-table files for the wireless drivers, made up here: seeded contents with the sizes
and headers the drivers check, and the rows the chips' documentation gives kept at their places. No maker's
file is used or needed.

    files = {**rum_microcode(2051), **rum_tables()}      # paths below /libdata/firmware -> bytes
"""

import random
import struct
import zlib

FIRMWARE = "/libdata/firmware"

# rum's channel rows, in the chip's order, and the rows its documentation gives.
RUM_CHANNELS = [*range(1, 15), 34, 38, 42, 46, 36, 40, 44, 48, 52, 56, 60, 64, *range(100, 141, 4),
                149, 153, 157, 161, 165]
RUM_GIVEN = {
    "rum_rf5225": {1: (0x00B33, 0x011E1, 0x1A014, 0x30282), 165: (0x00B33, 0x012AD, 0x2E014, 0x30285)},
    "rum_rf5226": {1: (0x00B03, 0x001E1, 0x1A014, 0x30282)},
}


def ztb1(*sections):
    """A table file: "ZTB1", the section count, then each section as (rows, width) with its header."""
    out = bytearray(b"ZTB1" + struct.pack("<I", len(sections)))
    formats = {1: "B", 2: "H", 4: "I"}
    for rows, width in sections:
        columns = len(rows[0]) if rows else 0
        out += struct.pack("<IHH", len(rows), columns, width)
        for row in rows:
            out += struct.pack("<" + formats[width] * columns, *row)
    return bytes(out)


def rum_microcode(size, seed=2573):
    """The 8051 image: seeded bytes; only whole words reach the chip."""
    rng = random.Random(seed)
    return {f"{FIRMWARE}/rum/rum-rt2573": bytes(rng.getrandbits(8) for _ in range(size))}


def rum_rows(name, seed=5225):
    """42 rows of (channel, r1, r2, r3, r4): the given ones, and seeded 20-bit words whose R2 differs from
    every other row's, so that a model can tell the channel from it."""
    rng = random.Random(f"{name}-{seed}")
    rows, seen = [], {r2 for _, r2, _, _ in RUM_GIVEN[name].values()}
    for chan in RUM_CHANNELS:
        if chan in RUM_GIVEN[name]:
            rows.append((chan, *RUM_GIVEN[name][chan]))
            continue
        r2 = rng.getrandbits(20)
        while r2 in seen:
            r2 = rng.getrandbits(20)
        seen.add(r2)
        rows.append((chan, rng.getrandbits(20), r2, rng.getrandbits(20) & ~(0x1F << 7) & ~1, rng.getrandbits(10)))
    return rows


def rum_tables(contradict=()):
    """Both channel tables; a name in `contradict` gets a given row changed."""
    files = {}
    for name in RUM_GIVEN:
        rows = rum_rows(name)
        if name in contradict:
            chan, r1, r2, r3, r4 = rows[0]
            rows[0] = (chan, r1, r2 ^ 1, r3, r4)
        files[f"{FIRMWARE}/rum/{name}.tbl"] = ztb1((rows, 4))
    return files


def run_microcode(size=4096, name="run-rt2870", seed=2870):
    """The 8051 image of the RT2870 family: seeded bytes; the driver takes exactly 4096."""
    rng = random.Random(f"{name}-{seed}")
    return {f"{FIRMWARE}/run/{name}": bytes(rng.getrandbits(8) for _ in range(size))}


def run_microcodes(size=4096):
    """Both images, for the chips below 0x3071 and the rest."""
    return {**run_microcode(size, "run-rt2870"), **run_microcode(size, "run-rt3071")}


# run's tables: (rows, columns, width) and the rows its documentation gives, by row index.
RUN_SLOT_CHANNELS = [*range(1, 15), 36, 38, 40, 44, 46, 48, 52, 54, 56, 60, 62, 64, 100, 102, 104, 108, 110, 112,
                     116, 118, 120, 124, 126, 128, 132, 134, 136, 140, 149, 151, 153, 157, 159, 161, 165, 167, 169,
                     171, 173]
RUN_TABLES = {
    "rt2860_rf2850": (53, 5, 4, {0: (1, 0x100BB3, 0x1301E1, 0x05A014, 0x1402), 1: (2, 0x100BB3, 0x1301E1, 0x05A014, 0x1407),
                                 14: (36, 0x100BB3, 0x130266, 0x056014, 0x1408)}),
    "rt3070_freqs": (53, 3, 1, {0: (0xF1, 2, 2), 1: (0xF1, 2, 7), 13: (0xF8, 2, 4), 14: (0x56, 0, 4)}),
    "rt5592_freqs_20mhz": (53, 4, 2, {0: (0x1E2, 4, 0x0A, 3)}),
    "rt5592_freqs_40mhz": (53, 4, 2, {0: (0xF1, 2, 0x0A, 3), 14: (0x56, 4, 0x0C, 1)}),
    "rt5592_2ghz_def_rf": (29, 2, 1, {0: (10, 0x90), 1: (11, 0x4A), 2: (12, 0x52)}),
    "rt5592_5ghz_def_rf": (15, 2, 1, {0: (10, 0x97), 1: (11, 0x40), 2: (25, 0xBF)}),
    "rt5592_chan_5ghz": (49, 4, 4, {0: (36, 64, 12, 0x2E), 1: (100, 165, 12, 0x0E), 2: (36, 64, 13, 0x22),
                                    3: (100, 165, 13, 0x42)}),
    "rt5592_def_bbp": (30, 2, 1, {0: (20, 0x06), 1: (31, 0x08), 2: (65, 0x2C)}),
    "rt5592_bbp_r196": (84, 1, 1, {0: (0xE0,), 1: (0x1F,), 2: (0x38,), 3: (0x32,)}),
    "rt3572_def_rf": (31, 2, 1, {0: (0, 0x70), 1: (1, 0x81), 2: (2, 0xF1)}),
    "rt3593_def_rf": (32, 2, 1, {0: (1, 0x03), 1: (3, 0x80), 2: (5, 0x00), 3: (6, 0x40)}),
    "rt5390_def_rf": (57, 2, 1, {0: (1, 0x0F), 1: (2, 0x80), 2: (3, 0x88), 3: (5, 0x10), 4: (6, 0xA0)}),
    "rt5392_def_rf": (58, 2, 1, {0: (1, 0x17), 1: (3, 0x88), 2: (5, 0x10), 3: (6, 0xE0)}),
}


def run_rows(name, seed=2860):
    """A whole table: the given rows at their places, and seeded rows around them. Channel tables get a
    distinct synthesiser setting per slot, so that a model can tell the channel; register tables run from
    the first register the text names to the last."""
    rows_wanted, columns, width, given = RUN_TABLES[name]
    rng = random.Random(f"{name}-{seed}")
    rows = []
    if name == "rt3070_freqs":
        seen = {row for row in given.values()}
        for slot in range(rows_wanted):
            row = given.get(slot)
            while row is None or (slot not in given and row in seen):
                row = (rng.randrange(0x40, 0x100), rng.randrange(0, 4), rng.randrange(0, 16))
            seen.add(row)
            rows.append(row)
    elif name == "rt2860_rf2850":
        seen = {row[2] & ~0x9010 for row in given.values()}
        for slot in range(rows_wanted):
            row = given.get(slot)
            if row is None:
                r2 = rng.getrandbits(22) & ~0x9010
                while r2 in seen:
                    r2 = rng.getrandbits(22) & ~0x9010
                seen.add(r2)
                row = (RUN_SLOT_CHANNELS[slot], rng.getrandbits(22), r2, rng.getrandbits(22) & ~(0x1F << 7) & ~1,
                       rng.getrandbits(12) & ~0x1F0)
            rows.append(row)
    elif columns == 2:
        last = {"rt3572_def_rf": 31, "rt5390_def_rf": 63}.get(name)
        registers = sorted({r for r, _ in given.values()})
        candidates = [r for r in range(max(registers) + 1, 256)]
        rng.shuffle(candidates)
        extra = sorted(candidates[:rows_wanted - len(given) - (1 if last else 0)])
        if last:
            extra = sorted(r for r in range(registers[-1] + 1, last) if r not in registers)[:rows_wanted - len(given) - 1]
            extra.append(last)
        rows = [given[i] for i in sorted(given)] + [(r, rng.getrandbits(8)) for r in extra]
    else:
        for i in range(rows_wanted):
            rows.append(given.get(i) or tuple(rng.getrandbits(8 * min(width, 1)) for _ in range(columns)))
    assert len(rows) == rows_wanted, (name, len(rows))
    return rows


def run_tables(contradict=()):
    """Every run table; a name in `contradict` gets a given row changed."""
    files = {}
    for name, (_, _, width, given) in RUN_TABLES.items():
        rows = run_rows(name)
        if name in contradict:
            first = min(given)
            rows[first] = (rows[first][0] ^ 1, *rows[first][1:])
        files[f"{FIRMWARE}/run/{name}.tbl"] = ztb1((rows, width))
    return files


# atu's images by radio type: (internal, its size, external, its size).
ATU_IMAGES = {
    0: ("atmel_fw_rfmd_int", 22436, "atmel_fw_rfmd_ext", 15428),
    1: ("atmel_fw_rfmd2958_int", 21364, "atmel_fw_rfmd2958_ext", 15532),
    2: ("atmel_fw_rfmd2958_smc_int", 20236, "atmel_fw_rfmd2958_smc_ext", 16669),
    3: ("atmel_fw_intersil_int", 22228, "atmel_fw_intersil_ext", 5832),
}


def atu_images(seed=7605, sizes=None):
    """All eight images, seeded bytes at the sizes the driver takes; `sizes` overrides some by name."""
    files = {}
    for internal, isize, external, esize in ATU_IMAGES.values():
        for name, size in ((internal, isize), (external, esize)):
            size = (sizes or {}).get(name, size)
            rng = random.Random(f"{name}-{seed}")
            files[f"{FIRMWARE}/atu/{name}"] = bytes(rng.getrandbits(8) for _ in range(size))
    return files


# urtw's maker's tables: name, rows, columns, width, and the rows the chip's documentation gives.
URTW_TABLES = {
    "urtw_8225_rf_part2": (37, 2, 1, {0: (0x00, 0x01), 1: (0x01, 0x02), 2: (0x02, 0x42), 35: (0x26, 0x90),
                                      36: (0x27, 0x88)}),
    "urtw_8225v2_rf_part2": (40, 2, 1, {0: (0x00, 0x01), 1: (0x01, 0x02), 2: (0x02, 0x42), 38: (0x26, 0x90),
                                        39: (0x27, 0x88)}),
    "urtw_8225_rf_part3": (27, 2, 1, {0: (0x00, 0x98), 1: (0x03, 0x20), 2: (0x04, 0x7E)}),
    "urtw_8225v2_rf_part3": (31, 2, 1, {0: (0x00, 0x98), 1: (0x03, 0x20), 2: (0x04, 0x7E)}),
    "urtw_8225_rxgain": (95, 1, 2, {0: (0x0400,), 1: (0x0401,), 2: (0x0402,)}),
    "urtw_8225v2_rxgain": (95, 1, 2, {0: (0x0400,), 1: (0x0401,), 2: (0x0402,)}),
    "urtw_8225_agc": (128, 1, 1, {0: (0x9E,)}),
    "urtw_8225v2_agc": (128, 1, 1, {0: (0x5E,)}),
    "urtw_8225v2_ofdm": (60, 1, 1, {0: (0x10,), 1: (0x0D,), 2: (0x01,)}),
    "urtw_8187b_regtbl": (93, 3, 1, {0: (0xF0, 0x32, 0), 1: (0xF1, 0x32, 0), 2: (0xF2, 0, 0), 3: (0xF3, 0, 0),
                                     4: (0xF4, 0x32, 0), 5: (0xF5, 0x43, 0), 92: (0x8F, 0, 0)}),
}


def urtw_rows(name, seed=8187):
    """The rows of one synthetic table: the given ones at their places, seeded values elsewhere (registers
    ascending where the first column is one)."""
    count, columns, width, given = URTW_TABLES[name]
    rng = random.Random(f"{name}-{seed}")
    rows = []
    for i in range(count):
        if i in given:
            rows.append(tuple(given[i]))
        elif columns == 2:
            rows.append((min(0x25, 3 + i), rng.randrange(1, 256)))
        elif columns == 3:
            rows.append((rng.randrange(0x10, 0xF0), rng.randrange(256), rng.randrange(1, 3)))  # pages 1-2
        else:
            rows.append((rng.randrange(1, 0x1000 if width == 2 else 0x100),))
    return rows


def urtw_tables(contradict=()):
    """Every table; those named in `contradict` change a given row's value."""
    files = {}
    for name, (_, _, width, given) in URTW_TABLES.items():
        rows = urtw_rows(name)
        if name in contradict:
            first = min(given)
            rows[first] = tuple(rows[first][:-1]) + (rows[first][-1] ^ 1,)
        files[f"{FIRMWARE}/urtw/{name}.tbl"] = ztb1((rows, width))
    return files


# urtwn's images by chip generation, and the signatures (first word >> 4) that mark a 32-byte header.
URTWN_IMAGES = ("rtl8192cfw.bin", "rtl8192cfwU.bin", "rtl8188eufw.bin", "rtl8192eefw.bin")
URTWN_SIGNATURES = (0x88C, 0x88E, 0x92C, 0x92E)


def urtwn_firmware(name, code_size, first_word=None, seed=8192):
    """An 8051 image of `code_size` bytes of seeded code. With `first_word` the image starts with it (and 30
    more seeded bytes): a header when its top 12 bits are a signature, else the code's first bytes. Returns
    {path: image} and the code the chip must receive."""
    rng = random.Random(f"{name}-{seed}-{code_size}")
    code = bytearray(rng.getrandbits(8) for _ in range(code_size))
    if first_word is None:
        if int.from_bytes(code[:2], "little") >> 4 in URTWN_SIGNATURES:
            code[1] ^= 0x01
        image = bytes(code)
    elif first_word >> 4 in URTWN_SIGNATURES:
        image = first_word.to_bytes(2, "little") + bytes(rng.getrandbits(8) for _ in range(30)) + bytes(code)
    else:
        code[:2] = first_word.to_bytes(2, "little")
        image = bytes(code)
    return {f"{FIRMWARE}/if_urtwn/{name}": image}, bytes(code)


def urtwn_firmwares(code_size=6000):
    """All four images, headerless, and the code of each by name."""
    files, codes = {}, {}
    for name in URTWN_IMAGES:
        f, code = urtwn_firmware(name, code_size)
        files.update(f)
        codes[name] = code
    return files, codes


# bwfm's USB images by base name, at sizes of no meaning but the edge they show: 4500 bytes are three
# whole 1500-byte blocks.
BWFM_IMAGES = {"brcmfmac43143": 4500, "brcmfmac43236b": 3217, "brcmfmac43242a": 2900, "brcmfmac43569": 5001,
               "brcmfmac4373": 1600}


def bwfm_trx(size, seed, magic=b"HDR0", flags=0x20):
    """A TRX container of `size` bytes: the magic, the length, a CRC-32 of the rest, flags and version,
    three offsets, then seeded bytes. The host checks the magic and the uncompressed flag 0x20."""
    rng = random.Random(seed)
    body = bytes(rng.getrandbits(8) for _ in range(size - 28))
    rest = struct.pack("<I", flags | 1 << 16) + struct.pack("<III", 28, 0, 0) + body
    crc = zlib.crc32(rest) & 0xFFFFFFFF
    return magic + struct.pack("<II", size, crc) + rest


def bwfm_images(seed=43143, **changed):
    """All five images; `changed` maps a base name to bytes that replace its image (None drops it)."""
    files = {}
    for name, size in BWFM_IMAGES.items():
        image = changed.get(name, bwfm_trx(size, f"{name}-{seed}"))
        if image is not None:
            files[f"{FIRMWARE}/if_bwfm/{name}.bin"] = image
    return files


ATHN_IMAGES = {"athn-ar9271": 12288, "athn-ar7010": 9000, "athn-ar7010-11": 9216}


def athn_images(seed=9271, sizes=None):
    """The three firmware images of athn_usb: seeded bytes; the driver checks neither size nor sum."""
    files = {}
    for name, size in ATHN_IMAGES.items():
        size = (sizes or {}).get(name, size)
        rng = random.Random(f"{name}-{seed}")
        files[f"{FIRMWARE}/if_athn/{name}"] = bytes(rng.getrandbits(8) for _ in range(size))
    return files


# athn's initialisation tables: (per-band rows, common rows, fast-clock rows) and the first and last
# addresses the chip's documentation gives of the first two sections.
ATHN_INI = {
    "ar9271_ini": ((303, 325, 0), None),
    "ar9280_2_0_ini": ((46, 340, 13), None),
    "ar9287_1_1_ini": ((43, 365, 0), None),
    "ar5416_ini": ((63, 374, 0), (([0x1030, 0x1070, 0x10B0, 0x10F0, 0x8014], 0xA334),
                                  ([0x000C, 0x0030, 0x0034, 0x0040, 0x0044], 0xA3E0))),
}


def athn_ini(name, seed=5416):
    """An initialisation table: seeded values at addresses that avoid the registers the model answers for,
    with the known first and last addresses at their places."""
    (nmode, ncommon, nfast), known = ATHN_INI[name]
    rng = random.Random(f"{name}-{seed}")
    def addresses(n, section):
        regs = [0xB000 + 4 * i for i in range(n)]
        if known:
            first, last = known[section]
            regs[:len(first)] = first
            regs[-1] = last
        return regs
    mode = [(r, rng.getrandbits(32), rng.getrandbits(32)) for r in addresses(nmode, 0)]
    common = [(r, rng.getrandbits(32)) for r in addresses(ncommon, 1)]
    fast = [(0xC000 + 4 * i, rng.getrandbits(32)) for i in range(nfast)]
    return ztb1((mode, 4), (common, 4), (fast, 4))


def athn_tables(names=("ar9271_ini",), contradict=()):
    files = {}
    for name in names:
        data = athn_ini(name)
        if name in contradict:
            data = bytearray(data)
            data[28] ^= 0x04  # the first address of the per-band rows
            data = bytes(data)
        files[f"{FIRMWARE}/if_athn/{name}.tbl"] = data
    return files


# urtwn's programs: name -> (layout, rows per list, the given rows {list: {row: (reg, value)}}).
URTWN_WAIT = 0xFE
URTWN_TABLES = {
    "rtl8192cu_mac": ("mac", (86,), {0: {0: (0x420, 0x80), 85: (0x70B, 0x87)}}),
    "rtl8188eu_mac": ("mac", (91,), {0: {0: (0x026, 0x41)}}),
    "rtl8192eu_mac": ("mac", (101,), {0: {0: (0x011, 0xEB)}}),
    "rtl8192cu_bb_prog": ("bb92c", (187, 160), {0: {0: (0x024, 0x0011800D), 1: (0x028, 0x00FFDB83),
                                                    2: (0x800, 0x80040002)}}),
    "rtl8192ce_bb_prog": ("bb92c", (187, 160), {}),
    "rtl8188cu_bb_prog": ("bb92c", (187, 160), {}),
    "rtl8188ce_bb_prog": ("bb92c", (187, 160), {}),
    "rtl8188ru_bb_prog": ("bb92c", (189, 160), {}),
    "rtl8188eu_bb_prog": ("bb88e", (192, 128), {}),
    "rtl8192eu_bb_prog": ("bb88e", (208, 128), {}),
    "rtl8188cu_rf_prog": ("rf", ((141, 4),), {}),
    "rtl8188ce_rf_prog": ("rf", ((141, 4),), {}),
    "rtl8188ru_rf_prog": ("rf", ((141, 4),), {}),
    "rtl8192ce_rf_prog": ("rf", ((141, 4), (39, 0)), {}),
    "rtl8188eu_rf_prog": ("rf", ((95, 4),), {}),
    "rtl8192eu_rf_prog": ("rf", ((110, 5), (90, 4)), {}),
}


def urtwn_rows(name, seed=8188):
    """The lists of one program: [(reg, value)] per list (AGC lists have reg None), seeded around the
    given rows, with the registers the checks want (first, highest, waits)."""
    layout, shape, given = URTWN_TABLES[name]
    rng = random.Random(f"{name}-{seed}")
    lists = []
    if layout == "mac":
        rows = [(0x400 + 2 * i, rng.getrandbits(8)) for i in range(shape[0])]
        lists.append(rows)
    elif layout.startswith("bb"):
        count, agc = shape
        first = [0x024, 0x028] if layout == "bb92c" else [0x800]
        # Not the radio's write ports 0x840 and 0x844.
        bb = [r for r in range(0x804, 0xF4C, 4) if r not in (0x840, 0x844)]
        regs = first + bb[:count - len(first) - 1] + [0xF4C]
        rows = [(r, rng.getrandbits(32) | 1) for r in regs[:count]]
        lists += [rows, [(None, rng.getrandbits(32) | 1) for _ in range(agc)]]
    else:
        for count, waits in shape:
            at = {rng.randrange(1, count - 1) for _ in range(waits * 3)}
            at = sorted(at)[:waits]
            rows = [((URTWN_WAIT if i in at else 0x01 + i % 0xF0), rng.getrandbits(20) | 1) for i in range(count)]
            lists.append(rows)
    for k, rows in given.items():
        for i, row in rows.items():
            lists[k][i] = row
    return lists


def urtwn_tables(contradict=()):
    """Every program as a table file; a name in `contradict` gets a given row changed."""
    files = {}
    for name, (layout, _, given) in URTWN_TABLES.items():
        lists = urtwn_rows(name)
        if name in contradict:
            k, rows = next(iter(given.items()))
            i, (reg, value) = next(iter(rows.items()))
            lists[k][i] = (reg, value ^ 1)
        if layout == "mac":
            sections = [([(r, v) for r, v in lists[0]], 2)]
        elif layout.startswith("bb"):
            sections = [([(r,) for r, _ in lists[0]], 2), ([(v,) for _, v in lists[0]], 4),
                        ([(v,) for _, v in lists[1]], 4)]
        else:
            sections = []
            for rows in lists:
                sections += [([(r,) for r, _ in rows], 1), ([(v,) for _, v in rows], 4)]
        files[f"{FIRMWARE}/if_urtwn/{name}.tbl"] = ztb1(*sections)
    return files


# upgt's image: a word before the Boot Record Area, the zero word that precedes it, the firmware type
# "LM86", the memory descriptor and the end option, then seeded bytes with neither 0x7e nor 0x7d but where
# an escape must fall at a block's end: at byte 511 (its pair would straddle the first block), at byte 1020
# (whose pair exactly ends the second block) and as the last byte.
UPGT_FRAME_MEMORY = (0x00010000, 0x00018000)
UPGT_ESCAPES = {511: 0x7E, 1020: 0x7D, -1: 0x7D}


def upgt_firmware(size=3001, seed=3887, bra=True):
    rng = random.Random(seed)
    body = bytearray(rng.choice([b for b in range(256) if b not in (0x7D, 0x7E)]) for _ in range(size))
    if bra:
        start, end = UPGT_FRAME_MEMORY
        head = struct.pack("<II", 0x4D495250, 0) + struct.pack("<II4s", 0x80000001, 1, b"LM86")
        head += struct.pack("<IIII", 0x80000101, 2, start, end) + struct.pack("<II", 0xFF0000FF, 0)
        body[: len(head)] = head
        for at, byte in UPGT_ESCAPES.items():
            body[at] = byte
    else:
        body = bytearray(size - size % 4)
    return {f"{FIRMWARE}/upgt/upgt-gw3887": bytes(body)}


def zyd_firmware(size=150, seed=1211):
    """Both ZD1211 images, seeded bytes."""
    files = {}
    for name in ("zyd-zd1211", "zyd-zd1211b"):
        rng = random.Random(f"{name}-{seed}-{size}")
        files[f"{FIRMWARE}/zyd/{name}"] = bytes(rng.getrandbits(8) for _ in range(size))
    return files


def zyd_cr(n):
    return 0x9000 + 4 * n


# zyd's tables: rows, columns, width, the bits of a radio word (0 for PHY pairs), and the rows given.
ZYD_TABLES = {
    "zyd_def_phy": (176, 2, 2, 0, {0: (zyd_cr(0), 0x0A)}),
    "zyd_def_phyB": (137, 2, 2, 0, {0: (zyd_cr(0), 0x14)}),
    "zyd_al2230_phyini": (56, 2, 2, 0, {0: (zyd_cr(15), 0x20)}),
    "zyd_al2230s_phy": (10, 2, 2, 0, {0: (zyd_cr(47), 0x1E)}),
    "zyd_al2230_rfini": (22, 1, 4, 24, {0: (0x03F790,)}),
    "zyd_al2230_phyini_b": (59, 2, 2, 0, {0: (zyd_cr(10), 0x89)}),
    "zyd_al2230_rfini_b": (17, 1, 4, 24, {0: (0x03F790,)}),
    "zyd_al2230_rfprog": (14, 3, 4, 24, {}),
    "zyd_rfmd_phyini": (75, 2, 2, 0, {0: (zyd_cr(2), 0x1E)}),
    "zyd_rfmd_rfini": (17, 1, 4, 24, {0: (0x000007,)}),
    "zyd_rfmd_rfprog": (14, 2, 4, 24, {}),
    "zyd_al7230b_phyini_1": (55, 2, 2, 0, {0: (zyd_cr(240), 0x57)}),
    "zyd_al7230b_rfini_1": (16, 1, 4, 24, {0: (0x09EC04,)}),
    "zyd_al7230b_phyini_2": (6, 2, 2, 0, {0: (zyd_cr(251), 0x3F)}),
    "zyd_al7230b_rfsc": (12, 1, 4, 24, {0: (0x4FF821,)}),
    "zyd_al7230b_rfprog": (14, 2, 4, 24, {}),
    "zyd_al2210_phyini": (22, 2, 2, 0, {0: (zyd_cr(9), 0xE0)}),
    "zyd_al2210_rfini": (12, 1, 4, 24, {0: (0x2396C0,)}),
    "zyd_al2210_rfprog": (14, 1, 4, 24, {}),
    "zyd_gct_phyini": (18, 2, 2, 0, {0: (zyd_cr(47), 0x1E)}),
    "zyd_gct_rfini": (40, 1, 4, 21, {0: (0x1F0000,)}),
    "zyd_gct_rfprog": (14, 1, 4, 21, {}),
    "zyd_maxim_phyini": (67, 2, 2, 0, {0: (zyd_cr(23), 0x40)}),
    "zyd_maxim_rfini": (13, 1, 4, 18, {0: (0x00CCD4,), 2: (0x000400,)}),
    "zyd_maxim_rfprog": (14, 2, 4, 18, {}),
    "zyd_maxim2_phyini": (69, 2, 2, 0, {0: (zyd_cr(23), 0x40)}),
    "zyd_maxim2_rfini": (13, 1, 4, 18, {0: (0x033334,)}),
    "zyd_maxim2_rfprog": (14, 2, 4, 18, {}),
}


def zyd_rows(name, seed=1211):
    """A whole table: the given rows at their places; PHY pairs on ascending registers after the first, and
    radio words of the radio's width, distinct from one another so that a channel row tells its channel."""
    rows_wanted, columns, _, bits, given = ZYD_TABLES[name]
    rng = random.Random(f"{name}-{seed}")
    rows, seen = [], set()
    for i in range(rows_wanted):
        if i in given:
            rows.append(tuple(given[i]))
        elif not bits:
            first = given[0][0]
            rows.append((min(zyd_cr(255), first + 4 * i), rng.randrange(0, 256)))
        else:
            row = []
            for _ in range(columns):
                word = rng.getrandbits(bits)
                while word in seen:
                    word = rng.getrandbits(bits)
                seen.add(word)
                row.append(word)
            rows.append(tuple(row))
    return rows


def zyd_tables(contradict=()):
    """Every table; a name in `contradict` has its given first row changed."""
    files = {}
    for name, (_, _, width, _, given) in ZYD_TABLES.items():
        rows = zyd_rows(name)
        if name in contradict and given:
            rows[0] = (rows[0][0] ^ 4, *rows[0][1:])
        files[f"{FIRMWARE}/zyd/{name}.tbl"] = ztb1((rows, width))
    return files


def otus_firmware(init_size=5000, main_size=12289, seed=9170):
    """otus-init and otus-main: seeded bytes; the driver checks neither size nor sum."""
    files = {}
    for name, size in (("otus-init", init_size), ("otus-main", main_size)):
        rng = random.Random(f"{name}-{seed}")
        files[f"{FIRMWARE}/if_otus/{name}"] = bytes(rng.getrandbits(8) for _ in range(size))
    return files


# otus' PHY and radio bank tables: rows of (register number, 2 GHz value, 5 GHz value). The chip's
# documentation gives the PHY's first and last register numbers, the values of registers 0x11 and 0x12 and
# that 58 rows differ between the bands; of the banks the first twelve registers, rows 6 and 63 and that
# only those two differ.
OTUS_PHY_GIVEN = {0x011: (0x137216A4, 0x1372161E), 0x012: (0x00197A68, 0x001A6A65)}
OTUS_BANK_FIRST = [0x2C, 0x38, 0x2C, 0x3B, 0x2C, 0x38, 0x3C, 0x2C, 0x3A, 0x2C, 0x39, 0x2C]
OTUS_BANK_GIVEN = {6: (0x3C, 0x01C00018, 0x01400018), 63: (0x38, 0x00000400, 0x00000000)}


def otus_rows(name, seed=9170):
    rng = random.Random(f"{name}-{seed}")
    if name == "ar5416_phy":
        regs = [*range(0x000, 0x148), 0xEE1]
        rows = []
        for i, reg in enumerate(regs):
            v2 = rng.getrandbits(32)
            v5 = v2 ^ (1 + rng.getrandbits(8)) if 20 <= i < 76 else v2
            rows.append((reg, *OTUS_PHY_GIVEN.get(reg, (v2, v5))))
        return rows
    regs = OTUS_BANK_FIRST + [0x2C] * (68 - len(OTUS_BANK_FIRST))
    rows = [(reg, v, v) for reg, v in ((reg, rng.getrandbits(32)) for reg in regs)]
    for index, row in OTUS_BANK_GIVEN.items():
        rows[index] = row
    return rows


def otus_tables(contradict=()):
    files = {}
    for name in ("ar5416_phy", "ar5416_banks"):
        rows = otus_rows(name)
        if name in contradict:
            index = 17 if name == "ar5416_phy" else 6
            reg, v2, v5 = rows[index]
            rows[index] = (reg, v2, v5 ^ 0x10)
        files[f"{FIRMWARE}/if_otus/{name}.tbl"] = ztb1((rows, 4))
    return files

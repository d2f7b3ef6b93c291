"""Firmware and register-table files for the wireless drivers, made up here: seeded contents with the sizes
and headers the drivers check, and the rows the chips' documentation gives kept at their places. No maker's
file is used or needed.

    files = {**rum_microcode(2051), **rum_tables()}      # paths below /libdata/firmware -> bytes
"""

import random
import struct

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

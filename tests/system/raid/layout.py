"""The on-disk form of RAID components, for judging what the guest wrote and for making arrays on the host.

Written from the description of the component label and of the four levels only; it shares nothing with the
kernel. A component image is the bytes of the component's partition. Sectors are of 512 bytes.
"""

import struct

SECTOR = 512
LABEL_OFFSET = 16384
PARITY_MAP_OFFSET = 17408
DATA_START = 64  # sectors
PARITY_MAP_BYTES = 512

# The label's 98 words: (name, offset). Everything not named is reserved and zero.
LABEL_FIELDS = [
    ("version", 0), ("serial", 4), ("mod_count", 8), ("row", 12), ("column", 16), ("rows", 20),
    ("columns", 24), ("clean", 28), ("status", 32), ("sect_per_su", 36), ("su_per_pu", 40),
    ("su_per_ru", 44), ("parity_config", 48), ("max_outstanding", 52), ("block_size", 56),
    ("num_blocks_lo", 60), ("partition_size_lo", 64), ("pm_mod_count", 68), ("pm_flags", 72),
    ("pm_tick_ms", 76), ("pm_cooldown", 80), ("pm_regions", 84), ("autoconfigure", 200),
    ("root_partition", 204), ("last_unit", 208), ("config_order", 212), ("num_blocks_hi", 216),
    ("partition_size_hi", 220),
]
LABEL_BYTES = 392
SIGNED = {"version", "serial", "mod_count", "row", "column", "rows", "columns", "clean", "status",
          "sect_per_su", "su_per_pu", "su_per_ru", "parity_config", "max_outstanding", "block_size",
          "pm_mod_count", "pm_flags", "pm_tick_ms", "pm_cooldown", "pm_regions", "autoconfigure",
          "root_partition", "last_unit", "config_order"}


def decode_label(image):
    """The label of a component image as a dict, with "big_endian", "num_blocks" and "partition_size"."""
    raw = bytes(image[LABEL_OFFSET:LABEL_OFFSET + LABEL_BYTES])
    big = struct.unpack_from("<i", raw, 0)[0] == 0x02000000
    order = ">" if big else "<"
    label = {"big_endian": big}
    for name, offset in LABEL_FIELDS:
        label[name] = struct.unpack_from(order + ("i" if name in SIGNED else "I"), raw, offset)[0]
    label["num_blocks"] = label["num_blocks_hi"] << 32 | label["num_blocks_lo"]
    label["partition_size"] = label["partition_size_hi"] << 32 | label["partition_size_lo"]
    label["level"] = chr(label["parity_config"]) if 0 < label["parity_config"] < 128 else None
    return label


def encode_label(label, big_endian=False):
    """392 bytes of label from a dict like decode_label's; num_blocks and partition_size fill their halves."""
    fields = dict(label)
    for name in ("num_blocks", "partition_size"):
        if name in fields:
            fields[name + "_lo"] = fields[name] & 0xFFFFFFFF
            fields[name + "_hi"] = fields[name] >> 32
    if "level" in fields and fields["level"]:
        fields["parity_config"] = ord(fields["level"])
    raw = bytearray(LABEL_BYTES)
    order = ">" if big_endian else "<"
    for name, offset in LABEL_FIELDS:
        value = fields.get(name, 0)
        struct.pack_into(order + ("i" if name in SIGNED else "I"), raw, offset, value)
    return bytes(raw)


def write_label(image, label, big_endian=False):
    image[LABEL_OFFSET:LABEL_OFFSET + LABEL_BYTES] = encode_label(label, big_endian)


def new_label(serial, column, columns, level, su, component_sectors, partition_sectors, **more):
    label = {"version": 2, "serial": serial, "mod_count": 1, "row": 0, "column": column, "rows": 1,
             "columns": columns, "clean": 1, "status": 0, "sect_per_su": su, "su_per_pu": 1, "su_per_ru": 1,
             "level": level, "max_outstanding": 100, "block_size": SECTOR, "num_blocks": component_sectors,
             "partition_size": partition_sectors, "pm_mod_count": 1, "last_unit": 0}
    label.update(more)
    return label


def decode_parity_map(image):
    """The regions marked dirty in a component's parity map."""
    raw = image[PARITY_MAP_OFFSET:PARITY_MAP_OFFSET + PARITY_MAP_BYTES]
    return {i for i in range(PARITY_MAP_BYTES * 8) if raw[i // 8] >> (i % 8) & 1}


def encode_parity_map(regions):
    raw = bytearray(PARITY_MAP_BYTES)
    for i in regions:
        raw[i // 8] |= 1 << (i % 8)
    return bytes(raw)


# Placement: (column, sector within the component's data area) of array sector s.

def data_columns(level, n):
    return {"0": n, "1": 1, "4": n - 1, "5": n - 1}[level]


def place_data(level, n, su, s):
    unit, offset = divmod(s, su)
    if level == "0":
        return unit % n, (unit // n) * su + offset
    if level == "1":
        pairs = n // 2
        return 2 * (unit % pairs), (unit // pairs) * su + offset
    d = n - 1
    if level == "4":
        return unit % d, (unit // d) * su + offset
    return unit % n, (unit // d) * su + offset


def place_parity(level, n, su, s):
    """The parity or mirror copy of array sector s; None for level 0."""
    unit, offset = divmod(s, su)
    if level == "0":
        return None
    if level == "1":
        pairs = n // 2
        return 2 * (unit % pairs) + 1, (unit // pairs) * su + offset
    d = n - 1
    stripe = unit // d
    if level == "4":
        return d, stripe * su + offset
    return d - stripe % n, stripe * su + offset


def array_sectors(level, n, su, component_sectors):
    units_per_disk = component_sectors // su
    if level == "1":
        return (n // 2) * units_per_disk * su
    return data_columns(level, n) * units_per_disk * su


def _sector(image, component_sector):
    start = (DATA_START + component_sector) * SECTOR
    return bytes(image[start:start + SECTOR])


def _xor(blocks, size=SECTOR):
    total = 0
    for block in blocks:
        total ^= int.from_bytes(block, "little")
    return total.to_bytes(size, "little")


def by_column(images):
    """Orders component images by the column their label names, a used spare standing in for its column.

    Of two images claiming a column, the one with the higher modification count wins.
    """
    columns = {}
    for image in images:
        label = decode_label(image)
        taken = columns.get(label["column"])
        if taken is None or decode_label(taken)["mod_count"] < label["mod_count"]:
            columns[label["column"]] = image
    return columns


def assemble(columns, level, n, su, component_sectors, lost=None):
    """The array's bytes from {column: image}. With `lost`, that column is rebuilt from parity or mirror."""
    total = array_sectors(level, n, su, component_sectors)
    out = bytearray()
    for s in range(total):
        column, sector = place_data(level, n, su, s)
        if column != lost:
            out += _sector(columns[column], sector)
        elif level == "1":
            mirror, sector = place_parity(level, n, su, s)
            out += _sector(columns[mirror], sector)
        else:
            out += _xor(_sector(columns[c], sector) for c in range(n) if c != lost)
    return bytes(out)


def bad_stripes(columns, level, n, su, component_sectors):
    """Stripes whose parity is not the XOR of their data, or whose mirror differs."""
    if level == "0":
        return []
    bad = set()
    units_per_disk = component_sectors // su
    if level == "1":
        for pair in range(n // 2):
            for row in range(units_per_disk):
                first = (DATA_START + row * su) * SECTOR
                a = columns[2 * pair][first:first + su * SECTOR]
                b = columns[2 * pair + 1][first:first + su * SECTOR]
                if a != b:
                    bad.add(row * (n // 2) + pair)
        return sorted(bad)
    for row in range(units_per_disk):
        first = (DATA_START + row * su) * SECTOR
        if any(_xor((columns[c][first:first + su * SECTOR] for c in range(n)), su * SECTOR)):
            bad.add(row)
    return sorted(bad)


def lay_out(flat, level, n, su, partition_sectors, serial=1, big_endian=False, **label_values):
    """Component images (bytearrays) holding `flat` as the array's contents, with right parity and labels."""
    component_sectors = ((partition_sectors - DATA_START) // su) * su
    total = array_sectors(level, n, su, component_sectors)
    if len(flat) > total * SECTOR:
        raise ValueError("the image is larger than the array")
    flat = flat + bytes(total * SECTOR - len(flat))
    images = [bytearray(partition_sectors * SECTOR) for _ in range(n)]
    for s in range(total):
        column, sector = place_data(level, n, su, s)
        start = (DATA_START + sector) * SECTOR
        images[column][start:start + SECTOR] = flat[s * SECTOR:(s + 1) * SECTOR]
        if level == "1":
            mirror, _ = place_parity(level, n, su, s)
            images[mirror][start:start + SECTOR] = flat[s * SECTOR:(s + 1) * SECTOR]
    if level in "45":
        unit_bytes = su * SECTOR
        for stripe in range(component_sectors // su):
            start = (DATA_START + stripe * su) * SECTOR
            parity = (n - 1) if level == "4" else (n - 1) - stripe % n
            block = _xor((images[c][start:start + unit_bytes] for c in range(n) if c != parity), unit_bytes)
            images[parity][start:start + unit_bytes] = block
    for column, image in enumerate(images):
        label = new_label(serial, column, n, level, su, component_sectors, partition_sectors, **label_values)
        write_label(image, label, big_endian)
    return images

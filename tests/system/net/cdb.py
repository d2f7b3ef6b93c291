"""A writer of constant databases, from the image format the kernel's reader takes and the hash it looks keys up
with: a minimal perfect hash over 3-hypergraphs."""

MASK = 0xFFFFFFFF
CDB_MAGIC = b"ZVCDB\n\x00\x01"


def mix(a, b, c):
    for shift_a, shift_b, shift_c in ((13, 8, 13), (12, 16, 5), (3, 10, 15)):
        a = ((a - b - c) & MASK) ^ (c >> shift_a)
        b = ((b - c - a) & MASK) ^ ((a << shift_b) & MASK)
        c = ((c - a - b) & MASK) ^ (b >> shift_c)
    return a, b, c


def vector_hash(key, seed):
    """The lookup2 hash with its three words, over little-endian words of the key."""
    a = b = 0x9E3779B9
    c = seed
    whole = len(key) - len(key) % 12
    for at in range(0, whole, 12):
        a = (a + int.from_bytes(key[at:at + 4], "little")) & MASK
        b = (b + int.from_bytes(key[at + 4:at + 8], "little")) & MASK
        c = (c + int.from_bytes(key[at + 8:at + 12], "little")) & MASK
        a, b, c = mix(a, b, c)
    tail = key[whole:] + bytes(12 - len(key) % 12)
    c = (c + len(key)) & MASK
    c = (c + (int.from_bytes(tail[8:11], "little") << 8)) & MASK
    b = (b + int.from_bytes(tail[4:8], "little")) & MASK
    a = (a + int.from_bytes(tail[0:4], "little")) & MASK
    return mix(a, b, c)


def width(largest):
    return 1 if largest < 256 else 2 if largest < 65536 else 4


def cdb_image(values, seed=1):
    """A constant database mapping each value (bytes) to itself: a minimal perfect hash whose three index
    slots per key sum, modulo the entry count, to the key's entry."""
    count = len(values)
    slots = max(1, (124 * count + 99) // 100)
    while True:
        edges = [tuple(h % slots for h in vector_hash(value, seed)) for value in values]
        order = peel(edges, slots)
        if order is not None:
            break
        seed += 1
    index = [0] * slots
    for edge, free in reversed(order):
        others = sum(index[s] for s in edges[edge]) - index[free]
        index[free] = (edge - others) % count
    data = b"".join(values)
    index_width, offset_width = width(slots), width(len(data))
    tables = b"".join(v.to_bytes(index_width, "little") for v in index)
    tables += bytes(-len(tables) % offset_width)
    offsets, at = [], 0
    for value in values + [b""]:
        offsets.append(at)
        at += len(value)
    tables += b"".join(o.to_bytes(offset_width, "little") for o in offsets)
    header = CDB_MAGIC + bytes(16) + b"".join(
        n.to_bytes(4, "little") for n in (len(data), count, slots, seed))
    return header + tables + data


def peel(edges, slots):
    """The edges in peeling order, each with the slot it alone held then; None when a key has a repeated
    slot or the hypergraph has a cycle."""
    holding = [[] for _ in range(slots)]
    for n, edge in enumerate(edges):
        if len(set(edge)) != 3:
            return None
        for s in edge:
            holding[s].append(n)
    degree = [len(h) for h in holding]
    removed = [False] * len(edges)
    order = []
    stack = [s for s in range(slots) if degree[s] == 1]
    while stack:
        s = stack.pop()
        if degree[s] != 1:
            continue
        edge = next(n for n in holding[s] if not removed[n])
        removed[edge] = True
        order.append((edge, s))
        for t in edges[edge]:
            degree[t] -= 1
            if degree[t] == 1:
                stack.append(t)
    return order if len(order) == len(edges) else None

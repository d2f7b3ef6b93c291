#!/usr/bin/env python3
"""An independent reading of HID report descriptors (HID 1.11, section 6.2.2).

Given a descriptor in hex (as arguments, or on the standard input), prints every record a parse of each kind yields and the
answers the kernel's queries must give, one line each:

    item KIND kind=K usage=U pos=P size=S count=C flags=F id=I level=L
    size KIND ID N
    locate USAGE ID KIND FOUND POS SIZE COUNT FLAGS
    coll ID USAGE ANSWER

Conventions the kernel adds to the standard: a Variable item yields one record per
field; positions count separately per kind and restart at each Report ID; Pop keeps
the position; at most 32 global states are pushed; a Report Count above 8192 is
skipped; the usage list holds 256 usages, and a usage range fills at most 255 of them;
a report size that is negative (positions wrapped) or above 65534 bytes is given as 0.
"""
import sys

KINDS = {"input": 0, "output": 1, "feature": 2, "collection": 3, "end": 4, "none": 5}
MAIN_KIND = {0x8: 0, 0x9: 1, 0xB: 2}
U32 = 0xFFFFFFFF
MAX_PUSH = 32
MAX_COUNT = 8192
MAX_REPORT = 65534
LIST = 256


def items(desc):
    """(type, tag, size, unsigned, signed) for each complete item; stops at a cut."""
    i = 0
    while i < len(desc):
        b = desc[i]
        if b == 0xFE:
            if i + 3 > len(desc):
                return
            size, tag = desc[i + 1], desc[i + 2]
            if i + 3 + size > len(desc):
                return
            data = desc[i + 3:i + 3 + size]
            i += 3 + size
            yield 255, tag, size, data
            continue
        size = [0, 1, 2, 4][b & 3]
        if i + 1 + size > len(desc):
            return
        yield (b >> 2) & 3, b >> 4, size, desc[i + 1:i + 1 + size]
        i += 1 + size


def values(data):
    u = int.from_bytes(data, "little") if data else 0
    s = u - (1 << (8 * len(data))) if data and data[-1] & 0x80 else u
    return u, s


def parse(desc, kind):
    g = dict(page=0, size=0, count=0, id=0)  # page kept already shifted
    stack = []
    pos = 0
    level = 0
    memory = [0] * LIST  # the list's slots keep usages of earlier items
    local = {}

    def reset_local():
        local.update(usages=[], pending=False, umin=0, umax=0, usage=0)

    def remember(lst, value):
        memory[len(lst)] = value
        lst.append(value)

    reset_local()

    def combine(size, u):
        return u if size == 4 else g["page"] | u

    out = []
    for typ, tag, size, data in items(desc):
        if size not in (0, 1, 2, 4):
            continue
        u, s = values(data)
        if typ == 1:
            if tag == 0:
                g["page"] = (u << 16) & U32
            elif tag == 7:
                g["size"] = u
            elif tag == 8:
                g["id"] = u
                pos = 0
            elif tag == 9 and u <= MAX_COUNT:
                g["count"] = u
            elif tag == 10 and len(stack) < MAX_PUSH:
                stack.append(dict(g))
            elif tag == 11 and stack:
                g = stack.pop()
        elif typ == 2:
            if tag == 0:
                local["usage"] = combine(size, u)
                if len(local["usages"]) < LIST:
                    remember(local["usages"], local["usage"])
            elif tag == 1:
                local["pending"], local["umin"] = True, combine(size, u)
            elif tag == 2:
                local["umax"] = combine(size, u)
        elif typ == 0:
            if tag in MAIN_KIND:
                k = MAIN_KIND[tag]
                if k != kind:
                    reset_local()
                    continue
                if u & 2:
                    lst = local["usages"]
                    if local["pending"]:
                        lo, hi = local["umin"], local["umax"]
                        while lo <= hi and len(lst) < LIST - 1:
                            remember(lst, lo)
                            lo += 1
                    for n in range(g["count"]):
                        usage = lst[min(n, len(lst) - 1)] if lst else memory[min(n, LIST - 1)]
                        out.append((k, usage, pos, g["size"], 1, u, g["id"], level))
                        pos = (pos + g["size"]) & U32
                else:
                    usage = local["umin"] if local["pending"] else local["usage"]
                    out.append((k, usage, pos, g["size"], g["count"], u, g["id"], level))
                    pos = (pos + g["size"] * g["count"]) & U32
                reset_local()
            elif tag == 0xA:
                level += 1
                out.append((3, local["usage"], None, None, None, u, g["id"], level))
                pending = local["pending"]
                reset_local()
                local["pending"] = pending
            elif tag == 0xC:
                level -= 1
                out.append((4, None, None, None, None, None, g["id"], level))
                local["usages"] = []
    return out


def fmt(rec):
    k, usage, pos, size, count, flags, rid, level = rec
    f = lambda v: "-" if v is None else "0x%x" % (v & U32)
    return "kind=%d usage=%s pos=%s size=%s count=%s flags=%s id=%s level=%d" % (
        k, f(usage), f(pos), f(size), f(count), f(flags), f(rid), level)


def main():
    desc = bytes.fromhex("".join(sys.argv[1:]) if len(sys.argv) > 1 else sys.stdin.read())
    recs = {}
    for name in ("input", "output", "feature", "none"):
        recs[name] = parse(desc, KINDS[name])
        for r in recs[name]:
            print("item", name, fmt(r))
    for name in ("input", "output", "feature"):
        data = [r for r in recs[name] if r[0] == KINDS[name]]
        ids = sorted({r[6] for r in data} | {0})
        for rid in ids:
            mine = [r for r in data if r[6] == rid]
            if mine:
                lo = mine[0][2]
                hi = (mine[-1][2] + mine[-1][3] * mine[-1][4]) & U32
                n = hi - lo + 7
                size = n // 8 if n >= 0 else -((-n) // 8)
                print("size", name, rid, size if 0 <= size <= MAX_REPORT else 0)
            else:
                print("size", name, rid, 0)
        for r in data:
            rid, usage = r[6], r[1]
            hit = next((x for x in data if not x[5] & 1 and x[1] == usage and x[6] == rid), None)
            if hit:
                print("locate 0x%x %d %s 1 %d %d %d %d" % (usage, rid, name, hit[2], hit[3], hit[4], hit[5]))
            else:
                print("locate 0x%x %d %s 0 - 0 - -" % (usage, rid, name))
    # Application collections and the input fields directly inside them.
    colls = {r[1] for r in recs["input"] if r[0] == 3} | {0xFFFFFFFF}
    ids = {r[6] for r in recs["input"]} | {0}
    for rid in sorted(ids):
        for usage in sorted(colls):
            current, answer = 0xFFFFFFFF, 0
            for r in recs["input"]:
                if r[0] == 3 and r[5] == 1:
                    current = r[1]
                elif r[0] == 4:
                    current = 0xFFFFFFFF
                elif r[0] == 0 and r[6] == rid and current == usage:
                    answer = 1
                    break
            print("coll %d 0x%x %d" % (rid, usage, answer))


if __name__ == "__main__":
    main()

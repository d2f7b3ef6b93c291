"""The transmit and receive I/Q correction fields of one chain, from its six measurement words, computed
with Python's unbounded integers: the reference for the chip code's 64-bit arithmetic.

usage: iq_reference.py R0 R1 R2 R3 R4 R5   (hexadecimal words)
prints "TX RX" (the 14-bit transmit field and the receive register's bits 28-15), or "degenerate".
"""
import sys


def div(a, b):
    """Division truncating towards zero."""
    q = abs(a) // abs(b)
    return q if (a < 0) == (b < 0) else -q


def sext12(v):
    v &= 0xFFF
    return (v ^ 0x800) - 0x800


def sets(r):
    def straddle(lo, hi):
        return (lo >> 24 & 0xFF) | (hi & 0xF) << 8
    m = [r[0], r[1] >> 4, straddle(r[2], r[3]), r[4] >> 12]
    p = [r[0] >> 12, r[2], r[3] >> 4, straddle(r[4], r[5])]
    c = [straddle(r[0], r[1]), r[2] >> 12, r[4], r[5] >> 4]
    return [sext12(x) for x in m], [sext12(x) for x in p], [sext12(x) for x in c]


def magnitude(x):
    if x < -0x3FFF:
        return -0x1F80
    if x >= 0x4000:
        return 0x1F80
    return div(x, 256) * 128


def phase(b):
    if b >= 0x2000:
        return -63
    if b < -0x1FFF:
        return 63
    return div(-b, 128)


def solve(r):
    m, p, c = sets(r)
    if 0 in p:
        return None
    mag = [div(m[k] * 32768, p[k]) for k in range(4)]
    phs = [div(c[k] * 32768, p[k]) for k in range(4)]
    cos, sin = [], []
    for i in range(2):
        dm, dp = mag[2 * i] - mag[2 * i + 1], phs[2 * i] - phs[2 * i + 1]
        a, b = abs(8 * dm), abs(8 * dp)
        hi, lo = max(a, b), min(a, b)
        d = hi - (hi >> 5) + (lo >> 3) + (lo >> 2)
        if d == 0:
            return None
        cos.append(div(dm * 262144, d))
        sin.append(div(dp * 262144, d))
    f1, f3 = cos[0] - cos[1], sin[0] - sin[1]
    f2 = (f1 * f1 + f3 * f3) >> 15
    if f2 == 0:
        return None
    A = div((mag[0] - mag[2]) * f3 + (phs[0] - phs[2]) * f1, f2)
    B = div((mag[2] - mag[0]) * f1 + (phs[0] - phs[2]) * f3, f2)
    if A == 32768:
        return None
    D = mag[0] - div(sin[0] * A + cos[0] * B, 32768)
    E = phs[0] + div(cos[0] * A - sin[0] * B, 32768)
    if D == -32768:
        return None
    tx = (magnitude(div(A * 32768, 32768 - A)) + phase(B)) & 0x3FFF
    s = magnitude(div(-D * 32768, D + 32768)) + phase(E)
    rx = ((s >> 7) & 0x7F) << 15 | (s & 0x7F) << 22
    return tx, rx


def main(argv):
    result = solve([int(w, 16) for w in argv[1:7]])
    print("degenerate" if result is None else f"{result[0]} {result[1]}")


if __name__ == "__main__":
    main(sys.argv)

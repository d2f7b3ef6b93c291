"""Writes the table of cipher_table_test.cpp: random keys, counters, addresses, QoS identifiers and payload
lengths, with the frame each must give, computed here by independent implementations: python3-cryptography
(ARC4 for WEP, AESCCM for CCMP), scapy (TKIP key mixing and Michael) and zlib's CRC-32 for the ICVs.

usage: cipher_vectors.py OUTPUT.h

The payloads are not stored: both sides draw them from a seed with the same xorshift32, and the kernel
compares the CRC-32 of each whole frame, and its last eight bytes, with what is written here."""

import random
import struct
import sys
import zlib

from cryptography.hazmat.primitives.ciphers import Cipher, algorithms
from cryptography.hazmat.primitives.ciphers.aead import AESCCM
from scapy.modules.krack import crypto

SEED = 80211
COUNT = 1000
MAX_PAYLOAD = 2304
WEP, TKIP, CCMP = 0, 1, 3  # the stack's cipher numbers
DATA, QOS_DATA = 0x08, 0x88
PROTECTED = 0x40
EXTIV = 0x20


def xorshift_bytes(seed, n):
    x, out = seed, bytearray(n)
    for i in range(n):
        x ^= (x << 13) & 0xFFFFFFFF
        x ^= x >> 17
        x ^= (x << 5) & 0xFFFFFFFF
        out[i] = x & 0xFF
    return bytes(out)


def arc4(key, data):
    return Cipher(algorithms.ARC4(key), mode=None).encryptor().update(data)


def icv(data):
    return struct.pack("<I", zlib.crc32(data))


def header(dice):
    """A data frame's header with the protected bit: any direction, QoS or not, any retry, power and
    more-data bits, any sequence and fragment number."""
    qos = dice.random() < 0.5
    fc1 = dice.randrange(4) | PROTECTED | dice.choice([0, 0x08]) | dice.choice([0, 0x10]) | dice.choice([0, 0x20])
    addresses = [bytes([dice.randrange(256) & 0xFE] + [dice.randrange(256) for _ in range(5)]) for _ in range(4)]
    sc = dice.randrange(65536)
    wh = bytes([QOS_DATA if qos else DATA, fc1]) + bytes(2) + b"".join(addresses[:3]) + struct.pack("<H", sc)
    if fc1 & 3 == 3:
        wh += addresses[3]
    tid = 0
    if qos:
        tid = dice.randrange(16)
        wh += bytes([tid, 0])
    return wh, tid


def da_sa(wh):
    a1, a2, a3 = wh[4:10], wh[10:16], wh[16:22]
    return {0: (a1, a2), 1: (a3, a2), 2: (a1, a3), 3: (a3, wh[24:30])}[wh[1] & 3]


def wep_frame(dice, wh, payload, keyix):
    key = bytes(dice.randrange(256) for _ in range(dice.choice([5, 13])))
    while True:  # the IVs that leak key bytes are skipped by a sender
        iv = dice.randrange(1 << 24)
        if not (iv >> 8 & 0xFF == 0xFF and 3 <= iv >> 16 < 16):
            break
    ivb = bytes([iv >> 16, iv >> 8 & 0xFF, iv & 0xFF])
    body = arc4(ivb + key, payload + icv(payload))
    return key, iv, wh + ivb + bytes([keyix << 6]) + body


def tkip_frame(dice, wh, tid, payload, keyix):
    tk = bytes(dice.randrange(256) for _ in range(16))
    tx_mic, rx_mic = (bytes(dice.randrange(256) for _ in range(8)) for _ in range(2))
    # Any counter, small ones, and ones whose low half is about to wrap.
    tsc = dice.choice([dice.randrange(1, 1 << 48), dice.randrange(1, 1 << 20), dice.randrange(1 << 32) << 16 | 0xFFFF])
    da, sa = da_sa(wh)
    msdu = payload + crypto.michael(tx_mic, da + sa + bytes([tid, 0, 0, 0]) + payload)
    tsc_bytes = [tsc >> (8 * i) & 0xFF for i in range(6)]
    rc4key = bytes(crypto.gen_TKIP_RC4_key(tsc_bytes, list(wh[10:16]), list(tk)))
    iv = bytes([tsc_bytes[1], (tsc_bytes[1] | 0x20) & 0x7F, tsc_bytes[0], keyix << 6 | EXTIV]) + bytes(tsc_bytes[2:])
    return tk + tx_mic + rx_mic, tsc, wh + iv + arc4(rc4key, msdu + icv(msdu))


def ccmp_frame(dice, wh, tid, payload, keyix):
    tk = bytes(dice.randrange(256) for _ in range(16))
    pn = dice.randrange(1, 1 << 48)
    fc = bytes([wh[0] & 0x8F, (wh[1] & 0xC7) | PROTECTED])
    aad = fc + wh[4:22] + bytes([wh[22] & 0x0F, 0])
    if wh[1] & 3 == 3:
        aad += wh[24:30]
    if wh[0] == QOS_DATA:
        aad += bytes([tid, 0])
    nonce = bytes([tid]) + wh[10:16] + pn.to_bytes(6, "big")
    iv = bytes([pn & 0xFF, pn >> 8 & 0xFF, 0, keyix << 6 | EXTIV]) + bytes(pn >> (8 * i) & 0xFF for i in range(2, 6))
    return tk, pn, wh + iv + AESCCM(tk, tag_length=8).encrypt(nonce, payload, aad)


def main():
    dice = random.Random(SEED)
    rows = []
    for n in range(COUNT):
        cipher = [WEP, TKIP, CCMP][n % 3]
        wh, tid = header(dice)
        length = dice.choice([0, 1, 7, 8, 9, MAX_PAYLOAD, dice.randrange(MAX_PAYLOAD + 1),
                              dice.randrange(MAX_PAYLOAD + 1)])
        seed = dice.randrange(1, 1 << 32)
        payload = xorshift_bytes(seed, length)
        keyix = dice.randrange(4)
        if cipher == WEP:
            key, counter, frame = wep_frame(dice, wh, payload, keyix)
            ivlen = 4
        elif cipher == TKIP:
            key, counter, frame = tkip_frame(dice, wh, tid, payload, keyix)
            ivlen = 8
        else:
            key, counter, frame = ccmp_frame(dice, wh, tid, payload, keyix)
            ivlen = 8
        flip = dice.randrange(len(wh) + ivlen, len(frame)) * 8 + dice.randrange(8)
        rows.append((cipher, keyix, key, wh, counter, length, seed, frame, flip))

    out = ["// Written by cipher_vectors.py: do not edit.", "#pragma once", "", "#include \"lib/base.h\"", "",
           "struct cipher_vector {",
           "    uint8_t cipher, keyix, keylen, hdrlen;",
           "    uint8_t key[32];",
           "    uint8_t header[32];",
           "    uint64_t counter;",
           "    uint32_t seed;",
           "    uint16_t length, total;",
           "    uint32_t crc;",
           "    uint8_t tail[8];",
           "    uint32_t flip; // the bit of the frame that a receiver must not accept flipped",
           "};", "",
           f"inline constexpr uint32_t CIPHER_VECTOR_COUNT = {COUNT};",
           "inline constexpr cipher_vector cipher_vectors[CIPHER_VECTOR_COUNT] = {"]

    def hexes(data):
        return "{" + ", ".join(f"0x{b:02x}" for b in data) + "}"

    for cipher, keyix, key, wh, counter, length, seed, frame, flip in rows:
        out.append(f"    {{{cipher}, {keyix}, {len(key)}, {len(wh)}, {hexes(key)}, {hexes(wh)}, 0x{counter:x}ull, "
                   f"0x{seed:x}u, {length}, {len(frame)}, 0x{zlib.crc32(frame):08x}u, {hexes(frame[-8:])}, {flip}}},")
    out += ["};", ""]
    with open(sys.argv[1], "w") as f:
        f.write("\n".join(out))


if __name__ == "__main__":
    main()

#!/usr/bin/python3
"""Writes the seeds of the wlan_decap fuzzer: one frame protected with each cipher under the fuzzer's fixed
keys, by python3-cryptography (WEP, CCMP) and scapy (TKIP key mixing and Michael). Each seed is the cipher's
number in the fuzzer, a byte that cuts the frame into pieces, and what follows the 802.11 header."""

import sys
from pathlib import Path

from cryptography.hazmat.primitives.ciphers.aead import AESCCM

HERE = Path(__file__).resolve().parent
sys.path.append(str(HERE.parents[1] / "kernel/wlan"))
from cipher_vectors import EXTIV, arc4, crypto, icv  # noqa: E402

WEP_KEY = bytes(range(1, 14))
TKIP_TK = bytes(range(0x10, 0x20))
TKIP_MIC_KEY = bytes(range(0x20, 0x28))
CCMP_TK = bytes(range(0x30, 0x40))
TRANSMITTER = bytes([0x02, 0x5A, 0, 0, 0, 1])
RECEIVER = bytes([0x02, 0x5A, 0, 0, 0, 2])
CCMP_AAD = bytes([0x08, 0x40]) + RECEIVER + TRANSMITTER + RECEIVER + bytes(2)
PAYLOAD = bytes([0xAA, 0xAA, 0x03, 0, 0, 0, 0x08, 0x00]) + bytes(range(40))


def wep():
    iv = bytes([0x01, 0x02, 0x03])
    return iv + bytes([0]) + arc4(iv + WEP_KEY, PAYLOAD + icv(PAYLOAD))


def tkip():
    tsc = 0x0000_0001_FFFF  # the next frame's low half wraps
    msdu = PAYLOAD + crypto.michael(TKIP_MIC_KEY, RECEIVER + TRANSMITTER + bytes(4) + PAYLOAD)
    tsc_bytes = [tsc >> (8 * i) & 0xFF for i in range(6)]
    rc4key = bytes(crypto.gen_TKIP_RC4_key(tsc_bytes, list(TRANSMITTER), list(TKIP_TK)))
    iv = bytes([tsc_bytes[1], (tsc_bytes[1] | 0x20) & 0x7F, tsc_bytes[0], EXTIV]) + bytes(tsc_bytes[2:])
    return iv + arc4(rc4key, msdu + icv(msdu))


def ccmp():
    pn = 0x0102_0304_0506
    nonce = bytes([0]) + TRANSMITTER + pn.to_bytes(6, "big")
    iv = bytes([pn & 0xFF, pn >> 8 & 0xFF, 0, EXTIV]) + bytes(pn >> (8 * i) & 0xFF for i in range(2, 6))
    return iv + AESCCM(CCMP_TK, tag_length=8).encrypt(nonce, PAYLOAD, CCMP_AAD)


for number, (name, frame) in enumerate([("wep", wep), ("tkip", tkip), ("ccmp", ccmp)]):
    (HERE / "wlan_decap" / name).write_bytes(bytes([number, 0]) + frame())

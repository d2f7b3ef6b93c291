"""802.11 frame protection and answers that scripted peers on either kind of air share: WEP with RC4 and
CCMP with AES-CCM, both from python3-cryptography, TKIP with scapy's key mixing and Michael, never from code
shared with the kernel, and the replies a peer at an Internet address gives to ARP and ICMP echo requests;
and tshark's reading of either air's captures."""

import os
import struct
import subprocess
import warnings
import zlib

with warnings.catch_warnings():
    warnings.simplefilter("ignore")
    from cryptography.hazmat.primitives.ciphers import Cipher, algorithms
    from cryptography.hazmat.primitives.ciphers.aead import AESCCM

from scapy.layers.inet import ICMP, IP
from scapy.layers.l2 import ARP
from scapy.modules.krack import crypto


def rc4(key, data):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return Cipher(algorithms.ARC4(key), mode=None).encryptor().update(data)


def wep_encrypt(key, keyid, header, plaintext, iv=None):
    """A WEP frame (IEEE 802.11 clause 11.2.2): IV and key id, then RC4 over the body and its CRC-32."""
    iv = iv or os.urandom(3)
    icv = struct.pack("<I", zlib.crc32(plaintext) & 0xFFFFFFFF)
    header = bytearray(header)
    header[1] |= 0x40
    return bytes(header) + iv + bytes([keyid << 6]) + rc4(iv + key, plaintext + icv)


def wep_decrypt(key, frame, header_length=24):
    """The frame in the clear, or None when its ICV does not match."""
    header, body = bytearray(frame[:header_length]), frame[header_length:]
    if len(body) < 8:
        return None
    plaintext = rc4(body[:3] + key, body[4:])
    if struct.pack("<I", zlib.crc32(plaintext[:-4]) & 0xFFFFFFFF) != plaintext[-4:]:
        return None
    header[1] &= ~0x40 & 0xFF
    return bytes(header) + plaintext[:-4]


def ccmp_nonce_and_aad(header, pn):
    """CCM's nonce and the frame's authenticated header (IEEE 802.11 clause 12.5.3.3), for three-address
    frames without QoS: the changeable bits of frame control and the sequence number are masked."""
    fc0, fc1 = header[0] & 0x8F, (header[1] & 0xC7) | 0x40
    aad = bytes([fc0, fc1]) + header[4:22] + bytes([header[22] & 0x0F, 0])
    nonce = bytes([0]) + header[10:16] + pn.to_bytes(6, "big")
    return nonce, aad


def ccmp_encrypt(tk, keyid, header, plaintext, pn):
    nonce, aad = ccmp_nonce_and_aad(header, pn)
    p = pn.to_bytes(6, "little")
    ccmp_header = bytes([p[0], p[1], 0, 0x20 | keyid << 6, p[2], p[3], p[4], p[5]])
    header = bytearray(header)
    header[1] |= 0x40
    return bytes(header) + ccmp_header + AESCCM(tk, tag_length=8).encrypt(nonce, plaintext, aad)


def ccmp_decrypt(tk, frame, header_length=24):
    """The frame in the clear, or None when its MIC does not match."""
    header, body = frame[:header_length], frame[header_length:]
    if len(body) < 16 or not body[3] & 0x20:
        return None
    pn = int.from_bytes(bytes([body[0], body[1], body[4], body[5], body[6], body[7]]), "little")
    nonce, aad = ccmp_nonce_and_aad(header, pn)
    try:
        plaintext = AESCCM(tk, tag_length=8).decrypt(nonce, body[8:], aad)
    except Exception:
        return None
    header = bytearray(header)
    header[1] &= ~0x40 & 0xFF
    return bytes(header) + plaintext


def michael_addresses(header):
    """Destination and source of a frame as Michael's pseudo-header takes them, by the direction bits."""
    a1, a2, a3 = header[4:10], header[10:16], header[16:22]
    return {0: (a1, a2), 1: (a3, a2), 2: (a1, a3)}[header[1] & 3]


def tkip_rc4_key(tk, header, tsc):
    return bytes(crypto.gen_TKIP_RC4_key([tsc >> (8 * i) & 0xFF for i in range(6)], list(header[10:16]), list(tk)))


def tkip_encrypt(key, keyid, header, plaintext, tsc, wrong_mic=False):
    """A TKIP frame (IEEE 802.11 clause 12.5.2) of three addresses without QoS: the extended IV from the
    TSC, then RC4 under the mixed key over the payload, its Michael value under the transmit MIC key (bytes
    16-23 of `key`; with `wrong_mic` one bit of it flipped) and the CRC-32 of both."""
    tk, tx_mic = key[:16], key[16:24]
    da, sa = michael_addresses(header)
    mic = bytearray(crypto.michael(tx_mic, da + sa + bytes(4) + plaintext))
    mic[0] ^= 1 if wrong_mic else 0
    msdu = plaintext + bytes(mic)
    t = tsc.to_bytes(6, "little")
    iv = bytes([t[1], (t[1] | 0x20) & 0x7F, t[0], 0x20 | keyid << 6]) + t[2:]
    header = bytearray(header)
    header[1] |= 0x40
    icv = struct.pack("<I", zlib.crc32(msdu) & 0xFFFFFFFF)
    return bytes(header) + iv + rc4(tkip_rc4_key(tk, header, tsc), msdu + icv)


def tkip_decrypt(key, frame, header_length=24):
    """The frame in the clear, or None when its ICV or its Michael value under the receive MIC key (bytes
    24-31 of `key`) does not match."""
    header, body = bytearray(frame[:header_length]), frame[header_length:]
    if len(body) < 20 or not body[3] & 0x20:
        return None
    tsc = int.from_bytes(bytes([body[2], body[0]]) + body[4:8], "little")
    plaintext = rc4(tkip_rc4_key(key[:16], header, tsc), body[8:])
    msdu = plaintext[:-4]
    if struct.pack("<I", zlib.crc32(msdu) & 0xFFFFFFFF) != plaintext[-4:]:
        return None
    da, sa = michael_addresses(header)
    if crypto.michael(key[24:32], da + sa + bytes(4) + msdu[:-8]) != msdu[-8:]:
        return None
    header[1] &= ~0x40 & 0xFF
    return bytes(header) + msdu[:-8]


def echo_answer(wh, mac, ip):
    """The payload that answers an ARP request for `ip` or an ICMP echo request to it, else None."""
    if wh.haslayer(ARP) and wh[ARP].op == 1 and wh[ARP].pdst == ip:
        return ARP(op=2, hwsrc=mac, psrc=ip, hwdst=wh[ARP].hwsrc, pdst=wh[ARP].psrc)
    if wh.haslayer(ICMP) and wh[ICMP].type == 8 and wh[IP].dst == ip:
        request = wh[IP]
        reply = IP(src=ip, dst=request.src) / ICMP(type=0, id=request[ICMP].id, seq=request[ICMP].seq)
        return reply / bytes(request[ICMP].payload)
    return None


class Protection:
    """A fixed key of one cipher, WEP, TKIP or CCMP, with key id 0. A TKIP key is the temporal key, then the
    holder's transmit and receive MIC keys; with `wrong_mic` set its frames carry a wrong Michael value."""

    def __init__(self, wep_key=None, ccmp_key=None, tkip_key=None):
        self.wep_key, self.ccmp_key, self.tkip_key, self.pn = wep_key, ccmp_key, tkip_key, 0
        self.wrong_mic = False

    def __bool__(self):
        return self.wep_key is not None or self.ccmp_key is not None or self.tkip_key is not None

    def protect(self, dot11):
        raw = bytes(dot11)
        if self.tkip_key is not None:
            self.pn += 1
            return tkip_encrypt(self.tkip_key, 0, raw[:24], raw[24:], self.pn, self.wrong_mic)
        if self.ccmp_key is not None:
            self.pn += 1
            return ccmp_encrypt(self.ccmp_key, 0, raw[:24], raw[24:], self.pn)
        if self.wep_key is not None:
            return wep_encrypt(self.wep_key, 0, raw[:24], raw[24:])
        return raw

    def clear(self, raw):
        """The frame in the clear, or None when it does not decrypt."""
        if self.tkip_key is not None:
            return tkip_decrypt(self.tkip_key, raw)
        if self.ccmp_key is not None:
            return ccmp_decrypt(self.ccmp_key, raw)
        if self.wep_key is not None:
            return wep_decrypt(self.wep_key, raw)
        return None


def tshark(path, fields, display_filter=None, options=()):
    """The rows of `fields` that tshark, given `options`, reads from the capture at `path` for the frames that
    pass `display_filter`, each a list of strings."""
    command = ["tshark", "-n", "-r", str(path), *options]
    if display_filter:
        command += ["-Y", display_filter]
    command += ["-T", "fields", "-E", "separator=|"]
    for field in fields:
        command += ["-e", field]
    result = subprocess.run(command, capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, result.stderr
    return [line.split("|") for line in result.stdout.splitlines() if line]

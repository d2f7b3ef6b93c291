"""802.11 frame protection and answers that scripted peers on either kind of air share: WEP with RC4 and
CCMP with AES-CCM, both from python3-cryptography, never from code shared with the kernel, and the replies
a peer at an Internet address gives to ARP and ICMP echo requests."""

import os
import struct
import warnings
import zlib

with warnings.catch_warnings():
    warnings.simplefilter("ignore")
    from cryptography.hazmat.primitives.ciphers import Cipher, algorithms
    from cryptography.hazmat.primitives.ciphers.aead import AESCCM

from scapy.layers.inet import ICMP, IP
from scapy.layers.l2 import ARP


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
    """A fixed key of one cipher, WEP or CCMP, with key id 0."""

    def __init__(self, wep_key=None, ccmp_key=None):
        self.wep_key, self.ccmp_key, self.pn = wep_key, ccmp_key, 0

    def __bool__(self):
        return self.wep_key is not None or self.ccmp_key is not None

    def protect(self, dot11):
        raw = bytes(dot11)
        if self.ccmp_key is not None:
            self.pn += 1
            return ccmp_encrypt(self.ccmp_key, 0, raw[:24], raw[24:], self.pn)
        if self.wep_key is not None:
            return wep_encrypt(self.wep_key, 0, raw[:24], raw[24:])
        return raw

    def clear(self, raw):
        """The frame in the clear, or None when it does not decrypt."""
        if self.ccmp_key is not None:
            return ccmp_decrypt(self.ccmp_key, raw)
        if self.wep_key is not None:
            return wep_decrypt(self.wep_key, raw)
        return None

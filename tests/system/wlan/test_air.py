"""The software radio's air, as outside decoders see it: two clones in ad-hoc demo mode on channel 6
exchange frames in the clear and under WEP-104, TKIP and CCMP, whole and in fragments. tshark decodes the
radiotap and 802.11 headers and, given the keys, decrypts the WEP and CCMP frames and finds the payload's
Ethernet type inside; scapy's TKIP key mixing and Michael with python3-cryptography's ARC4 and zlib's CRC
check every TKIP frame, and the MIC over each whole frame, fragments reassembled."""

import shutil
import struct
import zlib

import pytest

from wlan.air import cipher_counters, counters_rise, tshark

# The tests share one recorded air: keep them on one worker so that it is made once.
pytestmark = pytest.mark.xdist_group("air")

if not shutil.which("tshark"):
    pytest.skip("tshark is not installed", allow_module_level=True)

CAPTURE = "/air.pcap"
WEP_KEY = "0102030405060708090a0b0c0d"
TKIP_TK = "112233445566778899aabbccddeeff00"
TKIP_TX_MIC = "0102030405060708"
CCMP_TK = "c97c1f67ce371185514a8a19f2bdd52f"
TEST_TYPE = "0x88b7"
FREQUENCY = 2437


@pytest.fixture(scope="module")
def air(tmp_path_factory):
    """One run of the kernel test that carries the frames, with the air captured meanwhile."""
    from machine import Lab

    folder = tmp_path_factory.mktemp("air")
    lab = Lab(folder)
    try:
        disk = lab.root_disk({}, root_options="rw")
        machine = lab.boot(disk, kernel="TEST")
        machine.run(f"/tests/wlan/wlsimcap {CAPTURE} 40 > /wlsimcap.out & sleep 2; "
                    "sysctl debug.run_test=wlan_adhoc_demo_data; wait", seconds=600)
        machine.halt()
        path = folder / "air.pcap"
        path.write_bytes(disk.read(CAPTURE))
        yield path
    finally:
        lab.close()


def test_every_frame_decodes_as_radiotap_and_80211(air):
    rows = tshark(air, ["radiotap.channel.freq", "wlan.fc.type_subtype", "_ws.malformed"])
    assert len(rows) >= 20
    assert all(row[0] == str(FREQUENCY) for row in rows)
    assert not any(row[2] for row in rows)


def test_wep_and_ccmp_frames_decrypt_with_the_keys(air):
    keys = [("wep", WEP_KEY), ("tk", CCMP_TK)]
    whole = "wlan.fc.protected == 1 and wlan.fc.frag == 0 and not wlan.tkip.extiv"
    protected = tshark(air, ["frame.number"], whole)
    decrypted = tshark(air, ["frame.number", "llc.type"], f"{whole} and llc", keys)
    assert protected, "nothing was protected"
    assert [row[0] for row in decrypted] == [row[0] for row in protected]
    assert {row[1] for row in decrypted} == {TEST_TYPE}


def records(path):
    data = path.read_bytes()
    offset = 24
    while offset < len(data):
        _, _, captured, _ = struct.unpack_from("<IIII", data, offset)
        offset += 16
        yield data[offset + RADIOTAP_LEN:offset + captured]
        offset += captured


RADIOTAP_LEN = 15


def test_tkip_frames_check_with_scapy(air):
    from cryptography.hazmat.primitives.ciphers import Cipher, algorithms
    from scapy.modules.krack import crypto

    tk, tx_mic = bytes.fromhex(TKIP_TK), bytes.fromhex(TKIP_TX_MIC)
    msdus, pending = [], {}
    for frame in records(air):
        iv = frame[24:32]
        protected, extiv = frame[1] & 0x40, len(iv) == 8 and iv[3] & 0x20
        if not protected or not extiv or iv[1] != (iv[0] | 0x20) & 0x7f:
            continue  # not TKIP
        tsc = [iv[2], iv[0], iv[4], iv[5], iv[6], iv[7]]
        key = bytes(crypto.gen_TKIP_RC4_key(tsc, list(frame[10:16]), list(tk)))
        plain = Cipher(algorithms.ARC4(key), mode=None).decryptor().update(frame[32:])
        body, icv = plain[:-4], plain[-4:]
        assert struct.pack("<I", zlib.crc32(body)) == icv
        seq, more = frame[22] >> 4 | frame[23] << 4, frame[1] & 0x04
        pending.setdefault(seq, []).append(body)
        if not more:
            msdus.append((frame[4:10], frame[10:16], b"".join(pending.pop(seq))))
    assert len(msdus) >= 3
    for da, sa, msdu in msdus:
        assert crypto.michael(tx_mic, da + sa + bytes(4) + msdu[:-8]) == msdu[-8:]
        assert msdu[6:8] == bytes.fromhex(TEST_TYPE[2:])


def test_counters_of_each_cipher_increase(air):
    per_sender = cipher_counters(air)
    assert {cipher for cipher, _ in per_sender} == {"wep", "tkip", "ccmp"}
    counters_rise(per_sender)


def test_fragments_of_a_long_frame(air):
    rows = tshark(air, ["wlan.seq", "wlan.frag", "wlan.fc.frag", "frame.len"], "wlan.fc.type == 2")
    chains = {}
    for seq, frag, more, length in rows:
        chains.setdefault(seq, {})[int(frag)] = (more, int(length))
    fragmented = {seq: chain for seq, chain in chains.items() if len(chain) > 1}
    assert fragmented, "no fragments on the air"
    for chain in fragmented.values():
        numbers = sorted(chain)
        assert numbers == list(range(len(numbers)))
        assert all(chain[n][0] in ("1", "True") for n in numbers[:-1])
        assert chain[numbers[-1]][0] in ("0", "False")

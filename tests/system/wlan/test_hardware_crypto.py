"""Clones made while debug.wlsim.hw_crypto is set claim the WEP, TKIP and AES-CCM ciphers but have no key
slots: the radio refuses each pairwise key the hardware was to protect, and the stack sets it up again as a
software key, counting crypto_sw_fallback and, with the crypto debug bit, saying so on the console. Traffic
from a station to its access point (both such clones) is protected all the same: the frames on the air carry
the protected bit, tshark given the key finds the datagrams inside, and the access point's own tap sees them
decrypted."""

import re
import shutil
import struct
import subprocess

import pytest

if not shutil.which("tshark"):
    pytest.skip("tshark is not installed", allow_module_level=True)

BSSID = "02:00:00:00:06:06"
CRYPTO_DEBUG = 0x10000000
# Per cipher: its name in the stack's messages and its counter of frames protected in software, the key,
# tshark's key type (None: not judged by tshark), and the length of the datagrams sent under it, so that
# each cipher's frames can be told apart.
CIPHERS = {
    "wep": ("WEP", "crypto_wep", "0102030405", "wep", 300),
    "tkip": ("TKIP", "crypto_tkip", "112233445566778899aabbccddeeff00" "0102030405060708" "0102030405060708",
             None, 301),
    "ccmp": ("AES-CCM", "crypto_ccmp", "c97c1f67ce371185514a8a19f2bdd52f", "tk", 302),
}
COUNT = 10
CAPTURE, RECEIVED = "/air.pcap", "/received.pcap"
ETHER_HEADER, IP_HEADER, UDP_HEADER = 14, 20, 8


def counter(statistics, name):
    found = re.search(rf"^{name} (\d+)$", statistics, re.M)
    return int(found.group(1)) if found else 0


def tshark(path, fields, display_filter, keys=()):
    command = ["tshark", "-n", "-r", str(path), "-o", "wlan.enable_decryption:TRUE"]
    for kind, key in keys:
        command += ["-o", f"uat:80211_keys:\"{kind}\",\"{key}\""]
    command += ["-Y", display_filter, "-T", "fields", "-E", "separator=|"]
    for field in fields:
        command += ["-e", field]
    result = subprocess.run(command, capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, result.stderr
    return [line.split("|") for line in result.stdout.splitlines() if line]


def datagram_lengths(pcap):
    """The UDP payload lengths of an Ethernet pcap's frames."""
    lengths, offset = [], 24
    while offset + 16 <= len(pcap):
        caplen = struct.unpack_from("<I", pcap, offset + 8)[0]
        frame = pcap[offset + 16 : offset + 16 + caplen]
        offset += 16 + caplen
        if len(frame) >= ETHER_HEADER + IP_HEADER + UDP_HEADER and frame[12:14] == b"\x08\x00" and frame[23] == 17:
            lengths.append(struct.unpack_from(">H", frame, ETHER_HEADER + IP_HEADER + 4)[0] - UDP_HEADER)
    return lengths


def test_refused_key_slots_fall_back_to_software_keys_that_protect(lab, tmp_path):
    disk = lab.root_disk({}, root_options="rw")
    machine = lab.boot(disk, kernel="TEST")
    machine.run("sysctl -w debug.wlsim.hw_crypto=1")
    access_point = re.search(r"address (\S+)", machine.run("ifconfig wlsim0 create")).group(1)
    station = re.search(r"address (\S+)", machine.run("ifconfig wlsim1 create")).group(1)
    machine.run("sysctl -w debug.wlsim.hw_crypto=0")
    for clone in ("wlsim0", "wlsim1"):
        vap = re.search(rf"^(net\.link\.ieee80211\.vap\d+)\.parent = {clone}$",
                        machine.run("sysctl net.link.ieee80211"), re.M)[1]
        machine.run(f"sysctl -w {vap}.debug={CRYPTO_DEBUG}")
    machine.run("wlan wlsim0 mode hostap phy 11g && wlan wlsim0 ssid hw && wlan wlsim0 channel 6 && "
                "wlan wlsim0 set 17 1 && ifconfig wlsim0 up && wlan wlsim1 ssid hw && wlan wlsim1 set 17 1 && "
                "ifconfig wlsim1 inet 10.0.8.2/24 up && sleep 3")
    assert re.search(r" aid 1 ", machine.run("wlan wlsim0 stations"))
    # Datagrams to an address that stands for the access point: they cross the air to wlsim0.
    machine.run(f"arp -s 10.0.8.9 {access_point}")
    machine.run(f"/tests/wlan/wlsimcap {CAPTURE} 90 > /dev/null & "
                f"pcap -i wlsim0 -d in -t 90 -w {RECEIVED} > /dev/null & sleep 2")
    pairs = (("wlsim0", station), ("wlsim1", access_point))
    fallbacks, software = {}, {}
    for cipher, (_, done_in_software, key, _, length) in CIPHERS.items():
        if fallbacks:
            machine.run(" && ".join(f"wlan {clone} delkey unicast mac {peer}" for clone, peer in pairs))
        before = {clone: machine.run(f"wlan {clone} stats") for clone, _ in pairs}
        machine.run(" && ".join(f"wlan {clone} key {cipher} unicast {key} mac {peer}" for clone, peer in pairs))
        after = {clone: machine.run(f"wlan {clone} stats") for clone, _ in pairs}
        fallbacks[cipher] = [counter(after[c], "crypto_sw_fallback") - counter(before[c], "crypto_sw_fallback")
                             for c, _ in pairs]
        machine.run(f"for n in $(seq 1 {COUNT}); do dd if=/dev/zero bs={length} count=1 2> /dev/null | "
                    "nc -u -w 1 10.0.8.9 9; done; sleep 1", seconds=300)
        sent = machine.run("wlan wlsim1 stats")
        software[cipher] = counter(sent, done_in_software) - counter(after["wlsim1"], done_in_software)
    machine.run("wait", seconds=300)
    console = machine.run("dmesg")
    statistics = machine.run("wlan wlsim0 stats")
    machine.halt()
    air, received = tmp_path / "air.pcap", disk.read(RECEIVED)
    air.write_bytes(disk.read(CAPTURE))

    # One refusal and one fall-back per key and clone; the ciphers themselves were claimed.
    assert all(counts == [1, 1] for counts in fallbacks.values()), fallbacks
    for name, *_ in CIPHERS.values():
        assert len(re.findall(rf"no h/w resources for cipher {name}, falling back to s/w", console)) == 2, console
        assert f"no h/w support for cipher {name}" not in console, console
    assert counter(statistics, "crypto_key_fail") == 0, statistics

    protected = tshark(air, ["wlan.fc.protected"], f"wlan.ta == {station} && wlan.fc.type_subtype == 0x20")
    assert len(protected) >= len(CIPHERS) * COUNT and all(bit == "1" for bit, in protected), protected
    lengths = datagram_lengths(received)
    for cipher, (_, _, key, kind, length) in CIPHERS.items():
        assert software[cipher] >= COUNT and lengths.count(length) == COUNT, (cipher, software, lengths)
        if kind is None:
            continue
        opened = tshark(air, ["udp.length"], f"udp.dstport == 9 && udp.length == {length + UDP_HEADER}",
                        keys=[(kind, key)])
        assert len(opened) >= COUNT, (cipher, opened)

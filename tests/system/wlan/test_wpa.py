"""The guest station joins a scripted RSN access point (CCMP, pre-shared key management) on its bridged air
with WPA mode 2 and its own RSN element. While its port is closed an EAPOL frame from the access point
reaches pcap on the capture device, the reply pcap sends leaves in the clear, and other data counts
rx_unauth_port; with the pairwise and group keys installed directly and the port authorised, pings are
protected both ways: the access point decrypts them with python3-cryptography and tshark, given the
temporal key, finds the ICMP inside. A replayed frame of the access point's raises event 106 and counts
rx_ccmp_replay."""

import re
import shutil
import struct

import pytest

from net.echoes import echoes
from wlan.air import RSN_CCMP_PSK, AccessPoint, BridgedAir, tshark

if not shutil.which("tshark"):
    pytest.skip("tshark is not installed", allow_module_level=True)

pytestmark = pytest.mark.xdist_group("wlan_wpa")

GUEST_LANCE = "08:00:2b:00:00:64"
AP_MAC, AP_IP, GUEST_IP = "02:00:00:00:02:06", "10.13.0.1", "10.13.0.2"
TK = bytes.fromhex("c97c1f67ce371185514a8a19f2bdd52f")
RSN_ELEMENT = bytes([48, len(RSN_CCMP_PSK)]) + RSN_CCMP_PSK
EAPOL_KEY = 3
ETHERTYPE_EAPOL = 0x888E


def eapol_key(info, nonce_byte, data=b""):
    """An EAPOL-Key frame of the RSN descriptor: a handshake message's shape, with a nonce and no MIC."""
    body = struct.pack(">BHHQ", 2, info, 16, 1) + bytes([nonce_byte]) * 32 + bytes(16 + 8 + 8 + 16)
    body += struct.pack(">H", len(data)) + data
    return struct.pack(">BBH", 2, EAPOL_KEY, len(body)) + body


def pcap_file(frames):
    out = struct.pack("<IHHiIII", 0xA1B2C3D4, 2, 4, 0, 0, 65535, 1)
    for frame in frames:
        out += struct.pack("<IIII", 0, 0, len(frame), len(frame)) + frame
    return out


def counter(statistics, name):
    found = re.search(rf"^{name} (\d+)$", statistics, re.M)
    return int(found.group(1)) if found else 0


@pytest.fixture(scope="module")
def wpa(tmp_path_factory):
    from net.hub import mac_bytes

    air = BridgedAir(tmp_path_factory.mktemp("wpa"), peers=1)
    try:
        ap = AccessPoint(air.hub.path, AP_MAC, 6, "wpa", ip=AP_IP, ccmp_key=TK, rsn=RSN_CCMP_PSK,
                         count=1500).start()
        reply = mac_bytes(AP_MAC) + bytes(6) + struct.pack(">H", ETHERTYPE_EAPOL)
        reply += eapol_key(0x010A, 0x22, RSN_ELEMENT)
        machine = air.boot(GUEST_LANCE, {"/eapol-reply.pcap": pcap_file([reply])})
        mac = re.search(r"address (\S+)", machine.run("ifconfig wlsim0 create"))[1]
        air.bridge(machine)
        found = {"mac": mac, "ap": ap}
        found["joined"] = machine.run(
            f"wlan wlsim0 ssid wpa && wlan wlsim0 authmode 5 && wlan wlsim0 wpa 2 && "
            f"wlan wlsim0 optie {RSN_ELEMENT.hex()} && ifconfig wlsim0 inet {GUEST_IP}/24 up && sleep 5 && "
            "wlan wlsim0", seconds=120)
        before = machine.run("wlan wlsim0 stats")
        machine.run("pcap -i wlsim0 -d in -c 1 -t 10 -w /tmp/eapol.pcap > /dev/null 2> /tmp/eapol.err & sleep 1")
        ap.send_eapol(mac, eapol_key(0x008A, 0x11))
        ap.send_data(mac, b"\x00" * 8, protect=False)
        machine.run("sleep 2; pcap -i wlsim0 -S /eapol-reply.pcap; sleep 1", seconds=60)
        found["closed"] = (before, machine.run("wlan wlsim0 stats"))
        machine.run(f"wlan wlsim0 key ccmp unicast {TK.hex()} mac {AP_MAC} && wlan wlsim0 key ccmp 0 {TK.hex()} && "
                    f"wlan wlsim0 mlme authorize {AP_MAC}")
        found["keyed"] = ap.now()
        found["ping"] = machine.run(f"ping -c 3 {AP_IP}", seconds=120)
        machine.run("route monitor 50 > /tmp/replay & echo $! > /tmp/replay.pid; sleep 1")
        sent = [body[15:] for arrival, body in air.recorder.records
                if body[15 + 10 : 15 + 16] == bytes.fromhex(AP_MAC.replace(":", "")) and body[15] & 0x0C == 0x08
                and body[16] & 0x40]
        before = machine.run("wlan wlsim0 stats")
        ap.send(sent[-1])
        machine.run("sleep 1; kill $(cat /tmp/replay.pid); sleep 1", status=None)
        found["replayed"] = (before, machine.run("wlan wlsim0 stats"), machine.run("cat /tmp/replay"))
        air.finish(machine)
        found["pcap"] = air.pcap
        found["eapol"] = machine.disks[0].read("/tmp/eapol.pcap")
        yield found
    finally:
        air.close()


def test_eapol_passes_the_closed_port_and_the_reply_leaves_in_the_clear(wpa):
    assert AP_MAC in wpa["joined"] and "wpa 2" in wpa["joined"], wpa["joined"]
    ap = wpa["ap"]
    assert len(ap.eapol) == 1 and ap.eapol[0] == eapol_key(0x010A, 0x22, RSN_ELEMENT), ap.eapol
    captured = wpa["eapol"][24 + 16 :]
    assert captured[12:14] == struct.pack(">H", ETHERTYPE_EAPOL) and captured[14:] == eapol_key(0x008A, 0x11)
    before, after = wpa["closed"]
    assert counter(after, "rx_unauth_port") > counter(before, "rx_unauth_port"), after
    rows = tshark(wpa["pcap"], ["wlan.sa", "wlan.fc.protected"], "eapol")
    assert [tuple(row) for row in rows] == [(AP_MAC, "0"), (wpa["mac"], "0")], rows


def test_pings_are_protected_both_ways_once_the_port_is_open(wpa):
    assert (3, 3, 0) in echoes(wpa["ping"]), wpa["ping"]
    ap = wpa["ap"]
    # Before the keys, frames other than EAPOL are dropped (counting tx_no_def_key): none leaves in the clear.
    assert ap.echoes >= 3 and not ap.clear_data, ap.clear_data
    data = f"wlan.fc.type_subtype == 0x20 and wlan.addr == {wpa['mac']}"
    protected = tshark(wpa["pcap"], ["frame.number", "wlan.fc.protected", "wlan.sa"], f"{data} and icmp",
                       keys=[("tk", TK.hex())])
    senders = {sa for _, bit, sa in protected if bit == "1"}
    assert senders == {AP_MAC, wpa["mac"]}, protected
    assert len(protected) >= 6


def test_a_replayed_frame_is_counted_and_raises_event_106(wpa):
    before, after, monitor = wpa["replayed"]
    assert counter(after, "rx_ccmp_replay") == counter(before, "rx_ccmp_replay") + 1, after
    assert re.search(r"wlsim0 event 106", monitor), monitor

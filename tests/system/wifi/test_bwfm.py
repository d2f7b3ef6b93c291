"""bwfm, the FullMAC driver on USB, against the simulator's FullMAC model and scripted access points on a
hub's air.

The images are made up by mkfirmware.py in the TRX form the boot ROM takes. The model logs the boot ROM's
requests, the image it collected (length and CRC-32), every firmware command and variable with its bytes,
the keys, the events it sent and the frames it took; the expected bytes are built here from the record
layouts, not taken from the driver."""

import contextlib
import re
import struct
import zlib

import pytest

from scapy.layers.dot11 import Dot11Deauth, Dot11Elt
from scapy.layers.eap import EAPOL
from scapy.layers.inet import ICMP, IP
from scapy.layers.l2 import Ether
from scapy.utils import wrpcap

from net.echoes import replies
from wifi.air import AIR_NAME, AccessPoint, Hub
from wifi.mkfirmware import FIRMWARE, bwfm_images, bwfm_trx
from wifi.steps import (CARD, addresses, guards_intact, interface_counts, judge_traffic, no_filler_seen,
                        replug_under_traffic, station_join)
from wifi.test_ural import in_order, model_log, needs_tshark

PEER_IP, GUEST_IP = "10.9.0.1", "10.9.0.2"
# What the model's firmware sends at, in Mb/s: management frames at 1, data at 11.
FIRMWARE_RATES = {1, 11}


def entries_with(entries, word):
    return [e for e in entries if isinstance(e, str) and f" {word} " in f"{e} "]


def variables(entries, name, kind="set"):
    """The values the driver gave (or asked for) variable `name`, in order."""
    found = []
    for e in entries_with(entries, "var"):
        words = e.split()
        if words[1] == "var" and words[2] == name and words[3] == kind:
            found.append(bytes.fromhex(words[4]) if len(words) > 4 else b"")
    return found


def commands(entries, number, kind="set"):
    found = []
    for e in entries_with(entries, "cmd"):
        words = e.split()
        if words[1] == "cmd" and words[2] == str(number) and words[3] == kind:
            found.append(bytes.fromhex(words[4]) if len(words) > 4 else b"")
    return found


def test_boot_rom_downloads_pick_the_image_by_chip_and_revision(lab):
    """Each chip of the table gets its image in 1500-byte blocks and reports 0xA123 once it runs; a running
    firmware is not downloaded again; a rev-4 43236 finds no firmware row, a missing file, an image
    without its flag and one that never starts leave no interface; an id outside the table does not
    match."""
    images = bwfm_images(brcmfmac43242a=None)
    images[f"{FIRMWARE}/if_bwfm/brcmfmac4373.bin"] = bwfm_trx(1600, "bad", flags=0)
    disk = lab.root_disk(images)
    adapters = {
        "r.1": "mac=02:90:4c:00:01:01",                              # 43143 rev 2, 4500 bytes: 3 blocks
        "r.2": "version=43236:3,id=0a5c:bd17,mac=02:90:4c:00:01:02",  # 3217 bytes
        "r.3": "version=43236:4,id=0a5c:bd1f",                       # no row for revision 4
        "r.4": "version=43242:1,id=0a5c:bd27",                       # its file is missing
        "r.5": "version=0x4373:0,id=0a5c:0bdc",                      # no uncompressed flag
        "r.6": "version=running,id=0a5c:bd1e,mac=02:90:4c:00:01:06",  # already running
        "r.7": "version=running,id=0a5c:bd00",                       # not ours
    }
    options = [*CARD, "--usb", "r:hub:ports=7"]
    for port, extra in adapters.items():
        options += ["--usb", f"{port}:wifi:chip=bwfm,{extra}"]
    machine = lab.boot(disk, kernel="GENERIC_USB", options=options)
    machine.run("sleep 3")
    log = machine.log
    attached = sorted(re.findall(r"bwfm\d+: address ([0-9a-f:]+)\n", log))
    assert attached == ["02:90:4c:00:01:01", "02:90:4c:00:01:02", "02:90:4c:00:01:06"], log
    assert "No firmware entry for chip 0xa8e4/43236 rev 4 model (none)" in log
    assert "Firmware file not available" in log
    assert "invalid firmware" in log and "could not load microcode" in log
    for port, name in (("r.1", "brcmfmac43143"), ("r.2", "brcmfmac43236b")):
        image = images[f"{FIRMWARE}/if_bwfm/{name}.bin"]
        entries = model_log(machine, port)
        states = [e.split()[3:] for e in entries_with(entries, "STATE")]
        blocks = [int(count) for state, count in states]
        expected = list(range(1500, len(image), 1500)) + [len(image)]
        assert blocks[:len(expected)] == expected, (port, states)
        assert states[len(expected)] == ["4", str(len(image))], states
        assert any(e.endswith(f"firmware {len(image)} {zlib.crc32(image):08x}") for e in entries if isinstance(e, str))
        assert entries_with(entries, "GO") and entries_with(entries, "RESETCFG")
        assert "firmware running" in " ".join(e for e in entries if isinstance(e, str))
    running = model_log(machine, "r.6")
    assert not entries_with(running, "START") and entries_with(running, "RESETCFG")
    for port in ("r.3", "r.4", "r.5"):
        assert not any("firmware running" in e for e in model_log(machine, port) if isinstance(e, str))
    assert len(re.findall(r"bwfm\d+ at ", log)) == 6, log
    assert "ifconfig: " not in machine.run("ifconfig bwfm0")

    # An image that never starts: ten polls 100 ms apart, then the hook gives up.
    machine.command("usb-unplug", "r.7")
    machine.command("usb-plug", "r.7", "wifi", "chip=bwfm")
    machine.command("wifi-reg", "r.7", "boot", "0", "1")
    machine.expect("firmware did not start up\n", seconds=30)
    ids = [e for e in model_log(machine, "r.7") if isinstance(e, str) and e.endswith(" dl ID")]
    assert len(ids) == 11, ids
    polls = [int(e.split()[0]) for e in ids[1:]]
    assert all(b - a >= 100_000 for a, b in zip(polls, polls[1:])), polls


def test_an_empty_or_oversized_image_leaves_the_adapter_without_an_interface(lab):
    """An image file of no bytes, and a sparse one larger than the kernel's whole heap, are refused with a
    message when the adapter arrives: no interface, and the machine goes on (each was a panic)."""
    disk = lab.root_disk(bwfm_images(brcmfmac43143=b""))
    machine = lab.boot(disk, kernel="GENERIC_USB", options=[*CARD, "--usb", "r:hub:ports=2",
                                                            "--usb", "r.1:wifi:chip=bwfm,mac=02:90:4c:00:02:01"])
    machine.run("sleep 3")
    assert "unable to allocate 0 bytes for Firmware image" in machine.log, machine.log
    machine.run("dd if=/dev/zero of=/libdata/firmware/if_bwfm/brcmfmac43236b.bin bs=1 count=1 seek=1073741823")
    machine.command("usb-plug", "r.2", "wifi", "chip=bwfm,version=43236:3,id=0a5c:bd17,mac=02:90:4c:00:02:02")
    machine.expect("unable to allocate 1073741824 bytes for Firmware image\n", seconds=30)
    machine.run("sleep 1")
    assert not re.findall(r"bwfm\d+: address", machine.log), machine.log
    assert "Firmware file not available" in machine.log
    machine.halt()


def test_an_image_past_4_gib_is_not_taken_for_its_first_bytes(lab):
    """A good image that has grown (sparsely) past 4 GiB is refused whole, where its size cut to 32 bits
    made it pass for its first 2900 bytes and the adapter came up."""
    machine = lab.boot(lab.root_disk(bwfm_images()), kernel="GENERIC_USB", options=[*CARD, "--usb", "r:hub"])
    machine.run(f"dd if=/dev/zero of=/libdata/firmware/if_bwfm/brcmfmac43242a.bin bs=1 count=1 seek={(1 << 32) + 2899}")
    machine.command("usb-plug", "r.1", "wifi", "chip=bwfm,version=43242:1,id=0a5c:bd27,mac=02:90:4c:00:02:03")
    machine.expect("Firmware file not available\n", seconds=30)
    machine.run("sleep 1")
    assert "bwfm0: address" not in machine.log, machine.log
    machine.halt()


def results(machine):
    """{bssid: (MHz, ssid)} of the scan results."""
    found = {}
    for line in machine.run("wlan bwfm0 results").splitlines():
        m = re.match(r'([0-9a-f:]{17}) (\d+) MHz rssi \d+ caps 0x[0-9a-f]+ "(.*)"', line)
        if m:
            found[m.group(1)] = (int(m.group(2)), m.group(3))
    return found


def rescan(machine):
    machine.run("ifconfig bwfm0 down && ifconfig bwfm0 up && sleep 2")
    return results(machine)


def join(machine, ssid):
    machine.run(f"ifconfig bwfm0 down && wlan bwfm0 ssid {ssid} && ifconfig bwfm0 inet {GUEST_IP}/24 up")
    for _ in range(20):
        if "status: active" in machine.run("ifconfig bwfm0"):
            return
        machine.run("sleep 1")
    raise AssertionError(machine.run("ifconfig bwfm0"))


ALPHA, BETA, GAMMA, GUEST = "02:00:00:00:bf:01", "02:00:00:00:bf:02", "02:00:00:00:bf:03", "02:90:4c:00:00:0a"
LONG_SSID = "g" * 32
LISTED = {ALPHA: (2412, "alpha"), BETA: (2462, "beta"), GAMMA: (2437, LONG_SSID)}


@needs_tshark
def test_the_firmware_scans_joins_and_carries_the_traffic(lab, tmp_path):
    """The firmware's scan lists the scripted networks; descriptions with an SSID of 200 bytes, 20 rates or a
    channel outside the active set are left out, and one whose last element runs past the area is taken
    without it. A network named with all 32 bytes is never joined. The guest joins alpha
    through the firmware, pings cross the air in both sizes with none lost, and tshark finds the guest's
    frames well formed, on the channel, at the firmware's rates and the air's signal. The initialisation
    sends its settings, in order."""
    hub = Hub(tmp_path / "hub", members=4, pcaps={AIR_NAME: tmp_path / "air.pcap"})
    alpha = AccessPoint(hub.path, ALPHA, 1, "alpha", PEER_IP, count=3000).start()
    AccessPoint(hub.path, BETA, 11, "beta", "10.9.1.1", count=3000).start()
    AccessPoint(hub.path, GAMMA, 6, LONG_SSID, "10.9.2.1", count=3000).start()
    machine = lab.boot(lab.root_disk(bwfm_images()), kernel="GENERIC_USB",
                       options=[*CARD, "--usb", f"r:wifi:chip=bwfm,mac={GUEST},air={hub.path}#test"])
    try:
        assert f"bwfm0: address {GUEST}\n" in machine.log
        model_log(machine)
        machine.run("wlan bwfm0 ssid nowhere && ifconfig bwfm0 up && sleep 2")
        entries = model_log(machine)
        assert variables(entries, "mpc")[0] == struct.pack("<I", 1)
        assert variables(entries, "join_pref") == [bytes([4, 2, 8, 1, 1, 2, 0, 0])]
        assert variables(entries, "event_msgs") == [bytes([0xA9, 0x08, 0x01, 0, 0, 0, 0x40, 0, 0x20]) + bytes(9)]
        assert [commands(entries, n) for n in (185, 187, 258)] == [[struct.pack("<I", 40)]] * 2 + [[struct.pack("<I", 120)]]
        escan = variables(entries, "escan")[0]
        assert escan[:8] == struct.pack("<IHH", 1, 1, 0x1234) and escan[44:50] == b"\xff" * 6
        assert escan[50] == 2 and escan[52:68] == b"\xff" * 16 and escan[68:72] == bytes(4)
        assert results(machine) == LISTED

        for register, value in (("1", "200"), ("2", "20"), ("4", "14")):
            machine.command("wifi-reg", "r", "bss", register, value)
            assert rescan(machine) == {}, (register, value)
            machine.command("wifi-reg", "r", "bss", register, "0")
        machine.command("wifi-reg", "r", "bss", "3", "1")
        assert rescan(machine) == LISTED
        machine.command("wifi-reg", "r", "bss", "3", "0")

        model_log(machine)
        join(machine, "alpha")
        entries = model_log(machine)
        joins = variables(entries, "join")
        assert joins and joins[-1][:4] == struct.pack("<I", 5) and joins[-1][4:9] == b"alpha"
        assert joins[-1][36] == 0xFF and joins[-1][56:62] == bytes.fromhex(ALPHA.replace(":", ""))
        assert variables(entries, "wpa_auth")[0] == bytes(4) and variables(entries, "wsec")[0] == bytes(4)
        assert GUEST in alpha.associated
        for size in (56, 1472):
            output = machine.run(f"ping -c 100 -s {size} {PEER_IP}", seconds=300, status=None)
            assert (100, 0) in replies(output), output
        tx = [int(e.split("len=")[1]) for e in entries_with(model_log(machine), "tx")
              if "len=" in e]
        assert 1514 in tx and 98 in tx

        # A network whose name takes all 32 bytes is found but never joined.
        machine.run(f"ifconfig bwfm0 down && wlan bwfm0 ssid {LONG_SSID} && ifconfig bwfm0 up && sleep 3")
        entries = model_log(machine)
        assert variables(entries, "escan") and not variables(entries, "join")
        assert all(c == bytes(48) for c in commands(entries, 26))
        machine.halt()
    finally:
        hub.close()
    # The firmware chooses the rates itself, and the driver can show none: what it puts on the air is judged
    # against the model firmware's rates, with no radiotap of the guest's (it hands up Ethernet frames).
    judge_traffic(tmp_path / "air.pcap", GUEST, 1, FIRMWARE_RATES)


@contextlib.contextmanager
def joined(lab, tmp_path, files=None, pcap=False):
    """A guest joined to alpha through the firmware, and the access point; with `pcap`, the air's capture is
    kept in air.pcap."""
    hub = Hub(tmp_path / "hub", members=2, pcaps={AIR_NAME: tmp_path / "air.pcap"} if pcap else None)
    ap = AccessPoint(hub.path, ALPHA, 6, "alpha", PEER_IP, count=6000).start()
    machine = lab.boot(lab.root_disk({**bwfm_images(), **(files or {})}), kernel="GENERIC_USB",
                       options=[*CARD, "--usb", f"r:wifi:chip=bwfm,mac={GUEST},air={hub.path}#test"])
    try:
        join(machine, "alpha")
        assert (3, 0) in replies(machine.run(f"ping -c 3 {PEER_IP}", seconds=60, status=None))
        yield machine, ap
        machine.halt()
    finally:
        hub.close()


def keys(entries):
    return [dict(w.split("=") for w in e.split()[2:]) for e in entries_with(entries, "key")]


def test_keys_output_flow_and_a_firmware_that_answers_wrongly(lab, tmp_path):
    """A pairwise CCMP key reaches the firmware whole even though the stack deletes it before the task
    runs, and the deletion names the same index; a global key names no peer. With the bulk OUT pipe held,
    50 frames wait in flight, output stops and resumes when the pipe moves again; an EAPOL frame built by
    scapy leaves at priority 0, and so does one whose type of service asks for voice: the stack classifies
    for the access point's node, which the firmware joined, and the driver never marked QoS. A frame too
    long for the 1600-byte buffer costs one output error. Lying receive transfers raise only input errors,
    and nothing captured or sent holds the bytes behind the frame of one whose data offset lied. Seven
    stale answers are read past; eight end the request with ETIMEDOUT and leave the interface down."""
    eapol = tmp_path / "eapol.pcap"
    wrpcap(str(eapol), [Ether(src=GUEST, dst=ALPHA) / EAPOL(version=1, type=3) / (b"k" * 95),
                        Ether(src=GUEST, dst=ALPHA) / IP(src=GUEST_IP, dst=PEER_IP, tos=0xe0) / ICMP() / (b"v" * 60)])
    with joined(lab, tmp_path, {"/tmp/eapol.pcap": eapol.read_bytes()}, pcap=True) as (machine, ap):
        # In RUN the media word is refined from the firmware's station information of the access point.
        model_log(machine)
        assert "status: active" in machine.run("ifconfig bwfm0")
        asked = variables(model_log(machine), "sta_info", "get")
        assert asked and asked[0][:6] == bytes.fromhex(ALPHA.replace(":", "")) and len(asked[0]) == 296

        tk = "000102030405060708090a0b0c0d0e0f"
        model_log(machine)
        machine.run(f"wlan bwfm0 key ccmp unicast {tk} mac {ALPHA} && wlan bwfm0 delkey unicast mac {ALPHA}")
        machine.run(f"wlan bwfm0 key ccmp 1 {tk[::-1]} && sleep 1")
        entries = model_log(machine)
        installed = keys(entries)
        assert installed[0] == {"index": "0", "len": "16", "algo": "4", "flags": "0", "ea": ALPHA, "data": tk}
        assert installed[1] == {"index": "0", "len": "0", "algo": "0", "flags": "2", "ea": "00:00:00:00:00:00",
                                "data": ""}
        # A global key names no peer.
        assert installed[2]["index"] == "1" and installed[2]["ea"] == "00:00:00:00:00:00"
        assert installed[2]["data"] == tk[::-1]
        assert variables(entries, "wpa_auth")[-1] == struct.pack("<I", 0x80)
        assert variables(entries, "wsec")[-1] == struct.pack("<I", 4)
        machine.run("wlan bwfm0 delkey 1")

        machine.command("wifi-reg", "r", "hold", "0", "1")
        before = interface_counts(machine, "bwfm0")
        machine.start(f"ping -c 70 -s 20 {PEER_IP}")
        machine.run_for(3)
        machine.command("wifi-reg", "r", "hold", "0", "0")
        output = machine.finish(seconds=120, status=None)
        assert "panic" not in output
        sent = interface_counts(machine, "bwfm0")[2] - before[2]
        assert sent >= 70, (before, interface_counts(machine, "bwfm0"), output)

        model_log(machine)
        assert "pcap:" not in machine.run("pcap -i bwfm0 -S /tmp/eapol.pcap 2>&1", status=None)
        machine.run("sleep 1")
        tx = [e for e in entries_with(model_log(machine), "tx") if e.endswith((" len=113", " len=102"))]
        assert len(tx) == 2 and all("prio=0 " in e for e in tx), tx

        machine.run("ifconfig bwfm0 mtu 2290")
        before = interface_counts(machine, "bwfm0")
        machine.run(f"ping -c 2 -s 1700 {PEER_IP}", seconds=60, status=None)
        assert interface_counts(machine, "bwfm0")[3] == before[3] + 2
        guards_intact(machine)
        machine.run("ifconfig bwfm0 mtu 1500")
        assert (2, 0) in replies(machine.run(f"ping -c 2 -s 1400 {PEER_IP}", seconds=60, status=None))

        # The firmware hands up Ethernet frames: that is all a capture shows.
        with no_filler_seen(machine, "bwfm0", links=(1,), air=tmp_path / "air.pcap"):
            for kind in ("long", "huge", "zero", "cut"):
                before = interface_counts(machine, "bwfm0")
                machine.command("wifi-lie", "r", kind, "2")
                machine.run(f"ping -c 4 {PEER_IP}", seconds=60, status=None)
                after = interface_counts(machine, "bwfm0")
                assert after[1] >= before[1] + 2 and after[0] >= before[0] + 2, (kind, before, after)
        assert (3, 0) in replies(machine.run(f"ping -c 3 {PEER_IP}", seconds=60, status=None))

        machine.run("ifconfig bwfm0 down")
        machine.command("wifi-reg", "r", "bcdc", "0", "7")
        assert "status 0" in machine.run("ifconfig bwfm0 up; echo status $?", status=None)
        machine.run("ifconfig bwfm0 down")
        machine.command("wifi-reg", "r", "bcdc", "0", "8")
        output = machine.run("ifconfig bwfm0 up 2>&1; echo status $?", status=None)
        assert "EIO" in output and "status 1" in output, output
        assert "bwfm0: could not set mpc" in machine.log
        assert "UP" not in machine.run("ifconfig bwfm0").split("\n")[0]


@pytest.mark.long  # twenty unplugs, each in step with the air
def test_unplugging_under_traffic_detaches_and_new_adapters_attach(lab, tmp_path):
    """Twenty unplugs during a ping flood and a TCP transfer: each detach completes, each replugged adapter
    downloads its image, attaches as a new unit and joins again through its firmware, the last one passes
    the pings, and the mbufs, pools and node counts come back to level."""
    with joined(lab, tmp_path, pcap=True) as (machine, ap):
        replug_under_traffic(machine, "bwfm", "bwfm0", ap, "chip=bwfm", f"{tmp_path / 'hub'}#test",
                             addresses("02:90:4c:00:02"), r"(bwfm\d+): address", station_join("alpha", GUEST_IP),
                             pcap=tmp_path / "air.pcap", channel=6, rates=FIRMWARE_RATES)


def rsn_body(group, pairwise):
    """An RSN element's body: version 1, the group and one pairwise suite of 00-0F-AC, PSK key management."""
    return bytes([1, 0, 0, 0x0F, 0xAC, group, 1, 0, 0, 0x0F, 0xAC, pairwise, 1, 0, 0, 0x0F, 0xAC, 2, 0, 0])


CCMP, TKIP = 4, 2
RSN_CCMP = rsn_body(CCMP, CCMP)


def elements_of(body):
    """{id: body} of the elements that lie wholly inside `body`."""
    found, at = {}, 0
    while at + 2 <= len(body) and at + 2 + body[at + 1] <= len(body):
        found.setdefault(body[at], body[at + 2:at + 2 + body[at + 1]])
        at += 2 + body[at + 1]
    return found


class RsnAccessPoint(AccessPoint):
    """An access point that announces privacy and an RSN element for CCMP with PSK, and keeps the elements of
    each association request it answers."""

    def __init__(self, *args, **options):
        self.requests = []
        super().__init__(*args, cap="ESS+privacy", **options)

    def elements(self):
        return super().elements() / Dot11Elt(ID=48, info=RSN_CCMP)

    def answer(self, wh, rate):
        if wh.type == 0 and wh.subtype == 0 and wh.addr1 == self.mac:
            self.requests.append(elements_of(bytes(wh)[24 + 4:]))
        return super().answer(wh, rate)


def steps(entries):
    """The model's text entries without their times, variables and commands without their values."""
    found = []
    for e in entries:
        if isinstance(e, str) and len(e.split()) > 1:
            words = e.split()[1:]
            found.append(" ".join(words[:3] if words[0] in ("var", "cmd") else words))
    return found


def wait_active(machine, seconds=20):
    for _ in range(seconds):
        if "status: active" in machine.run("ifconfig bwfm0"):
            return True
        machine.run("sleep 1")
    return False


def test_a_wpa2_join_gives_the_firmware_the_element_and_the_cipher_it_names(lab, tmp_path):
    """With WPA2 on, the join sets "wpaie" to the element the stack holds, "wpa_auth" to 0x80 and "wsec" to
    the element's pairwise cipher, and the firmware sends that element in its association request. A join
    whose settings do not fit the network's RSN element is refused by the firmware with event 0 and a
    failure status: the driver scans again and retries, and never reaches RUN."""
    hub = Hub(tmp_path / "hub", members=2)
    ap = RsnAccessPoint(hub.path, ALPHA, 6, "secure", PEER_IP, count=6000).start()
    machine = lab.boot(lab.root_disk(bwfm_images()), kernel="GENERIC_USB",
                       options=[*CARD, "--usb", f"r:wifi:chip=bwfm,mac={GUEST},air={hub.path}#test"])

    def join_with(wpa, body):
        element = bytes([48, len(body)]) + body
        machine.run(f"ifconfig bwfm0 down && wlan bwfm0 ssid secure && wlan bwfm0 privacy 1 && "
                    f"wlan bwfm0 wpa {wpa} && wlan bwfm0 optie {element.hex()}")
        model_log(machine)
        machine.run("ifconfig bwfm0 up")
        return element

    try:
        machine.run(f"ifconfig bwfm0 inet {GUEST_IP}/24")
        for wpa, body, refusal in ((2, rsn_body(TKIP, TKIP), "wsec 0x2 without a cipher of 0x4"),
                                   (0, RSN_CCMP, "wpa_auth 0x0 without 0x80")):
            join_with(wpa, body)
            assert not wait_active(machine, 6), (wpa, body.hex())
            entries = model_log(machine)
            refused = [e for e in entries if isinstance(e, str) and "join refused" in e]
            assert len(refused) >= 2 and all(e.endswith(refusal) for e in refused), (refusal, refused)
            assert in_order(steps(entries), [f"join refused: {refusal}", "event 0 1 0", "var escan set",
                                             f"join refused: {refusal}"]), steps(entries)
            assert not ap.requests

        element = join_with(2, RSN_CCMP)
        assert wait_active(machine), machine.run("ifconfig bwfm0")
        entries = model_log(machine)
        assert variables(entries, "wpaie")[-1] == element
        assert variables(entries, "wpa_auth")[-1] == struct.pack("<I", 0x80)
        assert variables(entries, "wsec")[-1] == struct.pack("<I", CCMP)
        assert not [e for e in entries if isinstance(e, str) and "join refused" in e]
        assert GUEST in ap.associated and ap.requests[-1][48] == RSN_CCMP
        machine.halt()
    finally:
        hub.close()


def test_refused_joins_failed_associations_and_a_lost_link_end_in_a_new_join(lab, tmp_path):
    """A firmware that refuses "join" is joined through command 26 with the 48-byte record. An association
    that ends with event 7 and a failure, or with event 7 and then event 0 with a failure, and a link lost
    by a deauthentication (event 16, reason 7) each send the driver back to scanning, and it joins again."""
    with joined(lab, tmp_path) as (machine, ap):
        alpha = bytes.fromhex(ALPHA.replace(":", ""))

        def rejoined(expected):
            assert wait_active(machine), machine.run("ifconfig bwfm0")
            machine.run("sleep 1")
            entries = model_log(machine)
            assert in_order(steps(entries), expected + ["var escan set", f"associated {ALPHA}"]), \
                (expected, steps(entries))
            assert (3, 0) in replies(machine.run(f"ping -c 3 {PEER_IP}", seconds=60, status=None))
            return entries

        machine.command("wifi-reg", "r", "join", "0", "1")
        model_log(machine)
        machine.run("ifconfig bwfm0 down && ifconfig bwfm0 up")
        entries = rejoined([])
        assert "var join refused" in steps(entries)
        fallback = commands(entries, 26)[-1]
        assert len(fallback) == 48 and fallback[:4] == struct.pack("<I", 5) and fallback[4:9] == b"alpha"
        assert fallback[36:42] == alpha and fallback[42:] == bytes(6)
        machine.command("wifi-reg", "r", "join", "0", "0")

        for control, events in (("1", ["event 7 1 0"]), ("2", ["event 7 0 0", "event 0 1 0"])):
            machine.command("wifi-reg", "r", "join", control, "1")
            model_log(machine)
            machine.run("ifconfig bwfm0 down && ifconfig bwfm0 up")
            rejoined(events)

        model_log(machine)
        ap.send_at(0, ap.frame(ap.management(12, GUEST, Dot11Deauth(reason=7))))
        machine.run("sleep 1")
        rejoined(["event 16 0 7"])
        assert "panic" not in machine.log


def test_the_media_word_follows_the_firmware_station_information(lab, tmp_path):
    """In RUN the active media word takes the firmware's word for the link with the access point: HT on a
    2 GHz channel gives the MCS subtype in 11ng mode, VHT the VHT subtype in 11ac mode; without either the
    word stays as the stack gave it."""
    with joined(lab, tmp_path) as (machine, ap):

        def active():
            return int(re.search(r"media: 0x[0-9a-f]+ \((0x[0-9a-f]+)\)", machine.run("ifconfig bwfm0"))[1], 16)

        plain = active()
        subtype, mode = 0x1F, 0x7 << 16
        for flags, expected in ((0x2000, 0x18 | 6 << 16), (0x100000, 0x19 | 7 << 16), (0, None)):
            machine.command("wifi-reg", "r", "sta", "0", str(flags))
            assert active() == (plain & ~(subtype | mode) | expected if expected else plain), hex(flags)

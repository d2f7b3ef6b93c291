"""The KL5KUSB101 driver on the simulator's model: the firmware download of a cold adapter from the
firmware files, its failure without them, a warm adapter, transmit transfers in whole 64-byte blocks,
receive lengths cut to the data, and the exact multicast list that falls back to all-multicast."""

import re
import secrets

from devices.test_usb import CARD
from devices.usb_ether import MINE, PEER, PEER_MAC, bring_up, entries, inject_cases

SEGMENTS = {"kue_code_seg": 3838, "kue_fix_seg": 720, "kue_trig_seg": 8}


def boot(lab, profile, files=None):
    disk = lab.root_disk(files) if files is not None else lab.root_disk()
    return lab.boot(disk, options=[*CARD, "--usb", f"r:kl5kusb101:{profile}"])


def control_data(usb_log, request):
    """The data stages of the control writes with `request`, each whole."""
    stages, current, collecting = [], b"", False
    for entry in usb_log.split():
        _, what, endpoint, data = entry.split(":")
        if what == "setup":
            if collecting:
                stages.append(current)
            setup = bytes.fromhex(data)
            collecting, current = setup[0] == 0x40 and setup[1] == request, b""
        elif what == "out" and endpoint == "0" and collecting:
            current += bytes.fromhex(data)
    if collecting:
        stages.append(current)
    return [s for s in stages if s]


def test_kue_cold_boot_downloads_the_firmware(lab):
    images = {name: secrets.token_bytes(size) for name, size in SEGMENTS.items()}
    machine = boot(lab, "plain", {f"/libdata/firmware/kue/{name}": data for name, data in images.items()})
    log = machine.log
    assert "kue0: cold boot, downloading firmware\n" in log, log
    assert "kue0: Ethernet address 02:cd:ce:00:00:00\n" in log, log
    assert [e[1] for e in entries(machine, "fw")] == [hex(3838), hex(720), hex(8)]
    assert control_data(machine.command("usb-log", "r"), 0xFF) == list(images.values())
    bring_up(machine, "kue0")


def test_kue_without_firmware_files_does_not_attach(lab):
    machine = boot(lab, "plain")
    log = machine.log
    assert "kue: firmware kue_code_seg not found\n" in log, log
    assert "kue0: loading firmware failed\n" in log, log
    assert "kue0" not in machine.run("ifconfig -a")


def test_kue_warm_adapter_frames_in_blocks_and_cuts_long_lengths(lab):
    machine = boot(lab, "warm")
    log = machine.log
    assert "kue0: warm boot, no firmware download\n" in log and "downloading" not in log, log
    bring_up(machine, "kue0")
    machine.command("eth-log", "r")
    machine.run(f"arp -s {PEER} {PEER_MAC.hex(':')}")
    # ICMP echo requests of 60, 62 and 63 bytes: 2 + frame, padded to a multiple of 64.
    for payload in (18, 20, 21):
        machine.run(f"ping -c 1 -s {payload} {PEER}", status=None)
    sent = [(int(e[1], 16), int(e[2], 16)) for e in entries(machine, "tx")]
    assert {(64, 60), (64, 62), (128, 63)} <= set(sent), sent
    assert all(total % 64 == 0 and total - 64 < field + 2 <= total for total, field in sent), sent

    frame = MINE + PEER_MAC + b"\x08\x06" + bytes(46)
    inject_cases(machine, "kue0", [
        (len(frame).to_bytes(2, "little") + frame + b"\xa5" * 900, 1, 0),
        (len(frame).to_bytes(2, "little") + frame, 1, 0),
        ((1000).to_bytes(2, "little") + frame, 1, 0),  # cut to the 60 bytes there
        ((59).to_bytes(2, "little") + frame[:59], 0, 1),
        ((1000).to_bytes(2, "little") + frame[:40], 0, 1),
        (b"\x3c", 0, 0),
        (b"", 0, 0),
    ])


def test_kue_multicast_list_and_its_limit(lab):
    """Four slots: once up, the list holds the IPv4 all-hosts, the IPv6 all-nodes and a solicited-node group;
    three more make six, and the adapter is set to promiscuous and all-multicast without a list."""
    machine = boot(lab, "warm")
    machine.command("eth-log", "r")
    bring_up(machine, "kue0")
    log = machine.command("eth-log", "r")
    lists = [e.split() for e in log.split(";") if e.startswith("list ")]
    filters = [int(e.split()[1], 16) for e in log.split(";") if e.startswith("filter ")]
    assert lists and lists[-1][1] == "0x3", log
    addresses = lists[-1][2]
    assert sorted(addresses[i:i + 12] for i in range(0, 36, 12)) == ["01005e000001", "333300000001", "3333ff000000"]
    assert filters[-1] == 0x1C, log
    machine.start("/tests/net/usb_ether_groups joined")
    machine.expect("joined\n", seconds=60)
    log = machine.command("eth-log", "r")
    assert [int(e.split()[1], 16) for e in log.split(";") if e.startswith("filter ")][-1] == 0x0F, log
    assert "list" not in log.split(";")[-2], log
    machine.finish(seconds=60)


def test_kue_with_more_slots_than_one_list_request_carries(lab):
    """32,767 slots claimed, and more groups than a list whose length has 16 bits: all-multicast, not a list
    cut short."""
    machine = boot(lab, "wide")
    bring_up(machine, "kue0")
    machine.command("eth-log", "r")
    machine.start("/tests/net/usb_ether_groups beyond_one_list_request")
    machine.expect("joined\n", seconds=600)
    machine.finish(seconds=60)
    # The log is full of the growing lists by now: programme the filter afresh with an empty one.
    machine.command("eth-log", "r")
    machine.run("ifconfig kue0 down; ifconfig kue0 up; sleep 1", seconds=120)
    log = machine.command("eth-log", "r")
    assert [int(e.split()[1], 16) for e in log.split(";") if e.startswith("filter ")][-1] == 0x0F, log[:300]
    assert "list" not in log, log[:300]


def test_kue_claims_only_its_identifiers(lab):
    machine = lab.boot(lab.root_disk(), options=[*CARD, "--usb", "r:hub", "--usb", "r.1:kl5kusb101:warm",
                                                 "--usb", "r.2:kl5kusb101:foreign"])
    assert re.findall(r"(kue\d) at uhub1 port (\d)", machine.log) == [("kue0", "1")], machine.log


def test_kue_without_filter_slots(lab):
    machine = boot(lab, "noslots")
    assert "kue0: Ethernet address" in machine.log
    machine.command("eth-log", "r")
    bring_up(machine, "kue0")
    log = machine.command("eth-log", "r")
    assert "list" not in log and "filter 0xf;" in log, log
    assert "panic" not in machine.log


def test_kue_cold_adapter_pulled_before_the_root_is_mounted(lab):
    """A cold adapter waits for the root file system to load its firmware. Pulled out while the operator's
    first root (le0, which finds no server) fails, it must not be finished once the second one is mounted."""
    images = {f"/libdata/firmware/kue/{name}": bytes(size) for name, size in SEGMENTS.items()}
    machine = lab.power_on(lab.root_disk(images), flags="n", options=[*CARD, "--usb", "r:kl5kusb101:plain"])
    for question, answer in [("root device (default sd0a): ", "le0"), ("dump device", "none"), ("file system", "")]:
        machine.expect(question, seconds=120)
        machine.send(answer + "\r")
    machine.run_for(3)
    machine.command("usb-unplug", "r")
    machine.expect("kue0: detached\n", seconds=60)
    for question, answer in [("root device", "sd0a"), ("dump device", ""), ("file system", ""), ("init path", "")]:
        machine.expect(question, seconds=600)
        machine.send(answer + "\r")
    machine.await_shell()
    assert "downloading firmware" not in machine.log and "kue0: Ethernet address" not in machine.log, machine.log
    assert "kue0" not in machine.run("ifconfig -a")

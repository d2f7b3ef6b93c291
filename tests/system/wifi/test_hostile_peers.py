"""A hostile peer against every USB wireless driver: a guest joined to the scripted access point hears the
seeded management frames of air.py's hostile mode (frames cut at every length, elements running past the
frame, an SSID of 33 bytes, a beacon interval of 0, rate bytes 0x00 and 0x80, random bytes), sent with the
access point's own address, so that the station's stack takes them for its network's. Only counters move:
the kernel does not panic, the station stays joined and its pings pass, the 802.11 statistics that rise are
refusals and frame counts, and once the interface is down its mbufs, network pools and nodes are back at
the level they had before it came up."""

import re

import pytest

from net.echoes import echoes
from net.levels import settle
from wifi.air import hostile_frames
from wifi.mkfirmware import (athn_images, atu_images, bwfm_images, otus_firmware, rum_microcode, run_microcodes,
                             upgt_firmware, urtwn_firmwares, zyd_firmware, zyd_tables)
from wifi.steps import interface_counts, node_levels, station_on_air, wait_active
from wlan.test_hostile_management import REFUSALS

AP_MAC, PEER_IP, GUEST_IP = "02:00:00:00:ee:71", "10.9.8.1", "10.9.8.2"
# The counters a data frame, a beacon of the joined network or a management frame of another moves.
FRAME_COUNTS = re.compile(r"^rx_(data|mgmt|ucast|mcast|bcast|beacon\w*|probe\w*|\w*bytes)$")


def zyd_files(tmp_path):
    folder = tmp_path / "tables"
    folder.mkdir()
    tables = zyd_tables()
    for path, content in tables.items():
        (folder / path.rsplit("/", 1)[1]).write_bytes(content)
    return {**zyd_firmware(), **tables}, f",tables={folder}"


# chip: (root files and model options, from the test's folder; channel; what the attach prints, where it
# prints no address; whether the stack parses what the air brings, as it does for all but the adapter whose
# firmware does its own management)
DRIVERS = {
    "ural": (lambda _: ({}, ""), 6, None, True),
    "rum": (lambda _: (rum_microcode(2048), ""), 1, None, True),
    "run": (lambda _: (run_microcodes(), ",version=3070"), 1, "run0 at uhub0", True),
    "urtwn": (lambda _: (urtwn_firmwares()[0], ",version=1t1r"), 6, None, True),
    "urtw": (lambda _: ({}, ",version=8187b"), 6, None, True),
    "upgt": (lambda _: (upgt_firmware(), ""), 6, None, True),
    "zyd": (zyd_files, 6, None, True),
    "atu": (lambda _: (atu_images(), ",version=net"), 10, None, True),
    "bwfm": (lambda _: (bwfm_images(), ""), 6, None, False),
    "otus": (lambda _: (otus_firmware(), ""), 6, None, True),
    "athn": (lambda _: (athn_images(), ",version=9271"), 6, "athn0: Atheros AR9271\n", True),
}


def statistics(machine, name):
    return {counter: int(count) for counter, count in
            re.findall(r"^(\w+) (\d+)$", machine.run(f"wlan {name} stats"), re.M)}


def pings(machine, count):
    output = machine.run(f"ping -c {count} {PEER_IP}", seconds=120, status=None)
    found = [received for sent, received, _ in echoes(output) if sent == count]
    return found[-1] if found else 0


@pytest.mark.parametrize("chip", DRIVERS)
def test_hostile_management_frames_move_only_counters(lab, tmp_path, chip):
    setup, channel, banner, parses = DRIVERS[chip]
    files, options = setup(tmp_path)
    guest_mac = "00:11:22:33:ee:%02x" % list(DRIVERS).index(chip)
    hub, ap, machine = station_on_air(lab, tmp_path, chip, guest_mac, AP_MAC, channel, PEER_IP, GUEST_IP, files,
                                      options, pcap=False, banner=banner)
    name = f"{chip}0"
    try:
        machine.run(f"ifconfig {name} down")
        level = node_levels(machine)
        machine.run(f"ifconfig {name} up", seconds=120)
        wait_active(machine, name)
        assert pings(machine, 5) >= 4
        before, counts = statistics(machine, name), interface_counts(machine, name)

        for frame in hostile_frames(list(DRIVERS).index(chip) + 71, AP_MAC, 400):
            ap.send_at(0, ap.frame(frame))
        machine.run("sleep 3")
        after = statistics(machine, name)
        wait_active(machine, name)
        assert pings(machine, 10) >= 9
        assert "panic" not in machine.log

        moved = {counter for counter in after if after[counter] != before.get(counter, 0)}
        unexpected = {c for c in moved if not REFUSALS.match(c) and not FRAME_COUNTS.match(c)}
        assert not unexpected, (unexpected, before, after)
        assert all(after[c] >= before.get(c, 0) for c in moved), (before, after)
        if parses:
            assert {"rx_elem_missing", "rx_elem_too_small", "rx_too_short"} & moved, moved
        # The interface counted its frames and no output error.
        now = interface_counts(machine, name)
        assert now[0] > counts[0] and now[3] == counts[3], (counts, now)

        machine.run(f"ifconfig {name} down")
        settle(machine, level, "the hostile frames", measure=node_levels)
        machine.halt()
    finally:
        hub.close()

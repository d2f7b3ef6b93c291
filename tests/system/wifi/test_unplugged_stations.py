"""A joined station whose adapter is unplugged leaves its network: for each USB wireless driver whose own
test file does not already show it, the routing socket hears of the leave before the interface departs."""

import pytest

from wifi.steps import station_on_air, unplug_leaves
from wifi.test_hostile_peers import AP_MAC, DRIVERS, GUEST_IP, PEER_IP


@pytest.mark.parametrize("chip", ["ural", "rum", "urtw", "upgt", "zyd", "otus", "urtwn"])
def test_an_unplugged_station_leaves_its_network(lab, tmp_path, chip):
    setup, channel, banner, _ = DRIVERS[chip]
    files, options = setup(tmp_path)
    hub, ap, machine = station_on_air(lab, tmp_path, chip, "00:11:22:33:ef:%02x" % list(DRIVERS).index(chip),
                                      AP_MAC, channel, PEER_IP, GUEST_IP, files, options, root_options="rw",
                                      pcap=False, banner=banner)
    try:
        unplug_leaves(machine, f"{chip}0")
        assert "panic" not in machine.log
        machine.halt()
    finally:
        hub.close()

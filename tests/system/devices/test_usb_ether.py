"""USB Ethernet adapters: the CDC Ethernet model's profiles attach, and Linux behind a TAP pings one."""

import re

import pytest

from devices.test_usb import CARD, usb_boot
from net.test_inet_tap import GUEST, PEER, Namespace, NamespacedMachine, needs_root


def test_cdc_profiles_attach(lab):
    machine = usb_boot(lab, "r.1:cdc-ether", "r.2:cdc-ether:8004", "r.3:cdc-ether:5632", "r.4:cdc-ether:nomac",
                       extra=["--usb", "r:hub"])
    log = machine.log
    units = dict(re.findall(r"(cdce\d) at uhub1 port (\d)", log))
    assert sorted(units.values()) == ["1", "2", "3", "4"], log
    by_port = {port: unit for unit, port in units.items()}
    # The address comes from the string descriptor; without one it is made up from the clock and the unit.
    for port, mac in (("1", "02:cd:ce:00:00:00"), ("2", "02:cd:ce:00:00:01"), ("3", "02:cd:ce:00:00:02")):
        assert f"{by_port[port]}: Ethernet address {mac}\n" in log, log
    faked = by_port["4"]
    assert f"{faked}: faking address\n" in log
    address = re.search(rf"{faked}: Ethernet address (2a:..:..:..:..:(..))\n", log)
    assert address and int(address.group(2), 16) == int(faked[4:]), log


@needs_root
@pytest.mark.parametrize("profile", ["plain", "8004"])
def test_the_cdc_adapter_pings_linux_through_a_tap(lab, tmp_path, profile):
    """The guest pings, whole and in fragments, since frames from the TAP wait while the machine idles. The
    8004 model passes on only frames whose trailer is their CRC, and adds one to what it receives."""
    namespace = Namespace(tmp_path)
    try:
        machine = NamespacedMachine(namespace, [lab.root_disk()], [*CARD, "--usb", f"r:cdc-ether:{profile}:tap:tap0"])
        lab._machines.append(machine)
        machine.await_shell()
        machine.run(f"ifconfig cdce0 inet {GUEST}/24 up")
        for size in (56, 1472, 8000):
            output = machine.run(f"ping -c 5 -s {size} {PEER}", seconds=120, status=None)
            assert "5 packets transmitted, 5 packets received" in output, output
        assert re.search(r"cdce0\s+1500\s+\d+\s+0\s+\d+\s+0\s", machine.run("netstat -i")), "errors counted"
    finally:
        namespace.close()


def test_unplug_under_traffic_and_replug(lab):
    machine = usb_boot(lab, "r:cdc-ether")
    machine.run("ifconfig cdce0 inet 10.9.0.2/24 up")
    # Nobody answers on this wire: the guest keeps sending ARP requests while the adapter goes.
    machine.start("ping -c 5 10.9.0.1")
    machine.command("usb-unplug", "r")
    output = machine.finish(seconds=120, status=None)
    assert "panic" not in output
    assert "cdce0" not in machine.run("ifconfig -a")
    machine.command("usb-plug", "r", "cdc-ether", "")
    # The freed unit is taken again, by a new adapter with its own address.
    machine.expect("cdce0: Ethernet address 02:cd:ce:00:00:01\n", seconds=60)
    assert "inet 10.9.0.3" in machine.run("ifconfig cdce0 inet 10.9.0.3/24 up; ifconfig cdce0")


def test_phy_drivers_identify_themselves(lab):
    """The PHYs of the kernel test's register files: each driver's attach line, and the generic driver's
    media line."""
    machine = lab.boot(kernel="TEST")
    machine.run("sysctl debug.run_test=mii_phys_are_identified_and_taken_by_their_drivers", seconds=120)
    machine.run("sysctl debug.run_test=mii_media_list_follows_the_abilities", seconds=120)
    log = machine.log
    for line in (
        "rgephy0 at miisim0 phy 2: RTL8211 1000BASE-T media interface\n",
        "rgephy0 at miisim0 phy 2: RTL8211B 1000BASE-T media interface\n",
        "rgephy0 at miisim0 phy 2: RTL8251 1000BASE-T media interface, rev. 1\n",
        "rlphy0 at miisim0 phy 2: RTL8201L 10/100 media interface, rev. 0\n",
        "ukphy0 at miisim0 phy 2: OUI 0x00800f, model 0x000c, rev. 1\n",
        "ukphy0: 10baseT, 10baseT-FDX, 100baseTX, 100baseTX-FDX, auto\n",
    ):
        assert line in log, log

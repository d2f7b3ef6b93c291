"""ifconfig lists the interfaces with their MTU and link-level address, as the driver found it."""

import re


def test_ifconfig_lists_loopback_and_ethernet(machine):
    found = re.search(r"^.*le0 at .*: address ([0-9a-f:]{17})$", machine.log, re.M)
    listing = machine.run("ifconfig -a")
    assert re.search(r"^lo0: flags=0x[0-9a-f]+<[A-Z,]*LOOPBACK[A-Z,]*> mtu \d+$", listing, re.M), listing
    assert re.search(r"^le0: flags=0x[0-9a-f]+<[A-Z,]*BROADCAST[A-Z,]*> mtu 1500$", listing, re.M), listing
    assert found and f"\taddress: {found[1]}\n" in listing, (machine.log, listing)

    machine.run("ifconfig le0 up")
    assert re.search(r"^le0: flags=0x[0-9a-f]+<UP,[A-Z,]*RUNNING", machine.run("ifconfig le0"), re.M)
    assert "ifconfig: mtu: EINVAL" in machine.run("ifconfig le0 mtu 1501", status=1)
    assert machine.run("ifconfig le0 mtu 1000; ifconfig le0").count("mtu 1000") == 1
    machine.run("ifconfig le0 down")
    assert "UP" not in machine.run("ifconfig le0").splitlines()[0]


def test_ifconfig_refuses_address_parts_that_overflow(machine):
    # 2^32 + 10: read into 32 bits, it would be taken for 10.
    for words in ("inet 4294967306.0.0.2", "inet 10.0.0.2 netmask 4294967551.0.0.0",
                  "inet 10.0.0.2/8 broadcast 10.4294967551.255.255"):
        assert "EINVAL" in machine.run(f"ifconfig le0 {words}", status=1), words
    assert "\tinet " not in machine.run("ifconfig le0")


def test_ifconfig_refuses_an_ipv6_prefix_length_out_of_range(machine):
    for words in ("inet6 fd00::2 prefixlen 129", "inet6 fd00::2 prefixlen -1", "inet6 fd00::2/129"):
        assert "EINVAL" in machine.run(f"ifconfig le0 {words}", status=1), words
    assert "fd00" not in machine.run("ifconfig le0")
    machine.run("ifconfig le0 inet6 fd00::2 prefixlen 128")
    assert "fd00::2" in machine.run("ifconfig le0")

"""The route program adds, looks up, lists and deletes routes, and `route monitor` shows each message with
the header length of its type and its addresses padded to 8 bytes."""

import re

HEADER = {"RTM_ADD": 120, "RTM_DELETE": 120, "RTM_GET": 120, "RTM_IFINFO": 152, "RTM_NEWADDR": 32, "RTM_DELADDR": 32,
          "RTM_IFANNOUNCE": 24, "RTM_ONEWADDR": 24, "RTM_ODELADDR": 24, "RTM_MISS": 120}


def padded(length):
    return (length + 7) // 8 * 8 if length else 8


def test_route_adds_gets_shows_and_deletes(lab):
    machine = lab.boot()
    machine.run("ifconfig lo0 inet 127.0.0.1/8 up")
    assert machine.run("route add 10.0.0.0/8 127.0.0.2") == "add net: 10.0.0.0/8\n"
    assert machine.run("route add -host 10.1.2.3 127.0.0.3") == "add host: 10.1.2.3\n"
    assert "gateway: 127.0.0.3\ninterface: lo0\n" in machine.run("route get 10.1.2.3")
    assert "destination: 10.0.0.0/8\ngateway: 127.0.0.2\n" in machine.run("route get 10.200.0.1")
    rows = {line.split()[0]: line.split()[1:] for line in machine.run("route show").splitlines()[1:]}
    assert rows["10.0.0.0/8"][0] == "127.0.0.2" and "G" in rows["10.0.0.0/8"][1]
    assert rows["10.1.2.3"][0] == "127.0.0.3" and "H" in rows["10.1.2.3"][1]
    assert machine.run("route add 10.0.0.0/8 127.0.0.4", status=1) == "route: add: EEXIST\n"
    machine.run("route delete 10.0.0.0/8")
    assert machine.run("route get 10.200.0.1", status=1) == "route: get: ESRCH\n"
    assert machine.run("route add 10.0.0.0/8 192.0.2.1", status=1) == "route: add: ENETUNREACH\n"
    # 2^32 + 8 bits are refused, not read as 8.
    assert "0 to 32 bits" in machine.run("route add 10.0.0.0/4294967304 127.0.0.2 2>&1", status=2)

    machine.halt()


def test_monitor_shows_messages_with_their_lengths(lab):
    machine = lab.boot()
    machine.run("ifconfig lo0 inet 127.0.0.1/8 up")
    machine.run("route monitor 100 > /tmp/monitor & echo $! > /tmp/pid")
    machine.run("sleep 1; route add 10.0.0.0/8 127.0.0.2; route delete 10.0.0.0/8")
    machine.run("ifconfig lo0 inet 127.0.0.9 netmask 255.255.255.255 alias; ifconfig lo9 create; ifconfig lo9 up")
    machine.run("ifconfig lo9 destroy; sleep 1; kill $(cat /tmp/pid)", status=None)
    machine.halt()
    lines = machine.disks[0].read("/tmp/monitor").decode().splitlines()
    seen = set()
    for line in lines:
        kind, length = re.match(r"(\w+): len (\d+) version 4", line).groups()
        seen.add(kind)
        if kind == "RTM_IFANNOUNCE":
            assert int(length) == 24, line
            continue
        addresses = [int(n) for n in re.findall(r" (\d+):", line)]
        assert int(length) == HEADER[kind] + sum(padded(n) for n in addresses), line
    assert {"RTM_ADD", "RTM_DELETE", "RTM_NEWADDR", "RTM_ONEWADDR", "RTM_IFANNOUNCE", "RTM_IFINFO"} <= seen, lines


def test_an_address_brings_its_routes_and_takes_them_away(lab):
    machine = lab.boot()

    def destinations():
        return [line.split()[0] for line in machine.run("route show").splitlines()[1:]]

    machine.run("ifconfig le0 inet 10.0.0.2/24 up")
    assert {"10.0.0.0/24", "10.0.0.2"} <= set(destinations())
    machine.run("ifconfig le0 inet 10.0.0.2 delete")
    assert not {"10.0.0.0/24", "10.0.0.2"} & set(destinations())
    machine.halt()

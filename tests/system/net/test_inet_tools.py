"""The network programs at the shell, on a machine whose le0 is on a wire to nothing."""

import re


def test_arp_adds_shows_and_deletes_permanent_entries(machine):
    machine.run("ifconfig le0 inet 10.0.0.2/24 up")
    machine.run("arp -s 10.0.0.7 02:00:00:00:00:07")
    machine.run("arp -s 10.0.0.8 02:00:00:00:00:08 pub")
    listing = machine.run("arp -a")
    assert "10.0.0.7 at 02:00:00:00:00:07 on le0 permanent\n" in listing
    assert "10.0.0.8 at 02:00:00:00:00:08 on le0 permanent published\n" in listing
    machine.run("arp -d 10.0.0.7")
    assert "10.0.0.7 " not in machine.run("arp -a")
    assert "arp: 10.0.0.7: ENOENT" in machine.run("arp -d 10.0.0.7", status=1)


def test_netstat_shows_interfaces_routes_and_sockets(machine):
    machine.run("ifconfig lo0 inet 127.0.0.1/8 up")
    machine.run("ifconfig le0 inet 10.0.0.2/24 up")
    interfaces = machine.run("netstat -i")
    assert re.search(r"^le0\s+1500\s", interfaces, re.M) and re.search(r"^lo0\s+\d+\s", interfaces, re.M)
    routes = machine.run("netstat -r")
    assert re.search(r"^10\.0\.0\.0/24\s+10\.0\.0\.2\s+UC\s+le0$", routes, re.M), routes
    assert re.search(r"^10\.0\.0\.2\s+\S+\s+U\w*l\w*\s+lo0$", routes, re.M), routes
    machine.run("nc -u -l 5353 > /dev/null &")
    assert re.search(r"^udp\s+0\s+0\s+\*\.5353\s+\*\.0", machine.run("netstat -a"), re.M)

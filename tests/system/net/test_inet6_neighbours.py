"""The neighbour list against Linux in a namespace behind a TAP: after a ping each side lists the other as
reachable, ndp from the routing dump's link-layer entries and Linux with ip -6 neigh. Needs root."""

import re

from net.test_inet6_sockets import GUEST6, PEER6
from net.test_inet6_tap import MAC
from net.test_inet_tap import namespace, needs_root  # noqa: F401
from net.test_tcp6_tap import guest_on


@needs_root
def test_after_a_ping_each_side_lists_the_other_as_reachable(lab, namespace, tmp_path):  # noqa: F811
    machine = guest_on(lab, namespace, tmp_path / "tap.pcap", lab.root_disk())
    machine.run(f"ping6 -c 1 {PEER6}", seconds=60)
    machine.run("sleep 8", seconds=120)  # Linux confirms its entry for the guest meanwhile
    linux_mac = namespace.run("cat", "/sys/class/net/tap0/address").stdout.strip()
    table = machine.run("ndp -a")
    assert re.search(rf"^{PEER6}\s+{linux_mac}\s+le0\s+reachable$", table, re.M), table
    assert re.search(rf"^Neighbor\s+Linklayer Address\s+Netif\s+State$", table, re.M), table
    neighbours = namespace.run("ip", "-6", "neigh", "show", "dev", "tap0").stdout
    assert re.search(rf"^{GUEST6} lladdr {MAC} .*REACHABLE", neighbours, re.M), neighbours

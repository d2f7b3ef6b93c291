"""Neighbour and router discovery against Linux's own tools in a namespace behind the TAP: ndisc6 solicits the
guest's link-layer address, rdisc6 solicits a router the guest is not, and radvd advertises a router whose
advertisements may only mark its neighbour entry as a router. Needs root."""

import re
import shutil
import subprocess

import pytest

from net.test_inet6_tap import LINK_LOCAL, MAC, counters, guest6, while_guest_runs
from net.test_inet_tap import namespace, needs_root, tshark_fields  # noqa: F401

needs_tools = pytest.mark.skipif(not all(map(shutil.which, ("ndisc6", "rdisc6", "radvd"))),
                                 reason="needs ndisc6, rdisc6 and radvd")

RADVD_CONF = """
interface tap0 {
    AdvSendAdvert on;
    MinRtrAdvInterval 3;
    MaxRtrAdvInterval 4;
    AdvDefaultLifetime 1800;
    AdvLinkMTU 1400;
    AdvCurHopLimit 17;
    prefix 2001:db8:77::/64 {
        AdvOnLink on;
        AdvAutonomous on;
    };
    route 2001:db8:78::/48 {
    };
};
"""


@needs_root
@needs_tools
def test_ndisc6_rdisc6_and_radvd_find_a_host_that_learns_only_who_is_a_router(lab, namespace, tmp_path):  # noqa: F811
    pcap = tmp_path / "tap.pcap"
    machine = guest6(lab, namespace, pcap)
    linux = re.search(r"inet6 (fe80::[0-9a-f:]+)/64",
                      namespace.run("ip", "-6", "addr", "show", "dev", "tap0", "scope", "link").stdout)[1]
    linux_mac = namespace.run("cat", "/sys/class/net/tap0/address").stdout.strip()
    before = counters(machine, "icmp6")
    address_before = machine.run("ifconfig le0")
    routes_before = machine.run("netstat -r")

    # ndisc6 asks for the LANCE's address; rdisc6 asks for a router and hears none, the guest being a host.
    solicit = namespace.start("sh", "-c", f"ndisc6 -1 -r 3 -w 2000 {LINK_LOCAL} tap0; echo rdisc6:; rdisc6 -1 -r 2 -w 1000 tap0",
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    output = while_guest_runs(machine, solicit, 15)
    assert re.search(rf"Target link-layer address: {MAC.upper()}", output, re.I), output
    assert "from " + LINK_LOCAL in output, output
    assert "No response" in output.split("rdisc6:", 1)[1], output
    # The solicitation named Linux's address, so the guest now holds an entry for it, not yet a router.
    entry = machine.run(f"ndp -n {linux} le0")
    assert re.search(r"state \w+ router 0 ", entry), entry

    # radvd, with a prefix to configure, a route and a link MTU: none of it may take.
    config = tmp_path / "radvd.conf"
    config.write_text(RADVD_CONF)
    namespace.run("sysctl", "-w", "net.ipv6.conf.all.forwarding=1")
    radvd = namespace.start("radvd", "-n", "-m", "stderr", "-C", str(config), "-p", str(tmp_path / "radvd.pid"),
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    try:
        machine.run("sleep 15", seconds=300)
    finally:
        radvd.terminate()
        radvd.wait(timeout=10)
    sent = tshark_fields(pcap, f"icmpv6.type == 134 && eth.src == {linux_mac}", "ipv6.src",
                         "icmpv6.opt.prefix")
    assert sent and all(source == linux for source, *_ in sent), sent
    after = counters(machine, "icmp6")
    assert after["bad router advertisement messages"] == before["bad router advertisement messages"], after
    assert after["bad neighbor solicitation messages"] == before["bad neighbor solicitation messages"], after
    heard = re.search(r"\t\tinput type 134: (\d+)\n", machine.run("netstat -s"))
    assert heard and int(heard[1]) >= 1, heard

    entry = machine.run(f"ndp -n {linux} le0")
    assert re.search(r"state \w+ router 1 ", entry), entry
    table = machine.run("ndp -a")
    assert re.search(rf"^{linux}%le0\s+{linux_mac}\s+le0\s+\w+ router$", table, re.M), table
    # No address from the prefix, no route to the prefix, the advertised route or a default, the hop limit and
    # the MTU as they were.
    assert machine.run("ifconfig le0") == address_before
    routes = machine.run("netstat -r")
    assert routes == routes_before, routes
    assert "2001:db8:77" not in routes and "2001:db8:78" not in routes
    assert re.search(r"le0: hop limit 64 ", machine.run("ndp -i le0")), machine.run("ndp -i le0")

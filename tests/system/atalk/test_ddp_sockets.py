"""DDP sockets and AppleTalk interface addresses on one machine: its loopback interface and an le0 on a wire
where nobody answers the probes."""


def test_sockets_addresses_and_routes(lab):
    machine = lab.boot()
    output = machine.guest("atalk/ddp", "setup", "ports", "sending", "ranges", "interrupted", seconds=300)
    for name in ("setup", "ports", "sending", "ranges", "interrupted"):
        assert f"ok {name}" in output, output
    # The interrupted probe says so on the console.
    assert "at_ifinit: timeout?!" in output
    assert machine.sysctl("net.atalk.ddp.stats") == "(80 bytes)"
    machine.halt()

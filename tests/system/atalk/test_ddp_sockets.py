"""DDP sockets and AppleTalk interface addresses on one machine: its loopback interface and an le0 on a wire
where nobody answers the probes."""


def test_sockets_addresses_and_routes(lab):
    machine = lab.boot()
    tests = ("setup", "ports", "sending", "connected", "overlap", "ranges", "interrupted")
    output = machine.guest("atalk/ddp", *tests, seconds=300)
    for name in tests:
        assert f"ok {name}" in output, output
    # The interrupted probe says so on the console.
    assert "at_ifinit: timeout?!" in output
    assert machine.sysctl("net.atalk.ddp.stats") == "(80 bytes)"
    # ifconfig's words for the same requests.
    assert "atalk 1.1 range 1-1 phase 2" in machine.run("ifconfig lo0")
    refused = machine.run("ifconfig le0 appletalk 300.5 range 200-210 phase 2 2>&1", status=1)
    assert "ifconfig: SIOCSIFADDR: EINVAL" in refused
    machine.run("ifconfig lo0 -appletalk")
    assert "atalk" not in machine.run("ifconfig lo0")
    assert "EADDRNOTAVAIL" in machine.run("ifconfig lo0 -appletalk 2>&1", status=1)
    machine.halt()


def test_an_adapter_unplugged_while_it_probes_takes_its_address_along(lab):
    from devices.test_usb import usb_boot

    machine = usb_boot(lab, "r:cdc-ether")
    machine.run("ifconfig cdce0 up")
    machine.start("ifconfig cdce0 appletalk 0.0 range 100-100 phase 2")
    machine.run_for(0.5)  # into the 2 s of probes

    machine.command("usb-unplug", "r")
    unplugged = machine.time
    output = machine.finish(seconds=120, status=None)
    # The address went with the interface, and the request that was probing for it gave up at its next probe
    # rather than keep the detach waiting for the rest.
    assert "ifconfig: SIOCSIFADDR: ENXIO" in output and machine.status == 1, output
    assert machine.time - unplugged < 0.5, machine.time - unplugged
    # Long past the probes' callout, which must have gone with the address.
    machine.run("sleep 3")
    assert "cdce0" not in machine.run("ifconfig -a")
    machine.halt()

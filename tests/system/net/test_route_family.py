"""The old routing family's expiry, getkerninfo's table and the address messages of both layouts, on the
test kernel's own route family."""


def test_old_formats_on_the_test_family(lab):
    machine = lab.boot(kernel="TEST")
    machine.run("sysctl debug.run_test=route_family_on_loopback")
    output = machine.guest("net/route_family")
    assert output.count("ok ") == 3, output

"""Steps the USB wireless adapters' system tests share: waiting for a join, and unplugging adapters under
traffic and plugging new ones in their place."""

import re


def joined(machine, name, tries=40):
    """Whether interface `name` reports an active link within `tries` seconds."""
    for _ in range(tries):
        if "status: active" in machine.run(f"ifconfig {name}"):
            return True
        machine.run("sleep 1")
    return False


def replug_under_traffic(machine, driver, rounds, ping, plug, banner, unit, bring_up=None, settle=0):
    """`rounds` times: `ping` in flight, the adapter on port r unplugged (no panic, and no interface of
    `driver` left, within `settle` seconds), then a new adapter plugged with the model options `plug(n)`
    until the console shows `banner(n)`. The new unit's name is the last match of the pattern `unit`;
    `bring_up(name, n)`, when given, sets it up. Returns the last unit's name."""
    name = None
    for n in range(rounds):
        machine.start(ping)
        machine.run_for(1)
        machine.command("usb-unplug", "r")
        output = machine.finish(seconds=120, status=None)
        assert "panic" not in output
        for _ in range(settle):
            if driver not in machine.run("ifconfig -a", status=None):
                break
            machine.run("sleep 1")
        else:
            assert driver not in machine.run("ifconfig -a"), "the unplugged adapter stayed"
        machine.command("usb-plug", "r", "wifi", plug(n))
        machine.expect(banner(n), seconds=60)
        name = re.findall(unit, machine.log)[-1]
        if bring_up:
            bring_up(name, n)
    assert "panic" not in machine.log
    return name

"""Steps the USB wireless adapters' system tests share: waiting for a join, the interface's counters, the
drops of frames too large for a transfer, the model's lies and stalls, and unplugging adapters under
traffic and plugging new ones in their place."""

import re

from wifi.air import hostile_frames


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


def interface_counts(machine, name):
    """(input packets, input errors, output packets, output errors) of interface `name`, from netstat -i."""
    for line in machine.run("netstat -i").splitlines():
        words = line.split()
        if words and words[0] == name:
            return tuple(int(word) for word in words[-5:-1])
    raise AssertionError(f"no {name} in netstat -i")


def oversized_pings_cost_one_output_error_each(machine, name, peer_ip):
    """At MTU 2290 two pings of 2262 bytes do not fit the adapter's transfer with its descriptor: each is
    one output error. Back at 1500, pings pass."""
    machine.run(f"ifconfig {name} mtu 2290")
    before = interface_counts(machine, name)
    machine.run(f"ping -c 2 -s 2262 {peer_ip}", seconds=60, status=None)
    assert interface_counts(machine, name)[3] == before[3] + 2
    machine.run(f"ifconfig {name} mtu 1500")
    assert "2 packets received" in machine.run(f"ping -c 2 -s 1400 {peer_ip}", seconds=60, status=None)


def lies_cost_input_errors(machine, name, peer_ip, kinds=("long", "huge", "zero", "cut")):
    """Two lying receive units of each kind raise the input errors; the next ping passes."""
    for kind in kinds:
        before = interface_counts(machine, name)
        machine.command("wifi-lie", "r", kind, "2")
        machine.run(f"ping -c 4 {peer_ip}", seconds=60, status=None)
        after = interface_counts(machine, name)
        assert after[1] > before[1], (kind, before, after)
    assert "3 packets received" in machine.run(f"ping -c 3 {peer_ip}", seconds=60, status=None)


def each_lie_costs_one_input_error(machine, name, peer_ip):
    """Each of the model's six lies about a receive unit is exactly one input error."""
    before = interface_counts(machine, name)
    lies = ["long", "huge", "zero", "cut", "crc", "phy"]
    for lie in lies:
        machine.command("wifi-lie", "r", lie, "1")
        machine.run(f"ping -c 2 {peer_ip}", seconds=60, status=None)
    after = interface_counts(machine, name)
    assert after[1] - before[1] == len(lies), (before, after)


def hostile_frames_and_stalls(machine, peer, bssid, peer_ip, seed=7, count=400):
    """`count` hostile management frames from `peer`, then a stall of either pipe, each under pings; the
    caller judges by what follows."""
    for frame in hostile_frames(seed, bssid, count):
        peer.send_at(0, peer.frame(frame))
    machine.run("sleep 2")
    for pipe in ("out", "in"):
        machine.command("wifi-fault", "r", pipe, "stall")
        machine.run(f"ping -c 3 {peer_ip}", seconds=60, status=None)

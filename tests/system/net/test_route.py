"""The routing socket's queue overflows with one console line, and the debugger lists the routes."""

import re

PROMPT = re.compile(r"^db> ", re.M)


def test_a_full_routing_queue_drops_with_one_line(lab):
    machine = lab.boot(kernel="TEST")
    start = len(machine.log)
    machine.run("sysctl debug.run_test=routing_queue_drops_past_its_limit")
    assert machine.log[start:].count("route_enqueue: queue full, dropped message\n") == 1


def test_the_debugger_lists_routes(lab):
    machine = lab.boot(kernel="TEST")
    machine.run("sysctl ddb.lines=0; sysctl ddb.maxwidth=0; sysctl ddb.commandonenter=")
    machine.run("sysctl debug.run_test=routes_for_the_debugger")
    machine.send_break()
    machine.expect(PROMPT, 600)
    machine.send("show routes\r")
    machine.expect("show routes\n")
    machine.expect(PROMPT, 600)
    lines = [line for line in machine.before.splitlines() if "rtest0" in line]
    assert len(lines) == 2, machine.before
    assert any("mask" in line and "host" not in line for line in lines)
    assert any("mask host" in line for line in lines)

"""What a guest's network holds: its mbufs by type and its network pools in use, read by the test image's
/tests/abuse/network, and a wait for them to come back to a level taken earlier."""


def levels(machine):
    return dict(line.split() for line in machine.run("/tests/abuse/network level").splitlines())


def settle(machine, level, what, tries=20, pause=5, measure=levels):
    """Waits up to tries × pause seconds for everything `measure` reads to be at most `level`; a finding if
    it is not."""
    for _ in range(tries):
        now = measure(machine)
        if all(int(now.get(name, 0)) <= int(count) for name, count in level.items()) and set(now) <= set(level):
            return
        machine.run(f"sleep {pause}", seconds=300)
    raise AssertionError(f"after {what}: {now}, before {level}")

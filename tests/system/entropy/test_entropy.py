"""Entropy, and the address-space policies that draw on it."""


def test_seeding(machine):
    assert "entropy: ready" not in machine.log
    assert "entropy: ready" in machine.guest("entropy/seeding")


def test_addresses_differ_unless_switched_off(machine):
    def places():
        return [set(column) for column in zip(*(machine.guest("entropy/layout").split() for _ in range(3)))]

    assert [len(seen) > 1 for seen in places()] == [True, True]
    machine.run("sysctl security.pax.aslr.enabled=0")
    assert [len(seen) for seen in places()] == [1, 1]

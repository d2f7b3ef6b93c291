"""The seeded changes of the FFS model on a user-space file system served from memory: the same tree, contents
and errors, through the page cache, without it, and with the direct I/O the server asks for."""

import pytest


@pytest.mark.parametrize("seed", [5, 11])
@pytest.mark.parametrize("options", ["puffs", "puffs-uncached", "puffs-direct"])
def test_random_changes_match_the_model(lab, options, seed):
    machine = lab.boot(memory=64)
    machine.guest("ffs/model", options, seed, 400, seconds=600)
    machine.halt()

"""The power cut during a journalled load on a software RAID array, of level 5 and of level 1:
tests/system/raid/power_cut.py. The seed chooses the array, the load, the write of the first component at
which the power goes, how much of the disks' write caches survives, and whether a file is written while the
parity is rewritten afterwards."""

import random

from campaign import campaign
from raid.power_cut import ARRAYS, survives_power_cut

MOST_WRITES = 1500


@campaign(short=2, long=200)
def raid_power_cuts(lab, seed):
    dice = random.Random(seed)
    kind = dice.choice(sorted(ARRAYS))
    at_write = dice.randint(1, MOST_WRITES)
    kept = dice.choice(["none", "some", "all"])
    during = seed % 2 == 0
    safe = survives_power_cut(lab, kind, at_write, load=seed, kept=kept, write_during_rewrite=during)
    return {f"cuts on {kind}": 1, f"caches kept: {kept}": 1, "fsynced files checked": safe,
            "writes during the rewrite" if during else "rewrites read only dirty regions": 1}

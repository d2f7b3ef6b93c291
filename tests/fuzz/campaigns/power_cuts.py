"""The power cut during a journalled load, on UFS1 and UFS2: tests/system/ffs/power_cut.py. The seed chooses
the load, the write at which the power goes, how much of the disk's write cache survives, and whether the
power goes again while the journal is replayed."""

import random

from campaign import campaign
from ffs.power_cut import FORMATS, survives_power_cut

MOST_WRITES = 3000  # well into a long load


@campaign(short=2, long=1000)
def power_cuts(lab, seed):
    dice = random.Random(seed)
    kind = dice.choice(list(FORMATS))
    at_write = dice.randint(1, MOST_WRITES)
    kept = dice.choice(["none", "some", "all"])
    replay_cut = dice.randint(1, 40) if dice.random() < 0.3 else None
    safe = survives_power_cut(lab, FORMATS[kind], at_write, load=seed, kept=kept, replay_cut=replay_cut)
    return {f"cuts on {kind}": 1, f"caches kept: {kept}": 1, "cuts during a replay": int(bool(replay_cut)),
            "fsynced files checked": safe}

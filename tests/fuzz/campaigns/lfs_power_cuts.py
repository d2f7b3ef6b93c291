"""The power cut on a writable log-structured volume: tests/system/lfs/power_cut.py. The seed chooses the
form, the load (a run of checkpoints, many delayed writes of a file, or appends through the page cache), the
write at which the power goes and how much of the disk's write cache survives."""

import random

from campaign import campaign
from lfs.power_cut import KEPT, LOADS, survives_power_cut
from lfs.volume import FORMS

MOST_WRITES = {"syncs": 600, "blocks": 30, "appends": 200}  # about as many as each load makes


@campaign(short=2, long=300)
def lfs_power_cuts(lab, seed):
    dice = random.Random(seed)
    form = dice.choice(list(FORMS))
    load = dice.choice(sorted(LOADS))
    kept = dice.choice(sorted(KEPT))
    cut = survives_power_cut(lab, form, dice.randint(1, MOST_WRITES[load]), load, kept)
    return {f"cuts on {form}": int(cut), f"loads of {load}": 1, f"caches kept: {kept}": 1,
            "loads that ended first": int(not cut)}

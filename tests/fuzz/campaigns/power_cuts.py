"""The power cut at each write of a journalled load, on UFS1 and UFS2: tests/system/ffs/power_cut.py."""

from campaign import campaign
from ffs.power_cut import FORMATS, survives_power_cut

WRITES = 300  # the load's first writes, which cover each kind of transaction several times
STRIDE = 37  # prime to WRITES, so that the long run reaches every write, and the short one the middle of the load


@campaign(short=2, long=2 * WRITES)
def power_cuts(lab, seed):
    kind = list(FORMATS)[seed % 2]
    kept = survives_power_cut(lab, FORMATS[kind], 1 + (WRITES // 3 + seed // 2 * STRIDE) % WRITES)
    return {f"cuts on {kind}": 1, "fsynced files checked": kept}

"""Every way a user who may write a set-id file can change its contents or size, with seeded sizes and
offsets: the set-id bits must be gone afterwards, and kept by root: tests/guest/abuse/setid_writes.cpp."""

import re

from campaign import campaign
from machine import BOTH_PROCESSORS

CHANGES = 200


@campaign(short=1, long=40)
def setid_writes(lab, seed):
    machine = lab.boot(board=BOTH_PROCESSORS[seed % 2])
    output = machine.guest("abuse/setid_writes", seed, CHANGES, seconds=900)
    changes, by_user = map(int, re.search(r"(\d+) changes, (\d+) by the user", output).groups())
    machine.halt()
    machine.disks[0].check()
    return {"changes": changes, "by an unprivileged user": by_user}

"""An unprivileged program's random calls, native, old and Ultrix, and random instruction words, on the test
image, which fills freed memory and new kernel stacks with a pattern that must never reach the program:
tests/guest/abuse/hostile.cpp and its Ultrix twin."""

import re

from campaign import campaign
from ecoff import ZMAGIC, ecoff_program
from machine import BOTH_PROCESSORS

CALLS = 100_000


@campaign(short=2, long=40)
def hostile_calls(lab, seed):
    twin = ecoff_program("abuse/hostile_ultrix", ZMAGIC, "ultrix_start")
    disk = lab.root_disk({"/tests/abuse/hostile-ultrix": (twin, 0o755)})
    machine = lab.boot(disk, board=BOTH_PROCESSORS[seed % 2], kernel="TEST")
    output = machine.guest("abuse/hostile", seed, CALLS, seconds=1800)
    counts = re.search(r"(\d+) calls planned, (\d+) made; as an Ultrix program (\d+) planned, (\d+) made; (\d+) "
                       r"batches ended by a signal, (\d+) sysctl nodes", output)
    planned, made, ultrix_planned, ultrix_made, crashed, nodes = map(int, counts.groups())
    least = machine.read_word(machine.symbol("kstack_least_free"))
    machine.halt()
    machine.disks[0].check()
    return {"calls planned": planned, "calls made": made, "planned as an Ultrix program": ultrix_planned,
            "made as an Ultrix program": ultrix_made,
            "batches ended by a signal": crashed, "most sysctl nodes known": nodes,
            "least kernel stack left (bytes)": least}

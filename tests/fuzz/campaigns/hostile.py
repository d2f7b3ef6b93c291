"""An unprivileged program's random calls, native, old and Ultrix, and random instruction words:
tests/guest/abuse/hostile.cpp and its Ultrix twin."""

from campaign import campaign
from ecoff import ZMAGIC, ecoff_program
from machine import BOTH_PROCESSORS

CALLS = 100_000


@campaign(short=2, long=40)
def hostile_calls(lab, seed):
    twin = ecoff_program("abuse/hostile_ultrix", ZMAGIC, "ultrix_start")
    machine = lab.boot(lab.root_disk({"/tests/abuse/hostile-ultrix": (twin, 0o755)}), board=BOTH_PROCESSORS[seed % 2])
    machine.guest("abuse/hostile", seed, CALLS, seconds=1800)
    calls = machine.counters()["system_calls"]
    machine.halt()
    machine.disks[0].check()
    return {"system calls": calls}

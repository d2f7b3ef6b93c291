"""An unprivileged user who takes all it can of message queues, socket buffers, pipes, kqueue notes,
descriptors, inodes, processes and memory, in an order the seed chooses, while root keeps working in bounded
time; what the user held comes back after it is killed: tests/guest/abuse/exhaustion.cpp."""

import re

from campaign import campaign
from machine import BOTH_PROCESSORS


@campaign(short=1, long=40)
def exhaustion(lab, seed):
    machine = lab.boot(board=BOTH_PROCESSORS[seed % 2])
    output = machine.guest("abuse/exhaustion", seed, seconds=1800)
    taken, checks, slowest = map(int, re.search(r"(\d+) resources taken, (\d+) checks, slowest (\d+) us", output).groups())
    machine.halt()
    machine.disks[0].check()
    return {"resources taken": taken, "root's checks": checks, "most time a check took (us)": slowest}

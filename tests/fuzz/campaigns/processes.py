"""Races between threads, signals, debuggers and tracers: tests/guest/proc/storm.cpp."""

from campaign import campaign
from machine import BOTH_PROCESSORS

ROUNDS = 100


@campaign(short=2, long=100)
def process_storm(lab, seed):
    machine = lab.boot(board=BOTH_PROCESSORS[seed % 2])
    machine.inject_interrupts(seed, 50_000)
    machine.guest("proc/storm", seed * ROUNDS, ROUNDS)
    machine.halt()
    machine.disks[0].check()
    return {"process groups killed": ROUNDS}

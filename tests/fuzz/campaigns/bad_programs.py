"""Mutated ELF and ECOFF programs: each fails to run, or runs and ends, but never panics or hangs the kernel.
A program that only loops is the program's affair: it is given little processor time, and its end by that
limit is a pass."""

import random

from campaign import campaign
from ecoff import OMAGIC, ZMAGIC, ecoff_program
from machine import BOTH_PROCESSORS, BUILD

PROGRAMS = 24
CPU_SECONDS = 2
HEADERS = 512  # the ELF header, the program headers and the notes, or the ECOFF headers, lie in this much


def mutated(program, dice):
    image = bytearray(program)
    for _ in range(dice.randint(1, 12)):
        spot = dice.randrange(HEADERS) if dice.random() < 0.8 else dice.randrange(len(image))
        image[spot] = dice.choice([0, 0xFF, image[spot] ^ (1 << dice.randrange(8)), dice.randrange(256)])
    if dice.random() < 0.1:
        del image[dice.randrange(len(image)) :]  # cut short
    return bytes(image)


@campaign(short=2, long=200)
def bad_programs(lab, seed):
    dice = random.Random(seed)
    originals = [(BUILD / "target/programs/tests/exec/probe").read_bytes(),
                 ecoff_program("compat/ultrix", dice.choice([OMAGIC, ZMAGIC]), "ultrix_start")]
    files = {f"/bad/{n}": (mutated(dice.choice(originals), dice), 0o755) for n in range(PROGRAMS)}
    machine = lab.boot(lab.root_disk(files), board=BOTH_PROCESSORS[seed % 2])
    machine.run("mkdir /tmp/run")
    for n in range(PROGRAMS):
        # Not even the error output is the terminal: a program that reads it would wait for a line for ever.
        machine.run(f"cd /tmp/run; /tests/abuse/with_cpu_limit {CPU_SECONDS} /bad/{n} exit 0 < /dev/null > /dev/null 2>&1",
                    seconds=60, status=None)
    machine.halt()
    machine.disks[0].check()
    return {"mutated programs": PROGRAMS}

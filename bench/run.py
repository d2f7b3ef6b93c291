#!/usr/bin/python3
"""Counts the instructions, the program's and the kernel's, that common operations take on a 5000/200."""

import argparse
import sys
import tempfile
from pathlib import Path
from statistics import geometric_mean, median_low

sys.dont_write_bytecode = True
sys.path.append(str(Path(__file__).resolve().parents[1] / "tests/system"))

from machine import BUILD, Lab, tool

KERNEL = BUILD / "zorvik-GENERIC_USB"
# The kernel's functions that do nothing but wait: a busy-wait of so many microseconds, the idle loop, and
# the loops that count their passes for one tick of the clock chip to calibrate the busy-wait.
WAITS = ("delay", "cpu_idle", "mips_mcclock_loop_without_clock", "mips_mcclock_loop_with_clock")
# Where mips_locoresw holds the routine that the idle loop calls over and over (its second slot).
IDLE_ROUTINE_OFFSET = 4

# The command for bench.cpp, and what Linux 6.1 takes with its files in memory.
OPERATIONS = [
    ("`getpid`", "g", 205),
    ("`open` and `close`", "o", 4_599),
    ("`stat`", "s", 3_082),
    ("`pread` of 16 KiB, cached", "r", 14_176),
    ("16 KiB through a pipe", "p", 30_788),
    ("a byte to a child and back", "b", 7_835),
    ("`mmap`, touch and `munmap` 64 pages", "m64", 284_000),
    ("`fork`, exit, `wait4`", "f", 104_000),
    ("`fork`, `execve`, exit, `wait4`", "e", 303_000),
]
LOADS = [
    ("`stat` of an uncached name among 10 and 10,000", "d10", "d10000"),
    ("context switch among 2 and 500 processes", "y2", "y500"),
    ("page fault among 10 and 10,000 map entries", "v10", "v10000"),
]


def symbols(program):
    lines = tool("mipsel-linux-gnu-nm", program).decode().splitlines()
    return {words[2]: int(words[0], 16) & 0xFFFFFFFF for words in map(str.split, lines) if len(words) == 3}


class Bench:
    def __init__(self, lab, profile_lines):
        self.lab, self.profile_lines = lab, profile_lines
        self.marks = symbols(BUILD / "target/programs/sbin/bench")
        self.kernel = symbols(KERNEL)
        files = {"/sbin/init": ((BUILD / "target/bench/tree/sbin/bench").read_bytes(), 0o755), "/tmp/a/data": b"d" * 16384}
        files |= {f"/{folder}/n{i:04}": "" for folder, count in [("few", 10), ("many", 10_000)] for i in range(count)}
        self.disk = lab.disk(files, "--bytes-per-inode", 4096, size=64)
        self.overhead = 0
        self.overhead = self.count("-")

    def power_on(self):
        return self.lab.power_on(self.disk, options=["--scratch"])

    def count(self, command):
        """Each operation gets a freshly booted machine."""
        with self.power_on() as machine:
            machine.expect("\n> ")
            machine.start_profile(self.marks["lap_start"], self.marks["lap_stop"])
            machine.send(command + "\r")
            machine.expect("\n> ", 600)
            laps = machine.laps()
            for function, count in list(machine.stop_profile().items())[: self.profile_lines if self.overhead else 0]:
                print(f"{count // len(laps):9,}  {function}")
        return median_low(laps) - self.overhead

    def boot(self):
        """Waits are not work: the kernel's delay, idle and calibration loops are left out.

        The simulator skips a delay or idle loop once it has watched it change nothing, and what ran until then
        would count; a calibration loop lasts one tick of the clock whatever the kernel does. The idle loop's
        routine is a wait as well; on these processors it is the no-op, which does nothing for any caller.
        """
        with self.power_on() as machine:
            machine.start_profile("start", self.marks["_start"])
            machine.expect("\n> ")
            [lap] = machine.laps()
            by_function = machine.stop_profile()
            routine = machine.read_word(self.kernel["mips_locoresw"] + IDLE_ROUTINE_OFFSET)
        waits = set(WAITS) | {name for name, address in self.kernel.items() if address == routine}
        return lap - sum(by_function.get(loop, 0) for loop in waits)


def report(bench, say=print):
    say("| operation | instructions | reference | ratio |\n|---|--:|--:|--:|")
    ratios = []
    for name, command, reference in OPERATIONS:
        count = bench.count(command)
        ratios.append(count / reference)
        say(f"| {name} | {count:,} | {reference:,} | {ratios[-1]:.2f} |")
    say(f"| geometric mean | | | {geometric_mean(ratios):.2f} |\n")

    say("| under load | small | large | ratio |\n|---|--:|--:|--:|")
    for name, *commands in LOADS:
        small, large = map(bench.count, commands)
        say(f"| {name} | {small:,} | {large:,} | {large / small:.2f} |")

    text, data, bss = map(int, tool("mipsel-linux-gnu-size", KERNEL).split()[6:9])
    # The list of the calls of entry stubs counts as data, though only the boot reads it.
    sections = dict(line.split()[:2] for line in tool("mipsel-linux-gnu-size", "-A", KERNEL).decode().splitlines()
                    if line.startswith("."))
    data -= int(sections.get(".stub_calls", 0))
    say(f"\nThe image has {text // 1024:,} KB of text, {data // 1024:,} KB of data and {bss // 1024:,} KB of bss.")
    say(f"From its entry to the first process it executes {bench.boot():,} instructions.")
    # Without a network the start-up waits ten simulated seconds for a DHCP server before the shell comes.
    bench.lab.power_on(bench.lab.copy(BUILD / "root.img"), memory=8).await_shell(seconds=300)
    say("It boots to the shell in 8 MB.")


def rewrite_readme(text):
    """Puts a fresh report in place of the README's, from its first table to its last sentence."""
    readme = Path(__file__).resolve().parents[1] / "README.md"
    old = readme.read_text()
    start = old.index("| operation | instructions |")
    end = old.index("It boots to the shell in 8 MB.", start) + len("It boots to the shell in 8 MB.")
    readme.write_text(old[:start] + text.rstrip("\n") + old[end:])


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("commands", nargs="*", help="profile just these, named as in this file's tables")
    parser.add_argument("--lines", type=int, default=30, help="how many functions a profile shows")
    parser.add_argument("--readme", action="store_true", help="also put the report into README.md")
    options = parser.parse_args()

    lab = Lab(Path(tempfile.mkdtemp(prefix="zorvik-bench-")))
    try:
        bench = Bench(lab, options.lines if options.commands else 0)
        for command in options.commands:
            print(f"{bench.count(command):9,}  median of {command}\n")
        if not options.commands:
            lines = []

            def say(line):
                print(line, flush=True)
                lines.append(line)

            report(bench, say)
            if options.readme:
                rewrite_readme("\n".join(lines) + "\n")
    finally:
        lab.close()


if __name__ == "__main__":
    main()

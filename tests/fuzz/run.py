#!/usr/bin/python3
"""Runs the campaigns of abuse in tests/fuzz/campaigns. A finding prints the command that repeats it."""

import argparse
import importlib
import os
import signal
import sys
import tempfile
import traceback
from multiprocessing import Pool
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.dont_write_bytecode = True
sys.path.append(str(HERE.parent / "system"))

from campaign import CAMPAIGNS
from machine import Lab


def quit_cleanly(*_):
    raise SystemExit(1)  # through run_seed's cleanup


def start_worker():
    """^C is for the main process, which then ends the workers; each ends its machines and removes its files."""
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    signal.signal(signal.SIGTERM, quit_cleanly)


def run_seed(job):
    name, seed = job
    lab = Lab(Path(tempfile.mkdtemp(prefix="zorvik-fuzz-")))
    try:
        return name, seed, CAMPAIGNS[name].run(lab, seed) or {}, None
    except Exception:
        return name, seed, {}, traceback.format_exc()
    finally:
        lab.close()


def accumulate(totals, figures):
    for name, value in figures.items():
        combine = {"most": max, "least": min}.get(name.split()[0], sum)
        totals[name] = combine([totals[name], value]) if name in totals else value


def main():
    for module in sorted(HERE.glob("campaigns/*.py")):
        importlib.import_module(f"campaigns.{module.stem}")

    parser = argparse.ArgumentParser(description=__doc__, epilog="Campaigns: " + ", ".join(CAMPAIGNS))
    parser.add_argument("names", nargs="*", metavar="CAMPAIGN", help="the default is all")
    parser.add_argument("--short", action="store_true", help="only the slice that `make test` runs")
    parser.add_argument("--seed", type=int, help="start at this seed, and run only it unless --count is given")
    parser.add_argument("--count", type=int, help="how many seeds to run")
    parser.add_argument("-j", "--jobs", type=int, default=os.cpu_count())
    options = parser.parse_args()
    if unknown := set(options.names) - set(CAMPAIGNS):
        parser.error(f"no campaign {unknown.pop()}")

    def seeds(name):
        usual = 1 if options.seed else CAMPAIGNS[name].short if options.short else CAMPAIGNS[name].long
        first = options.seed or 1
        return range(first, first + (options.count or usual))

    totals = {name: {} for name in options.names or CAMPAIGNS}
    jobs = [(name, seed) for name in totals for seed in seeds(name)]
    done = 0
    pool = Pool(options.jobs, initializer=start_worker)
    try:
        for done, (name, seed, figures, finding) in enumerate(pool.imap_unordered(run_seed, jobs), 1):
            accumulate(totals[name], {"seeds": 1, "findings": int(bool(finding)), **figures})
            if finding:
                print(f"\n{finding}To repeat: tests/fuzz/run.py {name} --seed {seed}\n", flush=True)
            if sys.stdout.isatty() or done * 20 // len(jobs) != (done - 1) * 20 // len(jobs):
                print(f"[{done}/{len(jobs)}] {name:30}", end="\r" if sys.stdout.isatty() else "\n", flush=True)
        pool.close()
    except KeyboardInterrupt:
        signal.signal(signal.SIGINT, signal.SIG_IGN)  # a second ^C must not cut the cleaning short
        print(f"\ninterrupted after {done} of {len(jobs)} seeds", flush=True)
        pool.terminate()
    pool.join()

    for name, figures in totals.items():
        print(f"{name:24}", ", ".join(f"{label} {value:,}" for label, value in figures.items()))
    return any(figures.get("findings") for figures in totals.values())


if __name__ == "__main__":
    sys.exit(main())

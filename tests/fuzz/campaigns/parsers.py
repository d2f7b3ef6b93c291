"""The libFuzzer programs of tests/fuzz/parsers."""

import subprocess
from functools import partial

from campaign import campaign
from machine import BUILD, SOURCE

FUZZ = SOURCE / "tests/fuzz"
INPUTS = 100_000


def fuzz(parser, lab, seed):
    corpus = [lab.folder, *FUZZ.glob(f"seeds/{parser}")]
    command = [BUILD / "host/fuzzers" / parser, f"-seed={seed}", f"-runs={INPUTS}", "-max_len=2048"]
    done = subprocess.run([*command, f"-artifact_prefix={BUILD}/", *corpus], capture_output=True, errors="replace")
    assert done.returncode == 0, done.stderr[-5000:]
    return {"inputs": INPUTS}


for source in sorted(FUZZ.glob("parsers/*.cpp")):
    campaign(short=1, long=20, name=f"parse_{source.stem}")(partial(fuzz, source.stem))

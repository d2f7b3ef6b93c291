"""The packet filter's control device under attack: random and bent requests from root
(tests/guest/zfw/abuse.cpp). A refused request must leave the configuration as a save shows it, every batch
must give back what it took, and the kernel stack must keep a kilobyte in hand."""

import re

from campaign import campaign

LEAST_STACK = 1024


@campaign(short=1, long=40)
def filter_requests(lab, seed):
    batches = 3 if seed == 1 else 20
    machine = lab.boot(kernel="TEST")
    output = machine.guest("zfw/abuse", seed, batches, seconds=1800)
    least = machine.read_word(machine.symbol("kstack_least_free"))
    machine.halt()
    assert least >= LEAST_STACK, f"{least} bytes of kernel stack were left"
    counts = re.search(r"(\d+) requests, (\d+) refused, (\d+) accepted, (\d+) replays, (\d+) imports accepted",
                       output)
    requests, refused, accepted, replays, imports = map(int, counts.groups())
    return {"requests": requests, "refused": refused, "accepted": accepted, "saves replayed with bytes changed":
            replays, "loads with connections accepted": imports, "least kernel stack left (bytes)": least}

"""A mixed load of processes, pipes, sockets, mappings and files, about three times the size of the machine's
memory, with swap: on an R3000, and on an R4000 whose caches keep stale lines. Every page must hold what was
last put in it, and no kernel stack may come within 512 bytes of its end. The machines have 12 MB: the test
kernel leaves 10 MB about 3.4 MB free, too little for the load to get anywhere in the campaign's time."""

from campaign import campaign
from machine import BUILD

MACHINES = [("5000/200", []), ("5000/150", ["--stale-caches", "--no-secondary-cache"])]
STACK_RESERVE = 512
STEPS = 300
REGION_PAGES = 384  # six processes with six regions: 27 MB on average


@campaign(short=2, long=40)
def pressure(lab, seed):
    board, options = MACHINES[seed % 2]
    machine = lab.boot(lab.root_disk(root_options="rw,log"), board=board, memory=12, kernel="TEST", options=options)
    machine.guest("uvm/paging", "add_partition")
    machine.inject_interrupts(seed, 20000)
    machine.guest("uvm/churn", seed, STEPS, REGION_PAGES, seconds=3000)
    machine.inject_interrupts(0, 0)
    least = machine.read_word(machine.symbol("kstack_least_free"))
    assert least >= STACK_RESERVE, f"a kernel stack had only {least} bytes left"
    machine.halt()
    machine.disks[0].check()
    return {"steps": STEPS, "least kernel stack left (bytes)": least}

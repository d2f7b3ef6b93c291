"""Requests with arguments made up at random, to disks, pseudo-disks and monitoring devices:
tests/guest/device/abuse.cpp. A scratch disk takes what they write."""

from campaign import campaign

ROUNDS = 20


@campaign(short=2, long=100)
def device_requests(lab, seed):
    root = lab.root_disk()
    machine = lab.boot(root, lab.blank_disk(1 << 20))
    machine.guest("device/abuse", seed * ROUNDS, ROUNDS, seconds=3600)
    machine.halt()
    root.check()
    return {"requests": ROUNDS * 200}

"""Calls with arguments made up at random to the baseboard audio's files and the speaker of a Personal
DECstation (tests/guest/audio/abuse.cpp), while it records from a fed file; the unit must play afterwards."""

from campaign import campaign

ROUNDS = 4


@campaign(short=2, long=100)
def sound_requests(lab, seed):
    feed = lab.folder / f"feed{seed}.ul"
    feed.write_bytes(bytes(range(256)) * 256)
    machine = lab.boot(board="5000/25", options=["--audio-in", str(feed)])
    machine.guest("audio/abuse", seed * ROUNDS, ROUNDS, seconds=3600)
    machine.halt()
    return {"calls": ROUNDS * 3 * 60}

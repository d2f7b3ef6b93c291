"""Transport streams damaged at random, fed to the AU0828 receiver's model and read through section filters
and the DVR node: packet headers, adaptation fields, pointer fields and section headers spoiled, packets of
noise and of another PID put in. The machine must stay up and answer afterwards."""

import random
import subprocess

from campaign import campaign
from dtv.test_au0828 import CARD, PACKET
from dtv.test_xc5000 import PATH, firmware

# Where a damage goes within a packet: the header, the adaptation length, a pointer field and the section
# header after it, or anywhere.
PLACES = [1, 2, 3, 4, 5, 6, 7, 8]


def damaged_stream(dice, clean):
    packets = [bytearray(clean[i:i + PACKET]) for i in range(0, len(clean), PACKET)]
    for _ in range(dice.randint(10, 200)):
        kind = dice.random()
        p = dice.choice(packets)
        if kind < 0.7:
            at = dice.choice(PLACES) if dice.random() < 0.7 else dice.randrange(1, PACKET)
            p[at] = dice.choice([0x00, 0x01, 0x0f, 0x10, 0x20, 0x30, 0x40, 0x47, 0x7f, 0xb7, 0xff,
                                 dice.randrange(256)])
        elif kind < 0.85:
            noise = bytearray([0x47] + [dice.randrange(256) for _ in range(PACKET - 1)])
            noise[1] = dice.choice([0x40, 0x00, 0x5f]) | (noise[1] & 0x1f)
            packets.insert(dice.randrange(len(packets)), noise)
        else:
            packets.remove(p)
    return b"".join(packets)


@campaign(short=2, long=100)
def lying_streams(lab, seed):
    dice = random.Random(seed)
    clean = lab.folder / f"clean{seed}.ts"
    subprocess.run(["ffmpeg", "-loglevel", "error", "-f", "lavfi", "-i", "testsrc=size=160x120:rate=10",
                    "-f", "lavfi", "-i", "sine=frequency=440", "-t", "1", "-c:v", "mpeg2video", "-c:a", "mp2",
                    "-f", "mpegts", "-y", str(clean)], check=True)
    stream = lab.folder / f"damaged{seed}.ts"
    stream.write_bytes(damaged_stream(dice, clean.read_bytes()))
    machine = lab.boot(lab.root_disk({PATH: firmware()}), options=[*CARD, "--usb", f"r:au0828:board=950q,ts={stream}"])
    output = machine.guest("dtv/au0828", "a_damaged_stream_is_filtered", seconds=600)
    sections = int(output.split("sections ")[1].split(",")[0])
    machine.run("echo still here")
    machine.halt()
    return {"sections": sections}

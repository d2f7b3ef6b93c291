"""USB Video Class cameras whose class descriptors are damaged at random, and whose probe and commit
controls answer with anything, plugged one after another into one machine. Each video unit that attaches
has its formats, frame sizes and intervals listed, tried and set, and buffers mapped; the machine must stay
up, detach each camera, and answer afterwards."""

import json
import random

from campaign import campaign
from campaigns.usb_audio import BOUNDARY, spoil
from video.test_uvc import CARD, script_camera

CAMERAS = 8


def probe_answers(dice, rules):
    """The camera's own rules, or a probe of any length and content."""
    if dice.random() < 0.5:
        return rules
    probe = bytes(dice.choice(BOUNDARY + [dice.randrange(256)]) for _ in range(dice.choice([1, 2, 26, 34, 48])))
    return [rules[0], {"bmRequestType": 0xa1, "bRequest": "*", "reply": probe.hex()}]


@campaign(short=2, long=100)
def lying_cameras(lab, seed):
    dice = random.Random(seed)
    config, rules = script_camera()
    machine = lab.boot(options=[*CARD])
    attached = opened = 0
    for number in range(CAMERAS):
        path = lab.folder / f"camera{seed}-{number}.json"
        path.write_text(json.dumps({"configurations": [spoil(dice, bytes.fromhex(config))],
                                    "rules": probe_answers(dice, rules)}))
        seen = len(machine.log)
        machine.command("usb-plug", "r", "script", path)
        machine.run_for(3)
        if "video0 at uvideo0" in machine.log[seen:]:
            attached += 1
            opened += "not opened" not in machine.guest("video/uvc", "every_format_is_well_formed")
        machine.command("usb-unplug", "r")
        machine.run_for(2)
        log = machine.log[seen:]
        if "uvideo0 at" in log:
            assert "uvideo0: detached\n" in log, log
        assert "panic" not in log and "uvm_fault" not in log, log
    machine.run("echo still here")
    machine.halt()
    return {"cameras": CAMERAS, "video units": attached, "opened": opened}

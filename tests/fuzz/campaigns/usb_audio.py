"""USB audio and MIDI devices whose class descriptors are damaged at random, and whose controls answer with
any value, plugged one after another into one machine. Whatever attaches is used: a mixer walked, read and
written, a MIDI port written to. The machine must stay up, detach each device, and answer afterwards."""

import json
import random

from audio.test_usb_audio import CARD, GET_CUR, GET_MAX, GET_MIN, GET_RES, HOSTILE, configuration, \
    hostile_configuration, rule
from audio.test_usb_midi import YAMAHA, midi_configuration, yamaha_configuration
from campaign import campaign

DEVICES = 8
BOUNDARY = [0x00, 0x01, 0x02, 0x08, 0x0c, 0x10, 0x7f, 0x80, 0xfe, 0xff]
CONFIG_AND_FIRST_INTERFACE = 9 + 9  # left alone, so that the device gets as far as the audio driver


def spoil(dice, config):
    """The configuration with a few of its bytes past the first interface descriptor changed, class
    descriptors of any kind put in, or its end cut; as hex."""
    config = bytearray(config)
    for _ in range(dice.randint(1, 6)):
        kind = dice.random() if len(config) > CONFIG_AND_FIRST_INTERFACE else 0.7
        if kind < 0.6:
            at = dice.randrange(CONFIG_AND_FIRST_INTERFACE, len(config))
            config[at] = dice.choice(BOUNDARY + [dice.randrange(256)])
        elif kind < 0.8:
            # A class descriptor of a random kind, length and content, before or after the others.
            length = dice.randint(2, 24)
            unit = bytes([length, 0x24, dice.randint(0, 9)]) + bytes(dice.randrange(256) for _ in range(length - 3))
            at = dice.choice([CONFIG_AND_FIRST_INTERFACE, len(config)])
            config[at:at] = unit[:length]
        else:
            del config[dice.randrange(CONFIG_AND_FIRST_INTERFACE, len(config)):]
    total = len(config) - (dice.randrange(1, 8) if dice.random() < 0.1 else 0)
    config[2:4] = max(total, CONFIG_AND_FIRST_INTERFACE).to_bytes(2, "little")
    return config.hex()


AUDIO = {"vendor": 0x1234, "product": 0x4321}
MIDI = {"vendor": 0x1234, "product": 0x5678}


def damaged(dice):
    """The identity and configuration of a device, the full audio unit graph, a hostile case of it or a MIDI
    interface, with a few of its bytes spoiled."""
    choice = dice.random()
    if choice < 0.35:
        identity, config = AUDIO, bytearray.fromhex(configuration())
    elif choice < 0.7:
        _, units, settings, cut, *_ = dice.choice(HOSTILE)
        identity, config = AUDIO, bytearray.fromhex(hostile_configuration(units, settings, cut))
    elif choice < 0.85:
        identity, config = MIDI, bytearray.fromhex(midi_configuration())
    else:
        identity, config = YAMAHA, bytearray.fromhex(yamaha_configuration())
    return identity, spoil(dice, config)


def answers(dice):
    """Any value for the range and current value of every control; sets are taken."""
    def value():
        return bytes(dice.choice(BOUNDARY + [dice.randrange(256)]) for _ in range(2)).hex()

    return [rule(GET_MIN, value()), rule(GET_MAX, value()), rule(GET_RES, value()), rule(GET_CUR, value()),
            rule(0x01, "ack", type=0x21), rule(0x01, "ack", type=0x22)]


def set_levels(dice, machine, listing):
    """Writes random levels and choices into some of the controls that `sound` listed."""
    names = [line.split("=")[0] for line in listing.splitlines() if "=" in line]
    for name in dice.sample(names, min(len(names), 4)):
        machine.run(f"sound -m /dev/mixer0 mixer {name}={dice.randrange(256)}", status=None)


@campaign(short=2, long=100)
def lying_usb_audio(lab, seed):
    dice = random.Random(seed)
    machine = lab.boot(options=[*CARD])
    attached = ports = 0
    for number in range(DEVICES):
        path = lab.folder / f"uaudio{seed}-{number}.json"
        identity, config = damaged(dice)
        path.write_text(json.dumps({"device": identity, "configurations": [config], "rules": answers(dice),
                                    "loopback": identity != AUDIO}))
        seen = len(machine.log)
        machine.command("usb-plug", "r", "script", path)
        machine.run_for(3)
        # A unit whose driver takes none of the formats it offers stays disabled, without device files.
        if "audio0 at uaudio0" in machine.log[seen:] and "audio0: disabled" not in machine.log[seen:]:
            attached += 1
            machine.guest("audio/uaudio", "every_mixer_entry_is_well_formed")
            set_levels(dice, machine, machine.run("sound -m /dev/mixer0 mixer", status=None))
        if "midi0 at umidi0" in machine.log[seen:]:
            ports += 1
            notes = bytes(dice.choice([0x90, 0xf0, 0xf7, 0xfe, dice.randrange(256)]) for _ in range(24))
            octal = "".join(f"\\{b:03o}" for b in notes)
            machine.run(f"printf '{octal}' > /dev/midi0", status=None)
        machine.command("usb-unplug", "r")
        machine.run_for(2)
        log = machine.log[seen:]
        for driver in ("uaudio", "umidi"):
            if f"{driver}0 at" in log:
                assert f"{driver}0: detached\n" in log, log
        assert "panic" not in log and "uvm_fault" not in log, log
    machine.run("echo still here")
    machine.halt()
    return {"devices": DEVICES, "audio units": attached, "MIDI devices": ports}

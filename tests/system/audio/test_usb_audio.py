"""A USB Audio Class device made of a script, written from the USB Audio 1.0 class specification: its
controls as mixer ports, its settings as formats, the class requests that reach it, and a stream that cannot
start because the controller refuses isochronous pipes."""

import json
import re
import subprocess

from devices.test_usb import unplug_once_waiting

CARD = ["--card", "1:TC-USB:switches=9"]


def tshark(capture, display_filter, *fields):
    """The rows of fields that tshark decodes from a link-layer capture, for the packets the filter selects."""
    words = ["tshark", "-n", "-o", "usbll.global_pref_dissect_unknown_speed_as:Full-Speed", "-r", str(capture),
             "-Y", display_filter, "-T", "fields", *[w for f in fields for w in ("-e", f)]]
    out = subprocess.run(words, capture_output=True, text=True, check=True).stdout
    return [line.split("\t") for line in out.splitlines()]


def descriptor(*fields):
    """A descriptor whose first byte is its length; fields are bytes or lists of them."""
    body = []
    for f in fields:
        body += f if isinstance(f, list) else [f]
    return [len(body) + 1] + body


def le16(v):
    return [v & 0xff, v >> 8]


def le24(v):
    return [v & 0xff, (v >> 8) & 0xff, v >> 16]


CS_INTERFACE, CS_ENDPOINT = 0x24, 0x25


def interface(number, alternate, endpoints, subclass):
    return descriptor(0x04, number, alternate, endpoints, 0x01, subclass, 0, 0)


def control_part():
    """The unit graph: a streaming input mixed with a microphone feeds a feature unit and the speaker; a
    selector of microphone, line and CD feeds the recording stream."""
    units = (
        descriptor(CS_INTERFACE, 0x02, 1, le16(0x0101), 0, 2, le16(0x0003), 0, 0)  # USB streaming in
        + descriptor(CS_INTERFACE, 0x02, 4, le16(0x0201), 0, 1, le16(0x0000), 0, 0)  # microphone
        + descriptor(CS_INTERFACE, 0x02, 5, le16(0x0603), 0, 2, le16(0x0003), 0, 0)  # line
        + descriptor(CS_INTERFACE, 0x02, 9, le16(0x0703), 0, 2, le16(0x0003), 0, 0)  # CD
        # Mixer 6 of sources 1 and 4 into two channels: 1.1 -> 1, 1.2 -> 2, 4.1 -> 1.
        + descriptor(CS_INTERFACE, 0x04, 6, 2, 1, 4, 2, le16(0x0003), 0, 0b10011000, 0)
        # Feature unit 2: mute and volume on the master channel, volume on each of two channels.
        + descriptor(CS_INTERFACE, 0x06, 2, 6, 1, 0x03, 0x02, 0x02, 0)
        + descriptor(CS_INTERFACE, 0x03, 3, le16(0x0301), 0, 2, 0)  # speaker
        + descriptor(CS_INTERFACE, 0x05, 7, 3, 4, 5, 9, 0)  # selector 7
        + descriptor(CS_INTERFACE, 0x03, 8, le16(0x0101), 0, 7, 0)  # USB streaming out
    )
    header = descriptor(CS_INTERFACE, 0x01, le16(0x0100), le16(10 + len(units)), 2, 1, 2)
    return interface(0, 0, 0, 1) + header + units


def setting(number, alternate, tag, channels, bits, rates, address, attributes, packet, link):
    return (interface(number, alternate, 1, 2)
            + descriptor(CS_INTERFACE, 0x01, link, 1, le16(tag))
            + descriptor(CS_INTERFACE, 0x02, 1, channels, bits // 8, bits, len(rates), *[le24(r) for r in rates])
            + descriptor(0x05, address, attributes, le16(packet), 1, 0, 0)
            + descriptor(CS_ENDPOINT, 0x01, 0x01, 0, le16(0)))


ADAPTIVE_OUT, ASYNC_IN = 0x09, 0x05
MANY_RATES = [8000, 11025, 12000, 16000, 22050, 24000, 32000, 44100, 5512, 6000, 7000, 9000, 10000, 14000,
              18000, 20000, 30000]


def streaming_part():
    play = (interface(1, 0, 0, 2)
            + setting(1, 1, 1, 2, 16, [44100], 0x01, ADAPTIVE_OUT, 180, 1)
            + setting(1, 2, 1, 2, 16, [48000], 0x01, ADAPTIVE_OUT, 192, 1)
            + setting(1, 3, 2, 1, 8, [8000], 0x01, ADAPTIVE_OUT, 8, 1))
    two = setting(1, 4, 1, 2, 16, [48000], 0x01, ADAPTIVE_OUT, 192, 1)
    two[4] = 2  # bNumEndpoints
    two += descriptor(0x05, 0x03, ADAPTIVE_OUT, le16(192), 1, 0, 0) + descriptor(CS_ENDPOINT, 0x01, 0, 0, 0, 0)
    play += two + setting(1, 5, 1, 1, 16, MANY_RATES, 0x01, ADAPTIVE_OUT, 90, 1)
    record = interface(2, 0, 0, 2) + setting(2, 1, 1, 2, 16, [48000], 0x82, ASYNC_IN, 192, 8)
    return play + record


def configuration():
    body = control_part() + streaming_part()
    total = 9 + len(body)
    return bytes([9, 2, *le16(total), 3, 1, 0, 0x80, 50] + body).hex()


GET_CUR, GET_MIN, GET_MAX, GET_RES = 0x81, 0x82, 0x83, 0x84
VOLUME, FEATURE = 0x0200, 0x0200  # the volume selector of channel 0; unit 2 on interface 0


def rule(request, reply, value="*", index="*", type=0xa1):
    return {"bmRequestType": type, "bRequest": request, "wValue": value, "wIndex": index, "reply": reply}


def audio_device(tmp_path):
    rules = [
        rule(GET_MIN, "0080", VOLUME, FEATURE),  # -32768
        rule(GET_MAX, "0000", VOLUME, FEATURE),
        rule(GET_RES, "0001", VOLUME, FEATURE),  # 256: a step of 2 on the 0-255 scale
        rule(GET_CUR, "02", 0, 0x0700),  # the selector's second pin
        rule(GET_MIN, "0000"), rule(GET_MAX, "ff00"), rule(GET_RES, "0100"), rule(GET_CUR, "0000"),
        rule(0x01, "ack", type=0x21), rule(0x01, "ack", type=0x22),
    ]
    path = tmp_path / "uaudio.json"
    path.write_text(json.dumps({"device": {"vendor": 0x1234, "product": 0x4321},
                                "configurations": [configuration()], "rules": rules}))
    return path


def set_cur_data(log, value, index, type=0x21):
    """The data stages of the SET_CUR requests with that wValue and wIndex in a usb-log."""
    setup = f"{type:02x}01{value & 0xff:02x}{value >> 8:02x}{index & 0xff:02x}{index >> 8:02x}"
    return re.findall(setup + r"[0-9a-f]{4} \d+:out:0:([0-9a-f]*)", log)


def test_usb_audio_class_device(lab, tmp_path):
    capture = tmp_path / "usb.pcap"
    machine = lab.boot(options=[*CARD, "--usb", f"r:script:{audio_device(tmp_path)}", f"--usb-capture={capture}"])
    log = machine.log
    assert "uaudio0: audio rev 1.00\n" in log
    assert "uaudio0: ignored audio interface with 2 endpoints\n" in log
    assert "uaudio_identify_as: please increase AUFMT_MAX_FREQUENCIES to 17\n" in log
    assert "audio0 at uaudio0: playback, capture, full duplex, independent\n" in log
    assert re.search(r"audio0: .*2ch 48000Hz, blk 11520 bytes \(60ms\) for playback", log), log

    controls = machine.run("sound -m /dev/mixer0 mixer")
    for name in ["outputs.speaker.mute", "outputs.speaker", "outputs.mix6-i1", "outputs.mix6-i4",
                 "record.sel7-i4i5i9"]:
        assert re.search(rf"^{re.escape(name)}[=: ]", controls, re.M), controls

    # A level of 128 on a control of -32768 to 0 with a resolution of 256 (mul 2).
    machine.command("usb-log", "r")
    machine.run("sound -m /dev/mixer0 mixer outputs.speaker=128")
    sent = set_cur_data(machine.command("usb-log", "r"), VOLUME, FEATURE)
    level = -32768 + 32769 * (128 + 2 // 2) // 255
    assert sent == [(level & 0xffff).to_bytes(2, "little").hex()], sent

    machine.guest("audio/uaudio", "the_settings_are_the_formats", "the_mixer_refuses_what_its_controls_are_not",
                  "a_block_too_long_for_memory_is_refused")
    machine.command("usb-log", "r")
    machine.guest("audio/uaudio", "a_write_times_out_and_the_unit_opens_again")
    log = machine.log
    assert "trigger_output failed: errno=5" in log
    assert "device timeout" in log
    # The rate went to the playing endpoint, twice, before its pipe was refused.
    rates = set_cur_data(machine.command("usb-log", "r"), 0x0100, 0x01, type=0x22)
    assert rates == [bytes(le24(48000)).hex()] * 2, rates
    assert "uaudio0: uaudio_trigger_output open channel err=INVAL" in log
    machine.halt()

    # An outside decoder reads the same graph from the descriptors, and the same requests from the wire.
    subtypes = tshark(capture, "usbaudio.ac_if_subtype", "usbaudio.ac_if_subtype")
    assert subtypes[0] == ["0x01,0x02,0x02,0x02,0x02,0x04,0x06,0x03,0x05,0x03"], subtypes
    units = tshark(capture, "usbaudio.ac_if_fu.bUnitID", "usbaudio.ac_if_fu.bUnitID", "usbaudio.ac_if_fu.bSourceID",
                   "usbaudio.ac_if_input.wTerminalType", "usbaudio.ac_if_output.wTerminalType")
    assert units[0] == ["2", "6", "0x0101,0x0201,0x0603,0x0703", "0x0301,0x0101"], units
    requests = tshark(capture, "usb.bmRequestType == 0x21 || usb.bmRequestType == 0x22", "usb.bmRequestType",
                      "usb.setup.bRequest", "usb.setup.wValue", "usb.setup.wIndex", "usb.data_fragment")
    assert requests == [["0x21", "1", "0x0200", "512", "c1c0"], ["0x22", "1", "0x0100", "1", "80bb00"],
                        ["0x22", "1", "0x0100", "1", "80bb00"]], requests


# Descriptors that lie. Unit 1 is the streaming input of two channels and the last unit the speaker, whose
# source each case chooses.
STREAM_IN = descriptor(CS_INTERFACE, 0x02, 1, le16(0x0101), 0, 2, le16(0x0003), 0, 0)


def speaker(unit, source):
    return descriptor(CS_INTERFACE, 0x03, unit, le16(0x0301), 0, source, 0)


def feature(unit, source, *controls):
    return descriptor(CS_INTERFACE, 0x06, unit, source, 1, *controls, 0)


def mixer(unit, *sources):
    return descriptor(CS_INTERFACE, 0x04, unit, len(sources), *sources, 2, le16(0x0003), 0, 0xff, 0)


def selector(unit, *pins):
    return descriptor(CS_INTERFACE, 0x05, unit, len(pins), *pins, 0)


def hostile_configuration(units, settings=None, cut=0):
    """A device of those units and one playing interface, which comes first; `cut` bytes come off the
    configuration's end, the units' end."""
    header = descriptor(CS_INTERFACE, 0x01, le16(0x0100), le16(9 + len(units)), 1, 1)
    body = interface(1, 0, 0, 2)
    for alternate, (channels, rate) in enumerate(settings or [(2, 44100)], start=1):
        body += setting(1, alternate, 1, channels, 16, [rate], 0x01, ADAPTIVE_OUT, 180, 1)
    body += interface(0, 0, 0, 1) + header + units
    body = bytes([9, 2, *le16(9 + len(body)), 2, 1, 0, 0x80, 50] + body)
    if cut:
        body = body[:2] + le16_bytes(len(body) - cut) + body[4:]
    return body.hex()


def le16_bytes(v):
    return bytes(le16(v))


CHAIN = [x for unit in range(2, 255) for x in feature(unit, unit - 1, 0x01)]

HOSTILE = [
    # case, units, settings, bytes cut, lines the log must hold, whether an audio unit attaches (None: may)
    ("cut short", STREAM_IN + [5, CS_INTERFACE, 0x06, 2, 1] + [7, CS_INTERFACE, 0x04, 4, 2, 1, 1]
     + [6, CS_INTERFACE, 0x02, 5, 0x01, 0x02] + speaker(3, 2), None, 0, [], True),
    ("255 sources in 8 bytes", STREAM_IN + [8, CS_INTERFACE, 0x04, 6, 255, 1, 1, 1]
     + [8, CS_INTERFACE, 0x05, 7, 255, 1, 6, 0] + [8, CS_INTERFACE, 0x07, 9, 0, 1, 255, 6] + speaker(3, 6),
     None, 0, [], True),
    ("sources of no unit", STREAM_IN + feature(2, 6, 0x03, 0x02, 0x02) + mixer(6, 7, 99) + selector(7, 77, 1)
     + speaker(3, 2), None, 0, [], True),
    ("a chain of 255 units", STREAM_IN + CHAIN + speaker(255, 254), None, 0,
     ["uaudio_io_terminaltype: bad data\n"], True),
    ("a cycle", STREAM_IN + feature(2, 6, 0x03) + mixer(6, 4, 1) + feature(4, 2, 0x01) + speaker(3, 2), None,
     0, [], True),
    ("a selector of 249 pins", STREAM_IN + selector(7, *[1] * 249) + speaker(3, 7), None, 0, [], True),
    # Each selector names the one below 16 times: 65,536 paths from the stream to the speaker.
    ("paths that multiply", STREAM_IN + selector(2, *[1] * 16) + selector(4, *[2] * 16) + selector(5, *[4] * 16)
     + selector(6, *[5] * 16) + speaker(3, 6), None, 0, [], True),
    ("0 and 16 channels", STREAM_IN + feature(2, 1, 0x03) + speaker(3, 2), [(0, 44100), (16, 44100), (2, 44100)],
     0, ["ignored setting with 0 channels\n", "ignored setting with 16 channels\n"], True),
    # The mixer would size its blocks for 16.7 MHz and wait for ever for the memory.
    ("a rate of 16.7 MHz", STREAM_IN + feature(2, 1, 0x03) + speaker(3, 2), [(2, 0xfeac44)], 0,
     ["audio_hw_probe failed: errno=6\n"], True),
    # The last units are the feature unit (8 bytes) and the speaker (9).
    ("the end inside a unit", STREAM_IN + feature(2, 1, 0x03) + speaker(3, 2), None, 4,
     ["audio descriptors make no sense, error=4\n"], False),
    ("the end inside the units", STREAM_IN + feature(2, 1, 0x03) + speaker(3, 2), None, 9 + 3,
     ["audio descriptors make no sense, error=4\n"], False),
]


def test_hostile_usb_audio_descriptors(lab, tmp_path):
    rules = [rule(GET_MIN, "0080"), rule(GET_MAX, "0000"), rule(GET_RES, "0001"), rule(GET_CUR, "0100"),
             rule(0x01, "ack", type=0x21), rule(0x01, "ack", type=0x22)]
    paths = []
    for number, (_, units, settings, cut, *_) in enumerate(HOSTILE):
        path = tmp_path / f"hostile{number}.json"
        path.write_text(json.dumps({"device": {"vendor": 0x1234, "product": 0x4321},
                                    "configurations": [hostile_configuration(units, settings, cut)],
                                    "rules": rules}))
        paths.append(path)
    machine = lab.boot(options=[*CARD])

    def free_pages():
        return int(machine.guest("proc/free_pages"))

    def plug_each(check):
        """Plugs each device in turn; `check` walks the mixers and reads the log."""
        for path, (case, _, _, _, lines, attaches) in zip(paths, HOSTILE):
            seen = len(machine.log)
            machine.command("usb-plug", "r", "script", path)
            machine.expect("uaudio0 at uhub0 port 1", 30)
            machine.run_for(2)
            walk = ""
            usable = "audio0 at uaudio0" in machine.log[seen:] and "audio0: disabled" not in machine.log[seen:]
            if check and usable:
                walk = machine.guest("audio/uaudio", "every_mixer_entry_is_well_formed")
            machine.command("usb-unplug", "r")
            machine.expect("uaudio0: detached\n", 30)
            log = machine.log[seen:]
            assert "panic" not in log and "uvm_fault" not in log, case
            if not check:
                continue
            print(case, "attaches" if "audio0 at uaudio0" in log else "attaches no audio unit", walk.strip())
            if attaches is not None:
                assert ("audio0 at uaudio0" in log) == attaches, (case, log)
            for line in lines:
                assert line in log, (case, log)
            if case == "a selector of 249 pins":
                assert "widest enumeration 32\n" in walk, walk

    # The first rounds also fill the caches; a leak of a page a device would show across the next eighteen.
    plug_each(True)
    plug_each(False)
    plug_each(False)
    before = free_pages()
    plug_each(False)
    plug_each(False)
    assert before - free_pages() < 4
    machine.halt()


def test_a_poller_when_the_device_goes(lab, tmp_path):
    machine = lab.boot(kernel="TEST", options=[*CARD, "--usb", f"r:script:{audio_device(tmp_path)}"])
    unplug_once_waiting(machine, "/tests/audio/uaudio a_poller_when_the_device_goes")
    machine.expect("uaudio0: detached\n", 30)
    machine.finish(60)
    machine.halt()


def test_an_open_speaker_does_not_hold_up_an_unplug(lab, tmp_path):
    # The speaker below the device's audio unit is held open by a write that rests for half a minute.
    machine = lab.boot(options=[*CARD, "--usb", f"r:script:{audio_device(tmp_path)}"])
    machine.run("(echo T32P1P1P1P1 >/dev/speaker; echo wrote $?) &")
    machine.run_for(1)
    machine.command("usb-unplug", "r")
    machine.expect("uaudio0: detached\n", 5)
    machine.expect("wrote 0\n", 5)
    machine.command("usb-plug", "r", "keyboard")
    machine.expect("ukbd0 at uhidev0", 10)

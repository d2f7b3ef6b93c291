"""A USB MIDI device made of a script: its ports, the packets they send, and what comes back in loopback."""

import json
import re

from devices.test_usb import unplug_once_waiting, unplug_under_a_stopped_reader

CARD = ["--card", "1:TC-USB:switches=9"]


def midi_configuration():
    # One MIDI streaming interface; bulk OUT 2 with two embedded jacks, bulk IN 0x81 with one.
    jacks = "06 24 02 01 01 00" "09 24 03 01 02 01 01 01 00"
    header = f"07 24 01 00 01 {7 + 15:02x} 00"
    out_endpoint = "09 05 02 02 40 00 00 00 00" "06 25 01 02 01 02"
    in_endpoint = "09 05 81 02 40 00 00 00 00" "05 25 01 01 03"
    body = ("09 04 00 00 02 01 03 00 00" + header + jacks + out_endpoint + in_endpoint).replace(" ", "")
    total = 9 + len(body) // 2
    return f"0902{total & 0xff:02x}{total >> 8:02x}01010080 32".replace(" ", "") + body


def midi_device(tmp_path):
    path = tmp_path / "midi.json"
    path.write_text(json.dumps({"device": {"vendor": 0x1234, "product": 0x5678},
                                "configurations": [midi_configuration()], "loopback": True}))
    return path


def test_usb_midi_ports_in_loopback(lab, tmp_path):
    device = midi_device(tmp_path)
    machine = lab.boot(options=[*CARD, "--usb", f"r:script:{device}"])
    log = machine.log
    assert "(genuine USB-MIDI)\n" in log
    assert "umidi0: out=2, in=1\n" in log
    assert "midi0 at umidi0: <0 >0 on umidi0\n" in log
    assert "midi1 at umidi0: >1 on umidi0\n" in log

    machine.command("usb-log", "r")
    machine.guest("audio/midi", "note_on_goes_out_on_cable_1")
    assert "19903c40" in machine.command("usb-log", "r")
    machine.guest("audio/midi", "port_0_reads_back_what_it_sends", "a_long_system_exclusive_survives_the_loop",
                  "asynchronous_notice_has_one_owner", "an_owner_that_exits_gives_the_notice_up",
                  "a_newer_process_given_the_owners_pid_is_not_signalled")
    machine.command("usb-queue", "r", "1", "0ffe0000")
    machine.guest("audio/midi", "silence_after_active_sensing_ends_a_read")
    # The device holds its output back while a second writer queues its notes during the first one's copy:
    # each writer's 127 notes reach the wire, in its order.
    machine.command("usb-log", "r")
    machine.command("usb-fault", "r", "2", "out", "nak", "200")
    machine.guest("audio/midi", "writers_sharing_a_port")
    payload = "".join(re.findall(r":out:2:([0-9a-f]+)", machine.command("usb-log", "r")))
    packets = [payload[i:i + 8] for i in range(0, len(payload), 8)]
    for status in ("90", "91"):
        notes = [p[4:] for p in packets if p.startswith("09" + status)]
        assert notes == [f"{i:02x}{1 + i % 126:02x}" for i in range(127)], (status, len(notes))
    machine.command("usb-fault", "r", "2", "out", "nak", "4000000000")
    machine.guest("audio/midi", "a_close_waiting_on_a_stuck_device_ends_at_a_signal", seconds=30)
    machine.halt()


def test_a_device_of_the_quirk_table(lab, tmp_path):
    # Five bulk endpoints: input at interface index 0, outputs at 2 and 4.
    endpoints = ["07 05 81 02 40 00 00", "07 05 82 02 40 00 00", "07 05 02 02 40 00 00", "07 05 83 02 40 00 00",
                 "07 05 04 02 40 00 00"]
    body = ("09 04 00 00 05 ff 00 00 00" + "".join(endpoints)).replace(" ", "")
    total = 9 + len(body) // 2
    path = tmp_path / "midisport.json"
    path.write_text(json.dumps({"device": {"vendor": 0x0763, "product": 0x1041},
                                "configurations": [f"0902{total:02x}0001010080 32".replace(" ", "") + body]}))
    machine = lab.boot(options=[*CARD, "--usb", f"r:script:{path}"])
    log = machine.log
    assert "(Fixed Endpoint, Midiman Packet Garbling, Cable Numbers Fixed, Unit Mapping Fixed)\n" in log
    assert "umidi0: out=4, in=2\n" in log
    for unit, label in enumerate(["<0 >0 ", "<1 >1 ", ">2 ", ">3 "]):
        assert f"midi{unit} at umidi0: {label}on umidi0\n" in log
    machine.command("usb-log", "r")
    machine.run("printf '\\300\\005\\320\\006' > /dev/midi0")
    assert "c005d00306000001" in machine.command("usb-log", "r")
    # The note waits on the wire while the program change begins the next packet.
    machine.command("usb-fault", "r", "2", "out", "nak", "200")
    machine.guest("audio/midi", "a_packet_begun_during_a_transfer_is_filled")
    sent = machine.command("usb-log", "r")
    assert re.search(r":out:2:90407f03 \d+:out:2:c0059003417f0002", sent), sent
    machine.halt()


YAMAHA = {"vendor": 0x0499, "product": 0x1503}


def yamaha_configuration(total=None, out_packet=0x40):
    """A vendor-class interface whose class descriptors count one input jack and two output jacks, with a
    bulk endpoint each way. `total` overrides the class header's length."""
    jacks = "06 24 02 01 01 00" "06 24 03 01 02 00" "06 24 03 01 03 00"
    size = 7 + 18 if total is None else total
    header = f"07 24 01 00 01 {size & 0xff:02x} {size >> 8:02x}"
    body = ("09 04 00 00 02 ff 00 00 00" + header + jacks + f"07 05 02 02 {out_packet:02x} 00 00"
            "07 05 81 02 40 00 00")
    body = body.replace(" ", "")
    total_length = 9 + len(body) // 2
    return f"0902{total_length:02x}0001010080 32".replace(" ", "") + body


def yamaha_device(tmp_path, name, **options):
    """A Yamaha device in loopback."""
    path = tmp_path / f"{name}.json"
    path.write_text(json.dumps({"device": YAMAHA, "configurations": [yamaha_configuration(**options)],
                                "loopback": True}))
    return path


def test_waiters_when_the_device_goes(lab, tmp_path):
    machine = lab.boot(kernel="TEST", options=[*CARD, "--usb", f"r:script:{yamaha_device(tmp_path, 'yamaha')}"])
    unplug_once_waiting(machine, "/tests/audio/midi waiters_when_the_device_goes")
    machine.finish(60)
    assert "midi0: detached\n" in machine.log
    machine.halt()


def test_an_open_waiting_for_room_when_the_device_goes(lab, tmp_path):
    # Packets of 4 bytes: the output endpoint's buffer holds one, for two output ports.
    device = yamaha_device(tmp_path, "narrow", out_packet=4)
    machine = lab.boot(options=[*CARD, "--usb", f"r:script:{device}"])
    unplug_once_waiting(machine, "/tests/audio/midi an_open_waiting_for_room_ends_when_the_device_goes")
    machine.finish(60)
    assert "midi1: detached\n" in machine.log
    machine.halt()


def test_output_waiting_when_the_device_goes(lab, tmp_path):
    machine = lab.boot(options=[*CARD, "--usb", f"r:script:{yamaha_device(tmp_path, 'yamaha')}"])
    machine.command("usb-fault", "r", "2", "out", "nak", "1000000")
    unplug_once_waiting(machine, "/tests/audio/midi a_port_with_output_waiting_when_the_device_goes")
    machine.expect("umidi0: detached\n", 30)
    machine.finish(60)
    machine.halt()


def test_the_unit_stays_until_a_stopped_reader_leaves(lab, tmp_path):
    machine = lab.boot(kernel="TEST", options=[*CARD, "--usb", f"r:script:{yamaha_device(tmp_path, 'yamaha')}"])
    unplug_under_a_stopped_reader(machine, "/tests/audio/midi a_stopped_reader_when_the_device_goes", "r", "midi0")
    machine.halt()


def test_a_yamaha_device_and_unplugging(lab, tmp_path):
    machine = lab.boot(options=[*CARD, "--usb", f"r:script:{yamaha_device(tmp_path, 'yamaha')}"])
    log = machine.log
    assert "(Yamaha Specific)\n" in log
    assert "umidi0: out=2, in=1\n" in log
    assert "midi0 at umidi0: <0 >0 on umidi0\n" in log
    assert "midi1 at umidi0: >1 on umidi0\n" in log
    machine.guest("audio/midi", "port_0_reads_back_what_it_sends")

    machine.command("usb-unplug", "r")
    machine.expect("umidi0: detached\n", 30)
    assert "midi0: detached\n" in machine.log and "midi1: detached\n" in machine.log
    assert "Device not configured" in machine.run("cat /dev/midi0", status=None)

    # A class header that claims more than the configuration holds: the count stops at its end.
    machine.command("usb-plug", "r", "script", yamaha_device(tmp_path, "long", total=0xffff))
    machine.expect("umidi0: out=2, in=1\n", 30)
    machine.guest("audio/midi", "port_0_reads_back_what_it_sends")
    machine.command("usb-unplug", "r")
    machine.expect("umidi0: detached\n", 30)

    # An endpoint whose packets are smaller than a MIDI packet could never carry one.
    seen = len(machine.log)
    machine.command("usb-plug", "r", "script", yamaha_device(tmp_path, "tiny", out_packet=1))
    machine.expect("umidi0: disabled.\n", 30)
    log = machine.log[seen:]
    assert "umidi0: endpoint 0x02: packets of 1 bytes hold no MIDI packet\n" in log
    assert "alloc_all_endpoints failed. (err=22)\n" in log and "] midi0 at" not in log
    machine.command("usb-unplug", "r")
    machine.expect("umidi0: detached\n", 30)
    machine.halt()

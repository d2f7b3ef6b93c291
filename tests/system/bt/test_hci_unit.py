"""Bluetooth units on the USB controller model: bringing one up and down, the raw command path, and a
controller that never answers, judged by tshark's HCI dissectors on the capture of the traffic."""

import re
import shutil
import subprocess

import pytest

CARD = ["--card", "1:TC-USB:switches=9"]


def tshark_fields(capture, *fields, display_filter=None):
    """The rows of the given fields, one list per packet, in order."""
    command = ["tshark", "-r", str(capture), "-T", "fields", "-E", "separator=|"]
    if display_filter:
        command += ["-Y", display_filter]
    for field in fields:
        command += ["-e", field]
    out = subprocess.run(command, capture_output=True, text=True, check=True).stdout
    return [line.split("|") for line in out.splitlines() if line]


def command_opcodes(capture):
    return [int(row[0], 16) for row in tshark_fields(capture, "bthci_cmd.opcode", display_filter="bthci_cmd")]


@pytest.fixture
def tshark():
    if not shutil.which("tshark"):
        pytest.skip("tshark is not installed")


def test_up_sends_the_initialisation_in_order(lab, tmp_path, tshark):
    capture = tmp_path / "hci.pcap"
    machine = lab.boot(options=[*CARD, "--usb", "r:bt:features=ffff8ffe9bf90080,ext=2",
                                "--bt-capture", str(capture)])
    assert "ubt0 at uhub0" in machine.log
    machine.run("btunit ubt0 up")
    assert "bthub0 at ubt0" in machine.log
    shown = machine.run("btunit ubt0")
    assert "bdaddr 02:ce:cd:00:00:01" in shown and "UP" in shown and "RUNNING" in shown
    assert "ACL mtu 1021 credits 8/8" in shown
    assert "features page 0: ff ff 8f fe 9b f9 00 80" in shown
    assert "features page 1: 10 11 12 13 14 15 16 17" in shown
    assert "features page 2: 20 21 22 23 24 25 26 27" in shown
    # An MTU too large for its field is refused, not cut to 100.
    assert machine.run("btunit ubt0 scomtu 65636", status=1) == "btunit: 65636: Result out of range\n"
    assert machine.run("btunit ubt0") == shown
    machine.run("btunit ubt0 down")
    assert "RUNNING" not in machine.run("btunit ubt0")
    machine.halt()

    # Reset first; then the four reads; the version's answer asks for the command map while the feature pages
    # are read one after another.
    opcodes = command_opcodes(capture)
    assert opcodes[:5] == [0x0c03, 0x1009, 0x1005, 0x1003, 0x1001]
    assert sorted(opcodes[5:]) == [0x1002, 0x1004, 0x1004, 0x1004]
    pages = [int(row[0]) for row in tshark_fields(capture, "bthci_cmd.page_number",
                                                   display_filter="bthci_cmd.opcode == 0x1004")]
    assert pages == [0, 1, 2]
    # Every command got an answer, and none failed.
    statuses = tshark_fields(capture, "bthci_evt.status", display_filter="bthci_evt.code == 0x0e")
    assert len(statuses) == 9 and all(int(row[0], 16) == 0 for row in statuses)


def test_an_old_controller_keeps_the_default_command_map(lab, tmp_path, tshark):
    capture = tmp_path / "hci.pcap"
    machine = lab.boot(options=[*CARD, "--usb", "r:bt:hci=1", "--bt-capture", str(capture)])
    machine.run("btunit ubt0 up")
    machine.halt()
    assert 0x1002 not in command_opcodes(capture)


@pytest.mark.parametrize("setting", ["silent", "acl=0/3"])
def test_a_controller_that_cannot_come_up_leaves_the_unit_down(lab, setting):
    machine = lab.boot(options=[*CARD, "--usb", f"r:bt:{setting}"])
    # The five-second wait runs out: EWOULDBLOCK, which shares its number with EAGAIN.
    assert "btunit: up: EAGAIN" in machine.run("btunit ubt0 up 2>&1", seconds=60, status=1)
    shown = machine.run("btunit ubt0")
    assert "UP" not in shown and "RUNNING" not in shown
    assert "bthub0" not in machine.log
    machine.halt()


def test_raw_commands_and_their_privilege(lab, tmp_path, tshark):
    capture = tmp_path / "hci.pcap"
    machine = lab.boot(options=[*CARD, "--usb", "r:bt", "--bt-capture", str(capture)])
    machine.run("btunit ubt0 up")
    assert machine.run("btunit ubt0 cmd 1001").startswith("0e 0c 01 01 10 00 02")
    # A command the model does not know is answered as unknown.
    assert "\n0e 04 01 7f 0c 01\n" in machine.run("btunit ubt0 cmd 0c7f")
    assert "0 found" in machine.run("btunit ubt0 inquiry 1")
    stats = machine.run("btunit ubt0 stats")
    machine.halt()
    sent = len(tshark_fields(capture, "frame.number", display_filter="bthci_cmd"))
    assert f"commands {sent} " in stats


def up_machine(lab, *settings, capture=None):
    options = [*CARD, "--usb", "r:bt" + (":" + ",".join(settings) if settings else "")]
    if capture:
        options += ["--bt-capture", str(capture)]
    machine = lab.boot(options=options)
    machine.run("btunit ubt0 up")
    return machine


def test_raw_sockets_and_privilege(lab):
    machine = up_machine(lab, "auth=host")
    machine.guest("bt/hci", "new_socket_sees_only_command_events", "direction_message_marks_received_packets",
                  "malformed_commands_are_refused", "unit_requests", "user_sends_only_listed_commands")
    machine.command("bt-log", "r")
    machine.guest("bt/hci", "root_answers_a_link_key_request")
    assert "out cmd 0b0416010203040506" in machine.command("bt-log", "r")
    machine.start("/tests/bt/hci link_key_notification_reaches_root_only")
    machine.expect("ready\n")
    machine.command("bt-inject", "r", "event", "1817" + "665544332211" + "00" * 16 + "00")
    machine.finish()
    machine.halt()


def levels(machine):
    """The mbufs in use by type and the network's pools, which must come back level."""
    return machine.run("/tests/abuse/network level")


HOSTILE = [
    # Events: unknown codes, lengths off by one either way, a code from 0x30 on, cut command events.
    ("event", "00"), ("event", "0000"), ("event", "ff00"), ("event", "ff0100"), ("event", "0e"),
    ("event", "0e0401"), ("event", "0e0501030c00"), ("event", "0e0301030c00"), ("event", "0f03000105"),
    ("event", "0f050001050400"), ("event", "3000"), ("event", "3f0401020304"),
    ("event", "0300"), ("event", "030a000100112233445566"), ("event", "030c00010011223344556601"),
    ("event", "0300" + "00" * 11), ("event", "0401aa"), ("event", "050400"), ("event", "0503000100"),
    ("event", "0603000100"), ("event", "080400010001"), ("event", "0903000100"), ("event", "1c05000100aaaa"),
    ("event", "1300"), ("event", "130101"), ("event", "1305020100010002"), ("event", "13050101000100"),
    ("event", "0201ff"), ("event", "020f02" + "11" * 14), ("event", "2201ff"), ("event", "2f0101"),
    ("event", "2fff01" + "00" * 254), ("event", "0e0401091000"), ("event", "0e0b01051000000000000000"),
    ("event", "0e0401031000"), ("event", "0e0401041000"), ("event", "0e0401021000"),
    ("event", "0e05010814" + "00"), ("event", "0e0601081400ab"), ("event", "17061122334455"),
    # ACL: short, lying lengths, boundaries 0 and 3, a continuation with no start, an endless frame.
    ("acl", "01"), ("acl", "0100"), ("acl", "01200000"), ("acl", "01200100"), ("acl", "0120020000"),
    ("acl", "0100040001020304"), ("acl", "0130040001020304"), ("acl", "0110040001020304"),
    ("acl", "01200400ffff0100"), ("acl", "0120050001"),
]


def test_hostile_controller_events(lab):
    machine = up_machine(lab)
    before = levels(machine)
    for kind, data in HOSTILE:
        machine.command("bt-inject", "r", kind, data)
        machine.run("true")
    # A completion for a handle with no link is told.
    assert "unknown handle 1! (losing track of 1 packet buffer)\n" in machine.log
    # Data for an unknown handle, and a Connection Complete for no link, make the host disconnect the handle.
    machine.command("bt-log", "r")
    machine.command("bt-inject", "r", "acl", "0720040000000000")
    machine.run("true")
    assert "out cmd 060403070013" in machine.command("bt-log", "r")
    machine.command("bt-inject", "r", "event", "030b002a00112233445566" + "0100")
    machine.run("true")
    assert "out cmd 0604032a0013" in machine.command("bt-log", "r")
    # The unit still works, and nothing was kept.
    assert "0e 0c 01 01 10 00 02" in machine.run("btunit ubt0 cmd 1001")
    assert levels(machine) == before
    machine.halt()


def test_a_raw_command_shows_only_what_its_answer_holds(lab):
    machine = up_machine(lab)
    # No command credits: the command waits in the host, and the answer that comes is one the controller cut.
    machine.command("bt-inject", "r", "event", "0f0400000000")
    machine.start("btunit ubt0 cmd 1001")
    machine.run_for(1)
    machine.command("bt-inject", "r", "event", "0e20" + "01011000")
    assert machine.finish() == "0e 20 01 01 10 00\n"
    machine.halt()


def test_a_command_lost_with_the_unit_frees_its_socket(lab):
    machine = up_machine(lab)
    machine.command("bt-inject", "r", "event", "0f0400000000")
    machine.guest("bt/hci", "a_command_thrown_away_gives_back_its_send_space")
    machine.halt()


def test_up_and_down_ten_times_leave_the_buffers_level(lab):
    machine = up_machine(lab)
    machine.run("btunit ubt0 down")
    before = levels(machine)
    for _ in range(10):
        machine.run("btunit ubt0 up && btunit ubt0 down")
    assert levels(machine) == before
    machine.halt()


def test_transport_settings_and_unplugging(lab):
    machine = up_machine(lab)
    assert machine.sysctl("hw.ubt0.alt_config") == 6
    assert "Device busy" in machine.run("sysctl -w hw.ubt0.config=1 2>&1", status=None)
    machine.run("btunit ubt0 down")
    assert "Invalid argument" in machine.run("sysctl -w hw.ubt0.config=6 2>&1", status=None)
    machine.run("sysctl -w hw.ubt0.config=1")
    assert machine.sysctl("hw.ubt0.sco_rxsize") == 9
    # No isochronous pipe can be opened on this controller.
    assert "EIO" in machine.run("btunit ubt0 up 2>&1", status=1)
    machine.run("sysctl -w hw.ubt0.config=0")
    machine.run("btunit ubt0 up")
    machine.command("usb-unplug", "r")
    machine.run("sleep 1")
    assert "bthub0: detached" in machine.log and "ubt0: detached" in machine.log
    assert "ENXIO" in machine.run("btunit ubt0 2>&1", status=1)
    machine.halt()


def test_unplugging_while_the_unit_comes_up(lab):
    """The controller never answers: the enable waiting for it ends when the device goes, not after it."""
    machine = lab.boot(options=[*CARD, "--usb", "r:bt:silent"])
    machine.start("btunit ubt0 up 2>&1")
    machine.run_for(1)
    machine.command("usb-unplug", "r")
    assert "btunit: up: ENXIO" in machine.finish(seconds=60, status=1)
    assert "ubt0: detached" in machine.log
    assert "ENXIO" in machine.run("btunit ubt0 2>&1", status=1)
    machine.halt()


@pytest.mark.parametrize("setting", ["", ":silent"])
def test_two_ups_at_once_bring_up_one_unit(lab, setting):
    """A second up while the first waits for the controller is refused: the unit gets one hub, and one
    soft interrupt that the failed enable takes down once."""
    machine = lab.boot(options=[*CARD, "--usb", "r:bt" + setting])
    shown = machine.run("btunit ubt0 up 2>&1 & sleep 1; btunit ubt0 up 2>&1; wait" if setting else
                        "btunit ubt0 up 2>&1 & btunit ubt0 up 2>&1; wait", seconds=60, status=None)
    if setting:
        assert "btunit: up: EBUSY" in shown and "btunit: up: EAGAIN" in shown, shown
        assert "RUNNING" not in machine.run("btunit ubt0")
    else:
        assert "UP" in machine.run("btunit ubt0")
        machine.run("btunit ubt0 down")
        assert "bthub0: detached" in machine.log
    assert "bthub1" not in machine.log
    machine.halt()


def test_a_refused_alternate_setting_leaves_sco_as_it_was(lab):
    """Setting 5 describes no OUT endpoint: asking for it fails, and setting 1 with its sizes stays."""
    machine = lab.boot(options=[*CARD, "--usb", "r:bt:oneway=5"])
    machine.run("sysctl -w hw.ubt0.config=1")
    assert "No such file" in machine.run("sysctl -w hw.ubt0.config=5 2>&1", status=None)
    assert "missing ISOC OUT endpoint on interface config 5" in machine.log
    assert [machine.sysctl(f"hw.ubt0.{name}") for name in ("config", "sco_rxsize", "sco_txsize")] == [1, 9, 9]
    machine.halt()


def test_a_unit_coming_up_waits_for_a_change_of_setting(lab):
    """The change sleeps on the bus (its status stage NAKed here) while the unit comes up: the unit must open
    the pipes of the setting chosen, which this controller cannot (EIO), not those of setting 0."""
    machine = lab.boot(options=[*CARD, "--usb", "r:bt"])
    machine.command("usb-fault", "r", "0", "in", "nak", "300")
    shown = machine.run("sysctl -w hw.ubt0.config=1 & btunit ubt0 up 2>&1; wait", status=None)
    assert "btunit: up: EIO" in shown, shown
    assert machine.sysctl("hw.ubt0.config") == 1
    assert "RUNNING" not in machine.run("btunit ubt0")
    machine.run("sysctl -w hw.ubt0.config=0")
    machine.run("btunit ubt0 up")
    machine.halt()


def test_two_controllers_share_the_air(lab, tmp_path, tshark):
    capture = tmp_path / "hci.pcap"
    machine = lab.boot(options=[*CARD, "--usb", "r:hub", "--usb", "r.1:bt", "--usb", "r.2:bt",
                                "--bt-capture", str(capture)])
    machine.run("btunit ubt0 up && btunit ubt1 up")
    found = machine.run("btunit ubt0 inquiry 1")
    assert "found 02:ce:cd:00:00:02 class 5a020c" in found and "1 found" in found
    # A page that nobody here listens for is refused by the other unit's host.
    machine.command("bt-log", "r.2")
    assert machine.run("btunit ubt0 cmd 0405020000cdce02180000000000").startswith("0f 04 00 01 05 04")
    machine.run("sleep 1")
    assert "out cmd 0a0407010000cdce020f" in machine.command("bt-log", "r.2")
    machine.halt()
    rows = tshark_fields(capture, "bthci_evt.code", "bthci_evt.status",
                         display_filter="bthci_evt.code == 0x04 || bthci_evt.code == 0x03")
    assert [row[0] for row in rows] == ["0x04", "0x03", "0x03"]
    assert all(int(row[1], 16) == 0x0f for row in rows[1:])


def test_hub_requests(lab):
    machine = up_machine(lab)
    machine.guest("bt/hub")
    # The one good request was offered to the drivers below the hub, and none took it.
    assert machine.log.count("bthub0: device-type 'bthidev', not configured\n") == 1
    machine.halt()


def test_a_link_between_two_units(lab, tmp_path, tshark):
    capture = tmp_path / "hci.pcap"
    machine = lab.boot(kernel="TEST", options=[*CARD, "--usb", "r:hub", "--usb", "r.1:bt", "--usb", "r.2:bt",
                                               "--bt-capture", str(capture)])
    machine.run("btunit ubt0 up && btunit ubt1 up")
    machine.command("bt-log", "r.1")
    machine.run("sysctl debug.run_test=bt_link_carries_a_frame_and_expires", seconds=60)
    log = machine.command("bt-log", "r.1")
    # The 300-byte packet left as one bulk transfer of 299 bytes: its type byte stays behind.
    sent = [entry.split()[2] for entry in log.split("; ") if entry.startswith("out acl ")]
    assert [len(bytes.fromhex(data)) for data in sent] == [299]
    machine.halt()
    opcodes = command_opcodes(capture)
    # Connecting, the link policy and clock offset of both ends, accepting, and the expiry's Disconnect.
    for opcode in (0x0405, 0x0409, 0x080d, 0x041f, 0x0406):
        assert opcode in opcodes
    rows = tshark_fields(capture, "bthci_evt.code", "bthci_evt.status",
                         display_filter="bthci_evt.code == 0x03 || bthci_evt.code == 0x05")
    assert sorted(row[0] for row in rows) == ["0x03", "0x03", "0x05", "0x05"]
    assert all(int(row[1], 16) == 0 for row in rows)
    # What went into the air arrived as whole ACL data at the other unit.
    frames = tshark_fields(capture, "bthci_acl.length", display_filter="bthci_acl")
    assert [int(row[0]) for row in frames] == [295, 295]


def test_l2cap_between_two_units(lab, tmp_path, tshark):
    capture = tmp_path / "hci.pcap"
    machine = lab.boot(options=[*CARD, "--usb", "r:hub", "--usb", "r.1:bt:acl=27/3", "--usb", "r.2:bt:acl=27/3",
                                "--bt-capture", str(capture)])
    machine.run("btunit ubt0 up && btunit ubt1 up")
    machine.guest("bt/l2cap", "messages_cross_and_come_back", "refusals")
    machine.halt()
    # Connection, configuration and disconnection in both directions, and a refusal for the unknown PSM.
    codes = [int(row[0], 16) for row in tshark_fields(capture, "btl2cap.cmd_code", display_filter="btl2cap.cmd_code")]
    for code in (0x02, 0x03, 0x04, 0x05, 0x06, 0x07):
        assert code in codes
    results = [int(row[0], 16) for row in tshark_fields(capture, "btl2cap.result",
                                                         display_filter="btl2cap.cmd_code == 0x03")]
    assert 0x0002 in results and 0x0000 in results
    # Fragments of at most 27 bytes, starting with boundary 2, never more than 3 in flight per controller.
    rows = tshark_fields(capture, "hci_h4.direction", "bthci_acl.chandle", "bthci_acl.pb_flag", "bthci_acl.length",
                         display_filter="bthci_acl")
    assert rows and all(int(row[3]) <= 27 for row in rows)
    assert {int(row[2], 0) for row in rows} == {1, 2}


KEY_SIZE_COMMANDS = "ffffff01feffffffffffff7f3203b8fe0700000010"  # with Read Encryption Key Size


@pytest.mark.parametrize("setting, test", [
    ("auth=auto", "encrypted_connection_succeeds"),
    ("auth=deny", "encrypted_connection_is_aborted"),
    ("keysize=6", "encrypted_connection_is_aborted"),
    ("keysize=refused", "encrypted_connection_is_aborted"),
    ("encryption=refused", "encrypted_connection_is_aborted"),
])
def test_l2cap_security(lab, tmp_path, tshark, setting, test):
    capture = tmp_path / "hci.pcap"
    machine = lab.boot(options=[*CARD, "--usb", "r:hub", "--usb", f"r.1:bt:{setting},commands={KEY_SIZE_COMMANDS}",
                                "--usb", "r.2:bt", "--bt-capture", str(capture)])
    machine.run("btunit ubt0 up && btunit ubt1 up")
    machine.guest("bt/l2cap", test)
    machine.halt()
    rows = tshark_fields(capture, "bthci_cmd.opcode", "btl2cap.cmd_code",
                         display_filter="bthci_cmd.opcode == 0x0411 || bthci_cmd.opcode == 0x0413 || "
                                        "btl2cap.cmd_code == 0x02")
    order = [int(row[0], 16) if row[0] else 0x10000 + int(row[1], 16) for row in rows]
    if test == "encrypted_connection_succeeds":
        # Authentication and encryption come before the connection request.
        assert order[:3] == [0x0411, 0x0413, 0x10002]
    else:
        assert 0x10002 not in order and order[0] == 0x0411
        assert order.count(0x0413) <= 1  # one attempt at encryption, never another


@pytest.mark.parametrize("expiry", [10, 0])
def test_link_expiry_after_the_last_channel(lab, tmp_path, tshark, expiry):
    capture = tmp_path / "hci.pcap"
    machine = lab.boot(options=[*CARD, "--usb", "r:hub", "--usb", "r.1:bt", "--usb", "r.2:bt",
                                "--bt-capture", str(capture)])
    machine.run("btunit ubt0 up && btunit ubt1 up")
    machine.run(f"sysctl -w net.bluetooth.hci.acl_expiry={expiry}")
    machine.guest("bt/l2cap", "link_outlives_its_last_channel_by_the_expiry", seconds=120)
    machine.halt()
    rows = tshark_fields(capture, "frame.time_relative", "bthci_cmd.opcode", "btl2cap.cmd_code",
                         display_filter="bthci_cmd.opcode == 0x0406 || btl2cap.cmd_code")
    disconnects = [float(row[0]) for row in rows if row[1] and int(row[1], 16) == 0x0406]
    if expiry == 0:
        assert disconnects == []
    else:
        # Each end lets its link go the expiry after the last signalling of its channels.
        last_channel = max(float(row[0]) for row in rows if row[2])
        assert disconnects and all(9.5 < when - last_channel < 11 for when in disconnects)


def test_unplugging_under_an_l2cap_connection(lab):
    machine = lab.boot(options=[*CARD, "--usb", "r:hub", "--usb", "r.1:bt", "--usb", "r.2:bt"])
    machine.run("btunit ubt0 up && btunit ubt1 up")
    before = levels(machine)
    machine.start("/tests/bt/l2cap reads_fail_when_the_controller_goes")
    machine.expect("connected\n")
    machine.command("usb-unplug", "r.1")
    machine.finish()
    assert "ubt0: detached" in machine.log
    # What the sockets and the link held is given back.
    assert levels(machine) == before
    machine.halt()


def test_an_sco_link_refused_in_its_status(lab):
    machine = lab.boot(options=[*CARD, "--usb", "r:hub", "--usb", "r.1:bt:addsco=refused", "--usb", "r.2:bt"])
    machine.run("btunit ubt0 up && btunit ubt1 up")
    machine.guest("bt/sco", "a_refused_sco_link_fails_the_connection")
    machine.halt()


def test_sco_sockets(lab, tmp_path, tshark):
    capture = tmp_path / "hci.pcap"
    machine = lab.boot(options=[*CARD, "--usb", "r:hub", "--usb", "r.1:bt:sco=60/4", "--usb", "r.2:bt",
                                "--bt-capture", str(capture)])
    machine.run("btunit ubt0 up && btunit ubt1 up")
    out = machine.guest("bt/sco", "refusals_without_a_link", "packets_queue_while_voice_cannot_flow")
    shown = re.search(r"sco handle (\d+) mtu (\d+)", out)
    assert shown and int(shown.group(2)) == 60
    queued = int(re.search(r"queued (\d+) packets", out).group(1))
    assert 0 < queued <= 4096 // 60
    machine.halt()

    # The refusal without a link sent nothing: the only Add SCO Connection follows the ACL link's making, names
    # that link and asks for HV1, HV2 and HV3.
    rows = tshark_fields(capture, "frame.number", "bthci_cmd.opcode", display_filter="bthci_cmd.opcode == 0x0405 || "
                                                                                      "bthci_cmd.opcode == 0x0407")
    assert [int(row[1], 16) for row in rows] == [0x0405, 0x0407]
    adds = tshark_fields(capture, "bthci_cmd.connection_handle", "bthci_cmd.param_length",
                         "bthci_cmd.packet_type_hv1", "bthci_cmd.packet_type_hv2", "bthci_cmd.packet_type_hv3",
                         display_filter="bthci_cmd.opcode == 0x0407")
    completes = tshark_fields(capture, "bthci_evt.connection_handle", "bthci_evt.link_type",
                              display_filter="bthci_evt.code == 0x03 && hci_h4.direction == 1")
    acl = {int(row[0], 16) for row in completes if int(row[1], 16) == 1}
    sco = [int(row[0], 16) for row in completes if int(row[1], 16) == 0]
    assert int(adds[0][0], 16) in acl and int(adds[0][1]) == 4
    assert [value in ("1", "True") for value in adds[0][2:]] == [True, True, True]
    # The socket's handle is the SCO link's, and closing it disconnects that link.
    assert sco == [int(shown.group(1))]
    disconnects = tshark_fields(capture, "bthci_cmd.connection_handle", display_filter="bthci_cmd.opcode == 0x0406")
    assert int(disconnects[0][0], 16) == sco[0]


"""USB keyboards and mice: reports of the device models become keyboard and mouse events, and the keyboard's
lamps follow the console's."""

import importlib.util
import pathlib
import re

import pytest

from devices.test_usb import GOOD, config, plug_and_wait, script, tshark, unplug_under_a_stopped_reader, usb_boot
from input.test_events import play

KEY_UP, KEY_DOWN = 1, 2
BUTTON_UP, BUTTON_DOWN, X, Y, Z = 4, 5, 6, 7, 10
A, SHIFT = 4, 225
HZ = 256
SET_LEDS = "2109000200000100"  # SET_REPORT, output report 0, one byte
TEXT_AREA = (80, 36, 32, 14)  # columns, rows and origin of the text on a 1024 x 864 screen


@pytest.fixture
def desk(lab):
    machine = usb_boot(lab, "r:hub:ports=4", "r.1:keyboard", "r.2:mouse")
    machine.run("sleep 1")
    return machine


def watch(machine, device, move):
    words = play(machine, f"watch_{device}", move).split()
    return [tuple(map(int, word.split(":"))) for word in words if word[0].isdigit() and ":" in word]


def lamps(machine):
    """The one-byte output reports the keyboard got since the last look, with their frame numbers."""
    log = machine.command("usb-log", "r.1")
    return [(int(frame), data) for frame, data in re.findall(rf"(\d+):setup:0:{SET_LEDS} \d+:out:0:(\w+)", log)]


def test_attach_lines_and_lamps_at_attach(lab):
    machine = usb_boot(lab, "r:hub:ports=4", "r.1:keyboard", "r.2:mouse")
    assert re.search(r"ukbd0 at uhidev0\n.*wskbd1 at ukbd0 mux 1\n", machine.log)
    assert "ums0 at uhidev1: 3 buttons and Z dir\n" in machine.log
    assert re.search(r"wsmouse1 at ums0 mux 0\n", machine.log)
    # All lamps on, and off again 400 ms after the attach. The first report is sent by the task thread, which
    # waits for the processor while the boot goes on around the attach (up to some 30 ms, as the boot now
    # stands); the second by the clock, on time.
    (on, first), (off, second) = lamps(machine)
    assert (first, second) == ("0f", "00")
    assert 360 <= off - on <= 410


def test_keys_reach_the_keyboard_layer(desk):
    keys = lambda *words: desk.command("usb-keys", "r.1", *words)

    def type_shift_a():
        keys("down", "left-shift")
        keys("down", "a")
        # Seven keys at once overflow the report: it carries the roll-over error and changes nothing.
        keys("down", "b", "c", "d", "e", "f", "g")
        keys("up", "b", "c", "d", "e", "f", "g")
        keys("up", "a", "left-shift")

    # Releases in one report come in ascending order of usage.
    assert watch(desk, "mux1", type_shift_a) == [(KEY_DOWN, SHIFT), (KEY_DOWN, A), (KEY_UP, A), (KEY_UP, SHIFT)]


def test_national_layouts(desk):
    desk.guest("usb/keymaps", "every_layout_loads_and_falls_back_to_its_base", "german_layouts",
               "control_and_command_variants")


def test_low_speed_keyboard_on_the_root_port(lab):
    machine = usb_boot(lab, "r:keyboard:low")
    machine.run("sleep 1")

    def type_a():
        machine.command("usb-keys", "r", "down", "a")
        machine.command("usb-keys", "r", "up", "a")

    assert watch(machine, "mux1", type_a) == [(KEY_DOWN, A), (KEY_UP, A)]


def test_mouse_reaches_the_mouse_layer(desk):
    mouse = lambda dx, dy, wheel, buttons: desk.command("usb-mouse", "r.2", dx, dy, wheel, buttons)

    def move():
        mouse(5, 3, 1, 0)
        mouse(0, 0, 0, 2)  # the second HID button is the right one
        mouse(0, 0, 0, 2)  # the same again: nothing
        mouse(0, 0, 0, 4)  # the third is the middle one
        mouse(0, 0, 0, 0)

    assert watch(desk, "mux0", move) == [
        (X, 5), (Y, -3), (Z, -1),
        (BUTTON_DOWN, 2),
        (BUTTON_DOWN, 1), (BUTTON_UP, 2),  # the layer goes through the buttons in order
        (BUTTON_UP, 1),
    ]


def test_keys_typed_on_a_screen_console(lab, tmp_path):
    import screen
    from input.test_console_keys import GALLANT, CURSOR

    options = ["--card", "0:PMAG-BA", "--card", "1:TC-USB:switches=9", "--env", "osconsole=0,7"]
    options += ["--usb", "r:hub:ports=4", "--usb", "r.1:keyboard"]
    machine = lab.power_on(board="5000/200", options=options)
    machine.run_for(14)
    keys = lambda *words: machine.command("usb-keys", "r.1", *words)

    def last_lines(count):
        machine.run_for(1)
        picture = screen.Picture(machine.screen_dump(tmp_path / "screen.png"))
        return [line for line in screen.read_text(picture, GALLANT, *TEXT_AREA) if line][-count:]

    def press(*names):
        for name in names:
            keys("down", name)
            machine.run_for(0.02)
            keys("up", name)
            machine.run_for(0.02)

    press("e", "c", "h", "o", "space", "h", "i", "return")
    # Shift+A gives a capital; a roll-over report in the middle changes nothing.
    keys("down", "left-shift")
    press("a")
    keys("down", "1", "2", "3", "4", "5", "6", "7")
    keys("up", "1", "2", "3", "4", "5", "6", "7")
    keys("up", "left-shift")
    assert last_lines(3) == ["# echo hi", "hi", "# A" + CURSOR]
    lamps(machine)
    press("caps-lock", "b", "caps-lock", "c")
    assert last_lines(1) == ["# ABc" + CURSOR]
    assert [data for _, data in lamps(machine)] == ["02", "00"]
    press("backspace", "backspace", "backspace", "e", "c", "h", "o", "space", "z", "return")
    assert last_lines(3) == ["# echo z", "z", "# " + CURSOR]
    # A held key repeats after 102 ticks and then every 25: let go half a period after the second repeat.
    keys("down", "x")
    machine.run_for((102 + 25 + 12) / HZ)
    keys("up", "x")
    assert last_lines(1) == ["# xxx" + CURSOR]
    # With the German layout the key that says Y types z.
    press("backspace", "backspace", "backspace")
    press(*(USAGE_OF.get(c, c) for c in "/tests/usb/keymaps german"), "return")
    machine.run_for(2)
    press("y", "z")
    assert last_lines(1) == ["# zy" + CURSOR]


# Names the keyboard model takes for what a path needs, as US usages.
USAGE_OF = {"/": "56", ".": "55", " ": "space"}


def hid_device(report, packet_size=8, length=None, endpoint_first=False):
    """A script device with one HID interface, its interrupt IN endpoint and the given report descriptor."""
    length = len(report) // 2 if length is None else length
    hid = f"09 21 11 01 00 01 22 {length & 0xff:02x} {length >> 8:02x}"
    endpoint = f"07 05 81 03 {packet_size & 0xff:02x} {packet_size >> 8:02x} 0a"
    following = (endpoint, hid) if endpoint_first else (hid, endpoint)
    return {
        "device": {"product": 0x0077},
        "configurations": [config("09 04 00 00 01 03 00 00 00", *following)],
        "rules": [
            {"bmRequestType": 0x81, "bRequest": 6, "wValue": 0x2200, "wIndex": 0, "reply": report},
            {"bmRequestType": 0x21, "bRequest": "*", "wValue": "*", "wIndex": "*", "reply": "ack"},
        ],
    }


# Report ids 1 and 3, each with an 8-byte input, an 8-byte output and a 4-byte feature report.
TWO_REPORT_IDS = "06 00 ff 09 01 a1 01 15 00 26 ff 00 75 08" + "".join(
    f" 85 {rid:02x} 95 08 09 01 81 02 95 08 09 02 91 02 95 04 09 03 b1 02" for rid in (1, 3)) + " c0"
MOUSE_START = "05 01 09 02 a1 01 09 01 a1 00"
# The mouse model's report descriptor.
MOUSE = "05010902a1010901a1000509190129031500250195037501810295017505810105010930093109381581257f750895038106c0c0"
HOSTILE_HID = {
    "no_packet_size": (hid_device(TWO_REPORT_IDS.replace(" ", ""), packet_size=0), ["no input interrupt endpoint"]),
    "endless_push": (hid_device("a4" * 65535), []),
    "huge_sizes": (hid_device((MOUSE_START + " 05 09 19 01 2b ff ff ff ff 77 ff ff ff ff 95 03 81 02"
                               " 05 01 09 30 09 31 75 08 95 02 81 06 c0 c0").replace(" ", "")), ["ums0"]),
    # Report 1's field starts at bit 16 (a Pop keeps the position) and its 2^32 - 16 bits wrap round to 0;
    # an output field of 2^32 - 8 bits is half a gigabyte. Neither report is one a buffer could be sized for.
    "fields_that_wrap": (hid_device(("06 00 ff 09 01 a1 01 85 01 75 10 95 01 a4 85 03 81 02 b4 77 f0 ff ff ff"
                                     " 81 02 75 08 b1 02 c0").replace(" ", "")),
                         ["at uhidev0 reportid 1: input=0, output=0, feature=1"]),
    "half_a_gigabyte": (hid_device("06 00 ff 09 01 a1 01 75 08 95 01 81 02 77 f8 ff ff ff 91 02 c0".replace(" ", "")),
                        ["at uhidev0: input=1, output=0, feature=0"]),
    # The parse ends at the cut, leaving collections without fields: no child.
    "cut_long_item": (hid_device((MOUSE_START + " fe ff").replace(" ", "")), []),
    # Fields beyond the 8-byte packet read as 0.
    "fields_past_the_packet": (hid_device((MOUSE_START + " 75 08 95 10 81 01 05 01 09 30 09 31 95 02 81 06"
                                           " c0 c0").replace(" ", "")), ["ums0"]),
    # The HID descriptor promises 40 bytes more than the device sends: the parse takes what came.
    "short_report_descriptor": (hid_device(MOUSE, length=len(MOUSE) // 2 + 40), ["ums0", ": 3 buttons and Z dir"]),
    # The HID descriptor after the endpoint, as some devices send it.
    "hid_after_the_endpoint": (hid_device(MOUSE, endpoint_first=True), ["ums0", ": 3 buttons and Z dir"]),
    "two_report_ids": (hid_device(TWO_REPORT_IDS.replace(" ", "")),
                       ["3 report ids", "at uhidev0 reportid 1: input=8, output=8, feature=4",
                        "at uhidev0 reportid 3: input=8, output=8, feature=4"]),
}


def test_hostile_hid_devices_leave_the_port_usable(lab, tmp_path):
    machine = usb_boot(lab, "r:hub")
    for name, (contents, messages) in HOSTILE_HID.items():
        start = len(machine.log)
        plug_and_wait(machine, "r.1", script(tmp_path, name, contents))
        machine.command("usb-unplug", "r.1")
        plug_and_wait(machine, "r.1", script(tmp_path, "good", GOOD))
        machine.command("usb-unplug", "r.1")
        machine.run_for(1)
        seen = machine.log[start:]
        assert "uhidev0: vendor 6666 (0x6666) product 0077" in seen, name
        for message in messages:
            assert message in seen, name
        if not messages:
            assert "ums0" not in seen and "uhid at" not in seen, name
        assert "reportid 2" not in seen, name
        assert "product 0042 (0x0042)" in seen, name
        assert "panic" not in seen, name


# One report of 72 output bytes, and Push/Pop pairs that make the descriptor 2000 bytes long.
WIDE_OUTPUT = "0600ff0901a1011500 26ff00 7508 9548 0902 9102 c0".replace(" ", "")
WIDE_OUTPUT += "a4b4" * ((2000 - len(WIDE_OUTPUT) // 2) // 2) + "b4"


def generic_hid_desk(lab, tmp_path, queued=True):
    """uhid0 and uhid1 on report ids 1 and 3 of one device, uhid2 on the other's one report. The first
    device has reports 1, 3 and 1 waiting to be sent, unless asked not to."""
    two = hid_device(TWO_REPORT_IDS.replace(" ", ""), packet_size=16)
    two["rules"][:0] = [
        {"bmRequestType": 0xA1, "bRequest": 1, "wValue": 0x0303, "wIndex": 0, "reply": "03f1f2f3f4"},
        {"bmRequestType": 0xA1, "bRequest": 1, "wValue": "*", "wIndex": "*", "reply": "stall"},
    ]
    two["endpoints"] = {} if not queued else {"1": {"queue": ["01" + "".join(f"{0x11 + i:02x}" for i in range(8)),
                                        "03" + "ee" * 8,
                                        "01" + "".join(f"{0x31 + i:02x}" for i in range(8))]}}
    assert len(WIDE_OUTPUT) == 4000
    machine = usb_boot(lab, "r:hub:ports=4", f"r.1:script:{script(tmp_path, 'two', two)}",
                       f"r.2:script:{script(tmp_path, 'wide', hid_device(WIDE_OUTPUT))}")
    machine.run("sleep 1")
    log = machine.log
    assert "uhid0 at uhidev0 reportid 1: input=8, output=8, feature=4\n" in log
    assert "uhid1 at uhidev0 reportid 3: input=8, output=8, feature=4\n" in log
    assert "uhid2 at uhidev1: input=0, output=72, feature=0\n" in log
    return machine


def test_generic_hid_nodes(lab, tmp_path):
    machine = generic_hid_desk(lab, tmp_path)
    machine.command("usb-log", "r.1")
    machine.guest("usb/hid", "reports_arrive_without_their_id", "a_node_opens_once", "writes_are_one_output_report",
                  "reports_and_descriptors_through_ioctls")
    log = machine.command("usb-log", "r.1")
    # The 8-byte write went out as SET_REPORT(output, 3) with the id in front.
    assert re.search(r"\d+:setup:0:2109030200000900 \d+:out:0:03a0a1a2a3a4a5a6a7 ", log), log
    wide = machine.command("usb-log", "r.2")
    assert re.search(r"\d+:setup:0:2109000200004800 ", wide), wide
    assert "panic" not in machine.log


def test_reports_of_unknown_ids_are_told_of_now_and_then(lab, tmp_path):
    """A device that goes on sending reports of an id its descriptor never named must not fill the console:
    fifty of them, at the endpoint's rate, are told of once; the report behind them still arrives."""
    two = hid_device(TWO_REPORT_IDS.replace(" ", ""), packet_size=16)
    two["endpoints"] = {"1": {"queue": ["09" + "ee" * 8] * 50 + ["01" + "11" * 8]}}
    machine = usb_boot(lab, "r:hub", f"r.1:script:{script(tmp_path, 'two', two)}")
    machine.run("sleep 1")
    assert "uhid0 at uhidev0 reportid 1: input=8, output=8, feature=4\n" in machine.log
    machine.run("dd if=/dev/uhid0 of=/dev/null bs=8 count=1")
    assert machine.log.count("uhidev_intr: bad repid 9\n") == 1


def test_generic_hid_owner_that_exits(lab, tmp_path):
    machine = generic_hid_desk(lab, tmp_path, queued=False)
    machine.start("/tests/usb/hid async_owner_that_exits")
    machine.expect("owner gone\n")
    machine.command("usb-queue", "r.1", "1", "01" + "55" * 8)
    machine.expect("child owns it\n")
    machine.command("usb-queue", "r.1", "1", "01" + "66" * 8)
    machine.expect("child signalled\n")
    assert "panic" not in machine.log


def reference_parser():
    path = pathlib.Path(__file__).parents[2] / "host" / "usb" / "hid_reference.py"
    spec = importlib.util.spec_from_file_location("hid_reference", path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


# The report descriptors of the two models.
KEYBOARD = ("05010906a101050719e029e71500250175019508810295017508810195057501050819012905910295017503910195067508"
            "150025650507190029658100c0")


def test_report_descriptors_on_the_wire(lab, tmp_path):
    """tshark's HID dissector reads from the capture the same items as the reference parser does from the
    models' descriptors."""
    capture = tmp_path / "usb.pcap"
    machine = usb_boot(lab, "r:hub:ports=4", "r.1:keyboard", "r.2:mouse", capture=capture)
    machine.halt()
    rows = tshark(capture, "usbhid.item.bType", "usbhid.item.bTag", filter="usbhid")
    seen = [tuple([int(v, 0) for v in column.split(",")] for column in row.split("\t")) for row in rows]
    items = reference_parser().items
    expected = []
    for descriptor in (KEYBOARD, MOUSE):
        decoded = list(items(bytes.fromhex(descriptor)))
        expected.append(([item[0] for item in decoded], [item[1] for item in decoded]))
    assert seen == expected


def test_a_detach_while_the_next_interface_attaches(lab, tmp_path):
    # Two HID interfaces; the second's report descriptor comes only after its request times out.
    two = {
        "device": {"product": 0x0077},
        "configurations": [config(
            "09 04 00 00 01 03 00 00 00", f"09 21 11 01 00 01 22 {len(MOUSE) // 2:02x} 00", "07 05 81 03 08 00 0a",
            "09 04 01 00 01 03 00 00 00", f"09 21 11 01 00 01 22 {len(MOUSE) // 2:02x} 00", "07 05 82 03 08 00 0a",
            interfaces=2)],
        "rules": [
            {"bmRequestType": 0x81, "bRequest": 6, "wValue": 0x2200, "wIndex": 0, "reply": MOUSE},
            {"bmRequestType": 0x81, "bRequest": 6, "wValue": 0x2200, "wIndex": 1, "reply": "nak"},
            {"bmRequestType": 0x21, "bRequest": "*", "wValue": "*", "wIndex": "*", "reply": "ack"},
        ],
    }
    machine = usb_boot(lab, "r:hub", kernel="TEST")
    machine.start("/tests/usb/hid a_detach_while_the_next_interface_attaches")
    machine.expect("waiting\n", 60)
    machine.command("usb-plug", "r.1", "script", script(tmp_path, "two", two))
    machine.finish(60)
    machine.run("sleep 10")
    assert "uhidev0: detached" in machine.log and "uhidev1 at uhub1" in machine.log, machine.log[-3000:]
    machine.command("usb-unplug", "r.1")
    machine.run("sleep 1")
    assert "uhidev1: detached" in machine.log
    machine.halt()


def test_an_unplug_under_a_stopped_reader(lab, tmp_path):
    # The driver revokes its node at once, while the reader is still inside its read; the file system that
    # holds the node must go on taking writes, or the reader could never be continued.
    machine = generic_hid_desk(lab, tmp_path, queued=False)
    unplug_under_a_stopped_reader(machine, "/tests/usb/hid a_stopped_reader_when_the_device_goes", "r.1", "uhid0")

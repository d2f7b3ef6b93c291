"""USB on the TC-USB card: the adapter, the SL811HS, the core and hubs, judged on the console, through the
control device, and from the bus capture by tshark."""

import json
import re
import subprocess

import pytest

CARD = ["--card", "1:TC-USB:switches=9"]
PID_SETUP, PID_OUT, PID_IN, PID_SOF = "0x2d", "0xe1", "0x69", "0xa5"
PID_DATA0, PID_DATA1, PID_ACK, PID_NAK = "0xc3", "0x4b", "0xd2", "0x5a"

# A vendor-class device with the loopback of the script model: bulk OUT 2 comes back on bulk IN 1, and
# interrupt IN 3 polls every 10 frames, and isochronous IN 4 is there to be refused. Endpoint 0 takes 8 bytes, so longer control transfers split.
LOOPBACK = {
    "device": {"manufacturer": 1, "product_name": 2, "serial": 3, "packet_size": 8, "product": 2},
    "configurations": [
        "09 02 2e 00 01 01 00 80 32"
        " 09 04 00 00 04 ff 00 00 00"
        " 07 05 02 02 40 00 00"
        " 07 05 81 02 40 00 00"
        " 07 05 83 03 08 00 0a"
        " 07 05 84 01 40 00 01".replace(" ", "")
    ],
    "strings": {"1": "Acme", "2": "Loop\u00e9", "3": " SN42 "},
    "rules": [
        {"bmRequestType": 0x40, "bRequest": 1, "wValue": "*", "wIndex": "*", "reply": "ack"},
        {"bmRequestType": 0xC0, "bRequest": 2, "wValue": "*", "wIndex": "*", "reply": "nak"},
    ],
    "loopback": True,
}


def script(tmp_path, name, contents):
    path = tmp_path / f"{name}.json"
    path.write_text(json.dumps(contents))
    return path


def usb_boot(lab, *usb, kernel="GENERIC_USB", capture=None, extra=()):
    options = [*CARD, *extra]
    for placement in usb:
        options += ["--usb", placement]
    if capture:
        options += ["--usb-capture", capture]
    return lab.boot(kernel=kernel, options=options)


def unplug_under_a_user(machine, command, driver):
    """Unplugs the device on r.1 while `command` waits inside its driver, and returns what the command printed.
    The wait ends at once, with an error; the detach, which waits for the last user, then ends too."""
    start = len(machine.log)
    machine.start(command)
    machine.run_for(1)
    assert not re.search(r"@\d+@", machine.log[start:]), machine.log[start:]
    machine.command("usb-unplug", "r.1")
    unplugged = machine.time
    output = machine.finish(seconds=10, status=None)
    assert machine.status != 0 and machine.time - unplugged < 2, output
    machine.run("sleep 1")
    assert re.search(rf"\b{driver}0:? detached\n", machine.log), machine.log[-2000:]
    assert "didn't detach" not in machine.log
    return output


def unplug_while_waiting(machine, command, port):
    """Starts `command`, which prints "waiting" as its calls come to wait on the device at `port`, unplugs the
    device, and checks that the command ends well: each wait ended once the device had gone."""
    machine.start(command)
    machine.expect("waiting\n", 60)
    machine.run_for(1)
    machine.command("usb-unplug", port)
    machine.finish(60)


def unplug_once_waiting(machine, command, port="r"):
    """Starts `command`, and unplugs the device at `port` once the command says it is "waiting" on it."""
    machine.start(command)
    machine.expect("waiting\n", 60)
    machine.command("usb-unplug", port)


def unplug_under_a_stopped_reader(machine, command, port, unit):
    """Starts `command`, which stops a reader of the device at `port` and prints "waiting", and unplugs the
    device. The reader goes on a minute later ("continuing"); `unit` must be detached only once it has left."""
    machine.start(command)
    machine.expect("waiting\n", 60)
    machine.command("usb-unplug", port)
    machine.expect("continuing\n", 120)
    machine.finish(60)
    detached = re.search(rf"\b{unit}:? detached\n", machine.log)
    assert detached and detached.start() > machine.log.index("continuing\n"), machine.log[-2000:]


def test_adapter_controller_and_root_hub_attach(lab):
    machine = usb_boot(lab)
    log = machine.log
    assert "tcu0 at tc0 slot 1 offset 0x0: TC-USB\n" in log
    assert "tcu0: config 0x9<S1-1,S1-4>\n" in log
    assert "tcu0: warning: switch S1-1 asserted with clock != 12.5 MHz\n" in log
    assert "slhci0: ScanLogic SL811HS/T USB Host Controller (rev 1.4 or 1.5)\n" in log
    assert "slhci0: Max Current 500 mA (value by code, not by probe)\n" in log
    assert "usb0 at slhci0: USB revision 1.1\n" in log
    assert (
        "uhub0 at usb0: Zorvik (0x0000) SL811HS/T root hub (0x0000), class 9/0, rev 1.00/1.00, addr 1\n" in log
    )
    machine.guest("usb/control", "root_hub_reports_itself", "control_requests_are_checked",
                  "root_hub_configuration_has_the_asked_length")


@pytest.mark.parametrize("revision, message", [(0, "SL11H unsupported or bus error!"), (3, "Unknown chip revision!")])
def test_unsupported_chip_gets_no_bus(lab, revision, message):
    log = lab.boot(options=["--card", f"1:TC-USB:revision={revision}"]).log
    assert f"slhci0: {message}\n" in log
    assert "usb0" not in log


def test_older_chip_names_its_revision(lab):
    log = lab.boot(options=["--card", "1:TC-USB:revision=1"]).log
    assert "slhci0: ScanLogic SL811HS/T USB Host Controller (rev 1.2)\n" in log
    assert "usb0 at slhci0" in log


def test_gpio_pin_reaches_the_card(lab):
    machine = usb_boot(lab, kernel="TEST")
    machine.run("sysctl debug.run_test=usb_gpio_pins_follow_the_card")
    # The kernel test left pin 5 an output at 1, and wrote 2 after that.
    pins = dict(item.split("=") for item in machine.command("usb-gpio", "1").split())
    assert int(pins["direction"], 0) & 1 << 5 and int(pins["output"], 0) & 1 << 5


def test_enumeration_on_the_wire(lab, tmp_path):
    capture = tmp_path / "bus.pcap"
    loop = script(tmp_path, "loop", LOOPBACK)
    machine = usb_boot(lab, "r:hub", f"r.1:script:{loop}", capture=capture)
    log = machine.log
    assert re.search(r"uhub1 at uhub0 port 1: .*class 9/0, rev .*, addr 2\n", log)
    # The console log is read as Latin-1: U+00E9 arrives as its UTF-8 bytes c3 a9.
    assert "ugen0 at uhub1 port 1\n" in log
    assert "ugen0: Acme (0x6666) Loop\xc3\xa9 (0x0002), rev 2.00/1.00, addr 3\n" in log
    machine.guest("usb/control", "attach_events_come_in_order")
    machine.command("usb-plug", "r.2", "script", loop)
    machine.run_for(3)
    machine.guest("usb/control", "old_event_layout_has_ascii_strings")
    machine.halt()

    fields = ["frame.number", "usbll.crc5.status", "usbll.crc16.status", "usbll.invalid_pid_sequence"]
    crc = tshark(capture, *fields)
    assert crc, "tshark decoded nothing"
    for line in crc:
        number, crc5, crc16, invalid = (line.split("\t") + ["", "", "", ""])[:4]
        assert crc5 in ("", "1") and crc16 in ("", "1") and not invalid, line

    # The control requests in the order they went out: destination, type, request, descriptor, length.
    rows = [r.split("\t") for r in tshark(capture, "usbll.addr", "usb.bmRequestType", "usb.setup.bRequest",
                                           "usbhub.setup.bRequest", "usb.bDescriptorType", "usb.setup.wLength",
                                           "usbhub.setup.PortFeatureSelector", filter="usb.bmRequestType")]
    steps = [(r[0], r[1], r[2] or r[3], r[4], r[5], r[6]) for r in rows]
    # The second device at address 0 is the one behind the hub (the hub was the first).
    first = [i for i, s in enumerate(steps) if s[0] == "host,0.0" and s[2] == "6" and s[4] == "8"][1]
    hub, device = "host,2.0", "host,3.0"
    wanted = [
        (hub, "0x23", "0x03", "4"),  # SET_FEATURE(PORT_RESET)
        ("host,0.0", "0x00", "5", None),  # SET_ADDRESS
        (device, "0x80", "6", "0x01"),
    ]
    later = [s for s in steps[first + 1:] if s[1] not in ("0xa3", "0xa0") and s[2] not in ("0x01",)]
    assert (later[0][0], later[0][1], later[0][2], later[0][5]) == wanted[0]
    assert later[1][:3] == wanted[1][:3]
    assert later[2][:4] == wanted[2] and later[2][4] == "18"
    to_device = [s for s in later[3:] if s[0] == device]
    kinds = [s[3] for s in to_device if s[2] == "6"]
    assert kinds[: kinds.index("0x02")] and set(kinds[: kinds.index("0x02")]) == {"0x03"}
    configs = [s[4] for s in to_device if s[2] == "6" and s[3] == "0x02"]
    assert configs[:2] == ["9", "46"]
    assert any(s[1:3] == ("0x00", "9") for s in to_device)  # SET_CONFIGURATION


def tshark(capture, *fields, filter=None):
    command = ["tshark", "-r", str(capture), "-o", "usbll.global_pref_dissect_unknown_speed_as:Full-Speed", "-T",
               "fields"]
    for name in fields:
        command += ["-e", name]
    if filter:
        command += ["-Y", filter]
    done = subprocess.run(command, capture_output=True, text=True, check=True)
    return [line for line in done.stdout.splitlines() if line.strip()]


def packets(capture):
    """Every packet but SOF: (PID, address.endpoint, data length, the number of the frame it went in)."""
    rows = tshark(capture, "usbll.pid", "usbll.dst", "usbll.src", "usbll.data", "usbll.frame_num")
    out, frame = [], -1
    for row in rows:
        pid, dst, src, data, number = (row.split("\t") + [""] * 5)[:5]
        if pid == PID_SOF:
            frame = int(number)
            continue
        out.append((pid, dst or src, len(data.replace(":", "")) // 2, frame))
    return out


@pytest.fixture
def loopback(lab, tmp_path):
    """A test kernel with the loopback device on the root port, and the capture of its bus."""
    capture = tmp_path / "bus.pcap"
    machine = usb_boot(lab, f"r:script:{script(tmp_path, 'loop', LOOPBACK)}", kernel="TEST", capture=capture)
    machine.capture = capture
    return machine


def kernel_test(machine, name):
    machine.run(f"sysctl debug.run_test={name}", seconds=120)



def test_packet_shapes(loopback):
    kernel_test(loopback, "usb_control_write_splits_into_packets")
    kernel_test(loopback, "usb_bulk_out_ends_with_an_empty_packet")
    kernel_test(loopback, "usb_nak_for_ever_times_out")
    kernel_test(loopback, "usb_interrupt_endpoint_waits_its_interval")
    loopback.halt()
    seen = packets(loopback.capture)

    # The 18-byte control write: SETUP, three OUT data packets that alternate from DATA1, an empty IN DATA1.
    setup = max(i for i, p in enumerate(seen) if p[0] == PID_SETUP and p[1].endswith(".0"))
    write = [p for p in seen[setup:] if p[0] in (PID_DATA0, PID_DATA1)][:5]
    assert [(p[0], p[2]) for p in write] == [(PID_DATA0, 8), (PID_DATA1, 8), (PID_DATA0, 8), (PID_DATA1, 2),
                                              (PID_DATA1, 0)]

    # 64 bytes to bulk OUT 2 with a forced short end: one full packet and an empty one.
    out_data = [seen[i + 1][2] for i, p in enumerate(seen[:-1]) if p[0] == PID_OUT and p[1].endswith(".2")]
    assert out_data[:2] == [64, 0]

    # A NAKed bulk IN is asked again once a frame, for the 500 ms of its timeout.
    nak_frames = [p[3] for p in seen if p[0] == PID_IN and p[1].endswith(".1")]
    assert 500 <= len(set(nak_frames)) <= 512 and len(nak_frames) <= len(set(nak_frames)) + 2

    # The interrupt endpoint is polled 10 frames apart.
    polls = [p[3] for p in seen if p[0] == PID_IN and p[1].endswith(".3")]
    gaps = {(b - a) % 2048 for a, b in zip(polls, polls[1:])}
    assert len(polls) >= 5 and gaps == {10}


def test_removal_waits_for_a_holder(loopback):
    loopback.start("sysctl debug.run_test=usb_removal_waits_for_a_holder")
    loopback.expect("usb test: device held\n")
    loopback.command("usb-unplug", "r")
    loopback.finish(seconds=60)
    assert re.search(r"ugen0: at uhub0 port 1 \(addr \d+\) disconnected\n", loopback.log), loopback.log[-2000:]


def test_errors_are_retried_then_reported(loopback):
    loopback.command("usb-queue", "r", "1", "aabb")
    loopback.command("usb-fault", "r", "1", "in", "crc", "3")
    kernel_test(loopback, "usb_three_errors_are_retried")
    loopback.command("usb-queue", "r", "1", "aabb")
    loopback.command("usb-fault", "r", "1", "in", "crc", "4")
    kernel_test(loopback, "usb_four_errors_end_the_transfer")


def test_stall_and_lost_acknowledgement(loopback):
    loopback.command("usb-fault", "r", "1", "in", "stall", "1")
    loopback.command("usb-queue", "r", "1", "cc")
    kernel_test(loopback, "usb_stall_is_cleared")
    loopback.command("usb-queue", "r", "3", "11", "stall", "22", "33")
    kernel_test(loopback, "usb_a_repeating_pipe_takes_the_first_packet_after_a_stall")
    loopback.command("usb-queue", "r", "1", "11", "22")
    loopback.command("usb-fault", "r", "1", "in", "lost-ack", "1")
    kernel_test(loopback, "usb_repeated_packet_is_delivered_once")
    kernel_test(loopback, "usb_abort_returns_every_queued_transfer")
    kernel_test(loopback, "usb_a_failed_transfer_leaves_the_queue_wherever_it_stands")
    kernel_test(loopback, "usb_transfer_longer_than_its_buffer_is_refused")
    kernel_test(loopback, "usb_a_transfer_ended_early_keeps_the_toggle")
    kernel_test(loopback, "usb_a_timeout_due_while_a_packet_is_on_the_bus_loses_nothing")


GOOD = {"device": {"product": 0x0042}, "configurations": ["09021200010100803209040000 00ff000000".replace(" ", "")]}


def config(*descriptors, total=None, power=0x32, interfaces=1):
    body = "".join(descriptors).replace(" ", "")
    length = total if total is not None else 9 + len(body) // 2
    return f"0902{length & 0xff:02x}{length >> 8:02x}{interfaces:02x}010080{power:02x}" + body


VENDOR_INTERFACE = "09 04 00 00 00 ff 00 00 00"
ONE_ENDPOINT_INTERFACE = "09 04 00 00 01 ff 00 00 00"
HOSTILE = {
    "endpoint_zero_of_no_size": ({"device": {"packet_size": 0}}, "device problem, disabling port 1"),
    "endpoint_zero_of_seven": ({"device": {"packet_size": 7}}, "device problem, disabling port 1"),
    "configuration_of_five_bytes": ({"configurations": [config(total=5)]}, "set config at addr"),
    "descriptor_of_no_length": ({"configurations": [config(ONE_ENDPOINT_INTERFACE, "00 05 81 02 40 00 00")]},
                                "usbd_fill_iface_data: bad descriptor: too short"),
    "descriptor_past_the_end": ({"configurations": [config(ONE_ENDPOINT_INTERFACE, "07 05 81 02 40 00 00", total=20)]},
                                "usbd_fill_iface_data: bad descriptor: too long"),
    "strings_of_odd_lengths": ({"device": {"manufacturer": 1, "product_name": 2, "serial": 3},
                                "configurations": [config(VENDOR_INTERFACE)],
                                "strings": {"1": {"hex": "0003"}, "2": {"hex": "01"}, "3": {"hex": "ff03" + "41" * 60}}},
                               "vendor 6666 (0x6666) product 0001 (0x0001)"),
}


def plug_and_wait(machine, port, path, seconds=5):
    machine.command("usb-plug", port, "script", path)
    machine.run_for(seconds)  # typing now would mix the shell's echo with the kernel's messages


def test_hostile_devices_leave_the_port_usable(lab, tmp_path):
    machine = usb_boot(lab, "r:hub")
    good = script(tmp_path, "good", GOOD)
    for name, (contents, message) in HOSTILE.items():
        start = len(machine.log)
        plug_and_wait(machine, "r.1", script(tmp_path, name, contents))
        machine.command("usb-unplug", "r.1")
        plug_and_wait(machine, "r.1", good)
        machine.command("usb-unplug", "r.1")
        machine.run_for(1)
        seen = machine.log[start:]
        assert message in seen, name
        assert "product 0042 (0x0042)" in seen, name
        assert "panic" not in seen


def test_power_budget_of_a_bus_powered_hub(lab, tmp_path):
    hungry = script(tmp_path, "hungry", {"configurations": [config(VENDOR_INTERFACE, power=250)]})
    machine = usb_boot(lab, "r:hub:power=bus", f"r.1:script:{hungry}")
    assert re.search(r"usb0: device addr \d+ \(config 1\) exceeds power budget, 500 mA > 100 mA\n", machine.log)
    assert "uhub1: device problem, disabling port 1\n" in machine.log


def test_low_speed_device_only_on_the_root_port(lab, tmp_path):
    slow = script(tmp_path, "slow",
                  {"speed": "low", "device": {"packet_size": 8}, "configurations": [config(VENDOR_INTERFACE)]})
    machine = usb_boot(lab, "r:hub", f"r.1:script:{slow}")
    machine.command("usb-unplug", "r.1")
    plug_and_wait(machine, "r.1", slow)
    assert machine.log.count("slhci0: Low speed device via hub disabled, see slhci(4)\n") == 1
    machine.command("usb-unplug", "r")
    plug_and_wait(machine, "r", slow)
    assert re.search(r"ugen\d+: vendor 6666 \(0x6666\) product 0001 \(0x0001\), rev 2.00/1.00, addr \d+\n", machine.log)


def test_hub_too_deep_is_ignored(lab):
    chain = ["r:hub"] + [f"r{'.1' * n}:hub" for n in range(1, 6)]
    machine = usb_boot(lab, *chain)
    machine.run_for(3)
    assert "hub depth (5) exceeded, hub ignored" in machine.log


@pytest.mark.parametrize("breakdown, message", [("no-status", "no status! halted"),
                                                ("missed-completion", "Missed transfer completion. halted")])
def test_broken_chip_halts_and_the_machine_runs_on(loopback, breakdown, message):
    loopback.command("usb-fault", "chip", breakdown)
    kernel_test(loopback, "usb_requests_end_when_the_controller_halts")
    loopback.run_for(2)
    assert f"slhci0: {message}\n" in loopback.log
    assert "addr 2" in loopback.log and "panic" not in loopback.log
    assert loopback.run("echo still here") == "still here\n"


def events(machine):
    lines = machine.guest("usb/control", "print_events").splitlines()
    seen = []
    for line in lines:
        if line[:1].isdigit():
            kind, rest = line.split(" ", 1)
            name, addr = rest.rsplit(" ", 1)
            seen.append((int(kind), name, int(addr)))
    return seen


def test_hub_tree_and_its_events(lab, tmp_path):
    capture = tmp_path / "bus.pcap"
    devices = [script(tmp_path, f"d{n}", {**GOOD, "device": {"product": 0x0040 + n}}) for n in (1, 2, 3)]
    machine = usb_boot(lab, "r:hub:ports=8", *(f"r.{n}:script:{d}" for n, d in zip((1, 2, 3), devices)),
                       capture=capture)
    machine.run_for(2)
    log = machine.log
    addresses = {}
    for unit, product, addr in re.findall(r"(ugen\d+): vendor 6666 \(0x6666\) product 004(\d) .*, addr (\d+)\n", log):
        addresses[unit] = (int(product), int(addr))
    assert sorted(addresses.values()) == [(1, 3), (2, 4), (3, 5)]

    seen = events(machine)
    assert [e[0] for e in seen] == [1, 3, 5, 3, 5, 3, 5, 3, 5, 3, 5]
    assert seen[2][1] == "uhub0" and seen[4][1] == "uhub1"
    assert sorted(e[2] for e in seen if e[0] == 3) == [1, 2, 3, 4, 5]

    machine.command("usb-unplug", "r")
    machine.run_for(2)
    assert "uhub1: at uhub0 port 1 (addr 2) disconnected\n" in machine.log
    for unit, (port, addr) in addresses.items():
        assert f"{unit}: at uhub1 port {port} (addr {addr}) disconnected\n" in machine.log
    gone = events(machine)
    assert [e[0] for e in gone] == [6, 4, 6, 4, 6, 4, 6, 4]
    assert sorted(e[2] for e in gone[:6] if e[0] == 4) == [3, 4, 5] and gone[6][1] == "uhub1" and gone[7][2] == 2
    machine.halt()

    # The hub of 8 ports has its descriptor read twice, the second time with room for its bitmaps.
    lengths = [r.split("\t") for r in tshark(capture, "usbll.addr", "usb.bmRequestType", "usbhub.setup.bRequest",
                                             "usb.setup.wLength", "usbhub.setup.wLength", filter="usb.bmRequestType")]
    hub_reads = [r[3] or r[4] for r in lengths if r[0] == "host,2.0" and r[1] == "0xa0" and r[2] == "0x06"]
    assert hub_reads == ["9", "10"]


def test_replugs_leave_memory_and_events_level(lab, tmp_path):
    machine = usb_boot(lab, "r:hub")
    good = script(tmp_path, "good", GOOD)

    def replug(times):
        for _ in range(times):
            machine.command("usb-plug", "r.1", "script", good)
            machine.run_for(1)
            machine.command("usb-unplug", "r.1")
            machine.run_for(1)

    def free_pages():
        return int(machine.guest("proc/free_pages"))

    # The first replugs fill the caches. The events are read every ten replugs, so that their records come
    # from pages the warm-up already took, and only a leak can remain.
    def replug_reading(times):
        for _ in range(times // 10):
            replug(10)
            events(machine)

    replug_reading(30)
    before = free_pages()
    replug_reading(50)
    assert before - free_pages() < 4

    replug(50)  # 100 events, unread
    machine.guest("usb/control", "queue_keeps_the_newest_events")


def test_generic_access_to_the_loopback_device(lab, tmp_path):
    machine = usb_boot(lab, f"r:script:{script(tmp_path, 'loop', LOOPBACK)}")
    assert "ugen0 at uhub0 port 1\n" in machine.log
    machine.guest("usb/generic", "loopback_carries_data", "loopback_carries_data_read_ahead",
                  "loopback_carries_data_written_behind", "loopback_carries_data_both_ways_buffered",
                  "loopback_carries_data_both_ways_at_once",
                  "data_nodes_open_once", "control_requests_keep_the_stack_in_charge", "empty_endpoints_time_out",
                  "poll_and_kqueue_follow_the_rings", "ring_sizes_changed_while_on_wait_for_the_next_switch_on",
                  "a_long_write_allocates_nothing_per_piece", seconds=600)
    # The isochronous node was opened twice; the refusal is printed once.
    assert machine.log.count("slhci0: ISOC transfer not supported (see slhci(4))\n") == 1


def test_a_signal_ends_a_generic_transfer_with_what_moved(lab, tmp_path):
    machine = usb_boot(lab, f"r:script:{script(tmp_path, 'loop', LOOPBACK)}")
    machine.guest("usb/generic", "an_interrupted_read_keeps_what_came")
    machine.guest("usb/generic", "a_read_ended_while_queued_leaves_the_queue")
    # Sixteen packets of 64 bytes go out, then the device takes nothing for a while.
    machine.command("usb-fault", "r", "2", "out", "nak", "1000", "after", "16")
    machine.guest("usb/generic", "an_interrupted_write_counts_what_went_out")


def test_a_timeout_ends_a_generic_transfer_with_what_moved(lab, tmp_path):
    machine = usb_boot(lab, f"r:script:{script(tmp_path, 'loop', LOOPBACK)}")
    machine.guest("usb/generic", "a_timed_out_read_keeps_what_came")
    # Sixteen packets of 64 bytes go out, then the device takes nothing for longer than the write waits.
    machine.command("usb-fault", "r", "2", "out", "nak", "1000", "after", "16")
    machine.guest("usb/generic", "a_timed_out_write_counts_what_went_out")


def test_configuration_that_changes_its_length(lab, tmp_path):
    # The enumeration and ugen's attach read the header and the whole each; ugen's read of index 0 then gets
    # the honest header and a whole that claims 1024 bytes.
    honest = LOOPBACK["configurations"][0]
    lying = honest[:4] + "0004" + honest[8:]
    rule = {"bmRequestType": 0x80, "bRequest": 6, "wValue": 0x0200, "wIndex": "*", "replies": [honest] * 5,
            "reply": lying}
    changing = {**LOOPBACK, "rules": [*LOOPBACK["rules"], rule]}
    machine = usb_boot(lab, f"r:script:{script(tmp_path, 'changing', changing)}")
    assert "ugen0 at uhub0 port 1\n" in machine.log
    machine.guest("usb/generic", "a_configuration_that_changes_its_length_is_refused")


def test_current_descriptor_while_the_configuration_changes(lab, tmp_path):
    # A second configuration of another length. The test image fills freed memory, so that a copy of a
    # descriptor freed meanwhile shows.
    second = "09021900010200803209040000 01ff000000 0705810240 0000".replace(" ", "")
    # The model takes only its first configuration's value: a rule takes the other too.
    either = {"bmRequestType": 0x00, "bRequest": 9, "wValue": "*", "wIndex": "*", "reply": "ack"}
    two = {**LOOPBACK, "device": {**LOOPBACK["device"], "configurations": 2},
           "configurations": [*LOOPBACK["configurations"], second], "rules": [*LOOPBACK["rules"], either]}
    machine = usb_boot(lab, f"r:script:{script(tmp_path, 'two', two)}", kernel="TEST")
    machine.run_for(2)
    assert "ugen0 at uhub0 port 1\n" in machine.log, machine.log[-3000:]
    machine.guest("usb/generic", "current_descriptor_stays_whole_while_the_configuration_changes", seconds=600)


def test_interface_unit_leaves_the_configuration_alone(lab, tmp_path):
    # The kernel configuration gives interface 1 of this product to ugen; interface 0 is a HID with one
    # vendor report of 8 bytes, queued once, and a second setting with another endpoint. The test image
    # fills freed memory, so that a driver left with a freed interface shows.
    report = "06 00 ff 09 01 a1 01 15 00 26 ff 00 75 08 95 08 09 01 81 02 c0".replace(" ", "")
    device = {
        "device": {"vendor": 0x1050, "product": 0x0405},
        "configurations": [config(
            "09 04 00 00 01 03 00 00 00", f"09 21 11 01 00 01 22 {len(report) // 2:02x} 00", "07 05 83 03 08 00 0a",
            "09 04 00 01 01 ff 00 00 00", "07 05 84 03 08 00 0a",
            "09 04 01 00 02 ff 00 00 00", "07 05 02 02 40 00 00", "07 05 81 02 40 00 00", interfaces=2)],
        "rules": [
            {"bmRequestType": 0x81, "bRequest": 6, "wValue": 0x2200, "wIndex": 0, "reply": report},
            {"bmRequestType": 0x21, "bRequest": "*", "wValue": "*", "wIndex": "*", "reply": "ack"},
        ],
        "endpoints": {"3": {"queue": ["".join(f"{0x51 + i:02x}" for i in range(8))]}},
        "loopback": True,
    }
    machine = usb_boot(lab, f"r:script:{script(tmp_path, 'two_drivers', device)}", kernel="TEST")
    machine.run_for(2)
    assert "uhid0 at uhidev0: input=8, output=0, feature=0\n" in machine.log, machine.log[-3000:]
    assert "ugen0 at uhub0 port 1 configuration 1 interface 1\n" in machine.log, machine.log[-3000:]
    machine.guest("usb/generic", "an_interface_unit_leaves_the_configuration_alone", seconds=600)
    assert "panic" not in machine.log


def test_debugger_shows_a_live_transfer(loopback):
    loopback.run("sysctl ddb.lines=0; sysctl ddb.maxwidth=0; sysctl ddb.commandonenter=")
    loopback.start("sysctl debug.run_test=usb_debugger_shows_a_live_transfer")
    loopback.expect(re.compile(r"^db> ", re.M))
    loopback.send("show usbxfer *usb_test_live_xfer\r")
    shown = loopback.expect(re.compile(r"usb xfer: (0x[0-9a-f]+) pipe (0x[0-9a-f]+) .*\n len 40 actlen 0 flags 4 "
                                       r"timeout 0 status 1\n callback 0x[0-9a-f]+ done 0 state 0 tm_set 0 tm_reset 0\n"))
    loopback.send("show usbxferlist *usb_test_live_pipe\r")
    loopback.expect(f"usb pipe: {shown[2]}\n  xfer = {shown[1]}")
    loopback.send("show usbxfer\r")
    loopback.expect("usbxfer: need usbd_xfer address\n")
    loopback.expect(re.compile(r"^db> ", re.M))
    loopback.send("continue\r")
    loopback.expect("continue\n")
    loopback.finish()


def test_unplug_ends_queued_transfers(lab, tmp_path):
    machine = usb_boot(lab, "r:hub", f"r.1:script:{script(tmp_path, 'loop', LOOPBACK)}")
    machine.start("/tests/usb/generic unplug_ends_every_waiting_read")
    machine.run_for(2)
    machine.command("usb-unplug", "r.1")
    assert "both reads ended" in machine.finish(seconds=30)
    assert re.search(r"ugen0: at uhub1 port 1 \(addr \d+\) disconnected\n", machine.log)


def test_reader_with_corrupt_configuration_gets_the_replacement(lab, tmp_path):
    # Its own configuration descriptor says 5 bytes; the quirk table's replacement has two bulk endpoints.
    reader = script(tmp_path, "pn533", {"device": {"vendor": 0x04CC, "product": 0x2533},
                                        "configurations": ["090205000101008032"]})
    machine = usb_boot(lab, "r:hub", f"r.1:script:{reader}")
    log = machine.log
    assert re.search(r"ugen0: vendor 04cc \(0x04cc\) product 2533 \(0x2533\), rev 2.00/1.00, addr \d+\n", log)
    assert "set config" not in log


def fault_port_six_times(machine, port, fault, counts):
    """Gives `port` of the hub on r the `fault` six times, two seconds apart, and checks that the console
    has each line of `counts` that many times, and no panic."""
    for _ in range(6):
        machine.command("usb-fault", "r", "port", str(port), fault)
        machine.run_for(2)
    log = machine.log
    for line, count in counts.items():
        assert log.count(line) == count
    assert "panic" not in log


def test_port_errors_restart_then_give_up(lab, tmp_path):
    # A device that never enumerates, so that no success in between sets the count back.
    broken = script(tmp_path, "broken", {"device": {"packet_size": 0}})
    machine = usb_boot(lab, "r:hub", f"r.1:script:{broken}")
    fault_port_six_times(machine, 1, "enable-error", {"uhub1: port error, restarting port 1\n": 5,
                                                       "uhub1: port error, giving up port 1\n": 1})


def test_over_current_takes_the_device_away_and_powers_the_port_again(lab, tmp_path):
    # The hub switches the port off: the device is gone until the port has power again, and a device that
    # never enumerates is given up like a port that keeps failing.
    broken = script(tmp_path, "broken", {"device": {"packet_size": 0}})
    machine = usb_boot(lab, "r:hub:ports=2", f"r.1:script:{script(tmp_path, 'loop', LOOPBACK)}",
                       f"r.2:script:{broken}")
    assert "ugen0 at uhub1 port 1\n" in machine.log
    start = len(machine.log)
    machine.command("usb-fault", "r", "port", "1", "overcurrent")
    machine.run_for(3)
    after = machine.log[start:]
    assert re.search(r"ugen0: at uhub1 port 1 \(addr \d+\) disconnected\n", after), after
    assert "ugen0 at uhub1 port 1\n" in after and "uhub1: over-current, port 1 switched off\n" in after, after
    machine.guest("usb/generic", "loopback_carries_data")

    fault_port_six_times(machine, 2, "overcurrent", {"uhub1: over-current, port 2 switched off\n": 6,
                                                      "uhub1: port error, giving up port 2\n": 1})


def test_an_over_current_of_the_whole_hub_holds_its_ports_off_until_it_is_over(lab, tmp_path):
    # A hub with global protection cuts every port while the condition lasts; its ports count restarts as
    # ports that trip on their own do.
    broken = script(tmp_path, "broken", {"device": {"packet_size": 0}})
    machine = usb_boot(lab, "r:hub:ports=2,overcurrent=global",
                       f"r.1:script:{script(tmp_path, 'loop', LOOPBACK)}", f"r.2:script:{broken}")
    assert "ugen0 at uhub1 port 1\n" in machine.log
    start = len(machine.log)
    machine.command("usb-fault", "r", "overcurrent", "on")
    machine.run_for(2)
    during = machine.log[start:]
    assert re.search(r"ugen0: at uhub1 port 1 \(addr \d+\) disconnected\n", during), during
    assert "uhub1: over-current, ports switched off\n" in during and "ugen0 at" not in during, during
    machine.command("usb-fault", "r", "overcurrent", "off")
    machine.run_for(3)
    assert "ugen0 at uhub1 port 1\n" in machine.log[start:], machine.log[start:]
    machine.guest("usb/generic", "loopback_carries_data")

    for _ in range(5):
        machine.command("usb-fault", "r", "overcurrent", "on")
        machine.run_for(1)
        machine.command("usb-fault", "r", "overcurrent", "off")
        machine.run_for(2)
    log = machine.log
    assert log.count("uhub1: over-current, ports switched off\n") == 6
    assert log.count("uhub1: port error, giving up port 2\n") == 1
    assert log[start:].count("ugen0 at uhub1 port 1\n") == 6
    assert "panic" not in log


def test_a_refused_hub_detach_leaves_the_device_working(lab, tmp_path):
    machine = usb_boot(lab, "r:hub", f"r.1:script:{script(tmp_path, 'loop', LOOPBACK)}")
    machine.guest("usb/generic", "a_refused_hub_detach_leaves_the_device_working")
    machine.command("usb-unplug", "r.1")
    machine.run_for(2)
    assert re.search(r"ugen0: at uhub1 port 1 \(addr \d+\) disconnected\n", machine.log), machine.log[-2000:]


def test_report_of_a_device_unplugged_while_asked(lab, tmp_path):
    machine = usb_boot(lab, f"r:script:{script(tmp_path, 'loop', LOOPBACK)}")
    maker = {"bmRequestType": 0x80, "bRequest": 6, "wValue": 0x0301, "wIndex": "*", "reply": "nak"}
    machine.command("usb-fault", "r", "rule", json.dumps(maker))
    machine.start("/tests/usb/control report_of_a_device_unplugged_meanwhile_fails")
    machine.run_for(1)
    machine.command("usb-unplug", "r")
    machine.finish(seconds=30)
    assert re.search(r"ugen0: at uhub0 port 1 \(addr 2\) disconnected\n", machine.log)


def test_wide_hub_reports_sixteen_ports(lab, tmp_path):
    machine = usb_boot(lab, "r:hub:ports=20", f"r.3:script:{script(tmp_path, 'good', GOOD)}")
    machine.run_for(2)
    machine.guest("usb/control", "hub_reports_its_ports")


def test_hub_of_the_most_ports(lab, tmp_path):
    # The second read of its descriptor asks for no more than the record that takes it holds.
    machine = usb_boot(lab, "r:hub:ports=255", f"r.255:script:{script(tmp_path, 'good', GOOD)}")
    machine.run_for(2)
    assert "ugen0 at uhub1 port 255\n" in machine.log, machine.log[-3000:]
    assert "panic" not in machine.log


def test_a_language_id_with_the_top_bit_set_is_asked_for_once(lab, tmp_path):
    # The table's first language is asked for once and used for every string after it; 0xffff is a language
    # like any other, not "not yet asked".
    capture = tmp_path / "bus.pcap"
    device = {**LOOPBACK, "strings": {**LOOPBACK["strings"], "0": {"hex": "0403ffff"}}}
    machine = usb_boot(lab, f"r:script:{script(tmp_path, 'language', device)}", capture=capture)
    assert "ugen0: Acme (0x6666) Loop\xc3\xa9 (0x0002), rev 2.00/1.00, addr 2\n" in machine.log
    machine.halt()
    # Each string is asked for twice: its header, then the whole.
    asked = tshark(capture, "usb.DescriptorIndex", "usb.LanguageId", filter="usb.bDescriptorType == 3")
    table, strings = asked[:2], asked[2:]
    assert table == ["0x00\t0x0000"] * 2 and strings and all(s.endswith("\t0xffff") for s in strings), asked


def test_gpio_detach_waits_for_a_request_under_way(lab):
    machine = usb_boot(lab, kernel="TEST")
    machine.run("sysctl debug.run_test=gpio_detach_waits_for_a_request_under_way")
    machine.halt()


def test_a_task_wait_outlasts_the_running_task(loopback):
    kernel_test(loopback, "usb_task_wait_outlasts_a_running_task_queued_again")
    assert "panic" not in loopback.log

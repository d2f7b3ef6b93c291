"""A USB Video Class camera on a bulk endpoint, fed frames that ffmpeg made: what the capture requests say of
it, and the frames that read and the mapped buffers deliver, compared with the source by their hashes."""

import hashlib
import re
import subprocess

CARD = ["--card", "1:TC-USB:switches=9"]
WIDTH, HEIGHT, COUNT = 160, 120, 30
FRAME = WIDTH * HEIGHT * 2


def source_frames(tmp_path):
    path = tmp_path / "frames.yuv"
    subprocess.run(["ffmpeg", "-loglevel", "error", "-f", "lavfi", "-i",
                    f"testsrc=size={WIDTH}x{HEIGHT}:rate=30", "-frames:v", str(COUNT), "-pix_fmt", "yuyv422",
                    "-f", "rawvideo", str(path)], check=True)
    data = path.read_bytes()
    assert len(data) == FRAME * COUNT
    return path, [hashlib.sha256(data[i * FRAME:(i + 1) * FRAME]).hexdigest() for i in range(COUNT)]


def captured(data):
    assert len(data) % FRAME == 0
    return [hashlib.sha256(data[i:i + FRAME]).hexdigest() for i in range(0, len(data), FRAME)]


def in_source_order(got, source):
    """Each captured frame is a source frame, and they follow the source's order (frames may be skipped)."""
    positions = [source.index(h) if h in source else None for h in got]
    assert None not in positions, positions
    steps = [(b - a) % len(source) for a, b in zip(positions, positions[1:])]
    assert all(0 < s < len(source) // 2 for s in steps), positions
    return positions


def test_bulk_camera(lab, tmp_path):
    frames, source = source_frames(tmp_path)
    disk = lab.root_disk()
    machine = lab.boot(disk, options=[*CARD, "--usb", f"r:uvc:{WIDTH}x{HEIGHT},frames={frames}"])
    assert "uvideo0 at uhub0 port 1 configuration 1 interface 0" in machine.log
    assert "video0 at uvideo0: " in machine.log
    machine.guest("video/uvc", "the_camera_describes_itself", "reads_give_whole_frames",
                  "mapped_buffers_are_queued_and_dequeued")
    machine.halt()
    read = captured(disk.read("/read.raw"))
    # The stream starts at the first frame, whole, when the first read starts it.
    assert in_source_order(read, source)[0] == 0
    in_source_order(captured(disk.read("/mapped.raw")), source)


def test_hostile_and_stopping_camera(lab, tmp_path):
    frames, source = source_frames(tmp_path)
    machine = lab.boot(options=[*CARD, "--usb", f"r:uvc:{WIDTH}x{HEIGHT},frames={frames}"])
    # Header lengths below 2 and above 12, and the error bit, lose the payload and no more.
    for fault in ["error", "hdrlen=0", "hdrlen=1", "hdrlen=13"]:
        machine.command("uvc-fault", "r", fault)
        machine.guest("video/uvc", "a_damaged_payload_shortens_one_frame")

    machine.start("/tests/video/uvc a_mapping_outlives_its_unit")
    machine.expect("mapped\n", 60)
    machine.command("usb-unplug", "r")
    machine.finish()
    assert "] video0: detached\n" in machine.log and "] uvideo0: detached\n" in machine.log

    machine.command("usb-plug", "r", "uvc", f"{WIDTH}x{HEIGHT},frames={frames}")
    machine.expect("video0 at uvideo0", 30)
    machine.command("uvc-fault", "r", "silent")
    machine.start("/tests/video/uvc a_silent_camera_stops_at_once")
    machine.expect("streaming\n", 60)
    machine.command("usb-unplug", "r")
    output = machine.finish()
    assert "woken at" in output
    assert machine.log.count("] uvideo0: detached\n") == 2
    machine.halt()


def test_cameras_that_offer_no_stream(lab, tmp_path):
    # A probe length above what the class defines is not taken: the probe stays at 26 bytes.
    machine = lab.boot(options=[*CARD, "--usb", f"r:uvc:{WIDTH}x{HEIGHT},getlen=48"])
    machine.command("usb-log", "r")
    machine.run("dd if=/dev/video0 of=/dev/null bs=40000 count=1")
    log = machine.command("usb-log", "r")
    probes = re.findall(r"setup:0:2101000101001a00 \d+:out:0:([0-9a-f]*)", log)
    assert probes and all(len(p) == 52 for p in probes), log[:2000]
    machine.halt()

    # A camera whose stream goes to the device attaches no video unit; an isochronous one cannot stream.
    machine = lab.boot(options=[*CARD, "--usb", f"r:uvc:{WIDTH}x{HEIGHT},output-header"])
    assert "uvideo0 at uhub0" in machine.log and "] video0 at" not in machine.log
    machine.halt()
    machine = lab.boot(options=[*CARD, "--usb", f"r:uvc:{WIDTH}x{HEIGHT},iso"])
    assert "video0 at uvideo0" in machine.log
    machine.run("dd if=/dev/video0 of=/dev/null bs=40000 count=1", status=1)
    machine.halt()

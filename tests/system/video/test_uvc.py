"""A USB Video Class camera on a bulk endpoint, fed frames that ffmpeg made: what the capture requests say of
it, and the frames that read and the mapped buffers deliver, compared with the source by their hashes."""

import hashlib
import json
import re
import struct
import subprocess

from devices.test_usb import unplug_under_a_stopped_reader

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
    machine.command("usb-log", "r")
    machine.guest("video/uvc", "standards_inputs_and_controls")
    # Brightness reaches the processing unit (unit 2 of interface 0) as SET_CUR of its selector 2.
    assert "setup:0:2101000200020200 " in machine.command("usb-log", "r")
    machine.guest("video/uvc", "the_camera_describes_itself", "reads_give_whole_frames",
                  "mapped_buffers_are_queued_and_dequeued", "new_buffers_hold_no_old_frame")
    machine.halt()
    read = captured(disk.read("/read.raw"))
    # The stream starts at the first frame, whole, when the first read starts it.
    assert in_source_order(read, source)[0] == 0
    in_source_order(captured(disk.read("/mapped.raw")), source)


def test_two_readers_share_the_frames(lab, tmp_path):
    # Each word of a frame tells its frame and its place, for the readers to check what they are given.
    frames = tmp_path / "numbered.raw"
    frames.write_bytes(b"".join(struct.pack("<I", f << 16 | w) for f in range(400) for w in range(FRAME // 4)))
    machine = lab.boot(options=[*CARD, "--usb", f"r:uvc:{WIDTH}x{HEIGHT},frames={frames}"])
    machine.guest("video/uvc", "two_readers_share_the_pieces")
    machine.halt()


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


def test_waiters_when_the_camera_goes(lab):
    # The test kernel fills freed memory with a pattern, which a waiter left on the gone unit would meet.
    machine = lab.boot(kernel="TEST", options=[*CARD, "--usb", f"r:uvc:{WIDTH}x{HEIGHT}"])
    machine.command("uvc-fault", "r", "silent")
    machine.start("/tests/video/uvc waiters_when_the_camera_goes")
    machine.expect("waiting\n", 60)
    machine.command("usb-unplug", "r")
    machine.finish(60)
    assert "] video0: detached\n" in machine.log and "] uvideo0: detached\n" in machine.log
    machine.halt()


def test_an_unplug_under_a_stopped_reader(lab):
    # The video driver revokes its node at once, while the reader is still inside its read.
    machine = lab.boot(kernel="TEST", options=[*CARD, "--usb", f"r:uvc:{WIDTH}x{HEIGHT}"])
    machine.command("uvc-fault", "r", "silent")
    unplug_under_a_stopped_reader(machine, "/tests/video/uvc a_stopped_reader_when_the_camera_goes", "r", "video0")
    assert "] uvideo0: detached\n" in machine.log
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


def script_camera(frame_bytes=None, payload=100, bulk=False):
    """A camera made of a script, as a configuration and its class rules: a YUY2 format of two frames, the
    first with height 0 and the second, the default, usable; a bulk-less streaming interface whose first
    isochronous setting moves nothing. The probe comes back with a payload size of 100: only the setting
    that moves nothing fits below it. `frame_bytes` overrides the usable frame's buffer size, `payload` the
    probe's payload size; with `bulk` the stream's first setting has a bulk endpoint, which never answers."""
    def d(*body):
        return [len(body) + 1, *body]

    def frame(index, width, height, size=None):
        size = width * height * 2 if size is None else size
        le = lambda v, n: [(v >> (8 * i)) & 0xff for i in range(n)]
        return d(0x24, 0x05, index, 0, *le(width, 2), *le(height, 2), *le(size * 240, 4), *le(size * 240, 4),
                 *le(size, 4), *le(333333, 4), 1, *le(333333, 4))

    yuy2 = [0x59, 0x55, 0x59, 0x32, 0x00, 0x00, 0x10, 0x00, 0x80, 0x00, 0x00, 0xaa, 0x00, 0x38, 0x9b, 0x71]
    fmt = d(0x24, 0x04, 1, 2, *yuy2, 16, 2, 0, 0, 0, 0) + frame(1, 64, 0) + frame(2, 32, 24, frame_bytes)
    header = d(0x24, 0x01, 1, 0, 0, 0x81, 0, 3, 0, 0, 0, 1, 0)
    header[4] = (len(header) + len(fmt)) & 0xff
    vc_header = d(0x24, 0x01, 0x00, 0x01, 13, 0, 0, 0x6c, 0xdc, 0x02, 1, 1)
    body = (d(0x04, 0, 0, 0, 14, 1, 0, 0) + vc_header
            + d(0x04, 1, 0, 1 if bulk else 0, 14, 2, 0, 0) + header + fmt
            + (d(0x05, 0x81, 0x02, 0x40, 0x00, 0) if bulk else [])
            + d(0x04, 1, 1, 1, 14, 2, 0, 0) + d(0x05, 0x81, 0x05, 0, 0, 1)
            + d(0x04, 1, 2, 1, 14, 2, 0, 0) + d(0x05, 0x81, 0x05, 0x00, 0x02, 1))
    config = [9, 2, (9 + len(body)) & 0xff, (9 + len(body)) >> 8, 2, 1, 0, 0x80, 50] + body
    probe = bytearray(26)
    probe[2:4] = b"\x01\x02"
    probe[22:26] = payload.to_bytes(4, "little")
    rules = [{"bmRequestType": 0x21, "bRequest": 0x01, "reply": "ack"},
             {"bmRequestType": 0xa1, "bRequest": 0x81, "reply": probe.hex()}]
    return bytes(config).hex(), rules


def test_a_camera_with_unusable_frames_and_settings(lab, tmp_path):
    """A frame of no lines and an isochronous setting that moves nothing are passed over."""
    config, rules = script_camera()
    path = tmp_path / "camera.json"
    path.write_text(json.dumps({"configurations": [config], "rules": rules}))
    machine = lab.boot(options=[*CARD, "--usb", f"r:script:{path}"])
    assert "video0 at uvideo0" in machine.log
    machine.guest("video/uvc", "every_format_is_well_formed")
    machine.run("dd if=/dev/video0 of=/dev/null bs=2000 count=1", status=1)

    # A frame of no bytes, or of nearly 4 GiB, which rounded up to whole pages in 32 bits was none.
    for size, test in [(0, "no_buffers_for_a_frame_of_no_bytes"), (0xfffff001, "no_buffers_for_a_frame_of_4_gib")]:
        config, rules = script_camera(frame_bytes=size)
        path.write_text(json.dumps({"configurations": [config], "rules": rules}))
        machine.command("usb-unplug", "r")
        machine.command("usb-plug", "r", "script", path)
        machine.expect("video0 at uvideo0", 30)
        machine.guest("video/uvc", test)
    machine.halt()


def test_a_bulk_camera_whose_payload_size_is_out_of_reason(lab, tmp_path):
    """Each bulk read takes one payload of the size the probe commits to. One of no bytes holds no header; one
    of 4 GiB is cut to a frame behind its header, and the frame comes; with a frame of nearly 4 GiB too, no
    read of that size could be allocated. The stream is refused where it cannot run; the machine stays."""
    def payload(frame_id):
        # The usable frame's 1536 bytes behind a two-byte header that ends the frame, in packets of 64.
        data = bytes([2, 2 | frame_id]) + bytes([0x40 + frame_id]) * 1536
        return [data[at:at + 64].hex() for at in range(0, len(data), 64)]

    path = tmp_path / "camera.json"
    machine = lab.boot(options=[*CARD])
    for size, frame, test in [(0, None, "no_stream_for_payloads_no_read_could_take"),
                              (0xffffffff, 0xfffff001, "no_stream_for_payloads_no_read_could_take"),
                              (0xffffffff, None, None)]:
        config, rules = script_camera(frame_bytes=frame, payload=size, bulk=True)
        path.write_text(json.dumps({"configurations": [config], "rules": rules,
                                    "endpoints": {"1": {"queue": payload(0) + payload(1), "repeat": True}}}))
        machine.command("usb-plug", "r", "script", path)
        machine.expect("video0 at uvideo0", 30)
        if test:
            machine.guest("video/uvc", test)
        else:
            machine.run("dd if=/dev/video0 of=/frame bs=2000 count=1")
            assert machine.run("wc -c < /frame").strip() == "1536"
        machine.command("usb-unplug", "r")
        machine.expect("uvideo0: detached", 30)
    machine.run("echo still here")
    machine.halt()


def test_mjpeg_camera(lab, tmp_path):
    subprocess.run(["ffmpeg", "-loglevel", "error", "-f", "lavfi", "-i", f"testsrc=size={WIDTH}x{HEIGHT}:rate=30",
                    "-frames:v", "10", "-c:v", "mjpeg", "-q:v", "5", str(tmp_path / "image%02d.jpg")], check=True)
    images = [(tmp_path / f"image{i:02d}.jpg").read_bytes() for i in range(1, 11)]
    stream = tmp_path / "images.mjpeg"
    stream.write_bytes(b"".join(images))
    source = [hashlib.sha256(i).hexdigest() for i in images]
    disk = lab.root_disk()
    machine = lab.boot(disk, options=[*CARD, "--usb", f"r:uvc:{WIDTH}x{HEIGHT},mjpeg,frames={stream}"])
    machine.guest("video/uvc", "reads_give_whole_images")
    machine.halt()
    data, got = disk.read("/mjpeg.raw"), []
    while data:
        length = int.from_bytes(data[:4], "little")
        got.append(hashlib.sha256(data[4:4 + length]).hexdigest())
        data = data[4 + length:]
    assert in_source_order(got, source)[0] == 0

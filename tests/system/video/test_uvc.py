"""A USB Video Class camera on a bulk endpoint, fed frames that ffmpeg made: what the capture requests say of
it, and the frames that read and the mapped buffers deliver, compared with the source by their hashes."""

import hashlib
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

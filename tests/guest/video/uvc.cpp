// A USB Video Class camera that the system tests plug in, as /dev/video0: 160x120 YUYV frames (and 80x60)
// on a bulk endpoint, at 30 frames a second. What it captures goes to files on the root disk, which the
// system test compares with the frames it fed the camera.
#include "abi/mman.h"
#include "abi/poll.h"
#include "abi/uio.h"
#include "abi/videoio.h"
#include "check.h"

namespace {

constexpr uint32_t WIDTH = 160, HEIGHT = 120, FRAME = WIDTH * HEIGHT * 2;
constexpr uint32_t YUYV = v4l2_fourcc('Y', 'U', 'Y', 'V');
constexpr int FRAMES = 6;

int open_camera(int flags = O_RDWR) { return CHECK_OK(open("/dev/video0", flags)); }

v4l2_format format_of(uint32_t width, uint32_t height, uint32_t type = V4L2_BUF_TYPE_VIDEO_CAPTURE)
{
    v4l2_format f = {};
    f.type = type;
    f.fmt.pix.width = width;
    f.fmt.pix.height = height;
    f.fmt.pix.pixelformat = YUYV;
    return f;
}

void save(const char* path, const uint8_t* data, size_t size)
{
    const int out = CHECK_OK(open(path, O_WRONLY | O_CREAT | O_APPEND, 0644));
    CHECK_EQ(write(out, data, size), ssize_t(size));
    CHECK_OK(close(out));
}

} // namespace

TEST(the_camera_describes_itself)
{
    const int fd = open_camera();
    v4l2_capability cap;
    CHECK_OK(ioctl(fd, VIDIOC_QUERYCAP, &cap));
    CHECK_EQ(cap.capabilities, 0x05000001u);
    CHECK(strncmp(cap.bus_info, "usb:", 4) == 0);
    CHECK_TEXT(cap.driver, "uvideo");

    // Each frame size is an entry of the format list, and a frame size of its own.
    const uint32_t sizes[][2] = {{WIDTH, HEIGHT}, {WIDTH / 2, HEIGHT / 2}};
    for (uint32_t i = 0; i < 2; i++) {
        v4l2_fmtdesc desc = {};
        desc.index = i;
        desc.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        CHECK_OK(ioctl(fd, VIDIOC_ENUM_FMT, &desc));
        CHECK_EQ(desc.pixelformat, YUYV);
        CHECK_EQ(desc.flags, 0u);
        v4l2_frmsizeenum fs = {};
        fs.index = i;
        fs.pixel_format = YUYV;
        CHECK_OK(ioctl(fd, VIDIOC_ENUM_FRAMESIZES, &fs));
        CHECK_EQ(fs.type, V4L2_FRMSIZE_TYPE_DISCRETE);
        CHECK_EQ(fs.discrete.width, sizes[i][0]);
        CHECK_EQ(fs.discrete.height, sizes[i][1]);
    }
    v4l2_fmtdesc desc = {};
    desc.index = 2;
    desc.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    CHECK_ERROR(ioctl(fd, VIDIOC_ENUM_FMT, &desc), EINVAL);

    v4l2_format f = format_of(1000, 1000);
    CHECK_OK(ioctl(fd, VIDIOC_TRY_FMT, &f));
    CHECK_EQ(f.fmt.pix.width, WIDTH);
    CHECK_EQ(f.fmt.pix.height, HEIGHT);
    CHECK_EQ(f.fmt.pix.sizeimage, FRAME);
    CHECK_EQ(f.fmt.pix.bytesperline, WIDTH * 2);
    f = format_of(50, 50);
    CHECK_ERROR(ioctl(fd, VIDIOC_TRY_FMT, &f), EINVAL);
    f = format_of(WIDTH, HEIGHT, 2);
    CHECK_ERROR(ioctl(fd, VIDIOC_S_FMT, &f), EINVAL);
    CHECK_ERROR(ioctl(fd, VIDIOC_TRY_FMT, &f), EINVAL);
    f = format_of(80, 60);
    CHECK_OK(ioctl(fd, VIDIOC_S_FMT, &f));
    CHECK_EQ(f.fmt.pix.sizeimage, FRAME / 4);
    CHECK_OK(ioctl(fd, VIDIOC_G_FMT, &f));
    CHECK_EQ(f.fmt.pix.width, 80u);

    v4l2_streamparm parm = {};
    parm.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    CHECK_OK(ioctl(fd, VIDIOC_G_PARM, &parm));
    CHECK_EQ(parm.parm.capture.capability, V4L2_CAP_TIMEPERFRAME);
    CHECK_EQ(parm.parm.capture.timeperframe.numerator, 1u);
    CHECK_EQ(parm.parm.capture.timeperframe.denominator, 30u);
    v4l2_frmivalenum fi = {};
    fi.pixel_format = YUYV;
    CHECK_OK(ioctl(fd, VIDIOC_ENUM_FRAMEINTERVALS, &fi));
    CHECK_EQ(fi.discrete.denominator, 15u);
    fi.index = 1;
    CHECK_ERROR(ioctl(fd, VIDIOC_ENUM_FRAMEINTERVALS, &fi), EINVAL);
    v4l2_input input = {};
    CHECK_OK(ioctl(fd, VIDIOC_ENUMINPUT, &input));
    CHECK_TEXT(input.name, "Camera");
    CHECK_EQ(input.type, V4L2_INPUT_TYPE_CAMERA);
    CHECK_OK(close(fd));

    // A read-only file may not change the format.
    const int reader = open_camera(O_RDONLY);
    f = format_of(WIDTH, HEIGHT);
    CHECK_ERROR(ioctl(reader, VIDIOC_S_FMT, &f), EPERM);
    CHECK_OK(close(reader));
}

// A camera has one input and no standard; of its controls the processing unit's reach the device.
TEST(standards_inputs_and_controls)
{
    const int fd = open_camera();
    v4l2_standard std = {};
    CHECK_OK(ioctl(fd, VIDIOC_ENUMSTD, &std));
    CHECK_TEXT(std.name, "webcam");
    std.index = 1;
    CHECK_ERROR(ioctl(fd, VIDIOC_ENUMSTD, &std), EINVAL);
    uint64_t id = 1;
    CHECK_OK(ioctl(fd, VIDIOC_G_STD, &id));
    CHECK_EQ(id, 0u);
    id = 0;
    CHECK_OK(ioctl(fd, VIDIOC_S_STD, &id));
    id = V4L2_STD_NTSC_M;
    CHECK_ERROR(ioctl(fd, VIDIOC_S_STD, &id), EINVAL);
    int32_t input = 5;
    CHECK_OK(ioctl(fd, VIDIOC_G_INPUT, &input));
    CHECK_EQ(input, 0);
    CHECK_OK(ioctl(fd, VIDIOC_S_INPUT, &input));
    input = 1;
    CHECK_ERROR(ioctl(fd, VIDIOC_S_INPUT, &input), EINVAL);

    v4l2_queryctrl q = {};
    q.id = V4L2_CID_BASE;
    CHECK_ERROR(ioctl(fd, VIDIOC_QUERYCTRL, &q), EINVAL);
    v4l2_control c = {V4L2_CID_BASE, 40}; // brightness
    CHECK_OK(ioctl(fd, VIDIOC_S_CTRL, &c));
    c = {V4L2_CID_BASE + 27, 7}; // sharpness
    CHECK_OK(ioctl(fd, VIDIOC_G_CTRL, &c));
    CHECK_EQ(c.value, 0);
    c = {V4L2_CID_BASE + 1, 7}; // contrast: not one the driver serves
    CHECK_ERROR(ioctl(fd, VIDIOC_S_CTRL, &c), EINVAL);
    v4l2_tuner tuner = {};
    CHECK_ERROR(ioctl(fd, VIDIOC_G_TUNER, &tuner), ENOTTY);

    // Poll starts the stream for reading, and says when a frame is there.
    pollfd p = {fd, POLLIN, 0};
    int ready = 0;
    for (int i = 0; i < 100 && ready == 0; i++)
        ready = CHECK_OK(poll(&p, 1, 100));
    CHECK_EQ(ready, 1);
    CHECK_EQ(p.revents, POLLIN);
    CHECK_OK(close(fd));
}

// Every open starts from the default format; each read returns one whole frame.
TEST(reads_give_whole_frames)
{
    const int fd = open_camera(O_RDONLY);
    static uint8_t frame[FRAME + 100];
    for (int i = 0; i < FRAMES; i++) {
        CHECK_EQ(read(fd, frame, sizeof frame), ssize_t(FRAME));
        save("/read.raw", frame, FRAME);
    }
    CHECK_OK(close(fd));
}

TEST(mapped_buffers_are_queued_and_dequeued)
{
    v4l2_requestbuffers req = {};
    req.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    req.memory = V4L2_MEMORY_MMAP;
    // Buffers handed out and not queued are the process's: a new request waits for the next open.
    for (auto [asked, given] : {std::pair{0u, 2u}, {1u, 2u}, {100u, 32u}, {4u, 4u}}) {
        const int fd = open_camera();
        req.count = asked;
        CHECK_OK(ioctl(fd, VIDIOC_REQBUFS, &req));
        CHECK_EQ(req.count, given);
        CHECK_ERROR(ioctl(fd, VIDIOC_REQBUFS, &req), EBUSY);
        CHECK_OK(close(fd));
    }
    const int fd = open_camera(O_RDWR | O_NONBLOCK);
    req.memory = 2;
    CHECK_ERROR(ioctl(fd, VIDIOC_REQBUFS, &req), EINVAL);
    req.memory = V4L2_MEMORY_MMAP;
    req.count = 4;
    CHECK_OK(ioctl(fd, VIDIOC_REQBUFS, &req));

    uint8_t* maps[4];
    for (uint32_t i = 0; i < 4; i++) {
        v4l2_buffer b = {};
        b.index = i;
        b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        CHECK_OK(ioctl(fd, VIDIOC_QUERYBUF, &b));
        v4l2_buffer50 old = {};
        old.index = i;
        old.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        CHECK_OK(ioctl(fd, VIDIOC_QUERYBUF50, &old));
        CHECK_EQ(old.offset, b.offset);
        CHECK_EQ(old.length, b.length);
        CHECK_EQ(old.flags, b.flags);
        CHECK_EQ(b.flags, V4L2_BUF_FLAG_MAPPED);
        CHECK_EQ(b.length, (FRAME + 4095) / 4096 * 4096);
        maps[i] =
            static_cast<uint8_t*>(CHECK_OK(mmap(nullptr, b.length, PROT_READ, MAP_SHARED, fd, b.offset)));
        b.memory = V4L2_MEMORY_MMAP;
        CHECK_OK(ioctl(fd, VIDIOC_QBUF, &b));
        CHECK_EQ(b.flags & V4L2_BUF_FLAG_QUEUED, V4L2_BUF_FLAG_QUEUED);
        CHECK_ERROR(ioctl(fd, VIDIOC_QBUF, &b), EINVAL);
    }
    v4l2_buffer b = {};
    b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    b.memory = V4L2_MEMORY_MMAP;
    CHECK_ERROR(ioctl(fd, VIDIOC_DQBUF, &b), EWOULDBLOCK);
    // The buffers are queued but mapped: they cannot be given up.
    CHECK_ERROR(ioctl(fd, VIDIOC_REQBUFS, &req), EBUSY);

    int32_t type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    CHECK_OK(ioctl(fd, VIDIOC_STREAMON, &type));
    uint32_t last_sequence = 0;
    for (int n = 0; n < FRAMES; n++) {
        // The old layout and the new one take turns.
        const bool old_layout = n % 2;
        v4l2_buffer got = {};
        for (;;) {
            int result;
            if (old_layout) {
                v4l2_buffer50 old = {};
                old.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
                old.memory = V4L2_MEMORY_MMAP;
                result = ioctl(fd, VIDIOC_DQBUF50, &old);
                got.index = old.index;
                got.bytesused = old.bytesused;
                got.sequence = old.sequence;
                got.flags = old.flags;
            } else {
                got = {};
                got.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
                got.memory = V4L2_MEMORY_MMAP;
                result = ioctl(fd, VIDIOC_DQBUF, &got);
            }
            if (result == 0)
                break;
            CHECK_EQ(errno, EWOULDBLOCK);
            sleep_ms(20);
        }
        CHECK_EQ(got.bytesused, FRAME);
        CHECK_EQ(got.flags & (V4L2_BUF_FLAG_DONE | V4L2_BUF_FLAG_QUEUED), V4L2_BUF_FLAG_DONE);
        if (n > 0)
            CHECK(got.sequence > last_sequence);
        last_sequence = got.sequence;
        save("/mapped.raw", maps[got.index], FRAME);
        got.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        got.memory = V4L2_MEMORY_MMAP;
        CHECK_OK(ioctl(fd, VIDIOC_QBUF, &got));
    }
    CHECK_OK(ioctl(fd, VIDIOC_STREAMOFF, &type));
    for (uint8_t* map : maps)
        CHECK_OK(munmap(map, (FRAME + 4095) / 4096 * 4096));
    CHECK_OK(close(fd));
}

// Frame memory handed to a new file holds nothing of what an earlier one captured, nor of what the kernel
// kept in those pages before.
TEST(new_buffers_hold_no_old_frame)
{
    int fd = open_camera(O_RDONLY);
    static uint8_t frame[FRAME];
    CHECK_EQ(read(fd, frame, sizeof frame), ssize_t(FRAME));
    CHECK_OK(close(fd));

    fd = open_camera();
    v4l2_requestbuffers req = {};
    req.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    req.memory = V4L2_MEMORY_MMAP;
    req.count = 4;
    CHECK_OK(ioctl(fd, VIDIOC_REQBUFS, &req));
    for (uint32_t i = 0; i < req.count; i++) {
        v4l2_buffer b = {};
        b.index = i;
        b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        CHECK_OK(ioctl(fd, VIDIOC_QUERYBUF, &b));
        const auto* map = static_cast<const uint8_t*>(
            CHECK_OK(mmap(nullptr, b.length, PROT_READ, MAP_SHARED, fd, b.offset)));
        uint32_t nonzero = 0;
        for (uint32_t at = 0; at < b.length; at++)
            nonzero += map[at] != 0;
        CHECK_EQ(nonzero, 0u);
        CHECK_OK(munmap(const_cast<uint8_t*>(map), b.length));
    }
    CHECK_OK(close(fd));
}

// The system test has damaged the first payload the camera sends: that frame lacks its bytes, the next is
// whole.
TEST(a_damaged_payload_shortens_one_frame)
{
    constexpr uint32_t PAYLOAD = 4096 - 12;
    const int fd = open_camera(O_RDONLY);
    static uint8_t frame[FRAME];
    CHECK_EQ(read(fd, frame, sizeof frame), ssize_t(FRAME - PAYLOAD));
    CHECK_EQ(read(fd, frame, sizeof frame), ssize_t(FRAME));
    CHECK_OK(close(fd));
}

static int start_mapped_stream(int flags, int buffers)
{
    const int fd = open_camera(flags);
    v4l2_requestbuffers req = {};
    req.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    req.memory = V4L2_MEMORY_MMAP;
    req.count = uint32_t(buffers);
    CHECK_OK(ioctl(fd, VIDIOC_REQBUFS, &req));
    for (int i = 0; i < buffers; i++) {
        v4l2_buffer b = {};
        b.index = uint32_t(i);
        b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        b.memory = V4L2_MEMORY_MMAP;
        CHECK_OK(ioctl(fd, VIDIOC_QBUF, &b));
    }
    int32_t type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    CHECK_OK(ioctl(fd, VIDIOC_STREAMON, &type));
    return fd;
}

// The camera sends nothing: stopping does not wait for it.
TEST(a_silent_camera_stops_at_once)
{
    int32_t type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    int fd = start_mapped_stream(O_RDWR, 2);
    sleep_ms(300);
    int64_t start = now_us();
    CHECK_OK(ioctl(fd, VIDIOC_STREAMOFF, &type));
    CHECK((now_us() - start) / 1000 < 1500);
    CHECK_OK(ioctl(fd, VIDIOC_STREAMON, &type));
    sleep_ms(300);
    start = now_us();
    CHECK_OK(close(fd));
    CHECK((now_us() - start) / 1000 < 1500);

    // A reader waiting for a frame is woken by the unplugging; the system test pulls the camera out.
    fd = start_mapped_stream(O_RDWR, 2);
    printf("streaming\n");
    v4l2_buffer b = {};
    b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    b.memory = V4L2_MEMORY_MMAP;
    CHECK_EQ(ioctl(fd, VIDIOC_DQBUF, &b), -1);
    printf("woken at %lld ms\n", (long long)(now_us() / 1000));
    (void)close(fd);
}

// A reader and a poller that wait for a frame of a silent camera while the system test unplugs it: both end
// at once, and the file closes afterwards. A camera has no read filter: to kqueue it is always ready.
TEST(waiters_when_the_camera_goes) { check_waiters_end_at_unplug(open_camera(O_RDONLY), FRAME, EIO, false); }

// A reader of a silent camera is stopped when the system test unplugs it, and goes on a minute later: only
// then may the unit go.
TEST(a_stopped_reader_when_the_camera_goes)
{
    check_a_stopped_reader_at_unplug(open_camera(O_RDONLY), FRAME, EIO);
}

// Two threads read one camera in pieces, each piece through many small segments so that switches often cut
// a copy. The system test numbers each word of its frames, (frame << 16) | word: every piece must be words of
// one frame from a piece boundary on, and no piece may reach both readers.
namespace {

constexpr size_t PIECE = 1024, SEGMENT = 4, PIECE_WORDS = PIECE / 4;
constexpr uint32_t NUMBERED = 400; // frames in the file, more than the camera sends meanwhile
constexpr int PIECES_EACH = 300;

struct piece_readers {
    int fd;
    uint8_t seen[NUMBERED][(FRAME + PIECE - 1) / PIECE];
    const char* failure;
    uint32_t word;
} readers;

void read_pieces(void*)
{
    uint32_t words[PIECE_WORDS];
    iovec segments[PIECE / SEGMENT];
    for (size_t i = 0; i < countof(segments); i++)
        segments[i] = {reinterpret_cast<uint8_t*>(words) + i * SEGMENT, SEGMENT};
    for (int n = 0; n < PIECES_EACH && !readers.failure;) {
        const ssize_t got = readv(readers.fd, segments, int(countof(segments)));
        if (got < 0 && errno == EWOULDBLOCK)
            continue;
        n++;
        const uint32_t frame = words[0] >> 16, word = words[0] & 0xffff;
        if (got <= 0 || got % 4 != 0)
            readers.failure = "a read of no whole words";
        else if (frame >= NUMBERED || word % PIECE_WORDS != 0)
            readers.failure = "a piece that starts off its boundary";
        for (size_t k = 1; !readers.failure && k < size_t(got) / 4; k++)
            if (words[k] != words[0] + k)
                readers.failure = "a piece of words out of order";
        if (!readers.failure && readers.seen[frame][word / PIECE_WORDS]++)
            readers.failure = "a piece read twice";
        if (readers.failure)
            readers.word = words[0];
    }
}

} // namespace

TEST(two_readers_share_the_pieces)
{
    readers.fd = open_camera(O_RDONLY | O_NONBLOCK);
    const lwpid_t other = start_thread(read_pieces);
    read_pieces(nullptr);
    join_thread(other);
    if (readers.failure)
        printf("%s: word %#x\n", readers.failure, readers.word);
    CHECK(!readers.failure);
    CHECK_OK(close(readers.fd));
}

// A buffer still mapped after its file is closed and its camera is gone shows the frame it held.
TEST(a_mapping_outlives_its_unit)
{
    const int fd = start_mapped_stream(O_RDWR, 2);
    v4l2_buffer b = {};
    b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    b.memory = V4L2_MEMORY_MMAP;
    CHECK_OK(ioctl(fd, VIDIOC_DQBUF, &b));
    const uint32_t length = (FRAME + 4095) / 4096 * 4096;
    auto* map = static_cast<uint8_t*>(CHECK_OK(mmap(nullptr, length, PROT_READ, MAP_SHARED, fd, b.offset)));
    static uint8_t copy[FRAME];
    memcpy(copy, map, FRAME);
    CHECK_OK(close(fd));
    printf("mapped\n");
    for (int i = 0; i < 100 && access("/dev/video0", F_OK) == 0; i++) {
        const int again = open("/dev/video0", O_RDONLY);
        if (again < 0) {
            CHECK_EQ(errno, ENXIO);
            break;
        }
        (void)close(again);
        sleep_ms(100);
    }
    sleep_ms(500);
    CHECK(memcmp(map, copy, FRAME) == 0);
    CHECK_OK(munmap(map, length));
}

// A camera of MJPEG images: the format is listed as compressed, and each read is one image, of its own
// length, saved after a 4-byte length.
TEST(reads_give_whole_images)
{
    const int fd = open_camera(O_RDONLY);
    v4l2_fmtdesc desc = {};
    desc.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    CHECK_OK(ioctl(fd, VIDIOC_ENUM_FMT, &desc));
    CHECK_EQ(desc.pixelformat, v4l2_fourcc('M', 'J', 'P', 'G'));
    CHECK_EQ(desc.flags, V4L2_FMT_FLAG_COMPRESSED);
    static uint8_t image[FRAME];
    for (int i = 0; i < FRAMES; i++) {
        const ssize_t n = CHECK_OK(read(fd, image, sizeof image));
        const uint32_t length = uint32_t(n);
        save("/mjpeg.raw", reinterpret_cast<const uint8_t*>(&length), sizeof length);
        save("/mjpeg.raw", image, length);
    }
    CHECK_OK(close(fd));
}

// Whatever a camera's descriptors said: each format, frame size and interval it lists is described within
// its record, a format can be tried and set, and buffers can be asked for, mapped, queued and given back.
// Nothing streams. Prints how many formats and frame sizes there are.
TEST(every_format_is_well_formed)
{
    // A camera that does not take its own probe and commit cannot be opened.
    const int fd = open("/dev/video0", O_RDWR);
    if (fd == -1) {
        CHECK_EQ(errno, EIO);
        printf("not opened\n");
        return;
    }
    v4l2_capability cap;
    CHECK_OK(ioctl(fd, VIDIOC_QUERYCAP, &cap));
    CHECK(memchr(cap.card, 0, sizeof cap.card) != nullptr);
    int formats = 0, sizes = 0;
    v4l2_fmtdesc desc = {};
    desc.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    for (; formats < 64; formats++) {
        desc.index = uint32_t(formats);
        if (ioctl(fd, VIDIOC_ENUM_FMT, &desc) == -1) {
            CHECK_EQ(errno, EINVAL);
            break;
        }
        CHECK(memchr(desc.description, 0, sizeof desc.description) != nullptr);
        v4l2_frmsizeenum size = {};
        size.pixel_format = desc.pixelformat;
        for (uint32_t i = 0; i < 256; i++, sizes++) {
            size.index = i;
            if (ioctl(fd, VIDIOC_ENUM_FRAMESIZES, &size) == -1) {
                CHECK_EQ(errno, EINVAL);
                break;
            }
            v4l2_frmivalenum interval = {};
            interval.pixel_format = desc.pixelformat;
            interval.width = size.discrete.width;
            interval.height = size.discrete.height;
            if (ioctl(fd, VIDIOC_ENUM_FRAMEINTERVALS, &interval) == -1)
                CHECK_EQ(errno, EINVAL);
            v4l2_format f = format_of(size.discrete.width, size.discrete.height);
            f.fmt.pix.pixelformat = desc.pixelformat;
            if (ioctl(fd, VIDIOC_TRY_FMT, &f) == -1)
                CHECK_EQ(errno, EINVAL);
        }
    }
    CHECK(formats < 64);
    v4l2_format f = {};
    f.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    if (ioctl(fd, VIDIOC_G_FMT, &f) == 0 && ioctl(fd, VIDIOC_S_FMT, &f) == 0) {
        v4l2_requestbuffers req = {};
        req.count = 2;
        req.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        req.memory = V4L2_MEMORY_MMAP;
        if (ioctl(fd, VIDIOC_REQBUFS, &req) == 0) {
            for (uint32_t i = 0; i < req.count; i++) {
                v4l2_buffer b = {};
                b.index = i;
                b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
                b.memory = V4L2_MEMORY_MMAP;
                CHECK_OK(ioctl(fd, VIDIOC_QUERYBUF, &b));
                void* p = CHECK_OK(mmap(nullptr, b.length, PROT_READ, MAP_SHARED, fd, b.offset));
                CHECK_OK(munmap(p, b.length));
                CHECK_OK(ioctl(fd, VIDIOC_QBUF, &b)); // buffers are given up queued
            }
            req.count = 0;
            CHECK_OK(ioctl(fd, VIDIOC_REQBUFS, &req));
        } else {
            CHECK(errno == ENOMEM || errno == EINVAL);
        }
    }
    printf("formats %d, frame sizes %d\n", formats, sizes);
    CHECK_OK(close(fd));
}

namespace {

// Asks for two buffers of the camera's default frame, which the system test made one no buffer can hold.
void refused_buffers(int error)
{
    const int fd = open_camera();
    v4l2_requestbuffers req = {};
    req.count = 2;
    req.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    req.memory = V4L2_MEMORY_MMAP;
    CHECK_ERROR(ioctl(fd, VIDIOC_REQBUFS, &req), error);
    static char frame[64];
    CHECK_EQ(read(fd, frame, sizeof frame), -1);
    CHECK_EQ(errno, error);
    CHECK_OK(close(fd));
}

} // namespace

TEST(no_buffers_for_a_frame_of_no_bytes) { refused_buffers(EINVAL); }
TEST(no_buffers_for_a_frame_of_4_gib) { refused_buffers(ENOMEM); }

// The system test made the camera's committed payload size one that no read of a bulk stream could take.
TEST(no_stream_for_payloads_no_read_could_take)
{
    const int fd = open_camera();
    int32_t type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    CHECK_ERROR(ioctl(fd, VIDIOC_STREAMON, &type), EINVAL);
    CHECK_OK(close(fd));
}

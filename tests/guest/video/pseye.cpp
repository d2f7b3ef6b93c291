// The PlayStation Eye that the system tests plug in, as /dev/video0: two frames read whole into a file on
// the root disk, which the system test compares with what it fed the camera, and a stop that comes at once.
#include "abi/videoio.h"
#include "check.h"

namespace {

constexpr uint32_t FRAME = 640 * 480 * 2;

} // namespace

TEST(two_frames_and_a_prompt_stop)
{
    const int fd = CHECK_OK(open("/dev/video0", O_RDONLY));
    v4l2_format f = {};
    f.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    f.fmt.pix.width = 320;
    f.fmt.pix.height = 240;
    CHECK_OK(ioctl(fd, VIDIOC_TRY_FMT, &f));
    CHECK_EQ(f.fmt.pix.width, 640u);
    CHECK_EQ(f.fmt.pix.sizeimage, FRAME);
    v4l2_streamparm parm = {};
    parm.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    CHECK_OK(ioctl(fd, VIDIOC_G_PARM, &parm));
    CHECK_EQ(parm.parm.capture.timeperframe.denominator, 60u);

    static uint8_t frame[FRAME];
    const int out = CHECK_OK(open("/pseye.raw", O_WRONLY | O_CREAT | O_TRUNC, 0644));
    for (int i = 0; i < 2; i++) {
        CHECK_EQ(read(fd, frame, sizeof frame), ssize_t(FRAME));
        CHECK_EQ(write(out, frame, sizeof frame), ssize_t(FRAME));
    }
    CHECK_OK(close(out));
    int32_t type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    const int64_t start = now_us();
    CHECK_OK(ioctl(fd, VIDIOC_STREAMOFF, &type));
    CHECK((now_us() - start) / 1000 < 1500);
    CHECK_OK(close(fd));
}

// The video framework over a stand-in capture driver whose start of its transfer sleeps, as a camera's
// choice of alternate setting does: what reaches the driver while the stream is being started.
#include "abi/errno.h"
#include "abi/stat.h"
#include "abi/videoio.h"
#include "dev/video/video_if.h"
#include "kern/device/device.h"
#include "kern/device/devsw.h"
#include "kern/fd/file.h"
#include "kern/fd/uio.h"
#include "kern/log/printf.h"
#include "kern/proc/proc.h"
#include "kern/sync/sleepq.h"
#include "kern/time/time.h"
#include "kern/vfs/vnode.h"
#include "kernel_test.h"
#include "test_thread.h"

extern const cdevsw video_cdevsw;

namespace {

struct camera {
    int starts, stops;
    device* video;
};
camera cam;

constexpr uint32_t WIDTH = 8, HEIGHT = 8, SAMPLE_SIZE = WIDTH * HEIGHT * 2;

int get_format(void*, video_format* format)
{
    *format = {};
    format->width = WIDTH;
    format->height = HEIGHT;
    format->sample_size = SAMPLE_SIZE;
    format->stride = WIDTH * 2;
    return 0;
}

int start_transfer(void*)
{
    cam.starts++;
    kpause("vstart", false, max(hz / 10, 2), nullptr);
    return 0;
}

int stop_transfer(void*)
{
    cam.stops++;
    return 0;
}

constexpr video_hw_if camera_if = {
    .get_format = get_format, .start_transfer = start_transfer, .stop_transfer = stop_transfer};

void videosim_attach(device_t, device_t self, void*)
{
    aprint_normal("\n");
    cam.video = video_attach_mi(&camera_if, self, &cam);
}

constinit cfattach videosim_ca = {.name = "videosim", .private_size = sizeof(int), .attach = videosim_attach};

// Attached when a test first asks for it, so that other tests see the machine as it boots. Null if it
// could not be.
device* camera_unit()
{
    static constinit cfdata entry = {.name = "videosim", .attachment = "videosim", .state = CFSTATE_STAR};
    static bool attached;
    if (!attached) {
        attached = true;
        if (config_cfattach_attach("videosim", &videosim_ca) != 0 || !config_attach_pseudo(&entry))
            aprint_error("videosim: cannot attach\n");
    }
    return cam.video;
}

} // namespace

void videosimattach(int) {} // the unit attaches when the test first asks for it

// A first read and a STREAMON at once: the one that comes second finds the stream started, or starting,
// and waits for it rather than starting it again.
KERNEL_TEST(video_stream_started_by_two_at_once_starts_once)
{
    device* unit = camera_unit();
    CHECK(unit != nullptr);
    const dev_t dev = makedev(cdevsw_lookup_major(&video_cdevsw), device_unit(unit));
    CHECK_EQ(video_cdevsw.open(dev, FREAD, S_IFCHR, curlwp), 0);
    cam.starts = cam.stops = 0;
    int read_error = -1, on_error = -1;
    {
        test_thread reader([&] {
            uint8_t sample[SAMPLE_SIZE];
            single_uio io(UIO_READ, sample, sizeof sample);
            read_error = video_cdevsw.read(dev, &io, VIO_NDELAY);
        });
        settle(1);
        int32_t type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        on_error = video_cdevsw.ioctl(dev, VIDIOC_STREAMON, &type, FREAD, curlwp);
    }
    const int starts = cam.starts;
    CHECK_EQ(video_cdevsw.close(dev, FREAD, S_IFCHR, curlwp), 0);
    CHECK_EQ(read_error, EWOULDBLOCK);
    CHECK_EQ(on_error, 0);
    CHECK_EQ(starts, 1);
    CHECK_EQ(cam.stops, 1);
}

// The PlayStation Eye camera: a bridge on USB with an image sensor behind it on a two-wire register bus
// (SCCB) that bridge registers drive. The driver sets both up at attach, offers one format, 640x480 YUY2 at
// 60 frames a second, and reads the stream with a kernel thread, in chunks of 2048 bytes that each carry a
// 12-byte header.
#include "dev/usb/usbdi.h"
#include "dev/usb/usbdivar.h"
#include "dev/video/video_if.h"
#include "kern/device/device.h"
#include "kern/device/pmf.h"
#include "kern/log/printf.h"
#include "kern/module/module.h"
#include "kern/sched/kthread.h"
#include "kern/sync/condvar.h"
#include "kern/sync/mutex.h"
#include "kern/time/time.h"
#include "lib/text_format.h"

namespace {

// Feeds camera frames to the video layer. Attach opens the bulk-in pipe, programs bridge and
// sensor from the tables and registers pseye_hw_if, whose functions get the softc as their handle.
// Open and close switch the LED and the stream, while starting a transfer creates a thread that
// reads into one buffer and splits it into payloads. The flags running and thread, under the
// softc's lock, tie the thread to stop_thread, which must have returned before the pipe and
// transfer are torn down.
constexpr uint16_t PSEYE_VENDOR = 0x1415, PSEYE_PRODUCT = 0x2000;
constexpr uint8_t PSEYE_INTERFACE_CLASS = 0xff;
constexpr uint8_t PSEYE_REQUEST = 0x01;
// 618496 bytes, or 302 chunks of 2048. Each full chunk carries 2036 bytes of picture and a frame
// is 614400, so 302 chunks are just enough for one frame.
constexpr uint32_t BUFFER_LENGTH = 0x97000;
constexpr uint32_t READ_TIMEOUT_MS = 1000;
constexpr uint32_t CHUNK = 2048, HEADER = 12;
// Bits of the second header byte, tested in pseye_submit_payload.
constexpr uint8_t HEADER_EOF = 0x02, HEADER_DATA = 0x04, HEADER_ERROR = 0x40;

constexpr uint32_t WIDTH = 640, HEIGHT = 480, FRAME = WIDTH * HEIGHT * 2;
constexpr uint32_t FRAMES_PER_SECOND = 60;

// Bridge registers.
constexpr uint8_t REG_STREAM = 0xe0, REG_LED_DIR = 0x21, REG_LED = 0x23, LED_BIT = 0x80;
constexpr uint8_t STREAM_ON = 0x00, STREAM_OFF = 0x09;
// A sensor write goes through these bridge registers: the sensor's register number, the value, a
// command to start, then a status to poll.
constexpr uint8_t SCCB_REGISTER = 0xf2, SCCB_VALUE = 0xf3, SCCB_COMMAND = 0xf5, SCCB_STATUS = 0xf6;
constexpr uint8_t SCCB_START = 0x37, SCCB_DONE = 0x00, SCCB_FAILED = 0x04;
constexpr int SCCB_TRIES = 6;

struct reg_write {
    uint8_t reg, value;
    bool verify; // read back, and it must match
};

// Applied strictly in order. Some registers appear several times with different values, such as
// 0xe7 with 0x3a, 0x3e and 0x2e, so entries must not be sorted or merged. Those marked false are
// written without a read back.
constexpr reg_write bridge_init[] = {
    {0xe7, 0x3a, true},  {0xf1, 0x60, false}, {0xf1, 0x60, false}, {0xf1, 0x60, false}, {0xf1, 0x42, false},
    {0xc2, 0x0c, true},  {0x88, 0xf8, true},  {0xc3, 0x69, true},  {0x89, 0xff, true},  {0x76, 0x03, true},
    {0x92, 0x01, true},  {0x93, 0x18, true},  {0x94, 0x10, true},  {0x95, 0x10, true},  {0xe2, 0x00, true},
    {0xe7, 0x3e, true},  {0x96, 0x00, true},  {0x97, 0x20, false}, {0x97, 0x20, false}, {0x97, 0x20, false},
    {0x97, 0x0a, false}, {0x97, 0x3f, false}, {0x97, 0x4a, false}, {0x97, 0x20, false}, {0x97, 0x15, false},
    {0x97, 0x0b, false}, {0x8e, 0x40, true},  {0x1f, 0x81, true},  {0x34, 0x05, true},  {0xe3, 0x04, true},
    {0x88, 0x00, true},  {0x89, 0x00, true},  {0x76, 0x00, true},  {0xe7, 0x2e, true},  {0x31, 0xf9, true},
    {0x25, 0x42, true},  {0x21, 0xf0, true},  {0x1c, 0x00, false}, {0x1d, 0x40, false}, {0x1d, 0x02, false},
    {0x1d, 0x00, false}, {0x1d, 0x02, false}, {0x1d, 0x58, false}, {0x1d, 0x00, false}, {0x1c, 0x0a, false},
    {0x1d, 0x08, false}, {0x1d, 0x0e, false}, {0x8d, 0x1c, true},  {0x8e, 0x80, true},  {0xe5, 0x04, true},
};

struct sccb_write {
    uint8_t reg, value;
};

// These have no verify flag: the only check is the status the bridge reports for each write.
constexpr sccb_write sensor_init[] = {
    {0x12, 0x80}, {0x11, 0x01}, {0x11, 0x01}, {0x11, 0x01}, {0x11, 0x01}, {0x11, 0x01}, {0x11, 0x01},
    {0x11, 0x01}, {0x11, 0x01}, {0x11, 0x01}, {0x11, 0x01}, {0x11, 0x01}, {0x3d, 0x03}, {0x17, 0x26},
    {0x18, 0xa0}, {0x19, 0x07}, {0x1a, 0xf0}, {0x32, 0x00}, {0x29, 0xa0}, {0x2c, 0xf0}, {0x65, 0x20},
    {0x11, 0x01}, {0x42, 0x7f}, {0x63, 0xe0}, {0x64, 0xff}, {0x66, 0x00}, {0x13, 0xf0}, {0x0d, 0x41},
    {0x0f, 0xc5}, {0x14, 0x11}, {0x22, 0x7f}, {0x23, 0x03}, {0x24, 0x40}, {0x25, 0x30}, {0x26, 0xa1},
    {0x2a, 0x00}, {0x2b, 0x00}, {0x6b, 0xaa}, {0x13, 0xff}, {0x90, 0x05}, {0x91, 0x01}, {0x92, 0x03},
    {0x93, 0x00}, {0x94, 0x60}, {0x95, 0x3c}, {0x96, 0x24}, {0x97, 0x1e}, {0x98, 0x62}, {0x99, 0x80},
    {0x9a, 0x1e}, {0x9b, 0x08}, {0x9c, 0x20}, {0x9e, 0x81}, {0xa6, 0x04}, {0x7e, 0x0c}, {0x7f, 0x16},
    {0x80, 0x2a}, {0x81, 0x4e}, {0x82, 0x61}, {0x83, 0x6f}, {0x84, 0x7b}, {0x85, 0x86}, {0x86, 0x8e},
    {0x87, 0x97}, {0x88, 0xa4}, {0x89, 0xaf}, {0x8a, 0xc5}, {0x8b, 0xd7}, {0x8c, 0xe8}, {0x8d, 0x20},
    {0x0c, 0x90},
};

constexpr reg_write bridge_window[] = {{0xc0, 0x50, true}, {0xc1, 0x3c, true}, {0xc2, 0x0c, true}};

// Sent after bridge_window. It overrides some of sensor_init, for example 0x0c from 0x90 to 0xd0
// and 0x14 from 0x11 to 0x41, so the two lists cannot change places.
constexpr sccb_write sensor_final[] = {
    {0x2b, 0x00}, {0x22, 0x7f}, {0x23, 0x03}, {0x11, 0x01}, {0x0c, 0xd0}, {0x64, 0xff},
    {0x0d, 0x41}, {0x14, 0x41}, {0x0e, 0xcd}, {0xac, 0xbf}, {0x8e, 0x00}, {0x0c, 0xd0},
};

// The numbers follow from 640x480 at two bytes a pixel: a stride of 1280 and a sample size of
// 614400. The aspect holds 4 in its low byte and 3 in the next.
constexpr video_format fixed_format = {
    .pixel_format = VIDEO_FORMAT_YUY2,
    .width = WIDTH,
    .height = HEIGHT,
    .aspect = 4 | 3 << 8,
    .sample_size = FRAME,
    .stride = WIDTH * 2,
    .color_primaries = 0,
    .gamma_function = 0,
    .color_matrix = 0,
    .interlace_flags = 1,
    .priv = 0,
};

} // namespace

struct pseye_softc {
    device* dev;
    usbd_device* udev;
    usbd_interface* iface;
    // Null until the video layer attaches, and again once that child is detached.
    device* videodev;
    bool running; // asked to run
    // Set by the starter before the thread exists and cleared by the thread as it leaves. It can
    // outlast running, and stop_thread waits on this one.
    bool thread;  // the thread is alive
    // Signalled when the thread has cleared its flag.
    condvar cv;
    mutex lock;
    // Null when not open; stop_thread and pseye_detach test it, so failure paths must reset it.
    usbd_pipe* bulkin_pipe;
    usbd_xfer* bulkin_xfer;
    uint8_t bulkin;
    // Memory of bulkin_xfer, not a separate allocation: it goes away with the transfer.
    uint8_t* buffer;
    uint32_t buflen;
    // Ends the thread's loop and makes opening fail with EIO.
    bool dying;
    char businfo[32];
};

// Reads one register with a one-byte vendor request. A failed request is logged and yields 0xff,
// which the SCCB poll takes as neither done nor failed, so it tries again.
static uint8_t pseye_getreg(pseye_softc* sc, uint8_t reg)
{
    const usb_device_request req = {.bmRequestType = UT_READ_VENDOR_DEVICE,
                                    .bRequest = PSEYE_REQUEST,
                                    .wValue = 0,
                                    .wIndex = reg,
                                    .wLength = 1};
    uint8_t value = 0;
    if (const usbd_status err = usbd_do_request(sc->udev, &req, &value)) {
        aprint_error_dev(sc->dev, "couldn't read reg 0x%04x: %s\n", reg, usbd_errstr(err));
        return 0xff;
    }
    return value;
}

// A failure is only logged; a caller that has to know must read the register back, as write_bridge
// does.
static void pseye_setreg(pseye_softc* sc, uint8_t reg, uint8_t value)
{
    const usb_device_request req = {.bmRequestType = UT_WRITE_VENDOR_DEVICE,
                                    .bRequest = PSEYE_REQUEST,
                                    .wValue = 0,
                                    .wIndex = reg,
                                    .wLength = 1};
    if (const usbd_status err = usbd_do_request(sc->udev, &req, &value))
        aprint_error_dev(sc->dev, "couldn't write reg 0x%04x: %s\n", reg, usbd_errstr(err));
}

static void pseye_sccb_setreg(pseye_softc* sc, uint8_t reg, uint8_t value)
{
    pseye_setreg(sc, SCCB_REGISTER, reg);
    pseye_setreg(sc, SCCB_VALUE, value);
    // The command comes last because it starts the bus cycle with the register and value already
    // loaded.
    pseye_setreg(sc, SCCB_COMMAND, SCCB_START);
    // Up to six reads, with no delay but the USB requests themselves. Any status other than done
    // or failed counts as still busy.
    for (int i = 0; i < SCCB_TRIES; i++) {
        const uint8_t status = pseye_getreg(sc, SCCB_STATUS);
        if (status == SCCB_DONE)
            return;
        if (status == SCCB_FAILED) {
            aprint_error_dev(sc->dev, "couldn't write sccb reg 0x%04x\n", reg);
            return;
        }
    }
    aprint_error_dev(sc->dev, "timeout reading sccb status\n");
    aprint_error_dev(sc->dev, "couldn't write sccb reg 0x%04x\n", reg);
}

// The array is taken by reference so that its length comes from the type. The first mismatch ends
// the list, and attach then gives up.
template <size_t N>
[[nodiscard]] static bool write_bridge(pseye_softc* sc, const reg_write (&list)[N])
{
    for (const reg_write& w : list) {
        pseye_setreg(sc, w.reg, w.value);
        if (w.verify && pseye_getreg(sc, w.reg) != w.value) {
            aprint_error_dev(sc->dev, "couldn't verify reg 0x%04x\n", w.reg);
            return false;
        }
    }
    return true;
}

template <size_t N>
static void write_sensor(pseye_softc* sc, const sccb_write (&list)[N])
{
    for (const sccb_write& w : list)
        pseye_sccb_setreg(sc, w.reg, w.value);
}

static void pseye_led(pseye_softc* sc, bool on)
{
    // Sets the LED's bit in the direction register before its value is written. Both updates keep
    // the other bits: a value of 0x05 becomes 0x85 for on and 0x05 again for off.
    pseye_setreg(sc, REG_LED_DIR, pseye_getreg(sc, REG_LED_DIR) | LED_BIT);
    const uint8_t led = pseye_getreg(sc, REG_LED);
    pseye_setreg(sc, REG_LED, on ? led | LED_BIT : led & ~LED_BIT);
}

// The stream.

static void pseye_submit_payload(pseye_softc* sc, uint32_t len)
{
    // Counts down the picture bytes one read may pass on, so that no more than a frame's worth
    // reaches the video layer from it.
    uint32_t budget = FRAME;
    for (uint32_t at = 0; at < len && budget > 0; at += CHUNK) {
        const uint32_t n = min(CHUNK, len - at);
        const uint8_t* chunk = sc->buffer + at;
        // Only the last chunk can be short; with fewer than 12 bytes its header cannot be read.
        if (n < HEADER) {
            printf("pseye_submit_payload: len=%u\n", n);
            return;
        }
        // The first byte gives the header's length; any other value means this is no valid chunk.
        if (chunk[0] != HEADER)
            continue;
        const uint8_t flags = chunk[1];
        // A chunk with nothing behind its header is worth passing on only when it marks the end of
        // a frame, as a payload of size 0.
        if (n == HEADER && !(flags & HEADER_EOF))
            continue;
        // An error drops the rest of this read, while payloads already submitted stay with the
        // video layer.
        if (flags & HEADER_ERROR)
            return;
        if (!(flags & HEADER_DATA))
            continue;
        // After 301 full chunks 612836 bytes are gone and 1564 remain, so the 302nd chunk is cut
        // from 2036 to 1564 bytes.
        const uint32_t size = min(n - HEADER, budget);
        // The frame number is in bytes 2 to 5, low byte first: 01 02 00 00 gives 513. The data
        // pointer leads into the transfer's buffer, which the next read overwrites.
        const video_payload payload = {
            .data = chunk + HEADER,
            .size = size,
            .frameno = int(uint32_t(chunk[2] | chunk[3] << 8 | chunk[4] << 16 | uint32_t(chunk[5]) << 24)),
            .end_of_frame = (flags & HEADER_EOF) != 0,
        };
        if (sc->videodev)
            video_submit_payload(sc->videodev, &payload);
        budget -= size;
    }
}

static void pseye_transfer_thread(void* arg)
{
    auto* sc = static_cast<pseye_softc*>(arg);
    mutex_enter(&sc->lock);
    while (sc->running && !sc->dying) {
        // The lock is dropped for the read, which can last a second; otherwise stop_thread could
        // not clear the flag meanwhile.
        mutex_exit(&sc->lock);
        // Goes in as the room in the buffer and comes out as the bytes received, so it is set
        // afresh for each read.
        uint32_t len = sc->buflen;
        // Zero means success. After a timeout or an abort nothing is submitted, and the loop
        // merely looks at the flags again.
        if (!usbd_bulk_transfer(sc->bulkin_xfer, sc->bulkin_pipe, XFER_SHORT_OK, READ_TIMEOUT_MS, sc->buffer,
                                &len))
            pseye_submit_payload(sc, len);
        mutex_enter(&sc->lock);
    }
    // Cleared only after the last read, as the waiter takes it as leave to destroy the transfer.
    sc->thread = false;
    cv_broadcast(&sc->cv);
    mutex_exit(&sc->lock);
    kthread_exit(0);
}

// Clears the flag and waits for the thread, aborting its read so that it sees the flag at once. With the
// mutex held.
static void stop_thread(pseye_softc* sc)
{
    sc->running = false;
    // The abort is repeated because one may fall between the thread's look at the flag and the
    // start of its read, where it finds nothing to abort. The lock is released around it so that
    // the thread can get on.
    while (sc->thread) {
        mutex_exit(&sc->lock);
        if (sc->bulkin_pipe)
            usbd_abort_pipe(sc->bulkin_pipe);
        mutex_enter(&sc->lock);
        // The thread may have left while the lock was free, and its broadcast would then have been
        // missed. The wait is a tenth of a second, and at least one tick.
        if (sc->thread)
            (void)cv_timedwait(&sc->cv, &sc->lock, max(hz / 10, 1));
    }
}

// The video operations.

static int pseye_open(void* hdl, int)
{
    auto* sc = static_cast<pseye_softc*>(hdl);
    if (sc->dying)
        return EIO;
    // Opening only makes the camera send; reading begins with pseye_start_transfer.
    pseye_led(sc, true);
    pseye_setreg(sc, REG_STREAM, STREAM_ON);
    return 0;
}

static void pseye_close(void* hdl)
{
    auto* sc = static_cast<pseye_softc*>(hdl);
    pseye_led(sc, false);
    pseye_setreg(sc, REG_STREAM, STREAM_OFF);
}

static const char* pseye_get_devname(void*) { return "PlayStation Eye"; }
static const char* pseye_get_businfo(void* hdl) { return static_cast<pseye_softc*>(hdl)->businfo; }

static int pseye_enum_format(void*, uint32_t index, video_format* format)
{
    if (index != 0)
        return EINVAL;
    *format = fixed_format;
    return 0;
}

static int pseye_get_format(void*, video_format* format)
{
    *format = fixed_format;
    return 0;
}

// Any request gets the one format.
static int pseye_set_format(void* hdl, video_format* format) { return pseye_get_format(hdl, format); }
static int pseye_try_format(void* hdl, video_format* format) { return pseye_get_format(hdl, format); }

static int pseye_start_transfer(void* hdl)
{
    auto* sc = static_cast<pseye_softc*>(hdl);
    mutex_guard held(sc->lock);
    // Testing thread too prevents a second reader on the same buffer while an earlier one is still
    // on its way out.
    if (sc->running || sc->thread) {
        aprint_error_dev(sc->dev, "transfer already in progress\n");
        return 0;
    }
    // Set before the thread is created, since its loop ends at once if running is false. The lock
    // is held, so the thread waits at its first mutex_enter until this function returns.
    sc->running = sc->thread = true;
    if (const int error = kthread_create(PRI_KERNEL + 32, 0, nullptr, pseye_transfer_thread, sc, nullptr,
                                         "%s", device_xname(sc->dev))) {
        // Left set, thread would keep stop_thread waiting for a thread that was never created.
        sc->running = sc->thread = false;
        return error;
    }
    return 0;
}

static int pseye_stop_transfer(void* hdl)
{
    auto* sc = static_cast<pseye_softc*>(hdl);
    mutex_guard held(sc->lock);
    // Releases and retakes the lock inside, but comes back with it held, as the guard expects.
    stop_thread(sc);
    return 0;
}

// The fraction is the time per frame, 1/60 of a second, not a rate of 60.
static int pseye_get_framerate(void*, video_fraction* fraction)
{
    *fraction = {1, FRAMES_PER_SECOND};
    return 0;
}

// The rate is fixed: a request changes nothing.
static int pseye_set_framerate(void* hdl, video_fraction* fraction)
{
    return pseye_get_framerate(hdl, fraction);
}

static constexpr video_hw_if pseye_hw_if = {
    .open = pseye_open,
    .close = pseye_close,
    .get_devname = pseye_get_devname,
    .get_businfo = pseye_get_businfo,
    .enum_format = pseye_enum_format,
    .get_format = pseye_get_format,
    .set_format = pseye_set_format,
    .try_format = pseye_try_format,
    .start_transfer = pseye_start_transfer,
    .stop_transfer = pseye_stop_transfer,
    .get_framerate = pseye_get_framerate,
    .set_framerate = pseye_set_framerate,
};

// Attachment.

static int pseye_match(device_t, cfdata*, void* aux)
{
    const auto* uiaa = static_cast<usb_interface_attach_args*>(aux);
    // Claims just interface 0 with the vendor-specific class, leaving other interfaces of the
    // device to other drivers.
    if (uiaa->uiaa_vendor == PSEYE_VENDOR && uiaa->uiaa_product == PSEYE_PRODUCT && uiaa->uiaa_ifaceno == 0 &&
        uiaa->uiaa_class == PSEYE_INTERFACE_CLASS)
        return UMATCH_VENDOR_PRODUCT;
    return UMATCH_NONE;
}

// Uses the first bulk-in endpoint and creates the pipe, the transfer and its buffer in that order.
// When it fails, pipe and transfer are both null, which is the state pseye_detach checks for.
[[nodiscard]] static bool open_bulk_in(pseye_softc* sc)
{
    const usb_interface_descriptor* id = usbd_get_interface_descriptor(sc->iface);
    if (!id) {
        aprint_error_dev(sc->dev, "failed to get interface descriptor\n");
        sc->dying = true;
        return false;
    }
    for (int i = 0; i < id->bNumEndpoints; i++) {
        const usb_endpoint_descriptor* ed = usbd_interface2endpoint_descriptor(sc->iface, uint8_t(i));
        if (!ed) {
            aprint_error_dev(sc->dev, "couldn't get ep %d\n", i);
            sc->dying = true;
            return false;
        }
        if (UE_GET_DIR(ed->bEndpointAddress) != UE_DIR_IN || UE_GET_XFERTYPE(ed->bmAttributes) != UE_BULK)
            continue;
        sc->bulkin = ed->bEndpointAddress;
        if (const usbd_status err = usbd_open_pipe(sc->iface, sc->bulkin, 0, &sc->bulkin_pipe)) {
            aprint_error_dev(sc->dev, "couldn't open bulk-in pipe: %s\n", usbd_errstr(err));
            aprint_error_dev(sc->dev, "couldn't open pipes\n");
            sc->bulkin_pipe = nullptr;
            return false;
        }
        sc->buflen = BUFFER_LENGTH;
        if (usbd_create_xfer(sc->bulkin_pipe, sc->buflen, 0, 0, &sc->bulkin_xfer)) {
            aprint_error_dev(sc->dev, "couldn't create transfer\n");
            sc->bulkin_xfer = nullptr;
            // The pipe is closed again here and its pointer cleared, so that detach does not close
            // it a second time.
            usbd_close_pipe(sc->bulkin_pipe);
            sc->bulkin_pipe = nullptr;
            return false;
        }
        sc->buffer = static_cast<uint8_t*>(usbd_get_buffer(sc->bulkin_xfer));
        return true;
    }
    aprint_error_dev(sc->dev, "no bulk-in endpoint found\n");
    sc->dying = true;
    return false;
}

static void pseye_attach(device_t, device_t self, void* aux)
{
    auto* sc = device_private<pseye_softc>(self);
    const auto* uiaa = static_cast<usb_interface_attach_args*>(aux);
    sc->dev = self;
    sc->udev = uiaa->uiaa_device;
    sc->iface = uiaa->uiaa_iface;
    usbd_attach_banner(self, sc->udev);
    snprintf(sc->businfo, sizeof sc->businfo, "usb:%08x", uint32_t(sc->udev->ud_cookie));
    // Made before the first step that can fail: detach locks the mutex and destroys both even when
    // attach returned early.
    cv_init(&sc->cv, device_xname(self));
    mutex_init(&sc->lock, MUTEX_DEFAULT, IPL_NONE);
    if (!open_bulk_in(sc))
        return;
    // The bridge comes first because sensor writes pass through its registers.
    if (!write_bridge(sc, bridge_init))
        return;
    write_sensor(sc, sensor_init);
    if (!write_bridge(sc, bridge_window))
        return;
    write_sensor(sc, sensor_final);
    // LED and stream stay off until the device is opened.
    pseye_led(sc, false);
    pseye_setreg(sc, REG_STREAM, STREAM_OFF);
    if (!pmf_device_register(self, nullptr, nullptr))
        aprint_error_dev(self, "couldn't establish power handler\n");
    // Comes after the setup because the video layer may call the operations from here on, and they
    // need the pipe and a programmed camera.
    sc->videodev = video_attach_mi(&pseye_hw_if, self, sc);
    if (!sc->videodev) {
        aprint_error_dev(self, "couldn't attach video layer\n");
        sc->dying = true;
    }
    usbd_add_drv_event(USB_EVENT_DRIVER_ATTACH, sc->udev, self);
}

static int pseye_activate(device_t self, int action)
{
    if (action != CFACT_DEACTIVATE)
        return EOPNOTSUPP;
    device_private<pseye_softc>(self)->dying = true;
    return 0;
}

// Forgets the video child when it goes, so that neither payloads nor detach use a stale pointer.
static void pseye_childdet(device_t self, device_t child)
{
    auto* sc = device_private<pseye_softc>(self);
    if (sc->videodev == child)
        sc->videodev = nullptr;
}

// The thread stops before the transfer it reads with is destroyed.
static int pseye_detach(device_t self, int flags)
{
    auto* sc = device_private<pseye_softc>(self);
    // Set first, so that no new open succeeds and the thread leaves its loop while the rest is
    // taken apart.
    sc->dying = true;
    pmf_device_deregister(self);
    // The video child goes before the transfer, since its operations could start the thread again.
    if (sc->videodev)
        TRY(config_detach(sc->videodev, flags));
    {
        mutex_guard held(sc->lock);
        stop_thread(sc);
    }
    if (sc->bulkin_pipe) {
        // The transfer was created on this pipe, so it is destroyed before the pipe is closed.
        usbd_abort_pipe(sc->bulkin_pipe);
        if (sc->bulkin_xfer)
            usbd_destroy_xfer(sc->bulkin_xfer);
        usbd_close_pipe(sc->bulkin_pipe);
    }
    cv_destroy(&sc->cv);
    mutex_destroy(&sc->lock);
    usbd_add_drv_event(USB_EVENT_DRIVER_DETACH, sc->udev, self);
    return 0;
}

cfattach pseye_ca = {
    .name = "pseye",
    .private_size = sizeof(pseye_softc),
    .match = pseye_match,
    .attach = pseye_attach,
    .detach = pseye_detach,
    .activate = pseye_activate,
    .child_detached = pseye_childdet,
};

static int pseye_modcmd(module_cmd command, void*)
{
    // Init and fini need no work of their own here; other commands are refused with ENOTTY.
    return command == MODULE_CMD_INIT || command == MODULE_CMD_FINI ? 0 : ENOTTY;
}

MODULE_WITH_COMMAND(MODULE_CLASS_DRIVER, pseye, nullptr, pseye_modcmd);

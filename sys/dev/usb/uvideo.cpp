// Cameras of the USB Video Class: the streaming interfaces' formats and frames become video units, formats
// are negotiated with the probe and commit controls, and the payloads of a stream, stripped of their
// headers, go to the video framework. A bulk stream is read by a kernel thread of its own; an isochronous
// one by three transfers in turn.
//
// The descriptors, headers and controls come from the device: every length is checked before a field is
// read, and frames or settings whose sizes would divide by zero are skipped.
#include "arch/mips/cpu.h"
#include "arch/mips/param.h"
#include "dev/usb/usbdi.h"
#include "dev/usb/usbdivar.h"
#include "dev/usb/uvideo_isoc.h"
#include "dev/video/video_if.h"
#include "kern/alloc/kmem.h"
#include "kern/device/device.h"
#include "kern/device/pmf.h"
#include "kern/log/printf.h"
#include "kern/sched/kthread.h"
#include "kern/sync/condvar.h"
#include "kern/sync/mutex.h"
#include "kern/time/time.h"
#include "lib/list.h"
#include "lib/string.h"
#include "lib/text_format.h"

namespace {

constexpr uint8_t UICLASS_VIDEO = 14, UISUBCLASS_VIDEOCONTROL = 1, UISUBCLASS_VIDEOSTREAMING = 2;
constexpr uint8_t UDESC_CS_INTERFACE = 0x24;
constexpr uint8_t UDESC_VS_INPUT_HEADER = 1, UDESC_VS_OUTPUT_HEADER = 2, UDESC_VS_FORMAT_UNCOMPRESSED = 4,
                  UDESC_VS_FRAME_UNCOMPRESSED = 5, UDESC_VS_FORMAT_MJPEG = 6, UDESC_VS_FRAME_MJPEG = 7,
                  UDESC_VS_FORMAT_FRAME_BASED = 16, UDESC_VS_FRAME_FRAME_BASED = 17;

// Requests and controls.
constexpr uint8_t UR_SET_CUR = 0x01, UR_GET_CUR = 0x81, UR_GET_MAX = 0x83, UR_GET_LEN = 0x85;
constexpr uint16_t VS_PROBE_CONTROL = 0x0100, VS_COMMIT_CONTROL = 0x0200;
constexpr uint16_t PROCESSING_UNIT = 0x0200; // unit 2, in the high byte of wIndex
constexpr uint8_t PU_BRIGHTNESS = 2, PU_GAIN = 4, PU_SHARPNESS = 8;
constexpr uint16_t PROBE_DEFAULT_LENGTH = 26, PROBE_MAX_LENGTH = 34;

// The framework's control numbers that reach the processing unit.
constexpr uint16_t CONTROL_BRIGHTNESS = 17, CONTROL_GAIN = 19, CONTROL_SHARPNESS = 24,
                   CONTROL_WHITE_BALANCE_RGB = 12;

// Probe record fields.
constexpr int PROBE_FORMAT_INDEX = 2, PROBE_FRAME_INDEX = 3, PROBE_INTERVAL = 4, PROBE_COMP_QUALITY = 12,
              PROBE_MAX_PAYLOAD = 22;

constexpr int MAX_FRAMES_PER_XFER = 80, FRAMES_MULTIPLE = 8;
constexpr uint32_t STOP_SETTLE_MS = 1000;
constexpr uint32_t RETRY_MS = 10;

constexpr uint8_t guid_tail[12] = {0x00, 0x00, 0x10, 0x00, 0x80, 0x00, 0x00, 0xaa, 0x00, 0x38, 0x9b, 0x71};
struct guid_format {
    uint8_t head[4];
    uint32_t pixel_format;
};
constexpr guid_format guid_formats[] = {
    {{'Y', 'U', 'Y', '2'}, VIDEO_FORMAT_YUY2},
    {{'N', 'V', '1', '2'}, VIDEO_FORMAT_NV12},
    {{'U', 'Y', 'V', 'Y'}, VIDEO_FORMAT_UYVY},
};

uint16_t get16(const uint8_t* d) { return uint16_t(d[0] | d[1] << 8); }
uint32_t get32(const uint8_t* d) { return uint32_t(d[0] | d[1] << 8 | d[2] << 16 | uint32_t(d[3]) << 24); }
void put32(uint8_t* d, uint32_t v)
{
    for (int i = 0; i < 4; i++)
        d[i] = uint8_t(v >> (8 * i));
}

enum xfer_kind : uint8_t { XFER_NONE = 0, XFER_ISOC = 1, XFER_BULK = 2 };
enum stream_direction : uint8_t { DIR_NONE = 0, DIR_IN = 1, DIR_OUT = 2 };

} // namespace

// Compares two GUIDs as stored in descriptors: 0 when they are equal.
static int usb_guid_cmp(const uint8_t* a, const uint8_t* b)
{
    if (get32(a) != get32(b))
        return get32(a) < get32(b) ? -1 : 1;
    for (int at : {4, 6})
        if (get16(a + at) != get16(b + at))
            return get16(a + at) < get16(b + at) ? -1 : 1;
    return memcmp(a + 8, b + 8, 8);
}

struct uvideo_softc;

struct uvideo_alternate {
    uint8_t altno;
    uint8_t interval;
    uint32_t max_packet_size;
    list_link<uvideo_alternate> link;
};

struct uvideo_format {
    video_format format;
    list_link<uvideo_format> link;
};

struct uvideo_stream {
    uvideo_softc* sc;
    usbd_interface* iface;
    uint8_t ifaceno;
    stream_direction direction;
    uint16_t probelen;
    list<uvideo_format, &uvideo_format::link> formats;
    uvideo_format* defformat;
    video_format current;
    xfer_kind kind;
    uint8_t endpoint;
    usbd_pipe* pipe;
    struct {
        usbd_xfer* xfer;
        uint8_t* buf;
        uint32_t len;
        bool running; // asked to run
        bool thread;  // the thread is alive
        condvar cv;
        mutex lock;
    } bulk;
    struct {
        uvideo_isoc_stream run;
        list<uvideo_alternate, &uvideo_alternate::link> alts;
    } isoc;
    uint32_t max_payload_size;
    uint32_t frame_interval;
    device* videodev;
    list_link<uvideo_stream> link;
};

struct uvideo_softc {
    device* dev;
    usbd_device* udev;
    uint8_t ifaceno;
    char* devname;
    bool dying;
    list<uvideo_stream, &uvideo_stream::link> streams;
    char businfo[32];
};

// Requests.

[[nodiscard]] static usbd_status class_request(uvideo_softc* sc, uint8_t type, uint8_t request,
                                               uint16_t value, uint16_t index, void* data, uint16_t length)
{
    const usb_device_request req = {
        .bmRequestType = type, .bRequest = request, .wValue = value, .wIndex = index, .wLength = length};
    return usbd_do_request_flags(sc->udev, &req, data, 0, nullptr, USBD_DEFAULT_TIMEOUT);
}

// Formats.

static uvideo_format* uvideo_stream_guess_format(uvideo_stream* vs, uint32_t pixel_format, uint32_t width,
                                                 uint32_t height)
{
    uvideo_format* best = nullptr;
    for (uvideo_format* f : vs->formats) {
        const video_format& v = f->format;
        if (v.pixel_format != pixel_format || v.width > width || v.height > height)
            continue;
        if (!best || (v.width > best->format.width && v.height > best->format.height))
            best = f;
    }
    return best;
}

[[nodiscard]] static int commit_format(uvideo_stream* vs, uvideo_format* f)
{
    uvideo_softc* sc = vs->sc;
    const uint8_t format_index = uint8_t(f->format.priv), frame_index = uint8_t(f->format.priv >> 8);
    uint8_t probe[PROBE_MAX_LENGTH] = {}, max[PROBE_MAX_LENGTH] = {};
    const uint16_t len = vs->probelen;
    probe[PROBE_FORMAT_INDEX] = format_index;
    probe[PROBE_FRAME_INDEX] = frame_index;
    put32(probe + PROBE_INTERVAL, vs->frame_interval);
    if (!class_request(sc, UT_READ_CLASS_INTERFACE, UR_GET_MAX, VS_PROBE_CONTROL, vs->ifaceno, max, len))
        memcpy(probe + PROBE_COMP_QUALITY, max + PROBE_COMP_QUALITY, 2);
    if (class_request(sc, UT_WRITE_CLASS_INTERFACE, UR_SET_CUR, VS_PROBE_CONTROL, vs->ifaceno, probe, len))
        return EIO;
    memset(probe, 0, sizeof probe);
    if (class_request(sc, UT_READ_CLASS_INTERFACE, UR_GET_CUR, VS_PROBE_CONTROL, vs->ifaceno, probe, len))
        return EIO;
    probe[PROBE_FORMAT_INDEX] = format_index;
    probe[PROBE_FRAME_INDEX] = frame_index;
    put32(probe + PROBE_INTERVAL, vs->frame_interval);
    if (class_request(sc, UT_WRITE_CLASS_INTERFACE, UR_SET_CUR, VS_COMMIT_CONTROL, vs->ifaceno, probe, len))
        return EIO;
    vs->max_payload_size = get32(probe + PROBE_MAX_PAYLOAD);
    vs->frame_interval = get32(probe + PROBE_INTERVAL);
    vs->current = f->format;
    return 0;
}

static void isoc_free(uvideo_stream* vs)
{
    for (uvideo_isoc& ix : vs->isoc.run.xfers) {
        if (ix.xfer)
            usbd_destroy_xfer(ix.xfer);
        ix.xfer = nullptr;
        kmem_delete_array(ix.size, vs->isoc.run.nframes);
        ix.size = nullptr;
    }
}

[[nodiscard]] static int isoc_start(uvideo_stream* vs)
{
    uvideo_alternate* chosen = nullptr;
    for (uvideo_alternate* a : vs->isoc.alts)
        if (a->max_packet_size <= vs->max_payload_size &&
            (!chosen || a->max_packet_size >= chosen->max_packet_size))
            chosen = a;
    if (!chosen)
        return EINVAL;
    if (usbd_set_interface(vs->iface, chosen->altno))
        return EIO;
    vs->isoc.run.max_packet_size = chosen->max_packet_size;
    uint32_t nframes = (vs->current.sample_size + chosen->max_packet_size - 1) / chosen->max_packet_size;
    nframes = (nframes + FRAMES_MULTIPLE - 1) / FRAMES_MULTIPLE * FRAMES_MULTIPLE;
    vs->isoc.run.nframes = clamp(nframes, uint32_t(FRAMES_MULTIPLE), uint32_t(MAX_FRAMES_PER_XFER));
    vs->isoc.run.videodev = vs->videodev;
    vs->isoc.run.dying = &vs->sc->dying;
    for (uvideo_isoc& ix : vs->isoc.run.xfers) {
        ix.stream = &vs->isoc.run;
        ix.size = kmem_new_array<uint16_t>(vs->isoc.run.nframes);
    }
    if (usbd_open_pipe(vs->iface, vs->endpoint, PIPE_EXCLUSIVE, &vs->pipe)) {
        vs->pipe = nullptr;
        isoc_free(vs);
        return EIO;
    }
    vs->isoc.run.pipe = vs->pipe;
    for (uvideo_isoc& ix : vs->isoc.run.xfers) {
        if (const int error = usbd_create_xfer(vs->pipe, vs->isoc.run.max_packet_size * vs->isoc.run.nframes,
                                               0, vs->isoc.run.nframes, &ix.xfer)) {
            ix.xfer = nullptr;
            isoc_free(vs);
            usbd_close_pipe(vs->pipe);
            vs->pipe = nullptr;
            return error;
        }
        ix.buf = static_cast<uint8_t*>(usbd_get_buffer(ix.xfer));
    }
    for (uvideo_isoc& ix : vs->isoc.run.xfers)
        uvideo_isoc_transfer(&ix);
    return 0;
}

// The bulk thread.

static void bulk_thread(void* arg)
{
    auto* vs = static_cast<uvideo_stream*>(arg);
    mutex_enter(&vs->bulk.lock);
    while (vs->bulk.running && !vs->sc->dying) {
        mutex_exit(&vs->bulk.lock);
        uint32_t len = vs->bulk.len;
        const usbd_status err =
            usbd_bulk_transfer(vs->bulk.xfer, vs->pipe, XFER_SHORT_OK, USBD_NO_TIMEOUT, vs->bulk.buf, &len);
        if (!err)
            (void)uvideo_stream_recv_process(vs->videodev, vs->bulk.buf, len);
        mutex_enter(&vs->bulk.lock);
        // A transfer cancelled while the stream still runs means the camera is going: each transfer now
        // fails at once, and the thread must not spin until the detach reaches it.
        if (err && err != USBD_INTERRUPTED && (err != USBD_CANCELLED || vs->bulk.running))
            usbd_delay_ms_locked(vs->sc->udev, RETRY_MS, &vs->bulk.lock);
    }
    vs->bulk.thread = false;
    cv_broadcast(&vs->bulk.cv);
    mutex_exit(&vs->bulk.lock);
    kthread_exit(0);
}

[[nodiscard]] static int bulk_start(uvideo_stream* vs)
{
    uvideo_softc* sc = vs->sc;
    mutex_guard held(vs->bulk.lock);
    if (vs->bulk.running || vs->bulk.thread) {
        aprint_error_dev(sc->dev, "transfer already in progress\n");
        return 0;
    }
    // Each read takes one whole payload, of the size that the device committed to: one of no bytes holds no
    // header, and since no payload carries more than a frame behind its header, a larger size is cut to
    // that. Nor may the buffer take more memory than the frames' buffers may.
    const uint64_t most = uint64_t(vs->current.sample_size) + UVIDEO_HEADER_MAX;
    const uint64_t length = min(uint64_t(vs->max_payload_size), most);
    if (length < UVIDEO_HEADER_MIN || length > ptoa(uint64_t(physmem)) / 4)
        return EINVAL;
    if (usbd_open_pipe(vs->iface, vs->endpoint, 0, &vs->pipe)) {
        vs->pipe = nullptr;
        return EIO;
    }
    vs->bulk.len = uint32_t(length);
    if (const int error = usbd_create_xfer(vs->pipe, vs->bulk.len, 0, 0, &vs->bulk.xfer)) {
        vs->bulk.xfer = nullptr;
        usbd_close_pipe(vs->pipe);
        vs->pipe = nullptr;
        return error;
    }
    vs->bulk.buf = static_cast<uint8_t*>(usbd_get_buffer(vs->bulk.xfer));
    vs->bulk.running = vs->bulk.thread = true;
    if (kthread_create(PRI_KERNEL + 32, 0, nullptr, bulk_thread, vs, nullptr, "%s", device_xname(sc->dev))) {
        vs->bulk.running = vs->bulk.thread = false;
        usbd_destroy_xfer(vs->bulk.xfer);
        vs->bulk.xfer = nullptr;
        usbd_close_pipe(vs->pipe);
        vs->pipe = nullptr;
        return EIO;
    }
    return 0;
}

// Stops the thread before the transfer it reads with goes: the pipe is aborted until the thread has seen
// the flag, so that neither a silent camera nor a signal can leave it reading.
static void bulk_stop(uvideo_stream* vs)
{
    {
        mutex_guard held(vs->bulk.lock);
        vs->bulk.running = false;
        while (vs->bulk.thread) {
            mutex_exit(&vs->bulk.lock);
            usbd_abort_pipe(vs->pipe);
            mutex_enter(&vs->bulk.lock);
            if (vs->bulk.thread)
                (void)cv_timedwait(&vs->bulk.cv, &vs->bulk.lock, max(hz / 10, 1));
        }
    }
    if (vs->pipe) {
        usbd_abort_pipe(vs->pipe);
        if (vs->bulk.xfer)
            usbd_destroy_xfer(vs->bulk.xfer);
        vs->bulk.xfer = nullptr;
        usbd_close_pipe(vs->pipe);
        vs->pipe = nullptr;
    }
}

static int stop_transfer(uvideo_stream* vs)
{
    switch (vs->kind) {
    case XFER_ISOC:
        if (vs->pipe) {
            usbd_abort_pipe(vs->pipe);
            isoc_free(vs);
            usbd_close_pipe(vs->pipe);
            vs->pipe = nullptr;
            usbd_delay_ms(vs->sc->udev, STOP_SETTLE_MS);
            if (usbd_set_interface(vs->iface, 0))
                return EIO;
        }
        return 0;
    case XFER_BULK:
        bulk_stop(vs);
        return 0;
    default:
        return EINVAL;
    }
}

// The video operations.

static int uvideo_open(void* hdl, int)
{
    auto* vs = static_cast<uvideo_stream*>(hdl);
    if (vs->sc->dying)
        return EIO;
    return vs->defformat ? commit_format(vs, vs->defformat) : EINVAL;
}

static void uvideo_close(void* hdl)
{
    auto* vs = static_cast<uvideo_stream*>(hdl);
    (void)stop_transfer(vs);
}

static const char* uvideo_get_devname(void* hdl) { return static_cast<uvideo_stream*>(hdl)->sc->devname; }
static const char* uvideo_get_businfo(void* hdl) { return static_cast<uvideo_stream*>(hdl)->sc->businfo; }

static int uvideo_enum_format(void* hdl, uint32_t index, video_format* format)
{
    auto* vs = static_cast<uvideo_stream*>(hdl);
    if (vs->sc->dying)
        return EIO;
    uint32_t i = 0;
    for (uvideo_format* f : vs->formats) {
        if (i++ == index) {
            format->pixel_format = f->format.pixel_format;
            format->width = f->format.width;
            format->height = f->format.height;
            return 0;
        }
    }
    return EINVAL;
}

static int uvideo_get_format(void* hdl, video_format* format)
{
    auto* vs = static_cast<uvideo_stream*>(hdl);
    if (vs->sc->dying)
        return EIO;
    *format = vs->current;
    return 0;
}

static int uvideo_try_format(void* hdl, video_format* format)
{
    auto* vs = static_cast<uvideo_stream*>(hdl);
    uvideo_format* f = uvideo_stream_guess_format(vs, format->pixel_format, format->width, format->height);
    if (!f)
        return EINVAL;
    *format = f->format;
    return 0;
}

static int uvideo_set_format(void* hdl, video_format* format)
{
    auto* vs = static_cast<uvideo_stream*>(hdl);
    if (vs->sc->dying)
        return EIO;
    uvideo_format* f = uvideo_stream_guess_format(vs, format->pixel_format, format->width, format->height);
    if (!f)
        return EINVAL;
    TRY(commit_format(vs, f));
    *format = f->format;
    return 0;
}

static int uvideo_start_transfer(void* hdl)
{
    auto* vs = static_cast<uvideo_stream*>(hdl);
    switch (vs->kind) {
    case XFER_ISOC:
        return isoc_start(vs);
    case XFER_BULK:
        return bulk_start(vs);
    default:
        return EINVAL;
    }
}

static int uvideo_stop_transfer(void* hdl) { return stop_transfer(static_cast<uvideo_stream*>(hdl)); }

static int uvideo_set_control_group(void* hdl, const video_control_group* group)
{
    auto* vs = static_cast<uvideo_stream*>(hdl);
    uint8_t selector;
    switch (group->group_id) {
    case CONTROL_BRIGHTNESS:
        selector = PU_BRIGHTNESS;
        break;
    case CONTROL_GAIN:
        selector = PU_GAIN;
        break;
    case CONTROL_SHARPNESS:
        selector = PU_SHARPNESS;
        break;
    case CONTROL_WHITE_BALANCE_RGB:
        return group->length == 4 ? ERANGE : EINVAL;
    default:
        return EINVAL;
    }
    if (group->length != 1)
        return EINVAL;
    uint8_t data[2] = {uint8_t(group->control[0].value), uint8_t(group->control[0].value >> 8)};
    if (class_request(vs->sc, UT_WRITE_CLASS_INTERFACE, UR_SET_CUR, uint16_t(selector << 8),
                      PROCESSING_UNIT | vs->sc->ifaceno, data, sizeof data))
        return EIO;
    return 0;
}

static int uvideo_get_control_group(void* hdl, video_control_group* group)
{
    auto* vs = static_cast<uvideo_stream*>(hdl);
    if (group->group_id != CONTROL_SHARPNESS || group->length != 1)
        return EINVAL;
    uint8_t data[2] = {};
    if (class_request(vs->sc, UT_READ_CLASS_INTERFACE, UR_GET_CUR, uint16_t(PU_SHARPNESS << 8),
                      PROCESSING_UNIT | vs->sc->ifaceno, data, sizeof data))
        return EIO;
    group->control[0].value = get16(data);
    return 0;
}

static int uvideo_get_framerate(void* hdl, video_fraction* fraction)
{
    static constexpr uint32_t known[] = {41666,  83333,  166666, 200000, 333333,
                                         400000, 500000, 666666, 1000000};
    constexpr uint32_t UNITS_PER_SECOND = 10'000'000;
    const uint32_t interval = static_cast<uvideo_stream*>(hdl)->frame_interval;
    for (uint32_t k : known) {
        if (interval == k) {
            *fraction = {1, UNITS_PER_SECOND / interval};
            return 0;
        }
    }
    *fraction = {interval, UNITS_PER_SECOND};
    return 0;
}

static int uvideo_set_framerate(void* hdl, video_fraction* fraction)
{
    return uvideo_get_framerate(hdl, fraction);
}

static constexpr video_hw_if uvideo_hw_if = {
    .open = uvideo_open,
    .close = uvideo_close,
    .get_devname = uvideo_get_devname,
    .get_businfo = uvideo_get_businfo,
    .enum_format = uvideo_enum_format,
    .get_format = uvideo_get_format,
    .set_format = uvideo_set_format,
    .try_format = uvideo_try_format,
    .start_transfer = uvideo_start_transfer,
    .stop_transfer = uvideo_stop_transfer,
    .get_control_group = uvideo_get_control_group,
    .set_control_group = uvideo_set_control_group,
    .get_framerate = uvideo_get_framerate,
    .set_framerate = uvideo_set_framerate,
};

// Attachment.

static int uvideo_match(device_t, cfdata*, void* aux)
{
    const auto* uiaa = static_cast<usb_interface_attach_args*>(aux);
    if (uiaa->uiaa_class == UICLASS_VIDEO && uiaa->uiaa_subclass == UISUBCLASS_VIDEOCONTROL)
        return UMATCH_IFACECLASS_IFACESUBCLASS;
    return UMATCH_NONE;
}

static uvideo_stream* find_stream(uvideo_softc* sc, uint8_t ifaceno)
{
    for (uvideo_stream* vs : sc->streams)
        if (vs->ifaceno == ifaceno)
            return vs;
    return nullptr;
}

[[nodiscard]] static uvideo_stream* new_stream(uvideo_softc* sc, uint8_t ifaceno)
{
    usbd_interface* iface = nullptr;
    uint8_t count = 0;
    (void)usbd_interface_count(sc->udev, &count);
    for (uint8_t i = 0; i < count; i++) {
        usbd_interface* candidate;
        if (usbd_device2interface_handle(sc->udev, i, &candidate))
            continue;
        if (usbd_get_interface_descriptor(candidate)->bInterfaceNumber == ifaceno)
            iface = candidate;
    }
    if (!iface)
        return nullptr;
    auto* vs = kmem_new<uvideo_stream>();
    vs->sc = sc;
    vs->iface = iface;
    vs->ifaceno = ifaceno;
    sc->streams.push_front(vs);
    (void)usbd_set_interface(iface, 0);
    uint8_t reply[2] = {};
    uint16_t len = PROBE_DEFAULT_LENGTH;
    if (!class_request(sc, UT_READ_CLASS_INTERFACE, UR_GET_LEN, VS_PROBE_CONTROL, ifaceno, reply,
                       sizeof reply) &&
        get16(reply) < 35)
        len = get16(reply);
    // The probe record holds at least its first 26 bytes, whatever the device says.
    vs->probelen = clamp(len, PROBE_DEFAULT_LENGTH, PROBE_MAX_LENGTH);
    return vs;
}

struct format_kind {
    uint8_t subtype;
    uint8_t min_length;
    uint8_t frame_subtype;
    int default_at, aspect_at;
};
static constexpr format_kind format_kinds[] = {
    {UDESC_VS_FORMAT_UNCOMPRESSED, 27, UDESC_VS_FRAME_UNCOMPRESSED, 22, 23},
    {UDESC_VS_FORMAT_MJPEG, 11, UDESC_VS_FRAME_MJPEG, 6, 7},
    {UDESC_VS_FORMAT_FRAME_BASED, 27, UDESC_VS_FRAME_FRAME_BASED, 22, 23},
};

static uint32_t format_of(const uint8_t* d)
{
    if (d[2] == UDESC_VS_FORMAT_MJPEG)
        return VIDEO_FORMAT_MJPEG;
    if (d[2] != UDESC_VS_FORMAT_UNCOMPRESSED)
        return VIDEO_FORMAT_UNDEFINED;
    for (const guid_format& g : guid_formats) {
        uint8_t guid[16];
        memcpy(guid, g.head, 4);
        memcpy(guid + 4, guid_tail, sizeof guid_tail);
        if (usb_guid_cmp(d + 5, guid) == 0)
            return g.pixel_format;
    }
    return VIDEO_FORMAT_UNDEFINED;
}

// Takes the frames that follow a format descriptor; returns where the walk goes on.
static const uint8_t* add_frames(uvideo_stream* vs, const format_kind& kind, const uint8_t* fd,
                                 const uint8_t* at, const uint8_t* end)
{
    constexpr int FRAME_MIN = 26;
    const uint32_t pixel_format = format_of(fd);
    for (; at + 3 <= end && at[0] >= 3 && at + at[0] <= end && at[1] == UDESC_CS_INTERFACE &&
           at[2] == kind.frame_subtype;
         at += at[0]) {
        if (at[0] < FRAME_MIN)
            continue;
        auto* f = kmem_new<uvideo_format>();
        video_format& v = f->format;
        v.pixel_format = pixel_format;
        v.width = get16(at + 5);
        v.height = get16(at + 7);
        v.aspect = uint32_t(fd[kind.aspect_at]) | uint32_t(fd[kind.aspect_at + 1]) << 8;
        v.priv = uint32_t(fd[3]) | uint32_t(at[3]) << 8;
        uint32_t interval;
        if (kind.subtype == UDESC_VS_FORMAT_FRAME_BASED) {
            v.stride = get32(at + 22);
            v.sample_size = v.height * v.stride;
            interval = get32(at + 17);
        } else {
            v.sample_size = get32(at + 17);
            interval = get32(at + 21);
            // A frame of no lines is useless and would divide by zero.
            if (v.height == 0) {
                kmem_delete(f);
                continue;
            }
            v.stride = v.sample_size / v.height;
        }
        vs->formats.push_back(f);
        if (!vs->defformat && at[3] == fd[kind.default_at]) {
            vs->defformat = f;
            vs->frame_interval = interval;
        }
    }
    return at;
}

// Reads the descriptors of one streaming interface setting, from `at` to the next interface. False when the
// stream sends to the device, which this driver does not serve.
static bool parse_streaming(uvideo_softc* sc, uvideo_stream* vs, const usb_interface_descriptor* id,
                            const uint8_t* at, const uint8_t* end)
{
    while (at + 2 <= end && at[0] >= 2 && at + at[0] <= end && at[1] != UDESC_INTERFACE) {
        const uint8_t* d = at;
        at += d[0];
        if (d[1] == UDESC_ENDPOINT && d[0] >= USB_ENDPOINT_DESCRIPTOR_SIZE) {
            const auto* ed = reinterpret_cast<const usb_endpoint_descriptor*>(d);
            const uint8_t type = UE_GET_XFERTYPE(ed->bmAttributes);
            if (type == UE_BULK && UE_GET_DIR(ed->bEndpointAddress) == UE_DIR_IN && vs->kind == XFER_NONE) {
                vs->kind = XFER_BULK;
                vs->endpoint = ed->bEndpointAddress;
                vs->bulk.running = false;
                cv_init(&vs->bulk.cv, device_xname(sc->dev));
                mutex_init(&vs->bulk.lock, MUTEX_DEFAULT, IPL_NONE);
            } else if (type == UE_ISOCHRONOUS) {
                const uint16_t w = uint16_t(ed->wMaxPacketSize);
                const uint32_t size = uint32_t(w & UE_SIZE_MASK) * (((w >> 11) & 3) + 1);
                // A setting that moves nothing would divide by zero.
                if (size == 0)
                    continue;
                if (vs->kind == XFER_NONE) {
                    vs->kind = XFER_ISOC;
                    vs->endpoint = ed->bEndpointAddress;
                }
                auto* alt = kmem_new<uvideo_alternate>();
                alt->altno = id->bAlternateSetting;
                alt->interval = ed->bInterval;
                alt->max_packet_size = size;
                vs->isoc.alts.push_front(alt);
            }
            continue;
        }
        if (d[1] != UDESC_CS_INTERFACE || d[0] < 3 || id->bAlternateSetting != 0)
            continue;
        if (d[2] == UDESC_VS_INPUT_HEADER) {
            vs->direction = DIR_IN;
            continue;
        }
        if (d[2] == UDESC_VS_OUTPUT_HEADER) {
            vs->direction = DIR_OUT;
            return false;
        }
        for (const format_kind& kind : format_kinds)
            if (d[2] == kind.subtype && d[0] >= kind.min_length)
                at = add_frames(vs, kind, d, at, end);
    }
    return true;
}

static void free_stream(uvideo_stream* vs)
{
    while (uvideo_alternate* a = vs->isoc.alts.pop_front())
        kmem_delete(a);
    while (uvideo_format* f = vs->formats.pop_front())
        kmem_delete(f);
    if (vs->kind == XFER_BULK) {
        cv_destroy(&vs->bulk.cv);
        mutex_destroy(&vs->bulk.lock);
    }
    kmem_delete(vs);
}

static void uvideo_attach(device_t, device_t self, void* aux)
{
    auto* sc = device_private<uvideo_softc>(self);
    const auto* uiaa = static_cast<usb_interface_attach_args*>(aux);
    sc->dev = self;
    sc->udev = uiaa->uiaa_device;
    sc->ifaceno = uint8_t(uiaa->uiaa_ifaceno);
    sc->devname = usbd_devinfo_alloc(sc->udev, false);
    aprint_normal(": %s\n", sc->devname);
    snprintf(sc->businfo, sizeof sc->businfo, "usb:%08x", uint32_t(sc->udev->ud_cookie));

    const usb_config_descriptor* cdesc = usbd_get_config_descriptor(sc->udev);
    const auto* p = reinterpret_cast<const uint8_t*>(cdesc);
    const uint8_t* end = p + uint16_t(cdesc->wTotalLength);
    for (const uint8_t* at = p; at + 2 <= end && at[0] >= 2 && at + at[0] <= end;) {
        if (at[1] != UDESC_INTERFACE || at[0] < USB_INTERFACE_DESCRIPTOR_SIZE) {
            at += at[0];
            continue;
        }
        const auto* id = reinterpret_cast<const usb_interface_descriptor*>(at);
        at += at[0];
        if (id->bInterfaceClass != UICLASS_VIDEO || id->bInterfaceSubClass != UISUBCLASS_VIDEOSTREAMING)
            continue;
        uvideo_stream* vs = find_stream(sc, id->bInterfaceNumber);
        if (!vs && !(vs = new_stream(sc, id->bInterfaceNumber)))
            return;
        if (!parse_streaming(sc, vs, id, at, end))
            return;
    }
    usbd_add_drv_event(USB_EVENT_DRIVER_ATTACH, sc->udev, self);
    if (!pmf_device_register(self, nullptr, nullptr))
        aprint_error_dev(self, "couldn't establish power handler\n");
    for (uvideo_stream* vs : sc->streams)
        if (vs->defformat)
            vs->videodev = video_attach_mi(&uvideo_hw_if, self, vs);
}

static int uvideo_activate(device_t self, int action)
{
    if (action != CFACT_DEACTIVATE)
        return EOPNOTSUPP;
    device_private<uvideo_softc>(self)->dying = true;
    return 0;
}

static void uvideo_childdet(device_t self, device_t child)
{
    auto* sc = device_private<uvideo_softc>(self);
    for (uvideo_stream* vs : sc->streams)
        if (vs->videodev == child)
            vs->videodev = nullptr;
}

static int uvideo_detach(device_t self, int flags)
{
    auto* sc = device_private<uvideo_softc>(self);
    TRY(config_detach_children(self, flags));
    sc->dying = true;
    pmf_device_deregister(self);
    while (uvideo_stream* vs = sc->streams.pop_front()) {
        if (vs->kind != XFER_NONE)
            (void)stop_transfer(vs);
        free_stream(vs);
    }
    usbd_add_drv_event(USB_EVENT_DRIVER_DETACH, sc->udev, self);
    if (sc->devname)
        usbd_devinfo_free(sc->devname);
    return 0;
}

cfattach uvideo_ca = {
    .name = "uvideo",
    .private_size = sizeof(uvideo_softc),
    .match = uvideo_match,
    .attach = uvideo_attach,
    .detach = uvideo_detach,
    .activate = uvideo_activate,
    .child_detached = uvideo_childdet,
};

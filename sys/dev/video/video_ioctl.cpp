// The requests of the video device file: the published records translated to the framework's own and back,
// and the buffer queue of memory-mapped streaming.
#include "dev/video/video_private.h"
#include "kern/device/device.h"
#include "kern/fd/file.h"
#include "kern/log/printf.h"
#include "lib/string.h"

namespace {

constexpr uint32_t V4L2_VERSION = 0x000A0000;

// Describes one row of the table below. enum_format() hands both members to the process, while the
// format conversions and the frame size request use only the fourcc.
struct pixel_format_name {
    uint32_t fourcc;
    const char* description;
};

// Indexed by the framework's pixel format.
constexpr pixel_format_name pixel_formats[] = {
    [VIDEO_FORMAT_UNDEFINED] = {0, "Unknown"},
    [VIDEO_FORMAT_YUY2] = {v4l2_fourcc('Y', 'U', 'Y', 'V'), "YUYV"},
    [VIDEO_FORMAT_NV12] = {v4l2_fourcc('N', 'V', '1', '2'), "NV12"},
    [VIDEO_FORMAT_RGB24] = {v4l2_fourcc('R', 'G', 'B', '3'), "RGB24"},
    [VIDEO_FORMAT_RGB555] = {v4l2_fourcc('R', 'G', 'B', 'O'), "RGB555"},
    [VIDEO_FORMAT_RGB565] = {v4l2_fourcc('R', 'G', 'B', 'P'), "RGB565"},
    [VIDEO_FORMAT_YUV420] = {v4l2_fourcc('Y', 'U', '1', '2'), "YUV420"},
    [VIDEO_FORMAT_SBGGR8] = {v4l2_fourcc('B', 'A', '8', '1'), "SBGGR8"},
    [VIDEO_FORMAT_UYVY] = {v4l2_fourcc('U', 'Y', 'V', 'Y'), "UYVY"},
    [VIDEO_FORMAT_MJPEG] = {v4l2_fourcc('M', 'J', 'P', 'G'), "MJPEG"},
    [VIDEO_FORMAT_DV] = {v4l2_fourcc('d', 'v', 's', 'd'), "DV"},
    [VIDEO_FORMAT_MPEG] = {v4l2_fourcc('M', 'P', 'E', 'G'), "MPEG"},
};
// Follows the highest index named in the table, so a format added to the enum needs a row here
// before either lookup can find it.
constexpr uint32_t PIXEL_FORMATS = sizeof pixel_formats / sizeof pixel_formats[0];

// Bounds the index because the format number comes from a driver. A number past the table, such as
// 12, gets the "Unknown" row with fourcc 0 instead of reading beyond the end.
const pixel_format_name& pixel_format_of(uint32_t format)
{
    return pixel_formats[format < PIXEL_FORMATS ? format : VIDEO_FORMAT_UNDEFINED];
}

// Inverse of pixel_format_of(), by linear search. The loop starts at 1 because row 0 is the answer
// for "no match", so an unlisted code gives VIDEO_FORMAT_UNDEFINED and the driver is left to
// accept or refuse it.
uint32_t pixel_format_from_fourcc(uint32_t fourcc)
{
    for (uint32_t i = 1; i < PIXEL_FORMATS; i++)
        if (pixel_formats[i].fourcc == fourcc)
            return i;
    return VIDEO_FORMAT_UNDEFINED;
}

// Writes the type and the pix member only, so other bytes of the caller's record keep their
// contents. Aspect, gamma function and colour matrix are not carried over.
void video_format_to_v4l2_format(const video_format& src, v4l2_format* dst)
{
    dst->type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    v4l2_pix_format& p = dst->fmt.pix;
    p.width = src.width;
    p.height = src.height;
    p.pixelformat = pixel_format_of(src.pixel_format).fourcc;
    // Any interlace flag other than VIDEO_INTERLACED is dropped: the result is either interlaced
    // or none. Colour primaries are reduced in the same way, to SMPTE 170M or 0.
    p.field = src.interlace_flags & VIDEO_INTERLACED ? V4L2_FIELD_INTERLACED : V4L2_FIELD_NONE;
    p.bytesperline = src.stride;
    p.sizeimage = src.sample_size;
    p.colorspace = src.color_primaries == VIDEO_COLOR_PRIMARIES_SMPTE_170M ? V4L2_COLORSPACE_SMPTE170M : 0;
    p.priv = src.priv;
}

// Reads fmt.pix without looking at the type, so the caller must have checked that it is video
// capture. Fields with no counterpart in the published record are left as they were, which is why
// set_or_try_format() passes a zeroed destination.
void v4l2_format_to_video_format(const v4l2_format& src, video_format* dst)
{
    const v4l2_pix_format& p = src.fmt.pix;
    dst->width = p.width;
    dst->height = p.height;
    dst->pixel_format = pixel_format_from_fourcc(p.pixelformat);
    dst->interlace_flags = p.field == V4L2_FIELD_INTERLACED ? VIDEO_INTERLACED : 0;
    dst->stride = p.bytesperline;
    dst->sample_size = p.sizeimage;
    dst->color_primaries = p.colorspace == V4L2_COLORSPACE_SMPTE170M ? VIDEO_COLOR_PRIMARIES_SMPTE_170M : 0;
    dst->priv = p.priv;
}

// Pairs of bits that mean the same on each side.
struct bit_pair {
    // One bit, or for tuner_mode_values one whole value, in the framework's numbering and in the
    // published one.
    uint32_t ours, theirs;
};

// Translates a bit set through a table in either direction. Bits that no pair names are dropped.
// With input_status_bits, a framework status of 0x0A (no signal, no horizontal lock) gives 0x2 |
// 0x100 = 0x102, and the reverse call turns 0x102 back into 0x0A.
template <size_t N>
uint32_t map_bits(uint32_t from, const bit_pair (&pairs)[N], bool to_theirs)
{
    uint32_t out = 0;
    for (const bit_pair& p : pairs)
        if (from & (to_theirs ? p.ours : p.theirs))
            out |= to_theirs ? p.theirs : p.ours;
    return out;
}

constexpr bit_pair input_status_bits[] = {
    {0x01, 0x1}, {0x02, 0x2}, {0x04, 0x4}, {0x08, 0x100}, {0x10, 0x1000000}};
constexpr bit_pair audio_caps_bits[] = {{0x1, 0x1}, {0x2, 0x2}};
constexpr bit_pair audio_mode_bits[] = {{0x2, 0x1}};
// The two language bits cross over in order: the first language is the lower bit on the
// framework's side and the higher one on the published side. Stereo plus first language, 0x2 |
// 0x4, becomes 0x10 | 0x40 = 0x50.
constexpr bit_pair tuner_caps_bits[] = {{0x2, 0x10}, {0x4, 0x40}, {0x8, 0x20}};
// These are whole values for map_value(), not bits for map_bits(). The framework's 12 is 4 and 8
// together, yet its counterpart is the separate number 4, and mono maps to 0, which has no bit to
// test.
constexpr bit_pair tuner_mode_values[] = {{1, 0}, {2, 1}, {4, 3}, {8, 2}, {12, 4}};

// Looks for an exact match, so 12 finds its own row and not those of 4 or 8. An unmatched value
// gives 0, which reads as mono on the published side but as no listed mode on the framework's
// side.
uint32_t map_value(uint32_t from, bool to_theirs)
{
    for (const bit_pair& p : tuner_mode_values)
        if (from == (to_theirs ? p.ours : p.theirs))
            return to_theirs ? p.theirs : p.ours;
    return 0;
}

// V4L2 control identifiers, as offsets from the base, and the framework's control numbers.
constexpr uint16_t control_ids[] = {
    17, 18, 23, 22, 0, 0, 0, 0, 0, 0, 0, 17, 27, 26, 30, 30, 25, 3, 20, 19, 39, 40, 0, 0, 21, 34, 28, 24, 16,
};

// Turns a published control id into the framework's 16-bit number. Base + 2 gives 23 and base + 11
// gives 17; several offsets, such as 4, give 0. Ids outside the 29 table entries are not refused
// but keep their low 16 bits, so 0x12345 becomes 0x2345, and the driver decides whether it knows
// the number.
uint16_t v4l2id_to_control_id(uint32_t id)
{
    const uint32_t at = id - V4L2_CID_BASE;
    if (id >= V4L2_CID_BASE && at < sizeof control_ids / sizeof control_ids[0])
        return control_ids[at];
    return uint16_t(id);
}

// Takes the size from the destination array, so the result is cut to fit and terminated: a 32-byte
// name holds at most 31 characters.
template <size_t N>
void copy_name(char (&to)[N], const char* from)
{
    strlcpy(to, from, N);
}

// Tells whether the file was opened for writing. video_ioctl() asks this before the requests that
// set formats, parameters, standards, inputs, controls, tuners, audio or frequency.
bool for_writing(int flags) { return flags & FWRITE; }

// Widens the older buffer record into the current one, so that querybuf(), qbuf() and dqbuf()
// handle a single layout. The two conversions must cover the same fields, or a value would get
// lost on the way in or out.
void buf50tobuf(const v4l2_buffer50& old, v4l2_buffer* vb)
{
    *vb = {};
    vb->index = old.index;
    vb->type = old.type;
    vb->bytesused = old.bytesused;
    vb->flags = old.flags;
    vb->field = old.field;
    vb->timestamp.tv_sec = old.tv_sec;
    vb->timestamp.tv_usec = old.tv_usec;
    vb->timecode = old.timecode;
    vb->sequence = old.sequence;
    vb->memory = old.memory;
    vb->offset = old.offset;
    vb->length = old.length;
    vb->input = old.input;
}

void buftobuf50(const v4l2_buffer& vb, v4l2_buffer50* old)
{
    *old = {};
    old->index = vb.index;
    old->type = vb.type;
    old->bytesused = vb.bytesused;
    old->flags = vb.flags;
    old->field = vb.field;
    // The older record takes its seconds as a 32-bit number, hence the explicit narrowing.
    old->tv_sec = int32_t(vb.timestamp.tv_sec);
    old->tv_usec = vb.timestamp.tv_usec;
    old->timecode = vb.timecode;
    old->sequence = vb.sequence;
    old->memory = vb.memory;
    old->offset = vb.offset;
    old->length = vb.length;
    old->input = vb.input;
}

} // namespace

static int querycap(video_device* sc, v4l2_capability* cap)
{
    const video_hw_if* hw = sc->hw_if;
    *cap = {};
    copy_name(cap->driver, device_cfdriver(sc->hw_dev)->name);
    copy_name(cap->card, hw->get_devname ? hw->get_devname(sc->hw_softc) : "");
    copy_name(cap->bus_info, hw->get_businfo ? hw->get_businfo(sc->hw_softc) : "");
    cap->version = V4L2_VERSION;
    // Capture is announced only if the driver can both start and stop a transfer. The assignment
    // here is plain, so it must stay ahead of the later steps that add bits with |=.
    if (hw->start_transfer && hw->stop_transfer)
        cap->capabilities = V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_READWRITE | V4L2_CAP_STREAMING;
    if (hw->get_tuner && hw->set_tuner)
        cap->capabilities |= V4L2_CAP_TUNER;
    // Audio needs all three operations, since a process that sees this capability may enumerate,
    // read and select audio inputs.
    if (hw->get_audio && hw->set_audio && hw->enum_audio)
        cap->capabilities |= V4L2_CAP_AUDIO;
    return 0;
}

static int enum_format(video_device* sc, v4l2_fmtdesc* desc)
{
    if (!sc->hw_if->enum_format)
        return ENOTTY;
    if (desc->type != V4L2_BUF_TYPE_VIDEO_CAPTURE)
        return EINVAL;
    video_format f = {};
    TRY(sc->hw_if->enum_format(sc->hw_softc, desc->index, &f));
    desc->type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    // Relies on the order of the enum: formats numbered above UYVY (8), namely MJPEG, DV and MPEG,
    // count as compressed. An uncompressed format appended after them would be flagged wrongly.
    desc->flags = f.pixel_format > VIDEO_FORMAT_UYVY ? V4L2_FMT_FLAG_COMPRESSED : 0;
    const pixel_format_name& name = pixel_format_of(f.pixel_format);
    copy_name(desc->description, name.description);
    desc->pixelformat = name.fourcc;
    return 0;
}

// Shared path of the set and try requests, which differ in the driver operation and in whether the
// stream remembers the result. The driver works on a copy and may change it; what it leaves there
// is returned to the process, so the caller must read the record back instead of assuming its
// request was granted.
static int set_or_try_format(video_device* sc, v4l2_format* fmt, bool set)
{
    const auto op = set ? sc->hw_if->set_format : sc->hw_if->try_format;
    if (!op)
        return ENOTTY;
    if (fmt->type != V4L2_BUF_TYPE_VIDEO_CAPTURE)
        return EINVAL;
    video_format f = {};
    v4l2_format_to_video_format(*fmt, &f);
    TRY(op(sc->hw_softc, &f));
    video_format_to_v4l2_format(f, fmt);
    // Runs only after the driver has accepted the format, so a refused request leaves the stream's
    // format unchanged.
    if (set)
        sc->stream.format = f;
    return 0;
}

// Replaces the stream's buffers and switches it to memory-mapped streaming. The checks, the
// reallocation and the flag updates happen under one hold of the stream lock, so no queue request
// can slip in between and use a buffer that is being replaced.
static int reqbufs(video_device* sc, v4l2_requestbuffers* req)
{
    video_stream* vs = &sc->stream;
    if (req->type != vs->type || req->memory != V4L2_MEMORY_MMAP)
        return EINVAL;
    // The clamped count is written back, so the process learns how many buffers were asked for on
    // its behalf. A request below VIDEO_MIN_BUFS is raised and one above VIDEO_MAX_BUFS lowered,
    // without an error.
    req->count = clamp(req->count, uint32_t(VIDEO_MIN_BUFS), uint32_t(VIDEO_MAX_BUFS));
    mutex_guard held(vs->lock);
    // A buffer without QUEUED is not in the stream's hands, so one such buffer refuses the whole
    // request. With no buffers allocated the loop passes at once.
    for (int i = 0; i < vs->nbufs; i++)
        if (!(vs->buf[i]->vb.flags & V4L2_BUF_FLAG_QUEUED))
            return EBUSY;
    // A process that maps the old buffers keeps them.
    if (vs->readers > 0 || !video_stream_unmapped(sc))
        return EBUSY;
    // The narrowing keeps the count intact as long as VIDEO_MAX_BUFS is at most 255. A failure
    // returns here, before the method is changed.
    TRY(video_stream_realloc_bufs(vs, uint8_t(req->count)));
    // qbuf() and dqbuf() return EINVAL until this is set, so a process has to request buffers
    // before it can queue or dequeue one.
    vs->method = VIDEO_STREAM_METHOD_MMAP;
    for (int i = 0; i < vs->nbufs; i++) {
        vs->buf[i]->vb.memory = V4L2_MEMORY_MMAP;
        vs->buf[i]->vb.flags |= V4L2_BUF_FLAG_MAPPED;
    }
    return 0;
}

// Copies out the record of one buffer without changing its state. The index is compared under the
// lock because reqbufs() may change the number of buffers.
static int querybuf(video_device* sc, v4l2_buffer* vb)
{
    video_stream* vs = &sc->stream;
    mutex_guard held(vs->lock);
    if (vb->type != vs->type || vb->index >= vs->nbufs)
        return EINVAL;
    *vb = vs->buf[vb->index]->vb;
    return 0;
}

// Hands a buffer to the stream for filling. Only the index, type and memory of the caller's record
// are used; the rest is overwritten with the stream's own record on success.
static int qbuf(video_device* sc, v4l2_buffer* vb)
{
    video_stream* vs = &sc->stream;
    if (vb->type != vs->type || vs->method != VIDEO_STREAM_METHOD_MMAP || vb->memory != V4L2_MEMORY_MMAP)
        return EINVAL;
    mutex_guard held(vs->lock);
    if (vb->index >= vs->nbufs)
        return EINVAL;
    video_buffer* b = vs->buf[vb->index];
    // A buffer keeps QUEUED from here until dqbuf() returns it, whether it waits on ingress or
    // egress. Queueing it a second time would put the same buffer on a list twice, so that is
    // refused.
    if (b->vb.flags & V4L2_BUF_FLAG_QUEUED)
        return EINVAL;
    // QUEUED and DONE trade places here and again in dqbuf(); other flags, such as MAPPED from
    // reqbufs(), survive both.
    b->vb.flags = (b->vb.flags | V4L2_BUF_FLAG_QUEUED) & ~V4L2_BUF_FLAG_DONE;
    b->vb.bytesused = 0;
    video_queue_push(&vs->ingress, b);
    *vb = b->vb;
    return 0;
}

// Takes a filled buffer from egress and gives it to the process, waiting for one unless the file
// is non-blocking. The early checks log what was expected, so a failing program can be diagnosed
// from the debug output.
static int dqbuf(video_device* sc, v4l2_buffer* vb, int flags)
{
    video_stream* vs = &sc->stream;
    if (vb->type != vs->type) {
        aprint_debug("requested type %d (expected %d)\n", int(vb->type), int(vs->type));
        return EINVAL;
    }
    if (vs->method != VIDEO_STREAM_METHOD_MMAP) {
        aprint_debug("unknown vs_method %d\n", vs->method);
        return EINVAL;
    }
    if (vb->memory != V4L2_MEMORY_MMAP) {
        aprint_debug("requested memory %d (expected %d)\n", int(vb->memory), int(V4L2_MEMORY_MMAP));
        return EINVAL;
    }
    mutex_guard held(vs->lock);
    if (flags & FNONBLOCK) {
        // A non-blocking caller gets EWOULDBLOCK for an empty queue whether or not the stream is
        // running; the streaming state matters only to a caller that would sleep.
        if (!vs->egress.head)
            return EWOULDBLOCK;
    } else {
        // The state is tested again after each wake-up, since another reader may have taken the
        // buffer first. A buffer already on egress is handed out even if streaming has stopped,
        // because the tests inside run only while the queue is empty.
        while (!vs->egress.head) {
            if (sc->dying || vs->cancelled)
                return EIO;
            if (!vs->streaming)
                return EINVAL;
            // The wait gives up the stream lock while asleep, which lets frames be submitted, and
            // holds it again on return. A signal ends the request with EINTR and no buffer taken.
            if (cv_wait_sig(&vs->sample_cv, &vs->lock))
                return EINTR;
            // Checked straight after waking, before the loop condition, so a device that went away
            // during the sleep gives EIO even if a buffer has arrived.
            if (sc->dying)
                return EIO;
        }
    }
    // The head is non-null on both paths, and the lock has been held since it was seen.
    video_buffer* b = video_queue_pop(&vs->egress);
    b->vb.flags = (b->vb.flags & ~V4L2_BUF_FLAG_QUEUED) | V4L2_BUF_FLAG_DONE;
    *vb = b->vb;
    return 0;
}

// Starts or stops the transfer. start_lock serialises the two, and the stream lock is not taken,
// because driver operations must not be called with it held.
static int stream_on_off(video_device* sc, int32_t type, bool on)
{
    video_stream* vs = &sc->stream;
    mutex_guard held(vs->start_lock);
    // Asking for the state the stream is already in succeeds without calling the driver, and
    // before the type is looked at.
    if (vs->streaming == on)
        return 0;
    if (uint32_t(type) != vs->type)
        return EINVAL;
    const auto op = on ? sc->hw_if->start_transfer : sc->hw_if->stop_transfer;
    if (!op)
        return ENOTTY;
    TRY(op(sc->hw_softc));
    // Reset only once the driver has stopped, so that the next start numbers its frames from 0 and
    // does not compare against the last run's frame identifier.
    if (!on) {
        vs->frameno = -1;
        vs->sequence = 0;
    }
    // Reached only if the driver's operation succeeded; after a failure the recorded state is
    // still the old one and the request can be repeated.
    vs->streaming = on;
    return 0;
}

static int get_parm(video_device* sc, v4l2_streamparm* parm)
{
    if (parm->type != V4L2_BUF_TYPE_VIDEO_CAPTURE)
        return EINVAL;
    // Cleared before the driver is asked, so without get_framerate the request succeeds with zeros
    // and no V4L2_CAP_TIMEPERFRAME, which tells the process that the interval is not adjustable.
    memset(&parm->parm, 0, sizeof parm->parm);
    if (!sc->hw_if->get_framerate)
        return 0;
    video_fraction f = {};
    TRY(sc->hw_if->get_framerate(sc->hw_softc, &f));
    parm->parm.capture.capability = V4L2_CAP_TIMEPERFRAME;
    parm->parm.capture.timeperframe = {f.numerator, f.denominator};
    return 0;
}

static int set_parm(video_device* sc, v4l2_streamparm* parm)
{
    if (parm->type != V4L2_BUF_TYPE_VIDEO_CAPTURE)
        return EINVAL;
    if (!sc->hw_if->set_framerate)
        return ENXIO;
    video_fraction f = {parm->parm.capture.timeperframe.numerator,
                        parm->parm.capture.timeperframe.denominator};
    TRY(sc->hw_if->set_framerate(sc->hw_softc, &f));
    // The driver may settle on another interval than the one asked for, so its fraction is
    // returned rather than the request's.
    parm->parm.capture.timeperframe = {f.numerator, f.denominator};
    return 0;
}

// NTSC-M is the one standard known on both sides. Other words give the id 0, and standard_word()
// likewise turns other ids into 0, which is VIDEO_STANDARD_UNKNOWN.
static uint64_t standard_id(uint32_t word) { return word == VIDEO_STANDARD_NTSC_M ? V4L2_STD_NTSC_M : 0; }

static uint32_t standard_word(uint64_t id) { return id == V4L2_STD_NTSC_M ? VIDEO_STANDARD_NTSC_M : 0; }

// A driver without standards is shown as having a single one, "webcam", with id 0. That agrees
// with video_ioctl(), where the same kind of driver reports the id 0 and accepts it.
static int enum_standard(video_device* sc, v4l2_standard* std)
{
    // Kept aside because the record is cleared before it is filled in.
    const uint32_t index = std->index;
    if (!sc->hw_if->enum_standard) {
        if (index != 0)
            return EINVAL;
        *std = {};
        copy_name(std->name, "webcam");
        return 0;
    }
    uint32_t word = standard_word(std->id);
    TRY(sc->hw_if->enum_standard(sc->hw_softc, index, &word));
    *std = {};
    std->index = index;
    if (word == VIDEO_STANDARD_NTSC_M) {
        std->id = V4L2_STD_NTSC_M;
        copy_name(std->name, "NTSC-M");
        // Seconds per frame as a fraction: 1001 / 30000 is about 33.37 ms, or 29.97 frames a
        // second.
        std->frameperiod = {1001, 30000};
        std->framelines = 525;
    } else {
        copy_name(std->name, "Unknown");
    }
    return 0;
}

static void video_input_to_v4l2(const video_input& in, v4l2_input* out)
{
    *out = {};
    out->index = in.index;
    copy_name(out->name, in.name);
    // Two types exist on the framework's side, so whatever is not a tuner is shown as a camera.
    out->type = in.type == VIDEO_INPUT_TYPE_TUNER ? V4L2_INPUT_TYPE_TUNER : V4L2_INPUT_TYPE_CAMERA;
    out->audioset = in.audiomask;
    out->tuner = in.tuner_index;
    // The set of standards passes through unchanged in both directions, unlike the single standard
    // that goes through standard_id() and standard_word().
    out->std = in.standards;
    out->status = map_bits(in.status, input_status_bits, true);
}

static void v4l2_input_to_video(const v4l2_input& in, video_input* out)
{
    *out = {};
    out->index = in.index;
    copy_name(out->name, in.name);
    out->type = in.type == V4L2_INPUT_TYPE_TUNER ? VIDEO_INPUT_TYPE_TUNER : VIDEO_INPUT_TYPE_CAMERA;
    out->audiomask = in.audioset;
    out->tuner_index = in.tuner;
    out->standards = in.std;
    out->status = map_bits(in.status, input_status_bits, false);
}

// A driver that cannot enumerate inputs is shown as having one camera at index 0. EINVAL for a
// higher index is what ends a process's enumeration loop.
static int enum_input(video_device* sc, v4l2_input* input)
{
    const uint32_t index = input->index;
    if (!sc->hw_if->enum_input) {
        if (index != 0)
            return EINVAL;
        *input = {};
        copy_name(input->name, "Camera");
        input->type = V4L2_INPUT_TYPE_CAMERA;
        return 0;
    }
    video_input vi;
    v4l2_input_to_video(*input, &vi);
    TRY(sc->hw_if->enum_input(sc->hw_softc, index, &vi));
    video_input_to_v4l2(vi, input);
    return 0;
}

static void video_audio_to_v4l2(const video_audio& in, v4l2_audio* out)
{
    *out = {};
    out->index = in.index;
    copy_name(out->name, in.name);
    out->capability = map_bits(in.caps, audio_caps_bits, true);
    out->mode = map_bits(in.mode, audio_mode_bits, true);
}

static void v4l2_audio_to_video(const v4l2_audio& in, video_audio* out)
{
    *out = {};
    out->index = in.index;
    copy_name(out->name, in.name);
    out->caps = map_bits(in.capability, audio_caps_bits, false);
    out->mode = map_bits(in.mode, audio_mode_bits, false);
}

static void video_tuner_to_v4l2(const video_tuner& in, v4l2_tuner* out)
{
    *out = {};
    out->index = in.index;
    copy_name(out->name, in.name);
    out->rangelow = in.freq_lo;
    out->rangehigh = in.freq_hi;
    out->signal = int32_t(in.signal);
    out->afc = in.afc;
    out->capability = map_bits(in.caps, tuner_caps_bits, true);
    out->audmode = map_value(in.mode, true);
}

static void v4l2_tuner_to_video(const v4l2_tuner& in, video_tuner* out)
{
    *out = {};
    out->index = in.index;
    copy_name(out->name, in.name);
    out->freq_lo = in.rangelow;
    out->freq_hi = in.rangehigh;
    out->signal = uint32_t(in.signal);
    out->afc = in.afc;
    out->caps = map_bits(in.capability, tuner_caps_bits, false);
    out->mode = map_value(in.audmode, false);
}

// Reads or writes one control by wrapping it in a group of length 1, because drivers take controls
// in groups. The group and the control carry the same number. A missing operation gives EINVAL
// here, not the ENOTTY used for formats and tuners.
static int control(video_device* sc, v4l2_control* c, bool set)
{
    const auto op_get = sc->hw_if->get_control_group;
    const auto op_set = sc->hw_if->set_control_group;
    if (set ? !op_set : !op_get)
        return EINVAL;
    const uint16_t id = v4l2id_to_control_id(c->id);
    video_control vc = {.group_id = id, .control_id = id, .value = c->value};
    video_control_group group = {.group_id = id, .length = 1, .control = &vc};
    if (set)
        return op_set(sc->hw_softc, &group);
    // The group points at vc, so the driver's answer lands there. The caller's value is replaced
    // only on success.
    TRY(op_get(sc->hw_softc, &group));
    c->value = vc.value;
    return 0;
}

static int queryctrl(video_device* sc, v4l2_queryctrl* q)
{
    if (!sc->hw_if->query_control_group)
        return EINVAL;
    const uint16_t id = v4l2id_to_control_id(q->id);
    // Members not named start at zero, so a limit or flag the driver does not fill in is reported
    // as 0.
    video_control_desc desc = {.group_id = id, .control_id = id};
    video_control_desc_group group = {.group_id = id, .length = 1, .desc = &desc};
    TRY(sc->hw_if->query_control_group(sc->hw_softc, &group));
    // Framework types 1 to 3 shift up by one, so 2 becomes 3. Anything else, including a type of
    // 0, is reported as 1.
    q->type = desc.type >= 1 && desc.type <= 3 ? desc.type + 1 : 1;
    copy_name(q->name, desc.name);
    q->minimum = desc.min;
    q->maximum = desc.max;
    q->step = desc.step;
    q->default_value = desc.def;
    q->flags = 0;
    if (desc.flags & 0x4)
        q->flags |= V4L2_CTRL_FLAG_INACTIVE;
    // The sense is reversed: the framework marks writable controls, the published record read-only
    // ones. A driver that sets no flags therefore reports a read-only control.
    if (!(desc.flags & 0x2))
        q->flags |= V4L2_CTRL_FLAG_READ_ONLY;
    if (desc.flags & 0x8)
        q->flags |= V4L2_CTRL_FLAG_GRABBED;
    return 0;
}

// Tunes after limiting the frequency to the tuner's range, which is why get_tuner is required too.
// With a range of 100 to 900, a request for 950 tunes to 900, and the caller's record shows 900.
static int set_frequency(video_device* sc, v4l2_frequency* f)
{
    const video_hw_if* hw = sc->hw_if;
    if (!hw->set_frequency || !hw->get_tuner)
        return ENOTTY;
    if (f->type != V4L2_TUNER_ANALOG_TV)
        return EINVAL;
    video_tuner tuner = {};
    tuner.index = f->tuner;
    TRY(hw->get_tuner(sc->hw_softc, &tuner));
    f->frequency = clamp(f->frequency, tuner.freq_lo, tuner.freq_hi);
    video_frequency vf = {.tuner_index = f->tuner, .frequency = f->frequency};
    return hw->set_frequency(sc->hw_softc, &vf);
}

// The requests that carry a buffer record, in either layout.
static int buffer_request(video_device* sc, ioctl_word cmd, void* data, int flags)
{
    // Decides the layout once, for both the way in and the way out. The three handlers below see
    // only the current record.
    const bool old = cmd == VIDIOC_QUERYBUF50 || cmd == VIDIOC_QBUF50 || cmd == VIDIOC_DQBUF50;
    v4l2_buffer vb;
    if (old)
        buf50tobuf(*static_cast<v4l2_buffer50*>(data), &vb);
    else
        vb = *static_cast<v4l2_buffer*>(data);
    int error;
    if (cmd == VIDIOC_QUERYBUF || cmd == VIDIOC_QUERYBUF50)
        error = querybuf(sc, &vb);
    else if (cmd == VIDIOC_QBUF || cmd == VIDIOC_QBUF50)
        error = qbuf(sc, &vb);
    else
        error = dqbuf(sc, &vb, flags);
    // On failure the caller's record is left as it came in.
    if (error)
        return error;
    if (old)
        buftobuf50(vb, static_cast<v4l2_buffer50*>(data));
    else
        *static_cast<v4l2_buffer*>(data) = vb;
    return 0;
}

// Entry point for requests on the device file; returns 0 or an error number. The data pointer is
// cast according to cmd without a check, so it must point to the record that cmd stands for.
// Operations a driver leaves null are tested before the call, and the answer is either an error or
// a plain default, depending on the request.
int video_ioctl(video_device* sc, ioctl_word cmd, void* data, int flags, lwp*)
{
    const video_hw_if* hw = sc->hw_if;
    void* h = sc->hw_softc;
    switch (cmd) {
    case VIDIOC_QUERYCAP:
        return querycap(sc, static_cast<v4l2_capability*>(data));
    case VIDIOC_ENUM_FMT:
        return enum_format(sc, static_cast<v4l2_fmtdesc*>(data));
    case VIDIOC_G_FMT: {
        if (!hw->get_format)
            return ENOTTY;
        video_format f = {};
        TRY(hw->get_format(h, &f));
        video_format_to_v4l2_format(f, static_cast<v4l2_format*>(data));
        return 0;
    }
    case VIDIOC_S_FMT:
        if (!for_writing(flags))
            return EPERM;
        return set_or_try_format(sc, static_cast<v4l2_format*>(data), true);
    case VIDIOC_TRY_FMT:
        return set_or_try_format(sc, static_cast<v4l2_format*>(data), false);
    case VIDIOC_REQBUFS:
        return reqbufs(sc, static_cast<v4l2_requestbuffers*>(data));
    case VIDIOC_QUERYBUF:
    case VIDIOC_QUERYBUF50:
    case VIDIOC_QBUF:
    case VIDIOC_QBUF50:
    case VIDIOC_DQBUF:
    case VIDIOC_DQBUF50:
        return buffer_request(sc, cmd, data, flags);
    case VIDIOC_STREAMON:
    case VIDIOC_STREAMOFF:
        return stream_on_off(sc, *static_cast<int32_t*>(data), cmd == VIDIOC_STREAMON);
    case VIDIOC_G_PARM:
        return get_parm(sc, static_cast<v4l2_streamparm*>(data));
    case VIDIOC_S_PARM:
        if (!for_writing(flags))
            return EPERM;
        return set_parm(sc, static_cast<v4l2_streamparm*>(data));
    case VIDIOC_G_STD: {
        // Stays 0 without get_standard, so the process is told the id 0 rather than given an
        // error.
        uint32_t word = 0;
        if (hw->get_standard)
            TRY(hw->get_standard(h, &word));
        *static_cast<uint64_t*>(data) = standard_id(word);
        return 0;
    }
    case VIDIOC_S_STD: {
        if (!for_writing(flags))
            return EPERM;
        const uint64_t id = *static_cast<uint64_t*>(data);
        if (hw->set_standard)
            return hw->set_standard(h, standard_word(id));
        // Without set_standard, only the id that VIDIOC_G_STD reports for such a driver is
        // accepted.
        return id == 0 ? 0 : EINVAL;
    }
    case VIDIOC_ENUMSTD:
        return enum_standard(sc, static_cast<v4l2_standard*>(data));
    case VIDIOC_ENUMINPUT:
        return enum_input(sc, static_cast<v4l2_input*>(data));
    case VIDIOC_G_INPUT: {
        auto* index = static_cast<int32_t*>(data);
        if (!hw->get_input) {
            *index = 0;
            return 0;
        }
        video_input vi = {};
        TRY(hw->get_input(h, &vi));
        *index = int32_t(vi.index);
        return 0;
    }
    case VIDIOC_S_INPUT: {
        if (!for_writing(flags))
            return EPERM;
        const int32_t index = *static_cast<int32_t*>(data);
        // A driver without set_input has just the input 0 that VIDIOC_G_INPUT reports, so
        // selecting it succeeds and does nothing.
        if (!hw->set_input)
            return index == 0 ? 0 : EINVAL;
        video_input vi = {};
        vi.index = uint32_t(index);
        return hw->set_input(h, &vi);
    }
    case VIDIOC_G_CTRL:
        return control(sc, static_cast<v4l2_control*>(data), false);
    case VIDIOC_S_CTRL:
        if (!for_writing(flags))
            return EPERM;
        return control(sc, static_cast<v4l2_control*>(data), true);
    case VIDIOC_QUERYCTRL:
        return queryctrl(sc, static_cast<v4l2_queryctrl*>(data));
    case VIDIOC_G_TUNER: {
        if (!hw->get_tuner)
            return ENOTTY;
        auto* t = static_cast<v4l2_tuner*>(data);
        video_tuner vt = {};
        // The process chooses the tuner by index; the rest of its record is replaced by the
        // driver's answer.
        vt.index = t->index;
        TRY(hw->get_tuner(h, &vt));
        video_tuner_to_v4l2(vt, t);
        return 0;
    }
    case VIDIOC_S_TUNER: {
        if (!for_writing(flags))
            return EPERM;
        if (!hw->set_tuner)
            return ENOTTY;
        video_tuner vt;
        v4l2_tuner_to_video(*static_cast<v4l2_tuner*>(data), &vt);
        return hw->set_tuner(h, &vt);
    }
    case VIDIOC_G_AUDIO:
    case VIDIOC_ENUMAUDIO: {
        const bool enumerate = cmd == VIDIOC_ENUMAUDIO;
        if (enumerate ? !hw->enum_audio : !hw->get_audio)
            return ENOTTY;
        auto* a = static_cast<v4l2_audio*>(data);
        video_audio va;
        v4l2_audio_to_video(*a, &va);
        // Enumeration names its index separately, whereas the current audio input is read into a
        // record that starts with the caller's own values.
        TRY(enumerate ? hw->enum_audio(h, a->index, &va) : hw->get_audio(h, &va));
        video_audio_to_v4l2(va, a);
        return 0;
    }
    case VIDIOC_S_AUDIO: {
        if (!for_writing(flags))
            return EPERM;
        if (!hw->set_audio)
            return ENOTTY;
        video_audio va;
        v4l2_audio_to_video(*static_cast<v4l2_audio*>(data), &va);
        return hw->set_audio(h, &va);
    }
    case VIDIOC_G_FREQUENCY: {
        if (!hw->get_frequency)
            return ENOTTY;
        auto* f = static_cast<v4l2_frequency*>(data);
        video_frequency vf = {.tuner_index = f->tuner, .frequency = 0};
        TRY(hw->get_frequency(h, &vf));
        f->tuner = vf.tuner_index;
        f->type = V4L2_TUNER_ANALOG_TV;
        f->frequency = vf.frequency;
        return 0;
    }
    case VIDIOC_S_FREQUENCY:
        if (!for_writing(flags))
            return EPERM;
        return set_frequency(sc, static_cast<v4l2_frequency*>(data));
    case VIDIOC_ENUM_FRAMESIZES: {
        if (!hw->enum_format)
            return ENOTTY;
        auto* fs = static_cast<v4l2_frmsizeenum*>(data);
        video_format f = {};
        TRY(hw->enum_format(h, fs->index, &f));
        const uint32_t fourcc = pixel_format_of(f.pixel_format).fourcc;
        if (fourcc != fs->pixel_format)
            printf("video_enum_framesizes: type mismatch %x %x\n", fourcc, fs->pixel_format);
        fs->type = V4L2_FRMSIZE_TYPE_DISCRETE;
        fs->discrete.width = f.width;
        fs->discrete.height = f.height;
        return 0;
    }
    case VIDIOC_ENUM_FRAMEINTERVALS: {
        if (!hw->enum_format)
            return ENOTTY;
        auto* fi = static_cast<v4l2_frmivalenum*>(data);
        // One interval is known, and only index 0 names it.
        if (fi->index != 0)
            return EINVAL;
        fi->type = V4L2_FRMIVAL_TYPE_DISCRETE;
        // One fifteenth of a second per frame, a fixed answer that does not depend on the driver
        // or on the format asked about.
        fi->discrete = {1, 15};
        return 0;
    }
    default:
        return EINVAL;
    }
}

// The AU0828 receiver's analog side: one video unit capturing 720x480 interlaced NTSC in UYVY from the
// composite, S-Video or tuner input. Fields arrive over isochronous transfers (auvitek_isoc.cpp); inputs
// go through the AU8522 and tuning through the XC5000.
#include "arch/mips/intr.h"
#include "dev/i2c/au8522.h"
#include "dev/i2c/xc5000.h"
#include "dev/usb/auvitekvar.h"
#include "dev/usb/usbdivar.h"
#include "dev/video/video_if.h"
#include "kern/alloc/kmem.h"
#include "kern/device/device.h"
#include "kern/log/printf.h"
#include "lib/string.h"
#include "lib/text_format.h"

namespace {

// The alternate setting used while streaming; stop_stream returns the interface to setting 0.
constexpr uint8_t ISOC_IFACE_ALT = 5;
// start_stream rounds the number of frames in a transfer up to a multiple of this.
constexpr uint32_t FRAMES_MULTIPLE = 8;

// The single format offered. The aspect packs 4 into the low byte and 3 into the next, giving
// 0x0304; the stride is 1440 bytes and the sample size 1440 * 480 = 691200.
constexpr video_format fixed_format = {
    .pixel_format = VIDEO_FORMAT_UYVY,
    .width = AUVITEK_WIDTH,
    .height = AUVITEK_HEIGHT,
    .aspect = 4 | 3 << 8,
    .sample_size = AUVITEK_FRAME,
    .stride = AUVITEK_LINE,
    .color_primaries = VIDEO_COLOR_PRIMARIES_SMPTE_170M,
    .gamma_function = 0,
    .color_matrix = 0,
    .interlace_flags = VIDEO_INTERLACED,
    .priv = 0,
};

// The values index the inputs table, so the two must keep the same order; NINPUTS sizes the table
// and bounds the indexes callers pass in.
enum : uint32_t { INPUT_COMPOSITE, INPUT_SVIDEO, INPUT_TELEVISION, INPUT_CABLE, NINPUTS };

struct input_row {
    const char* name;
    uint32_t type;
};

constexpr input_row inputs[NINPUTS] = {
    {"Composite", VIDEO_INPUT_TYPE_CAMERA},
    {"S-Video", VIDEO_INPUT_TYPE_CAMERA},
    {"Television", VIDEO_INPUT_TYPE_TUNER},
    {"Cable TV", VIDEO_INPUT_TYPE_TUNER},
};

constexpr const char* audio_inputs[] = {"Television", "Line In"};

// 704 * 62.5 kHz is 44 MHz and 15328 * 62.5 kHz is 958 MHz.
constexpr uint32_t TUNER_FREQ_LO = 704, TUNER_FREQ_HI = 15328; // 62.5 kHz units
constexpr uint8_t GPIO_BASEBAND = 0x10;

// Divides the inputs into those that can be tuned and the baseband ones; the frequency calls
// refuse the latter.
bool tuner_input(uint32_t input) { return input == INPUT_TELEVISION || input == INPUT_CABLE; }

} // namespace

// Makes sure the tuner is there before the unit is used; the stream itself is set up in
// auvitek_start_transfer.
static int auvitek_open(void* hdl, int)
{
    auto* sc = static_cast<auvitek_softc*>(hdl);
    if (sc->sc_dying)
        return EIO;
    auvitek_attach_tuner(sc->sc_dev);
    return sc->sc_xc5k ? 0 : ENXIO;
}

static void auvitek_close(void*) {}

static const char* auvitek_get_devname(void* hdl) { return static_cast<auvitek_softc*>(hdl)->sc_name; }
static const char* auvitek_get_businfo(void* hdl) { return static_cast<auvitek_softc*>(hdl)->sc_ax.businfo; }

static int auvitek_enum_format(void*, uint32_t index, video_format* format)
{
    if (index != 0)
        return EINVAL;
    format->pixel_format = VIDEO_FORMAT_UYVY;
    return 0;
}

static int auvitek_get_format(void*, video_format* format)
{
    *format = fixed_format;
    return 0;
}

// Refuses another pixel format, but a different width or height is not an error: the caller's
// record is overwritten with the fixed format and shows what it will get.
static int auvitek_set_format(void* hdl, video_format* format)
{
    if (format->pixel_format != VIDEO_FORMAT_UYVY)
        return EINVAL;
    return auvitek_get_format(hdl, format);
}

// Accepts whatever is asked and answers with the fixed format, even where auvitek_set_format would
// return EINVAL for the pixel format.
static int auvitek_try_format(void* hdl, video_format* format) { return auvitek_get_format(hdl, format); }

static int auvitek_enum_standard(void*, uint32_t index, uint32_t* standard)
{
    if (index != 0)
        return EINVAL;
    *standard = VIDEO_STANDARD_NTSC_M;
    return 0;
}

static int auvitek_get_standard(void*, uint32_t* standard)
{
    *standard = VIDEO_STANDARD_NTSC_M;
    return 0;
}

static int auvitek_set_standard(void*, uint32_t standard)
{
    return standard == VIDEO_STANDARD_NTSC_M ? 0 : EINVAL;
}

// The stream.

static void isoc_free(auvitek_softc* sc)
{
    // Copes with a half-built stream, since each pointer is tested and then cleared; a second call
    // finds nothing left to free.
    auvitek_isoc_stream& st = sc->sc_ax.stream;
    for (auvitek_isoc& ix : st.xfers) {
        if (ix.xfer)
            usbd_destroy_xfer(ix.xfer);
        ix.xfer = nullptr;
        ix.buf = nullptr;
        // The array is freed with the count it was allocated with, so nframes must not change
        // while the size arrays exist.
        if (ix.size)
            kmem_delete_array(ix.size, st.nframes);
        ix.size = nullptr;
    }
}

// Tears the stream down from whatever point it reached, so it serves both a normal stop and a
// failed start.
static int stop_stream(auvitek_softc* sc)
{
    const int s = splsoftnet();
    if (sc->sc_ax.pipe) {
        // The abort comes first so that no completion is still using the buffers and size arrays
        // when isoc_free releases them; the pipe closes after its transfers are gone.
        usbd_abort_pipe(sc->sc_ax.pipe);
        isoc_free(sc);
        usbd_close_pipe(sc->sc_ax.pipe);
        sc->sc_ax.pipe = nullptr;
    } else {
        // Without a pipe there may still be size arrays, because start_stream allocates them
        // before it opens the pipe.
        isoc_free(sc);
    }
    splx(s);
    // The wait and the interface request come after splx, as both sleep.
    usbd_delay_ms(sc->sc_udev, 1000);
    if (const usbd_status err = usbd_set_interface(sc->sc_isoc_iface, 0)) {
        aprint_error_dev(sc->sc_dev, "couldn't set zero bw interface: %s\n", usbd_errstr(err));
        return EIO;
    }
    return 0;
}

static int auvitek_stop_transfer(void* hdl)
{
    auto* sc = static_cast<auvitek_softc*>(hdl);
    // The bridge stops capturing before the pipe is taken down.
    auvitek_write_1(sc, AU0828_REG_CAPTURE, 0);
    return stop_stream(sc);
}

// Builds the stream in order: alternate setting, frame count, size arrays, pipe, transfers, first
// submissions. On an error it returns with the finished steps still in place, and the caller must
// run stop_stream to undo them.
[[nodiscard]] static int start_stream(auvitek_softc* sc)
{
    auvitek_isoc_stream& st = sc->sc_ax.stream;
    // An alternate setting defines which endpoints exist and their bandwidth, so it is selected
    // before the pipe is opened.
    if (const usbd_status err = usbd_set_interface(sc->sc_isoc_iface, ISOC_IFACE_ALT)) {
        aprint_error_dev(sc->sc_dev, "couldn't set altno %d: %s\n", ISOC_IFACE_ALT, usbd_errstr(err));
        return EIO;
    }
    // Enough packets for a whole frame's bytes, rounded up twice. With a packet_size of 3072,
    // 691200 / 3072 gives 225 packets, and rounding to a multiple of 8 makes nframes 232.
    const uint32_t packets = (AUVITEK_FRAME + st.packet_size - 1) / st.packet_size;
    st.nframes = (packets + FRAMES_MULTIPLE - 1) / FRAMES_MULTIPLE * FRAMES_MULTIPLE;
    st.videodev = sc->sc_videodev;
    // The completions watch the device's own flag through this pointer, so setting sc_dying stops
    // them from queueing more.
    st.dying = &sc->sc_dying;
    for (auvitek_isoc& ix : st.xfers) {
        ix.stream = &st;
        ix.size = kmem_new_array<uint16_t>(st.nframes);
    }
    if (const usbd_status err = usbd_open_pipe(sc->sc_isoc_iface, sc->sc_ax.endpoint,
                                               PIPE_EXCLUSIVE | PIPE_MPSAFE, &sc->sc_ax.pipe)) {
        aprint_error_dev(sc->sc_dev, "couldn't open pipe: %s\n", usbd_errstr(err));
        sc->sc_ax.pipe = nullptr;
        return EIO;
    }
    // The completion needs the pipe to clear a stall, so it is stored before any transfer starts.
    st.pipe = sc->sc_ax.pipe;
    for (auvitek_isoc& ix : st.xfers) {
        // One buffer holds nframes packets of packet_size bytes; with the figures above that is
        // 232 * 3072 = 712704 bytes for each transfer.
        if (const int error =
                usbd_create_xfer(sc->sc_ax.pipe, st.packet_size * st.nframes, 0, st.nframes, &ix.xfer)) {
            aprint_error_dev(sc->sc_dev, "couldn't create usb xfer\n");
            // Cleared so that isoc_free does not destroy a transfer that was not created.
            ix.xfer = nullptr;
            return error;
        }
        ix.buf = static_cast<uint8_t*>(usbd_get_buffer(ix.xfer));
    }
    auvitek_isoc_reset(&st);
    for (auvitek_isoc& ix : st.xfers) {
        const usbd_status err = auvitek_isoc_start(&ix);
        // Either status means that the transfer was accepted.
        if (err != USBD_IN_PROGRESS && err != USBD_NORMAL_COMPLETION) {
            aprint_error_dev(sc->sc_dev, "couldn't start isoc xfer: %s\n", usbd_errstr(err));
            return ENODEV;
        }
    }
    return 0;
}

static int auvitek_start_transfer(void* hdl)
{
    auto* sc = static_cast<auvitek_softc*>(hdl);
    // Written from top to bottom. The entry for 0x100 is AU0828_REG_CAPTURE and comes after the
    // 0x103 to 0x117 settings, so capture is switched on once those are in place.
    static constexpr struct {
        uint16_t reg;
        uint8_t value;
    } window[] = {
        {0x103, 0x00}, {0x110, 0x00}, {0x111, 0x00}, {0x112, 0x00}, {0x113, 0x00},
        {0x114, 0xa0}, {0x115, 0x05}, {0x116, 0xf2}, {0x117, 0x00}, {0x100, AU0828_CAPTURE_RUN},
        {0x50c, 0x01},
    };
    for (const auto& w : window)
        auvitek_write_1(sc, w.reg, w.value);
    // Allocated at the first start and kept across stops; auvitek_video_detach frees it.
    if (!sc->sc_ax.stream.frame)
        sc->sc_ax.stream.frame = kmem_new_array<uint8_t>(AUVITEK_FRAME);
    const int s = splsoftnet();
    const int error = start_stream(sc);
    splx(s);
    // Capture was already switched on by the table, so a failed start turns it off again before
    // the partial stream is torn down.
    if (error) {
        auvitek_write_1(sc, AU0828_REG_CAPTURE, 0);
        (void)stop_stream(sc);
    }
    return error;
}

// Inputs, audio and the tuner.

static void fill_input(uint32_t index, video_input* input)
{
    // Callers must have checked the index against NINPUTS, as it is used on the table directly.
    input->index = index;
    strlcpy(input->name, inputs[index].name, sizeof input->name);
    input->type = inputs[index].type;
    input->audiomask = 0;
    input->tuner_index = 0;
    input->standards = VIDEO_STANDARD_NTSC_M;
    input->status = 0;
}

static int auvitek_enum_input(void*, uint32_t index, video_input* input)
{
    if (index >= NINPUTS)
        return EINVAL;
    fill_input(index, input);
    return 0;
}

static int auvitek_get_input(void* hdl, video_input* input)
{
    // The current input is described by the enumeration code, so both calls fill the record in the
    // same way.
    return auvitek_enum_input(hdl, static_cast<auvitek_softc*>(hdl)->sc_ax.current_input, input);
}

// Declared early because changing to a tuner input retunes.
static int auvitek_set_frequency(void* hdl, video_frequency* frequency);

// Routes picture and sound together: a baseband input takes the line audio, a tuner input the
// tuner's. The AU8522 is set first and the GPIO line after it.
static int auvitek_set_input(void* hdl, video_input* input)
{
    auto* sc = static_cast<auvitek_softc*>(hdl);
    const uint32_t index = input->index;
    if (index >= NINPUTS)
        return EINVAL;
    const bool baseband = !tuner_input(index);
    sc->sc_ax.baseband = baseband;
    // Stored before the retune below, because auvitek_set_frequency checks current_input and
    // derives the tuner's source from it.
    sc->sc_ax.current_input = index;
    if (sc->sc_au8522) {
        if (baseband)
            au8522_set_input(sc->sc_au8522,
                             index == INPUT_COMPOSITE ? AU8522_INPUT_COMPOSITE : AU8522_INPUT_SVIDEO,
                             AU8522_AUDIO_LINE);
        else
            au8522_set_input(sc->sc_au8522, AU8522_INPUT_TUNER, AU8522_AUDIO_TUNER);
    }
    // Read, changed and written back so that the other lines keep their level. From 0x03, a
    // baseband input gives 0x13 and a tuner input gives 0x03.
    const uint8_t gpio = auvitek_read_1(sc, AU0828_REG_GPIO_VALUE_LO);
    auvitek_write_1(sc, AU0828_REG_GPIO_VALUE_LO, baseband ? gpio | GPIO_BASEBAND : gpio & ~GPIO_BASEBAND);
    // Going back to a tuner input restores the last frequency that was tuned successfully; before
    // the first such tune there is nothing to restore.
    if (!baseband && sc->sc_ax.tuned) {
        video_frequency f = {.tuner_index = 0, .frequency = sc->sc_ax.current_freq};
        return auvitek_set_frequency(hdl, &f);
    }
    return 0;
}

static int auvitek_enum_audio(void*, uint32_t index, video_audio* audio)
{
    if (index >= sizeof audio_inputs / sizeof audio_inputs[0])
        return EINVAL;
    audio->index = index;
    strlcpy(audio->name, audio_inputs[index], sizeof audio->name);
    audio->caps = 1; // stereo
    audio->mode = 0;
    return 0;
}

static int auvitek_get_audio(void* hdl, video_audio* audio)
{
    return auvitek_enum_audio(hdl, static_cast<auvitek_softc*>(hdl)->sc_ax.current_audio, audio);
}

static int auvitek_set_audio(void* hdl, video_audio* audio)
{
    // The sound source is switched along with the video input, so this call accepts just the index
    // that is already current.
    return audio->index == static_cast<auvitek_softc*>(hdl)->sc_ax.current_audio ? 0 : EINVAL;
}

static int auvitek_get_tuner(void* hdl, video_tuner* tuner)
{
    auto* sc = static_cast<auvitek_softc*>(hdl);
    if (tuner->index != 0)
        return EINVAL;
    strlcpy(tuner->name, "XC5000", sizeof tuner->name);
    tuner->freq_lo = TUNER_FREQ_LO;
    tuner->freq_hi = TUNER_FREQ_HI;
    tuner->caps = 2;
    tuner->mode = 2;
    // Reports 0 when the demodulator is not attached instead of failing the whole query.
    tuner->signal = sc->sc_au8522 ? uint32_t(au8522_get_signal(sc->sc_au8522)) : 0;
    tuner->afc = 0;
    return 0;
}

static int auvitek_set_tuner(void*, video_tuner* tuner) { return tuner->index == 0 ? 0 : EINVAL; }

static int auvitek_get_frequency(void* hdl, video_frequency* frequency)
{
    auto* sc = static_cast<auvitek_softc*>(hdl);
    if (!tuner_input(sc->sc_ax.current_input))
        return EINVAL;
    frequency->tuner_index = 0;
    frequency->frequency = sc->sc_ax.current_freq;
    return 0;
}

// Tunes the XC5000 for analog reception and remembers the frequency. The value is passed through
// as given and is not compared with the limits auvitek_get_tuner reports.
static int auvitek_set_frequency(void* hdl, video_frequency* frequency)
{
    auto* sc = static_cast<auvitek_softc*>(hdl);
    if (!tuner_input(sc->sc_ax.current_input) || frequency->tuner_index != 0)
        return EINVAL;
    if (!sc->sc_xc5k)
        return ENODEV;
    // Television and cable differ in the source alone: 1 for cable, 0 for broadcast.
    const xc5k_analog_params params = {
        .source = sc->sc_ax.current_input == INPUT_CABLE ? 1u : 0u,
        .frequency = frequency->frequency,
        .standard = VIDEO_STANDARD_NTSC_M,
    };
    // Audio is off while the tuner changes, and comes back on before the error is looked at, so a
    // failed tune does not leave it off.
    if (sc->sc_au8522)
        au8522_set_audio(sc->sc_au8522, false);
    const int error = xc5k_tune_video(sc->sc_xc5k, &params);
    if (sc->sc_au8522)
        au8522_set_audio(sc->sc_au8522, true);
    if (error)
        return error;
    // Recorded after success, so that a failed request does not replace the frequency
    // auvitek_set_input would restore.
    sc->sc_ax.current_freq = frequency->frequency;
    sc->sc_ax.tuned = true;
    // Capture is switched off for 30 ms and on again after the tuner has moved.
    auvitek_write_1(sc, AU0828_REG_CAPTURE, 0);
    usbd_delay_ms(sc->sc_udev, 30);
    auvitek_write_1(sc, AU0828_REG_CAPTURE, AU0828_CAPTURE_RUN);
    return 0;
}

static constexpr video_hw_if auvitek_video_if = {
    .open = auvitek_open,
    .close = auvitek_close,
    .get_devname = auvitek_get_devname,
    .get_businfo = auvitek_get_businfo,
    .enum_format = auvitek_enum_format,
    .get_format = auvitek_get_format,
    .set_format = auvitek_set_format,
    .try_format = auvitek_try_format,
    .enum_standard = auvitek_enum_standard,
    .get_standard = auvitek_get_standard,
    .set_standard = auvitek_set_standard,
    .start_transfer = auvitek_start_transfer,
    .stop_transfer = auvitek_stop_transfer,
    .enum_input = auvitek_enum_input,
    .get_input = auvitek_get_input,
    .set_input = auvitek_set_input,
    .enum_audio = auvitek_enum_audio,
    .get_audio = auvitek_get_audio,
    .set_audio = auvitek_set_audio,
    .get_tuner = auvitek_get_tuner,
    .set_tuner = auvitek_set_tuner,
    .get_frequency = auvitek_get_frequency,
    .set_frequency = auvitek_set_frequency,
};

int auvitek_video_attach(auvitek_softc* sc)
{
    // The bus string is built before the child attaches, so auvitek_get_businfo has it ready from
    // the start.
    snprintf(sc->sc_ax.businfo, sizeof sc->sc_ax.businfo, "usb:%08x", uint32_t(sc->sc_udev->ud_cookie));
    auvitek_video_rescan(sc, nullptr, nullptr);
    // Unlike the digital side's attach, this one fails when no video unit was attached.
    return sc->sc_videodev ? 0 : ENXIO;
}

int auvitek_video_detach(auvitek_softc* sc, int)
{
    if (sc->sc_ax.stream.frame)
        kmem_delete_array(sc->sc_ax.stream.frame, AUVITEK_FRAME);
    sc->sc_ax.stream.frame = nullptr;
    return 0;
}

void auvitek_video_rescan(auvitek_softc* sc, const char* ifattr, const int*)
{
    // The check on sc_videodev keeps a repeated rescan from attaching a second unit.
    if (ifattr_match(ifattr, "videobus") && !sc->sc_videodev)
        sc->sc_videodev = video_attach_mi(&auvitek_video_if, sc->sc_dev, sc);
}

void auvitek_video_childdet(auvitek_softc* sc, device* child)
{
    // Clearing the pointer lets a later rescan attach the unit again.
    if (sc->sc_videodev == child)
        sc->sc_videodev = nullptr;
}

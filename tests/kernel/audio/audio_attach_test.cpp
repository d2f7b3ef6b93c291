// The audio unit's choice of hardware format, and its detach, over a stand-in sound driver whose formats
// each test chooses. Units of the stand-in are attached and detached while the test runs.
#include "abi/stat.h"
#include "arch/mips/intr.h"
#include "dev/audio/audio_private.h"
#include "kern/alloc/pool_private.h"
#include "kern/device/device.h"
#include "kern/device/devsw.h"
#include "kern/device/pmf.h"
#include "kern/fd/file.h"
#include "kern/fd/filedesc.h"
#include "kern/log/printf.h"
#include "kern/sync/sleepq.h"
#include "kern/time/callout.h"
#include "kern/time/time.h"
#include "kernel_test.h"
#include "lib/string.h"
#include "pool_shortage.h"
#include "test_thread.h"

extern const cdevsw audio_cdevsw, spkr_cdevsw;

namespace {

struct audiosim_state {
    device* dev;
    mutex lock, intr_lock;
    const audio_hw_format* formats;
    int count;
    uint32_t props;
    // The play side, which finishes each block a tick after it was handed over.
    callout played;
    audio_callback intr;
    void* arg;
    int blocks;
    int loudest;
    // The mixer of a stand-in made with one: an "outputs" class and its two-channel "master".
    uint8_t master[2];
};

const audio_hw_format* next_formats;
int next_count;
uint32_t next_props;
bool next_has_mixer;

constexpr audio_hw_format format(uint32_t encoding, uint32_t bits, uint32_t channels, int priority,
                                 std::initializer_list<uint32_t> rates, bool range = false)
{
    audio_hw_format f = {};
    f.mode = AUDIO_MODE_PLAY | AUDIO_MODE_RECORD;
    f.encoding = encoding;
    f.precision = f.stride = bits;
    f.channels = channels;
    f.rate_count = range ? 0 : uint32_t(rates.size());
    int i = 0;
    for (uint32_t r : rates)
        f.rates[i++] = r;
    f.priority = priority;
    return f;
}

audiosim_state* sim(void* hdl) { return static_cast<audiosim_state*>(hdl); }

int sim_query(void* hdl, audio_hw_format_query* q)
{
    return audio_query_format(sim(hdl)->formats, sim(hdl)->count, q);
}

int sim_set_format(void*, int mode, const audio_pcm_format* play, const audio_pcm_format* record,
                   audio_filter_reg* pfil, audio_filter_reg* rfil)
{
    if ((mode & AUDIO_MODE_PLAY) && play->encoding == AUDIO_ENCODING_ULAW)
        *pfil = {.codec = audio_internal_to_mulaw, .context = nullptr};
    if ((mode & AUDIO_MODE_RECORD) && record->encoding == AUDIO_ENCODING_ULAW)
        *rfil = {.codec = audio_mulaw_to_internal, .context = nullptr};
    return 0;
}

void block_played(void* hdl)
{
    audiosim_state* sc = sim(hdl);
    mutex_guard held(sc->intr_lock);
    if (sc->intr)
        sc->intr(sc->arg);
}

int sim_start_output(void* hdl, void* block, int size, audio_callback intr, void* arg)
{
    audiosim_state* sc = sim(hdl);
    const auto* samples = static_cast<const int16_t*>(block);
    for (int i = 0; i < size / 2; i++)
        sc->loudest = max(sc->loudest, samples[i] < 0 ? -samples[i] : int(samples[i]));
    sc->blocks++;
    sc->intr = intr;
    sc->arg = arg;
    callout_schedule(&sc->played, 1);
    return 0;
}

int sim_start(void*, void*, int, audio_callback, void*) { return 0; }
int sim_halt(void*) { return 0; }

int sim_halt_output(void* hdl)
{
    sim(hdl)->intr = nullptr;
    return 0;
}
int sim_getdev(void*, audio_device_names* names)
{
    zero(*names);
    strlcpy(names->name, "audiosim", sizeof names->name);
    return 0;
}
int sim_props(void* hdl) { return int(sim(hdl)->props); }
void sim_locks(void* hdl, mutex** intr, mutex** thread)
{
    *intr = &sim(hdl)->intr_lock;
    *thread = &sim(hdl)->lock;
}

constexpr int MIXER_OUTPUTS = 0, MIXER_MASTER = 1, MASTER_DELTA = 8;

int sim_query_devinfo(void*, mixer_device_info* info)
{
    if (info->index == MIXER_OUTPUTS) {
        info->type = MIXER_CLASS;
        info->mixer_class = MIXER_OUTPUTS;
        strlcpy(info->label.name, "outputs", sizeof info->label.name);
    } else if (info->index == MIXER_MASTER) {
        info->type = MIXER_VALUE;
        info->mixer_class = MIXER_OUTPUTS;
        strlcpy(info->label.name, "master", sizeof info->label.name);
        info->un.v.num_channels = 2;
        info->un.v.delta = MASTER_DELTA;
    } else {
        return ENXIO;
    }
    info->next = info->prev = MIXER_NONE;
    return 0;
}

int sim_set_port(void* hdl, mixer_control* control)
{
    if (control->dev != MIXER_MASTER)
        return ENXIO;
    if (control->type != MIXER_VALUE || control->un.value.num_channels != 2)
        return EINVAL;
    memcpy(sim(hdl)->master, control->un.value.level, sizeof sim(hdl)->master);
    return 0;
}

int sim_get_port(void* hdl, mixer_control* control)
{
    if (control->dev != MIXER_MASTER)
        return ENXIO;
    if (control->type != MIXER_VALUE || control->un.value.num_channels != 2)
        return EINVAL;
    memcpy(control->un.value.level, sim(hdl)->master, sizeof sim(hdl)->master);
    return 0;
}

constexpr audio_hw_if sim_hw_if = {
    .open = nullptr,
    .close = nullptr,
    .query_format = sim_query,
    .set_format = sim_set_format,
    .round_blocksize = nullptr,
    .commit_settings = nullptr,
    .init_output = nullptr,
    .init_input = nullptr,
    .start_output = sim_start_output,
    .start_input = sim_start,
    .halt_output = sim_halt_output,
    .halt_input = sim_halt,
    .speaker_ctl = nullptr,
    .getdev = sim_getdev,
    .set_port = nullptr,
    .get_port = nullptr,
    .query_devinfo = nullptr,
    .allocm = nullptr,
    .freem = nullptr,
    .round_buffersize = nullptr,
    .get_props = sim_props,
    .trigger_output = nullptr,
    .trigger_input = nullptr,
    .dev_ioctl = nullptr,
    .get_locks = sim_locks,
};

constexpr audio_hw_if sim_mixer_hw_if = [] {
    audio_hw_if with_mixer = sim_hw_if;
    with_mixer.set_port = sim_set_port;
    with_mixer.get_port = sim_get_port;
    with_mixer.query_devinfo = sim_query_devinfo;
    return with_mixer;
}();

void audiosim_attach(device_t, device_t self, void*)
{
    auto* sc = device_private<audiosim_state>(self);
    sc->dev = self;
    sc->formats = next_formats;
    sc->count = next_count;
    sc->props = next_props;
    sc->master[0] = sc->master[1] = 0;
    mutex_init(&sc->lock, MUTEX_DEFAULT, IPL_NONE);
    mutex_init(&sc->intr_lock, MUTEX_DEFAULT, IPL_SCHED);
    callout_init(&sc->played, CALLOUT_MPSAFE);
    callout_setfunc(&sc->played, block_played, sc);
    aprint_normal("\n");
    (void)pmf_device_register(self, nullptr, nullptr);
    audio_attach_mi(next_has_mixer ? &sim_mixer_hw_if : &sim_hw_if, sc, self);
}

int audiosim_detach(device_t self, int flags)
{
    TRY(config_detach_children(self, flags));
    pmf_device_deregister(self);
    auto* sc = device_private<audiosim_state>(self);
    callout_halt(&sc->played, nullptr);
    callout_destroy(&sc->played);
    return 0;
}

constinit cfattach audiosim_ca = {.name = "audiosim",
                                  .private_size = sizeof(audiosim_state),
                                  .attach = audiosim_attach,
                                  .detach = audiosim_detach};
constinit cfdata audiosim_entry = {.name = "audiosim", .attachment = "audiosim", .state = CFSTATE_STAR};

// Attaches a stand-in with these formats; returns it and its audio unit.
device* attach_with(std::initializer_list<audio_hw_format> formats, uint32_t props, audio_device_state** unit,
                    bool mixer = false)
{
    next_has_mixer = mixer;
    static audio_hw_format table[8];
    int n = 0;
    for (const audio_hw_format& f : formats)
        table[n++] = f;
    next_formats = table;
    next_count = n;
    next_props = props;
    device* dev = config_attach_pseudo(&audiosim_entry);
    *unit = nullptr;
    for (device* d : device_walk())
        if (device_parent(d) == dev && device_is_a(d, "audio"))
            *unit = device_private<audio_device_state>(d);
    return dev;
}

constexpr uint32_t BOTH = AUDIO_PROP_PLAYBACK | AUDIO_PROP_CAPTURE | AUDIO_PROP_FULL_DUPLEX;

} // namespace

void audiosimattach(int)
{
    if (config_cfattach_attach("audiosim", &audiosim_ca) != 0)
        aprint_error("audiosim: cannot attach\n");
}

KERNEL_TEST(audio_hardware_formats_are_chosen_by_score_and_units_detach)
{
    struct scenario {
        const char* what;
        std::initializer_list<audio_hw_format> formats;
        uint32_t encoding, rate, channels;
    };
    const scenario scenarios[] = {
        {"priority outweighs the encoding",
         {format(AUDIO_ENCODING_SLINEAR_LE, 16, 2, 0, {48000}), format(AUDIO_ENCODING_ULAW, 8, 1, 1, {8000})},
         AUDIO_ENCODING_ULAW,
         8000,
         1},
        {"the later of two equal entries",
         {format(AUDIO_ENCODING_SLINEAR_LE, 16, 2, 0, {44100}),
          format(AUDIO_ENCODING_SLINEAR_LE, 16, 2, 0, {48000})},
         AUDIO_ENCODING_SLINEAR_LE,
         48000,
         2},
        {"the highest listed rate",
         {format(AUDIO_ENCODING_SLINEAR_LE, 16, 1, 0, {8000, 32000, 22050})},
         AUDIO_ENCODING_SLINEAR_LE,
         32000,
         1},
        {"the top of a range",
         {format(AUDIO_ENCODING_SLINEAR_LE, 16, 2, 0, {8000, 22050}, true)},
         AUDIO_ENCODING_SLINEAR_LE,
         22050,
         2},
    };
    for (const scenario& s : scenarios) {
        audio_device_state* unit;
        device* dev = attach_with(s.formats, BOTH, &unit);
        CHECK(dev != nullptr && unit != nullptr);
        CHECK(unit->hw_if != nullptr);
        CHECK(unit->pmixer && unit->rmixer);
        CHECK_EQ(unit->pmixer->hwbuf.fmt.encoding, s.encoding);
        CHECK_EQ(unit->pmixer->hwbuf.fmt.rate, s.rate);
        CHECK_EQ(unit->pmixer->hwbuf.fmt.channels, s.channels);
        CHECK_EQ(unit->rmixer->hwbuf.fmt.rate, s.rate);
        CHECK_EQ(config_detach(dev, 0), 0);
    }

    // Only entries that score nothing: the unit stays, disabled, and detaches all the same.
    audio_device_state* unit;
    device* dev = attach_with({format(AUDIO_ENCODING_ULAW, 8, 4, 0, {8000})}, BOTH, &unit);
    CHECK(unit != nullptr);
    CHECK(unit->hw_if == nullptr);
    CHECK_EQ(config_detach(dev, 0), 0);

    // A unit that only records gets no speaker.
    dev = attach_with({format(AUDIO_ENCODING_SLINEAR_LE, 16, 1, 0, {8000})}, AUDIO_PROP_CAPTURE, &unit);
    CHECK(unit != nullptr && unit->rmixer && !unit->pmixer);
    bool speaker = false;
    for (device* d : device_walk())
        speaker |= device_is_a(d, "spkr") && device_parent(d) == unit->dev;
    CHECK(!speaker);
    CHECK_EQ(config_detach(dev, 0), 0);
}

// Rates beyond what the tracks convert, which a device may offer, are passed over: the mixers would size
// their blocks by them.
KERNEL_TEST(audio_hardware_rates_beyond_the_converters_are_passed_over)
{
    audio_device_state* unit;
    device* dev = attach_with({format(AUDIO_ENCODING_ULAW, 8, 1, 0, {8000}),
                               format(AUDIO_ENCODING_SLINEAR_LE, 16, 2, 0, {16690244}),
                               format(AUDIO_ENCODING_SLINEAR_LE, 16, 2, 0, {100, 500}, true)},
                              BOTH, &unit);
    CHECK(unit != nullptr && unit->pmixer != nullptr);
    CHECK_EQ(unit->pmixer->hwbuf.fmt.encoding, AUDIO_ENCODING_ULAW);
    CHECK_EQ(unit->pmixer->hwbuf.fmt.rate, 8000u);
    CHECK_EQ(config_detach(dev, 0), 0);
}

// A block length whose buffers could never be had is refused, and so is a track's format whose blocks, at a
// rate far above the hardware's, would need such a buffer.
KERNEL_TEST(audio_buffers_that_could_never_be_had_are_refused)
{
    audio_device_state* unit;
    device* dev = attach_with({format(AUDIO_ENCODING_SLINEAR_LE, 16, 1, 0, {8000})}, BOTH, &unit);
    CHECK(unit != nullptr && unit->pmixer != nullptr);
    const audio_pcm_format hw = unit->pmixer->hwbuf.fmt;
    const audio_filter_reg none = {};
    const auto rebuild = [&](int blk_ms) {
        unit->blk_ms = blk_ms;
        return audio_mixers_init(unit, AUDIO_MODE_PLAY | AUDIO_MODE_RECORD, &hw, &hw, &none, &none);
    };
    // The longest block whose largest buffer, a record track's input of 16 blocks, still fits.
    const int longest_ms = int(audio_largest_buffer() / (2 * AUDIO_INPUT_BLOCKS) * 1000 / hw.rate);
    CHECK_EQ(rebuild(longest_ms + 1), ENOMEM);
    CHECK_EQ(rebuild(longest_ms), 0);

    audio_track* track = audio_track_create(unit, unit->pmixer);
    audio_pcm_format wide = {.rate = AUDIO_MAX_RATE,
                             .encoding = AUDIO_ENCODING_SLINEAR_LE,
                             .stride = 32,
                             .precision = 32,
                             .channels = 2};
    audio_track_lock_enter(track);
    CHECK_EQ(audio_track_set_format(track, &wide), ENOMEM);
    CHECK_EQ(audio_track_set_format(track, &hw), 0);
    audio_track_lock_exit(track);
    audio_track_destroy(track);

    CHECK_EQ(rebuild(AUDIO_BLK_MS_DEFAULT), 0);
    CHECK_EQ(config_detach(dev, 0), 0);
}

// A gain beyond the scale is its top and a balance beyond it all to one side, not what is left of them in a
// control's 8-bit level.
KERNEL_TEST(audio_gains_and_balances_beyond_the_scale_are_its_ends)
{
    audio_device_state* unit;
    device* dev = attach_with({format(AUDIO_ENCODING_SLINEAR_LE, 16, 2, 0, {8000})}, BOTH, &unit, true);
    CHECK(unit != nullptr && unit->outports.master == MIXER_MASTER);
    auto* sc = device_private<audiosim_state>(dev);
    struct request {
        uint32_t gain;
        uint8_t balance;
        uint8_t left, right;
    };
    const request requests[] = {
        {256, AUDIO_MID_BALANCE, 255, 255},
        {0x80000000, AUDIO_MID_BALANCE, 255, 255},
        {200, 200, 0, 200},
        {200, AUDIO_LEFT_BALANCE, 200, 0},
    };
    for (const request& r : requests) {
        audio_settings ai;
        audio_settings_unchanged(&ai);
        ai.play.gain = r.gain;
        ai.play.balance = r.balance;
        {
            mutex_guard held(unit->lock);
            CHECK_EQ(audio_hw_setinfo(unit, &ai, nullptr), 0);
        }
        CHECK_EQ(sc->master[0], r.left);
        CHECK_EQ(sc->master[1], r.right);
    }
    CHECK_EQ(config_detach(dev, 0), 0);
}

// A driver that is handed one block at a time plays the bell's tone through the mixer.
KERNEL_TEST(audio_bell_plays_on_a_block_by_block_driver)
{
    audio_device_state* unit;
    device* dev = attach_with({format(AUDIO_ENCODING_SLINEAR_LE, 16, 1, 0, {8000})}, BOTH, &unit);
    CHECK(unit != nullptr && unit->pmixer != nullptr);
    auto* sc = device_private<audiosim_state>(dev);
    audiobell(unit->dev, 1000, 100, 100, false);
    CHECK(sc->blocks >= 10);      // 100 ms in blocks of 10
    CHECK_EQ(sc->loudest, 19661); // the table's peaks at volume 100 are 19660 and -19661
    CHECK(!unit->pbusy);          // the last play file closed and halted output
    CHECK_EQ(config_detach(dev, 0), 0);
}

// Suspend saves the controls and halts the hardware; resume starts it again.
KERNEL_TEST(audio_unit_suspends_and_resumes)
{
    audio_device_state* unit;
    device* dev = attach_with({format(AUDIO_ENCODING_SLINEAR_LE, 16, 1, 0, {8000})}, BOTH, &unit);
    CHECK(unit != nullptr);
    CHECK(pmf_device_recursive_suspend(dev, &_pmf_qual_system));
    CHECK(unit->suspending);
    mixer_control control = {};
    control.dev = 0; // the stand-in has no controls, so nothing was saved
    CHECK_EQ(mixer_ioctl(unit, nullptr, MIXIOC_READ, &control, 0, nullptr), ENXIO);
    CHECK(pmf_device_subtree_resume(dev, &_pmf_qual_system));
    CHECK(!unit->suspending);
    auto* sc = device_private<audiosim_state>(dev);
    const int before = sc->blocks;
    audiobell(unit->dev, 500, 50, 50, false);
    CHECK(sc->blocks > before);
    CHECK_EQ(config_detach(dev, 0), 0);
}

// The volume keys, as the keyboards send them to every device: up and down step the master by its delta
// within 0-255, toggle silences and restores it, and the balance stays.
KERNEL_TEST(audio_volume_keys_step_the_master)
{
    audio_device_state* unit;
    device* dev = attach_with({format(AUDIO_ENCODING_SLINEAR_LE, 16, 2, 0, {8000})}, BOTH, &unit, true);
    CHECK(unit != nullptr && unit->outports.master == MIXER_MASTER && unit->outports.index == MIXER_NONE);
    auto* sc = device_private<audiosim_state>(dev);
    // Waits for the power event's worker to change the master, for at most a second.
    const auto press = [&](pmf_event key) {
        const uint16_t before = uint16_t(sc->master[0] | sc->master[1] << 8);
        CHECK(pmf_event_inject(nullptr, key));
        for (int waited = 0; waited < hz && uint16_t(sc->master[0] | sc->master[1] << 8) == before; waited++)
            (void)kpause("volkey", false, 1, nullptr);
    };
    const auto set_master = [&](int left, int right) {
        mixer_control control = {};
        control.dev = MIXER_MASTER;
        control.type = MIXER_VALUE;
        control.un.value.num_channels = 2;
        control.un.value.level[0] = uint8_t(left);
        control.un.value.level[1] = uint8_t(right);
        CHECK_EQ(mixer_ioctl(unit, nullptr, MIXIOC_WRITE, &control, 0, nullptr), 0);
    };

    set_master(250, 250);
    press(PMF_EVENT_VOLUME_UP);
    CHECK_EQ(sc->master[0], 255);
    CHECK_EQ(sc->master[1], 255);
    set_master(4, 4);
    press(PMF_EVENT_VOLUME_DOWN);
    CHECK_EQ(sc->master[0], 0);
    CHECK_EQ(sc->master[1], 0);
    press(PMF_EVENT_VOLUME_UP);
    CHECK_EQ(sc->master[0], MASTER_DELTA);

    // Left 100, right 200 is gain 200 leaning right; a step down keeps the lean.
    set_master(100, 200);
    press(PMF_EVENT_VOLUME_DOWN);
    CHECK_EQ(sc->master[1], 192);
    CHECK(sc->master[0] < sc->master[1]);
    press(PMF_EVENT_VOLUME_TOGGLE);
    CHECK_EQ(sc->master[0], 0);
    CHECK_EQ(sc->master[1], 0);
    // A silent master has no lean left to read, so the gain comes back centred.
    press(PMF_EVENT_VOLUME_TOGGLE);
    CHECK_EQ(sc->master[0], 192);
    CHECK_EQ(sc->master[1], 192);

    // Once the unit is gone its handlers are too: a key press reaches nobody.
    CHECK_EQ(config_detach(dev, 0), 0);
    CHECK(pmf_event_inject(nullptr, PMF_EVENT_VOLUME_UP));
    (void)kpause("volkey", false, hz / 4, nullptr);
}

static pool_cache* kmem_cache_named(const char* name)
{
    mutex_guard held(pool_head_lock);
    pool* found = pool_head.find([=](pool* pp) { return strcmp(pp->name, name) == 0; });
    return found ? found->cache : nullptr;
}

// Two programs open the speaker while its text buffers are short, so that both wait for one: the first to
// get a buffer has the device, the other is refused and gives its buffer back.
KERNEL_TEST(speaker_has_one_opener_when_the_opens_wait_for_memory)
{
    audio_device_state* unit;
    device* dev = attach_with({format(AUDIO_ENCODING_SLINEAR_LE, 16, 1, 0, {8000})}, BOTH, &unit);
    CHECK(unit != nullptr);
    device* speaker = nullptr;
    for (device* d : device_walk())
        if (device_is_a(d, "spkr") && device_parent(d) == unit->dev)
            speaker = d;
    CHECK(speaker != nullptr);
    const dev_t node = makedev(unsigned(cdevsw_lookup_major(&spkr_cdevsw)), unsigned(device_unit(speaker)));
    pool_cache* buffers = kmem_cache_named("kmem-00512");
    CHECK(buffers != nullptr);

    static int opened[2];
    opened[0] = opened[1] = -1;
    {
        test_thread first([=] { opened[0] = spkr_cdevsw.open(node, FWRITE, S_IFCHR, nullptr); });
        test_thread second([=] { opened[1] = spkr_cdevsw.open(node, FWRITE, S_IFCHR, nullptr); });
        bool both_waited;
        {
            const pool_shortage shortage(buffers);
            settle();
            both_waited = opened[0] == -1 && opened[1] == -1;
        }
        CHECK(both_waited);
    }
    CHECK((opened[0] == 0 && opened[1] == EBUSY) || (opened[0] == EBUSY && opened[1] == 0));
    CHECK_EQ(spkr_cdevsw.close(node, FWRITE, S_IFCHR, nullptr), 0);
    CHECK_EQ(config_detach(dev, 0), 0);
}

// A mixer closed while its unit is being taken away forgets the listeners it asked for: the file is freed at
// once, and the unit lives on until its detach has run.
KERNEL_TEST(audio_mixer_closed_on_a_dying_unit_forgets_its_listeners)
{
    audio_device_state* unit;
    device* dev = attach_with({format(AUDIO_ENCODING_SLINEAR_LE, 16, 2, 0, {8000})}, BOTH, &unit, true);
    CHECK(unit != nullptr);
    const dev_t node = makedev(unsigned(cdevsw_lookup_major(&audio_cdevsw)),
                               AUDIO_KIND_MIXER | unsigned(device_unit(unit->dev)));
    CHECK_EQ(audio_cdevsw.open(node, FREAD | FWRITE, S_IFCHR, curlwp), EMOVEFD);
    const int fd = curlwp->dupfd;
    file* fp = fd_getfile(unsigned(fd));
    CHECK(fp != nullptr);
    int on = 1;
    const int asked = mixer_ioctl(unit, static_cast<audio_file*>(fp->data), AUIOC_ASYNC, &on, 0, curlwp);
    fd_putfile(unsigned(fd));
    CHECK_EQ(asked, 0);
    CHECK_EQ(unit->async_count, 1);

    CHECK_EQ(config_deactivate(dev), 0);
    CHECK_EQ(fd_close_number(unsigned(fd)), 0);
    const int left = unit->async_count;
    CHECK_EQ(config_detach(dev, 0), 0);
    CHECK_EQ(left, 0);
}

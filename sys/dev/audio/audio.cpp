// The audio unit: attachment below a sound driver, the choice of the hardware formats, the unit's sysctl
// nodes, power management, detachment and the exclusive lock.
#include <array>

#include "dev/audio/audio_private.h"
#include "kern/alloc/kmem.h"
#include "kern/device/device.h"
#include "kern/device/devsw.h"
#include "kern/device/pmf.h"
#include "kern/fd/event.h"
#include "kern/log/printf.h"
#include "kern/module/module.h"
#include "kern/sync/pserialize.h"
#include "kern/sysctl/sysctl.h"
#include "kern/vfs/vnode.h"
#include "lib/string.h"
#include "lib/text_format.h"

#include <cstdarg>

// Created by MODULE_CMD_INIT, which has to come before the first attachment, as each unit's
// reference target is made from it.
psref_class* audio_psref_class;
extern const cdevsw audio_cdevsw;

// An unknown encoding is formatted into one static buffer, so the result holds only until the next
// unknown one is asked for.
const char* audio_encoding_name(uint32_t encoding)
{
    static char unknown[16];
    if (encoding <= AUDIO_ENCODING_LAST)
        return AUDIO_ENCODING_NAMES[encoding];
    snprintf(unknown, sizeof unknown, "enc=%u", encoding);
    return unknown;
}

void audio_printf(audio_device_state* sc, const char* format, ...)
{
    // Prefix and message are printed by separate calls, and `format` has to bring its own newline.
    printf("%s(%s): ", device_xname(sc->dev), device_xname(sc->hw_dev));
    va_list args;
    va_start(args, format);
    vprintf(format, args);
    va_end(args);
}

// Helpers for drivers with a fixed array of formats.

static bool format_is_valid(const audio_hw_format& f) { return !(f.mode & AUDIO_FORMAT_INVALID); }

// The index counts valid entries only: with the second of three formats invalid, index 1 finds the
// third. EINVAL past the end is what tells audio_hw_probe to stop.
int audio_query_format(const audio_hw_format* formats, int count, audio_hw_format_query* query)
{
    uint32_t position = 0;
    for (int i = 0; i < count; i++) {
        if (!format_is_valid(formats[i]))
            continue;
        if (position++ == query->index) {
            query->format = formats[i];
            return 0;
        }
    }
    return EINVAL;
}

static bool rates_hold(const audio_hw_format& f, uint32_t rate)
{
    // A count of 0 means a continuous range, with both ends included; otherwise `rates` is a list.
    if (f.rate_count == 0)
        return rate >= f.rates[0] && rate <= f.rates[1];
    for (uint32_t i = 0; i < f.rate_count && i < AUDIO_FORMAT_RATES; i++)
        if (f.rates[i] == rate)
            return true;
    return false;
}

// One common bit in `mode` is enough, so a format for playback alone also matches a request for
// both directions.
static bool format_matches(const audio_hw_format& f, int mode, const audio_pcm_format& p)
{
    return format_is_valid(f) && (f.mode & mode) && f.encoding == p.encoding && f.precision == p.precision &&
           f.stride == p.stride && f.channels == p.channels && rates_hold(f, p.rate);
}

// For parameters that are known to come from this array: finding no match is a panic, not an error
// return.
int audio_indexof_format(const audio_hw_format* formats, int count, int mode, const audio_pcm_format* params)
{
    for (int i = 0; i < count; i++)
        if (format_matches(formats[i], mode, *params))
            return i;
    panic("%s: cannot find matched format\n", "audio_indexof_format");
}

// Attachment.

static int audioprint(void* aux, const char* parent_name)
{
    static constexpr const char* type_names[] = {"audio", "midi", "opl", "mpu", "aux"};
    const auto* info = static_cast<const audio_attach_info*>(aux);
    if (!parent_name)
        return PRINT_UNCONFIGURED;
    // The cast turns a negative type into a large number, so one comparison covers both ends of
    // the table.
    if (unsigned(info->type) >= std::size(type_names))
        panic("audioprint: unknown type %d", info->type);
    aprint_normal("%s at %s", type_names[info->type], parent_name);
    return PRINT_UNCONFIGURED;
}

// `info` lives only during the call. The unit keeps the two pointers from it, so `hw_if` and `hdl`
// must last as long as the unit does.
device* audio_attach_mi(const audio_hw_if* hw_if, void* hdl, device* parent)
{
    audio_attach_info info = {.type = AUDIOPRINT_AUDIO, .hw_if = hw_if, .hdl = hdl};
    return config_found(parent, &info, audioprint, {.iattr = "audiobus"});
}

static int audiomatch(device_t, cfdata*, void* aux)
{
    return static_cast<const audio_attach_info*>(aux)->type == AUDIOPRINT_AUDIO;
}

// Clears the query each time, so nothing from the previous format shows through if the driver
// fills in only part. The lock is held for one call at a time, not for the whole enumeration.
[[nodiscard]] static int query(audio_device_state* sc, uint32_t index, audio_hw_format_query* q)
{
    zero(*q);
    q->index = index;
    mutex_guard held(sc->lock);
    return sc->hw_if->query_format(sc->hw_hdl, q);
}

// Takes 48000, else 44100, else the highest rate there is: a range from 8000 to 32000 gives 32000.
static uint32_t preferred_rate(const audio_hw_format& f)
{
    static constexpr uint32_t wanted[] = {48000, 44100};
    for (uint32_t rate : wanted)
        if (rates_hold(f, rate))
            return rate;
    if (f.rate_count == 0)
        return f.rates[1];
    uint32_t highest = 0;
    for (uint32_t i = 0; i < f.rate_count && i < AUDIO_FORMAT_RATES; i++)
        highest = max(highest, f.rates[i]);
    return highest;
}

// Scores every offered format; priority outweighs the encoding, which outweighs the channel count.
[[nodiscard]] static int audio_hw_probe(audio_device_state* sc, audio_pcm_format* result, int mode)
{
    // Native stereo of priority 0 scores 32 + 2 = 34, its byte-swapped twin 18. Any format of
    // priority 1 starts at 256 and beats both.
    constexpr int PRIORITY_WEIGHT = 256, NATIVE_WEIGHT = 32, OPPOSITE_WEIGHT = 16;
    int best = 0;
    audio_hw_format_query q;
    for (uint32_t index = 0;; index++) {
        const int error = query(sc, index, &q);
        // EINVAL is the end of the list; any other error gives up the whole probe.
        if (error == EINVAL)
            break;
        if (error)
            return error;
        const audio_hw_format& f = q.format;
        // A negative priority keeps a format from being chosen here, though
        // audio_hw_validate_format still accepts it.
        if (!(f.mode & mode) || f.priority < 0)
            continue;
        // A device may offer any rate; the mixers size their blocks by it, and the tracks convert only
        // within the rates a process may ask for.
        const uint32_t rate = preferred_rate(f);
        if (rate < AUDIO_MIN_RATE || rate > AUDIO_MAX_RATE)
            continue;
        int score = (f.priority & 3) * PRIORITY_WEIGHT;
        if (f.precision == AUDIO_INTERNAL_BITS && f.stride == AUDIO_INTERNAL_BITS) {
            if (f.encoding == AUDIO_ENCODING_SLINEAR_LE)
                score += NATIVE_WEIGHT;
            else if (f.encoding == AUDIO_ENCODING_SLINEAR_BE)
                score += OPPOSITE_WEIGHT;
        }
        if (f.channels == 1 || f.channels == 2)
            score += int(f.channels);
        // Only lower scores are skipped, so among equals the last one offered wins.
        if (score < best)
            continue;
        best = score;
        *result = {.rate = rate,
                   .encoding = f.encoding,
                   .stride = f.stride,
                   .precision = f.precision,
                   .channels = f.channels};
    }
    // A best score of 0 counts as nothing found. Priority 0 with a foreign encoding and six
    // channels is such a case, and `*result` has been written by then.
    return best == 0 ? ENXIO : 0;
}

// The loop has no end of its own: when the formats run out, the driver's EINVAL is returned, and
// that is the answer for an unsupported format.
int audio_hw_validate_format(audio_device_state* sc, int mode, const audio_pcm_format* format)
{
    audio_hw_format_query q;
    for (uint32_t index = 0;; index++) {
        TRY(query(sc, index, &q));
        if (format_matches(q.format, mode, *format))
            return 0;
    }
}

int audio_hw_set_format(audio_device_state* sc, int mode, const audio_pcm_format* play,
                        const audio_pcm_format* record, audio_filter_reg* pfil, audio_filter_reg* rfil)
{
    // The driver gets copies, so whatever it changes in them does not reach the caller. A
    // direction without a format is passed as all zeros.
    audio_pcm_format pp = play ? *play : audio_pcm_format{}, rp = record ? *record : audio_pcm_format{};
    mutex_guard held(sc->lock);
    if (const int error = sc->hw_if->set_format(sc->hw_hdl, mode, &pp, &rp, pfil, rfil)) {
        audio_printf(sc, "set_format failed: errno=%d\n", error);
        return error;
    }
    // Optional for a driver. The lock is held across both calls, so no other holder sees settings
    // that are not yet committed.
    if (sc->hw_if->commit_settings) {
        if (const int error = sc->hw_if->commit_settings(sc->hw_hdl)) {
            audio_printf(sc, "commit_settings failed: errno=%d\n", error);
            return error;
        }
    }
    return 0;
}

// On success `*mode` holds the directions that can be used, which may be fewer than the properties
// promise.
[[nodiscard]] static int choose_formats(audio_device_state* sc, int* mode, audio_pcm_format* play,
                                        audio_pcm_format* record)
{
    const bool can_play = sc->props & AUDIO_PROP_PLAYBACK, can_record = sc->props & AUDIO_PROP_CAPTURE;
    *mode = 0;
    // Each direction is probed by itself, and one failure does not spoil the other: if only
    // playback fails, the result is AUDIO_MODE_RECORD and 0 is returned.
    if (can_play && can_record && (sc->props & AUDIO_PROP_INDEPENDENT)) {
        const int perror = audio_hw_probe(sc, play, AUDIO_MODE_PLAY);
        const int rerror = audio_hw_probe(sc, record, AUDIO_MODE_RECORD);
        if (perror && rerror) {
            aprint_error_dev(sc->dev, "audio_hw_probe failed: perror=%d, rerror=%d\n", perror, rerror);
            return perror;
        }
        if (perror)
            aprint_error_dev(sc->dev, "audio_hw_probe failed: errno=%d, playback disabled\n", perror);
        if (rerror)
            aprint_error_dev(sc->dev, "audio_hw_probe failed: errno=%d, capture disabled\n", rerror);
        *mode = (perror ? 0 : AUDIO_MODE_PLAY) | (rerror ? 0 : AUDIO_MODE_RECORD);
        return 0;
    }
    // Otherwise there is a single probe, and its format is used for both directions.
    const int wanted = (can_play ? AUDIO_MODE_PLAY : 0) | (can_record ? AUDIO_MODE_RECORD : 0);
    if (wanted == 0)
        return ENXIO;
    audio_pcm_format* found = can_play ? play : record;
    if (const int error = audio_hw_probe(sc, found, wanted)) {
        aprint_error_dev(sc->dev, "audio_hw_probe failed: errno=%d\n", error);
        return error;
    }
    if (can_play && can_record)
        *record = *play;
    *mode = wanted;
    return 0;
}

// A complete line ends in ": playback, capture, full duplex, independent"; without playback, the
// colon moves to the capture part.
static void print_properties(audio_device_state* sc)
{
    const bool play = sc->props & AUDIO_PROP_PLAYBACK, record = sc->props & AUDIO_PROP_CAPTURE;
    if (play)
        aprint_normal(": playback");
    if (record) {
        aprint_normal("%c capture", play ? ',' : ':');
        if (play)
            aprint_normal(sc->props & AUDIO_PROP_FULL_DUPLEX ? ", full duplex" : ", half duplex");
    }
    if (sc->props & AUDIO_PROP_INDEPENDENT)
        aprint_normal(", independent");
    aprint_normal("\n");
}

// Attaches each entry that matches and returns 0, so that the search goes on to the others.
static int audiosearch(device_t self, cfdata* entry, const int*, void* aux)
{
    if (config_probe(self, entry, aux) > 0)
        config_attach(self, entry, aux, nullptr);
    return 0;
}

// Also called with null arguments at the end of audioattach, to attach the first children.
static int audiorescan(device_t self, const char*, const int*)
{
    config_search(self, nullptr, {.search = audiosearch});
    return 0;
}

// Nothing to do, as audiosearch keeps no pointer to the children it attaches.
static void audiochilddet(device_t, device_t) {}

static int audio_sysctl_blk_ms(const sysctl_request& rq);
static int audio_sysctl_multiuser(const sysctl_request& rq);
static bool audio_suspend(device_t dev, const pmf_qual*);
static bool audio_resume(device_t dev, const pmf_qual*);

// A failure is passed over in silence, since the unit works without its nodes.
static void create_sysctl_nodes(audio_device_state* sc)
{
    const sysctl_dir unit = sysctl_dir(&sc->sysctl_log, {CTL_HW}).node(device_xname(sc->dev), "audio test");
    if (unit.error())
        return;
    unit.leaf(SYSCTL_TYPE_INT, "blk_ms", "blocksize in msec", sc, sizeof(int32_t),
              {.flags = SYSCTL_F_READWRITE, .handler = audio_sysctl_blk_ms});
    unit.leaf(SYSCTL_TYPE_BOOL, "multiuser", "allow multiple user access", sc, sizeof(bool),
              {.flags = SYSCTL_F_READWRITE, .handler = audio_sysctl_multiuser});
}

// Failures are reported but do not stop the attachment.
static void register_power(audio_device_state* sc)
{
    if (!pmf_device_register(sc->dev, audio_suspend, audio_resume))
        aprint_error_dev(sc->dev, "couldn't establish power handler\n");
    if (!pmf_event_register(sc->dev, PMF_EVENT_VOLUME_DOWN, audio_volume_down, true))
        aprint_error_dev(sc->dev, "couldn't add volume down handler\n");
    if (!pmf_event_register(sc->dev, PMF_EVENT_VOLUME_UP, audio_volume_up, true))
        aprint_error_dev(sc->dev, "couldn't add volume up handler\n");
    if (!pmf_event_register(sc->dev, PMF_EVENT_VOLUME_TOGGLE, audio_volume_toggle, true))
        aprint_error_dev(sc->dev, "couldn't add volume toggle handler\n");
}

static void audioattach(device_t parent, device_t self, void* aux)
{
    auto* sc = device_private<audio_device_state>(self);
    const auto* info = static_cast<const audio_attach_info*>(aux);
    sc->dev = self;
    const audio_hw_if* hw = info->hw_if;
    if (!hw)
        panic("audioattach: missing hw_if method");
    if (!hw->get_locks || !hw->get_props) {
        aprint_error(": missing mandatory method\n");
        return;
    }
    // The driver supplies both locks. They have to be known before the formats are probed, because
    // `query` takes sc->lock.
    hw->get_locks(info->hdl, &sc->intr_lock, &sc->lock);
    sc->props = uint32_t(hw->get_props(info->hdl));
    // The unit begins as if the exclusive lock were held, and is released at the end of the
    // attachment or when it is disabled.
    sc->exlock = true;
    sc->hw_hdl = info->hdl;
    sc->hw_dev = parent;
    sc->blk_ms = AUDIO_BLK_MS_DEFAULT;
    sc->hw_if = hw;
    sc->files = nullptr;
    cv_init(&sc->exlock_cv, "audiolk");
    cv_init(&sc->copy_cv, "audiocp");
    sc->props |= AUDIO_PROP_MMAP;
    print_properties(sc);

    int mode;
    audio_pcm_format play = {}, record = {};
    audio_filter_reg pfil = {}, rfil = {};
    int error = choose_formats(sc, &mode, &play, &record);
    if (!error && (error = audio_hw_set_format(sc, mode, &play, &record, &pfil, &rfil)))
        aprint_error_dev(self, "audio_hw_set_format failed: errno=%d\n", error);
    if (!error) {
        error = audio_mixers_init(sc, mode, &play, &record, &pfil, &rfil);
        // One mixer is enough to go on, and the other's error is then dropped. With neither, the
        // unit is disabled, with ENXIO if no error was given.
        if (!sc->pmixer && !sc->rmixer) {
            aprint_error_dev(self, "audio_mixers_init failed: errno=%d\n", error);
            error = error ? error : ENXIO;
        } else {
            error = 0;
        }
    }
    if (error) {
        aprint_error_dev(self, "disabled\n");
        // A null hw_if marks the unit as disabled. audiodetach returns early on it, which it must,
        // as the objects created below do not exist yet.
        sc->hw_if = nullptr;
        sc->exlock = false;
        return;
    }

    sc->psz = pserialize_create();
    psref_target_init(&sc->psref, audio_psref_class);
    selinit(&sc->wsel);
    selinit(&sc->rsel);
    audio_sound_defaults(sc);
    mixer_init(sc);
    create_sysctl_nodes(sc);
    register_power(sc);
    // Children come last, when the mixers and controls they may use are ready.
    audiorescan(self, nullptr, nullptr);
    sc->exlock = false;
}

static int audioactivate(device_t self, int action)
{
    auto* sc = device_private<audio_device_state>(self);
    if (action != CFACT_DEACTIVATE)
        return EOPNOTSUPP;
    if (!sc->hw_if)
        return 0;
    mutex_guard held(sc->lock);
    sc->dying = true;
    // Wakes those waiting in audio_exlock_mutex_enter, which see `dying` and return EIO.
    cv_broadcast(&sc->exlock_cv);
    return 0;
}

static int audiodetach(device_t self, int flags)
{
    auto* sc = device_private<audio_device_state>(self);
    if (!sc->hw_if)
        return 0;
    // Done first, so that a child which refuses leaves the unit untouched.
    TRY(config_detach_children(self, flags));

    const int unit = device_unit(self);
    // Units beyond the mask have no minor numbers of their own; revoking theirs would hit another
    // unit's nodes.
    if (unit < int(AUDIO_UNIT_MASK + 1)) {
        const int major_number = cdevsw_lookup_major(&audio_cdevsw);
        for (unsigned kind : {AUDIO_KIND_SOUND, AUDIO_KIND_AUDIO, AUDIO_KIND_AUDIOCTL, AUDIO_KIND_MIXER})
            vdevgone(major_number, int(kind) + unit, int(kind) + unit, VCHR);
    }
    // The handlers use `sc`, so the nodes go before anything of it is taken apart.
    sysctl_teardown(&sc->sysctl_log);
    {
        mutex_guard held(sc->lock);
        sc->dying = true;
        cv_broadcast(&sc->exlock_cv);
        for (audio_mixer* mixer : {sc->pmixer, sc->rmixer})
            if (mixer)
                cv_broadcast(&mixer->outcv);
        for (audio_file* file = sc->files; file; file = file->next)
            file->dying = true;
        // Pollers too, or they would sleep on: nothing wakes them once the unit has gone.
        selnotify(&sc->rsel, 0, NOTE_SUBMIT);
        selnotify(&sc->wsel, 0, NOTE_SUBMIT);
    }
    // The order matters. This waits for readers that saw `dying` still false to take their
    // reference; the next call then waits for those references to be released. The other way
    // round, a late reader could acquire a reference to a destroyed target.
    pserialize_perform(sc->psz);
    psref_target_destroy(&sc->psref, audio_psref_class);
    {
        mutex_guard held(sc->lock);
        // Set by hand, because audio_exlock_mutex_enter fails on a dying unit.
        sc->exlock = true;
        while (audio_file* file = sc->files) {
            {
                // The list changes under intr_lock too, which is all that audio_resume's walk adds
                // to its own locks.
                mutex_guard quiet(sc->intr_lock);
                sc->files = file->next;
            }
            if (file->ptrack || file->rtrack)
                audio_unlink(sc, file);
        }
    }
    // The handlers go before the mixers do, as suspend and resume stop and start them.
    pmf_event_deregister(self, PMF_EVENT_VOLUME_DOWN, audio_volume_down, true);
    pmf_event_deregister(self, PMF_EVENT_VOLUME_UP, audio_volume_up, true);
    pmf_event_deregister(self, PMF_EVENT_VOLUME_TOGGLE, audio_volume_toggle, true);
    pmf_device_deregister(self);
    for (audio_mixer** mixer : {&sc->pmixer, &sc->rmixer}) {
        if (*mixer) {
            audio_mixer_destroy(sc, *mixer);
            kmem_delete(*mixer);
            *mixer = nullptr;
        }
    }
    mixer_async_free(sc);
    if (sc->mixer_state)
        kmem_delete_array(sc->mixer_state, size_t(sc->mixer_state_count) + 1);
    seldestroy(&sc->wsel);
    seldestroy(&sc->rsel);
    cv_destroy(&sc->exlock_cv);
    cv_destroy(&sc->copy_cv);
    pserialize_destroy(sc->psz);
    return 0;
}

cfattach audio_ca = {
    .name = "audio",
    .private_size = sizeof(audio_device_state),
    .flags = 0x82,
    .match = audiomatch,
    .attach = audioattach,
    .detach = audiodetach,
    .activate = audioactivate,
    .rescan = audiorescan,
    .child_detached = audiochilddet,
};

// A disabled unit reports no properties, though `props` is still filled in.
uint32_t audio_unit_props(device* audio)
{
    const auto* sc = device_private<audio_device_state>(audio);
    return sc->hw_if ? sc->props : 0;
}

// The exclusive lock.

int audio_exlock_mutex_enter(audio_device_state* sc)
{
    // Success returns with both sc->lock and the exclusive lock held, failure with neither. The
    // exclusive lock is a flag guarded by sc->lock, so its holder may drop the mutex and sleep.
    mutex_enter(sc->lock);
    if (sc->dying) {
        mutex_exit(sc->lock);
        return EIO;
    }
    while (sc->exlock) {
        if (const int error = cv_wait_sig(&sc->exlock_cv, sc->lock)) {
            mutex_exit(sc->lock);
            return error;
        }
        // Tested again after each sleep, since detachment may be what caused the wakeup.
        if (sc->dying) {
            mutex_exit(sc->lock);
            return EIO;
        }
    }
    sc->exlock = true;
    return 0;
}

int audio_exlock_enter(audio_device_state* sc)
{
    // Keeps the exclusive lock but lets go of the mutex, for callers that have to sleep or take
    // sc->lock again.
    TRY(audio_exlock_mutex_enter(sc));
    mutex_exit(sc->lock);
    return 0;
}

// Wants both locks held, as audio_exlock_mutex_enter leaves them, and releases both.
void audio_exlock_mutex_exit(audio_device_state* sc)
{
    sc->exlock = false;
    cv_broadcast(&sc->exlock_cv);
    mutex_exit(sc->lock);
}

void audio_exlock_exit(audio_device_state* sc)
{
    mutex_enter(sc->lock);
    audio_exlock_mutex_exit(sc);
}

// A file reaches its unit through a passive reference, which detach waits for.
audio_device_state* audio_file_enter(audio_file* file, psref* ref)
{
    // The test and the acquisition share one read section, so detachment cannot get past
    // pserialize_perform between them. Null means the unit is going away; otherwise the caller
    // owes an audio_file_exit with the same `ref`.
    pserialize_read_guard reading;
    if (file->dying)
        return nullptr;
    audio_device_state* sc = file->sc;
    psref_acquire(ref, &sc->psref, audio_psref_class);
    return sc;
}

void audio_file_exit(audio_device_state* sc, psref* ref)
{
    psref_release(ref, &sc->psref, audio_psref_class);
}

// sysctl.

static int audio_sysctl_blk_ms(const sysctl_request& rq)
{
    auto* sc = static_cast<audio_device_state*>(rq.node->sysctl_data);
    TRY(audio_exlock_enter(sc));
    scope_exit release([sc] { audio_exlock_exit(sc); });
    // The exchange works on a copy, so a value that is refused never reaches the unit.
    int value = sc->blk_ms;
    TRY(sysctl_exchange(rq, &value));
    if (!rq.is_write())
        return 0;
    // A block of no time would give the mixers blocks of no frames.
    if (value <= 0)
        return EINVAL;
    {
        mutex_guard held(sc->lock);
        // Changing the block size rebuilds the mixers, which cannot be done under open tracks.
        if (sc->popens + sc->ropens > 0)
            return EBUSY;
    }
    const int old = sc->blk_ms;
    // Taken from the mixers that exist, so a direction disabled at attachment stays disabled.
    const int mode = (sc->pmixer ? AUDIO_MODE_PLAY : 0) | (sc->rmixer ? AUDIO_MODE_RECORD : 0);
    // Copied by value, because `rebuild` sets up anew the mixers they are read from.
    const audio_pcm_format play = sc->pmixer ? sc->pmixer->hwbuf.fmt : audio_pcm_format{};
    const audio_pcm_format record = sc->rmixer ? sc->rmixer->hwbuf.fmt : audio_pcm_format{};
    auto rebuild = [&] {
        audio_filter_reg pfil = {}, rfil = {};
        // TRY returns from the lambda, not from the handler, so a failure here still reaches the
        // restoring code below.
        TRY(audio_hw_set_format(sc, mode, &play, &record, &pfil, &rfil));
        return audio_mixers_init(sc, mode, &play, &record, &pfil, &rfil);
    };
    sc->blk_ms = value;
    if (const int error = rebuild()) {
        // Goes back to the old block size and builds again. The caller gets the first error,
        // whatever becomes of the second attempt.
        sc->blk_ms = old;
        (void)rebuild();
        return error;
    }
    return 0;
}

static int audio_sysctl_multiuser(const sysctl_request& rq)
{
    auto* sc = static_cast<audio_device_state*>(rq.node->sysctl_data);
    TRY(audio_exlock_enter(sc));
    scope_exit release([sc] { audio_exlock_exit(sc); });
    bool value = sc->multiuser;
    TRY(sysctl_exchange(rq, &value));
    if (rq.is_write())
        sc->multiuser = value;
    return 0;
}

// Power.

static bool audio_suspend(device_t dev, const pmf_qual*)
{
    auto* sc = device_private<audio_device_state>(dev);
    // Returning false would veto the suspension; a unit that is going away should not hold up the
    // system.
    if (audio_exlock_mutex_enter(sc))
        return true;
    sc->suspending = true;
    audio_mixer_capture(sc);
    if (sc->pbusy) {
        (void)audio_pmixer_halt(sc);
        // Halting leaves the flag clear. It is set again only as a note for audio_resume, while
        // nothing is running.
        sc->pbusy = true; // restarted at resume
    }
    if (sc->rbusy) {
        (void)audio_rmixer_halt(sc);
        sc->rbusy = true;
    }
    audio_exlock_mutex_exit(sc);
    return true;
}

static bool audio_resume(device_t dev, const pmf_qual*)
{
    auto* sc = device_private<audio_device_state>(dev);
    if (audio_exlock_mutex_enter(sc))
        return true;
    sc->suspending = false;
    audio_mixer_restore(sc);
    {
        mutex_guard quiet(sc->intr_lock);
        // The mixers count their rounds from 0 again.
        for (audio_file* file = sc->files; file; file = file->next)
            for (audio_track* track : {file->ptrack, file->rtrack})
                if (track)
                    track->seq = 0;
    }
    if (sc->pbusy) {
        // The flag was just the note from audio_suspend, so it is cleared before the mixer is
        // really started.
        sc->pbusy = false;
        audio_pmixer_start(sc, AUDIO_PREFILL_RESTART);
    }
    if (sc->rbusy) {
        sc->rbusy = false;
        audio_rmixer_start(sc);
    }
    audio_exlock_mutex_exit(sc);
    return true;
}

// The module.

static int audio_modcmd(module_cmd command, void*)
{
    constexpr int PSREF_LEVEL = 2;
    switch (command) {
    case MODULE_CMD_INIT:
        audio_psref_class = psref_class_create("audio", PSREF_LEVEL);
        return 0;
    case MODULE_CMD_FINI:
        psref_class_destroy(audio_psref_class);
        return 0;
    default:
        return ENOTTY;
    }
}

MODULE_WITH_COMMAND(MODULE_CLASS_DRIVER, audio, nullptr, audio_modcmd);

// The settings of an open audio file: the 136-byte record a process reads and writes, how a requested format
// is checked and applied to the file's tracks and to the hardware controls (and undone when that fails),
// and the two requests that read and change the mixers' hardware formats.
#include "dev/audio/audio_private.h"
#include "lib/string.h"

// Merges a partial request into a file's current formats, checks the result, and pushes it to the
// tracks and the hardware controls as one step that is undone on failure. Fields holding the
// "unchanged" pattern are skipped, and that same pattern lets a record of replaced hardware values
// be replayed as a request. The unit keeps a copy of the last accepted formats and pause flags,
// which stands in wherever a file has no track in a direction. Changing the mixers' formats is a
// separate path, open just while no file plays or records, and it resets that copy to the format
// below. Callers are expected to hold the unit's exclusive lock for changes.
constexpr audio_pcm_format audio_default_format = {
    .rate = 8000, .encoding = AUDIO_ENCODING_ULAW, .stride = 8, .precision = 8, .channels = 1};

// Reported by audiogetinfo where a track is absent. The figures agree with one another: 65536 /
// 2048 is 32 blocks, the high mark, and the low mark is three quarters of it.
static constexpr uint32_t NO_TRACK_BUFFER_SIZE = 65536, NO_TRACK_BLOCKSIZE = 2048;
static constexpr uint32_t NO_TRACK_HIWAT = 32, NO_TRACK_LOWAT = 24;
// With two blocks as the least high mark, the low mark, held one block beneath it, can still be a
// whole block.
static constexpr int MIN_HIWAT_BLOCKS = 2;

// Works because both "unchanged" values are all one bits, whatever the width of the field, so one
// fill marks the 32-bit and the byte fields alike.
void audio_settings_unchanged(audio_settings* ai) { memset(ai, 0xff, sizeof *ai); }

void audio_sound_defaults(audio_device_state* sc)
{
    sc->sound_play = sc->sound_record = audio_default_format;
    sc->sound_play_pause = sc->sound_record_pause = false;
}

// The overload follows the field's width. A byte field compared with the 32-bit value would be
// widened to 255, never match, and always look given.
static bool given(uint32_t field) { return field != AUDIO_UNCHANGED; }
static bool given(uint8_t field) { return field != AUDIO_UNCHANGED_BYTE; }

// Leaves out 8 on purpose: callers test it separately, since byte order has no meaning there.
static bool linear_precision(uint32_t precision)
{
    return precision == 16 || precision == 24 || precision == 32;
}

// Returns -1 for a refused request, 0 when no format field was given and 1 when f holds a new
// format. f comes in as the current format and is overwritten field by field, even on the way to a
// refusal, so callers pass a copy. A null track is allowed and limits the request to two channels.
int audio_track_setinfo_check(audio_track* track, audio_pcm_format* f, const audio_direction_settings* info,
                              uint32_t min_rate)
{
    constexpr int INVALID = -1, UNCHANGED = 0, CHANGED = 1;
    bool changed = false;
    if (given(info->sample_rate)) {
        if (info->sample_rate < min_rate || info->sample_rate > AUDIO_MAX_RATE)
            return INVALID;
        f->rate = info->sample_rate;
        changed = true;
    }
    // A request has no stride of its own, so 24-bit samples are taken as packed in 24 bits, not
    // padded to 32.
    if (given(info->precision)) {
        f->precision = f->stride = info->precision;
        changed = true;
    }
    if (given(info->channels)) {
        // Mono and stereo pass on any hardware. Beyond that the hardware's channel count is the
        // limit: with six channels there, 6 passes and 8 is refused.
        if (info->channels > 2 && (!track || info->channels > track->mixer->hwbuf.fmt.channels))
            return INVALID;
        f->channels = info->channels;
        changed = true;
    }
    if (given(info->encoding)) {
        f->encoding = info->encoding;
        changed = true;
    }
    // Leaves before the checks below, so a request without format fields cannot fail on the format
    // already in use.
    if (!changed)
        return UNCHANGED;

    bool linear = true;
    // The merged format is judged, not just the given fields. A file at 16-bit linear that asks
    // for ULAW alone still has precision 16 and is refused; it must send precision 8 too. The
    // cases also fold synonyms into explicit byte orders, so the rest of the code meets fewer
    // encodings.
    switch (f->encoding) {
    case AUDIO_ENCODING_ULAW:
    case AUDIO_ENCODING_ALAW:
        if (f->precision != 8)
            return INVALID;
        linear = false;
        break;
    case AUDIO_ENCODING_PCM16:
    case AUDIO_ENCODING_SLINEAR:
        f->encoding = AUDIO_ENCODING_SLINEAR_LE;
        if (f->precision != 8 && !linear_precision(f->precision))
            return INVALID;
        break;
    case AUDIO_ENCODING_PCM8:
        if (f->precision != 8)
            return INVALID;
        f->encoding = AUDIO_ENCODING_ULINEAR_LE;
        break;
    case AUDIO_ENCODING_ADPCM:
        if (f->precision != 4 && f->precision != 8)
            return INVALID;
        linear = false;
        break;
    case AUDIO_ENCODING_SLINEAR_LE:
    case AUDIO_ENCODING_SLINEAR_BE:
    case AUDIO_ENCODING_ULINEAR_LE:
    case AUDIO_ENCODING_ULINEAR_BE:
        // Single-byte samples have no byte order, so the big-endian names become the little-endian
        // ones and equal formats compare equal.
        if (f->precision == 8) {
            if (f->encoding == AUDIO_ENCODING_SLINEAR_BE)
                f->encoding = AUDIO_ENCODING_SLINEAR_LE;
            else if (f->encoding == AUDIO_ENCODING_ULINEAR_BE)
                f->encoding = AUDIO_ENCODING_ULINEAR_LE;
        } else if (!linear_precision(f->precision)) {
            return INVALID;
        }
        break;
    case AUDIO_ENCODING_ULINEAR:
        f->encoding = AUDIO_ENCODING_ULINEAR_LE;
        if (f->precision != 8 && !linear_precision(f->precision))
            return INVALID;
        break;
    default:
        if (f->encoding == AUDIO_ENCODING_NONE || f->encoding > AUDIO_ENCODING_LAST)
            return INVALID;
        linear = false; // the compressed streams are taken as they are
    }
    if (linear && f->stride < f->precision)
        return INVALID;
    // Catches a request for zero channels, which the limit on more than two lets through.
    if (f->channels < 1 || f->channels > AUDIO_MAX_CHANNELS)
        return INVALID;
    return CHANGED;
}

// Marks arrive in blocks and are stored in bytes. With 1024-byte blocks and room for 16, hiwat 40
// is cut to 16 (16384 bytes) and hiwat 1 is raised to 2. It runs after any format change, so it
// counts in the blocks the track has by then.
static void set_watermarks(audio_track* track, const audio_settings* ai)
{
    const int block = track->usrbuf_blksize;
    const int blocks = track->usrbuf.capacity / block;
    const bool hiwat = given(ai->hiwat), lowat = given(ai->lowat);
    if (hiwat)
        track->usrbuf_usedhigh = max(int(min(ai->hiwat, uint32_t(blocks))), MIN_HIWAT_BLOCKS) * block;
    if (lowat)
        track->usrbuf_usedlow = int(min(ai->lowat, uint32_t(blocks - 1))) * block;
    // Also needed when just one mark is given: lowering the high mark to 4 blocks while the low
    // one stands at 10 pulls the low one down to 3.
    if ((hiwat || lowat) && track->usrbuf_usedlow > track->usrbuf_usedhigh - block)
        track->usrbuf_usedlow = track->usrbuf_usedhigh - block;
}

// Waits for a read or write in progress to finish copying, so sc->lock must not be held here. That
// is why audio_file_setinfo takes the mutex just around audio_hw_setinfo.
[[nodiscard]] static int set_track_format(audio_device_state* sc, audio_track* track,
                                          const audio_pcm_format& f)
{
    audio_track_lock_enter_between_copies(sc, track);
    const int error = audio_track_set_format(track, &f);
    audio_track_lock_exit(track);
    return error;
}

// Works in an order that keeps failure cheap: both formats are checked first, then the hardware
// controls are set, then the play side and last the record side. A refusal by the checks returns
// with nothing to undo; a later one restores from the old values copied here at the start.
int audio_file_setinfo(audio_device_state* sc, audio_file* file, const audio_settings* ai)
{
    audio_track* ptrack = file->ptrack;
    audio_track* rtrack = file->rtrack;
    audio_pcm_format pfmt = ptrack ? ptrack->usrbuf.fmt : sc->sound_play;
    audio_pcm_format rfmt = rtrack ? rtrack->usrbuf.fmt : sc->sound_record;
    const audio_pcm_format old_pfmt = pfmt, old_rfmt = rfmt;
    const audio_pcm_format old_sound_play = sc->sound_play, old_sound_record = sc->sound_record;
    const bool old_ppause = ptrack ? ptrack->is_pause : sc->sound_play_pause;
    const bool old_rpause = rtrack ? rtrack->is_pause : sc->sound_record_pause;
    const bool old_sound_ppause = sc->sound_play_pause, old_sound_rpause = sc->sound_record_pause;
    const int old_mode = file->mode;

    int mode = file->mode;
    bool mode_given = false;
    // The directions the file was opened with stay fixed; only the AUDIO_MODE_PLAY_ALL bit is
    // taken from the request. A file without playback ignores the field.
    if (given(ai->mode) && (file->mode & AUDIO_MODE_PLAY)) {
        mode = (file->mode & (AUDIO_MODE_PLAY | AUDIO_MODE_RECORD)) | (int(ai->mode) & AUDIO_MODE_PLAY_ALL);
        mode_given = true;
    }
    const uint32_t min_rate = file->is_bell ? AUDIO_BELL_MIN_RATE : AUDIO_MIN_RATE;
    int pchanges = audio_track_setinfo_check(ptrack, &pfmt, &ai->play, min_rate);
    if (pchanges < 0)
        return EINVAL;
    int rchanges = audio_track_setinfo_check(rtrack, &rfmt, &ai->record, min_rate);
    if (rchanges < 0)
        return EINVAL;
    // A format that no track can convert is refused before anything changes: a track's set-up would leave
    // it without buffers, with the mixers running, until the old format was back; and a file without the
    // track would leave it to the unit as the format of every later `sound` file, whose opens would fail.
    if ((pchanges && !audio_track_can_convert(pfmt)) || (rchanges && !audio_track_can_convert(rfmt)))
        return EINVAL;
    // A given mode sends both directions through the full set-up, even with formats unchanged.
    if (mode_given)
        pchanges = rchanges = 1;
    // A change in either direction empties both tracks, before any hardware control or format is
    // touched.
    if (pchanges || rchanges)
        for (audio_track* track : {ptrack, rtrack})
            if (track)
                audio_track_clear(sc, track);

    audio_settings saved;
    // Starts as "nothing given", so fields that audio_hw_setinfo does not fill in are skipped when
    // the record is handed back to it as a request.
    audio_settings_unchanged(&saved);
    {
        mutex_guard held(sc->lock);
        if (const int error = audio_hw_setinfo(sc, ai, &saved)) {
            (void)audio_hw_setinfo(sc, &saved, nullptr);
            return error;
        }
    }

    file->mode = mode;
    if (given(ai->play.pause)) {
        if (ptrack)
            ptrack->is_pause = ai->play.pause != 0;
        sc->sound_play_pause = ai->play.pause != 0;
    }
    int error = 0;
    if (pchanges) {
        if (ptrack)
            error = set_track_format(sc, ptrack, pfmt);
        // Updated only once the track has taken the format, so a format that failed is not left
        // for later files.
        if (!error)
            sc->sound_play = pfmt;
    }
    if (!error && ptrack)
        set_watermarks(ptrack, ai);
    if (!error && given(ai->record.pause)) {
        if (rtrack)
            rtrack->is_pause = ai->record.pause != 0;
        sc->sound_record_pause = ai->record.pause != 0;
    }
    // A failure here also undoes the play side, which has already been changed by now.
    if (!error && rchanges) {
        if (rtrack)
            error = set_track_format(sc, rtrack, rfmt);
        if (!error)
            sc->sound_record = rfmt;
    }
    if (!error)
        return 0;

    // Everything of the request goes back as it was.
    if (ptrack) {
        (void)set_track_format(sc, ptrack, old_pfmt);
        ptrack->is_pause = old_ppause;
    }
    if (rtrack) {
        (void)set_track_format(sc, rtrack, old_rfmt);
        rtrack->is_pause = old_rpause;
    }
    sc->sound_play = old_sound_play;
    sc->sound_record = old_sound_record;
    sc->sound_play_pause = old_sound_ppause;
    sc->sound_record_pause = old_sound_rpause;
    file->mode = old_mode;
    {
        // Taken only after the tracks are restored, because set_track_format needs the mutex free.
        // The caller gets the first error; results of the undoing are dropped.
        mutex_guard held(sc->lock);
        (void)audio_hw_setinfo(sc, &saved, nullptr);
    }
    return error;
}

static void report_format(audio_direction_settings& d, const audio_pcm_format& f, bool pause)
{
    d.sample_rate = f.rate;
    d.channels = f.channels;
    d.precision = f.precision;
    d.encoding = f.encoding;
    d.pause = pause;
}

// stamp counts blocks, so samples comes out in bytes: 10 blocks of 1024 give 10240. error is a
// flag, not a count of lost frames.
static void report_track(audio_direction_settings& d, const audio_track* track, int seek)
{
    d.seek = uint32_t(seek);
    d.samples = uint32_t(track->stamp * track->usrbuf_blksize);
    d.open = 1;
    d.error = track->dropframes != 0;
}

// With need_mixerinfo it takes sc->lock itself, so the caller must come without it. Otherwise the
// port, gain and balance fields stay zero.
void audiogetinfo(audio_device_state* sc, audio_settings* ai, bool need_mixerinfo, audio_file* file)
{
    zero(*ai);
    const audio_track* ptrack = file->ptrack;
    const audio_track* rtrack = file->rtrack;
    report_format(ai->play, ptrack ? ptrack->usrbuf.fmt : sc->sound_play,
                  ptrack ? ptrack->is_pause : sc->sound_play_pause);
    report_format(ai->record, rtrack ? rtrack->usrbuf.fmt : sc->sound_record,
                  rtrack ? rtrack->is_pause : sc->sound_record_pause);
    const audio_track* blocks_from = ptrack ? ptrack : rtrack;
    if (ptrack) {
        report_track(ai->play, ptrack, ptrack->usrbuf.used);
        ai->play.eof = uint32_t(ptrack->eofcounter);
        ai->play.buffer_size = uint32_t(ptrack->usrbuf.capacity);
    }
    ai->play.active = sc->pbusy;
    if (rtrack) {
        report_track(ai->record, rtrack, audio_track_readablebytes(rtrack));
        // The input ring is measured in frames at its own rate, so it is turned into blocks and
        // then into bytes of the process's format. At 480 frames a block, 7680 frames are 16
        // blocks; with 1920-byte user blocks that reports 30720.
        const int per_block = audio_frames_per_block(rtrack->mixer, rtrack->input->fmt.rate);
        ai->record.buffer_size = uint32_t(rtrack->usrbuf_blksize * (rtrack->input->capacity / per_block));
        if (!ptrack)
            ai->play.buffer_size = NO_TRACK_BUFFER_SIZE;
    } else {
        ai->record.buffer_size = NO_TRACK_BUFFER_SIZE;
    }
    ai->record.active = sc->rbusy;
    // A file with both tracks reports the play track's block size and marks, as the record has
    // room for one set.
    if (blocks_from) {
        ai->blocksize = uint32_t(blocks_from->usrbuf_blksize);
        ai->hiwat = uint32_t(blocks_from->usrbuf_usedhigh / blocks_from->usrbuf_blksize);
        ai->lowat = uint32_t(blocks_from->usrbuf_usedlow / blocks_from->usrbuf_blksize);
    } else {
        ai->play.buffer_size = NO_TRACK_BUFFER_SIZE;
        ai->blocksize = NO_TRACK_BLOCKSIZE;
        ai->hiwat = NO_TRACK_HIWAT;
        ai->lowat = NO_TRACK_LOWAT;
    }
    ai->mode = uint32_t(file->mode);

    if (!need_mixerinfo)
        return;
    mutex_guard held(sc->lock);
    ai->play.port = au_get_port(sc, &sc->outports);
    ai->record.port = au_get_port(sc, &sc->inports);
    ai->play.avail_ports = sc->outports.allports;
    ai->record.avail_ports = sc->inports.allports;
    au_get_gain(sc, &sc->outports, &ai->play.gain, &ai->play.balance);
    au_get_gain(sc, &sc->inports, &ai->record.gain, &ai->record.balance);
    if (sc->monitor_port != MIXER_NONE)
        ai->monitor_gain = uint32_t(au_get_monitor_gain(sc));
}

int audio_mixers_get_format(audio_device_state* sc, audio_settings* ai)
{
    audio_settings_unchanged(ai);
    // Must be cleared after the fill, since the bits are added with |= and would vanish into all
    // ones.
    ai->mode = 0;
    auto report = [](audio_direction_settings& d, const audio_mixer* mixer) {
        d.sample_rate = mixer->track_fmt.rate;
        d.channels = mixer->track_fmt.channels;
        d.precision = mixer->track_fmt.precision;
        d.encoding = mixer->track_fmt.encoding;
    };
    if (sc->pmixer) {
        report(ai->play, sc->pmixer);
        ai->mode |= AUDIO_MODE_PLAY;
    }
    if (sc->rmixer) {
        report(ai->record, sc->rmixer);
        ai->mode |= AUDIO_MODE_RECORD;
    }
    return 0;
}

// Nothing is merged with the current format here: a field left "unchanged" goes into the result as
// it is, and is for the hardware check to judge.
static audio_pcm_format requested(const audio_direction_settings& d)
{
    return {.rate = d.sample_rate,
            .encoding = d.encoding,
            .stride = d.precision,
            .precision = d.precision,
            .channels = d.channels};
}

// The hardware goes first because it supplies the filters that the mixers are built with. If it
// refuses, the mixers are not touched.
[[nodiscard]] static int apply_formats(audio_device_state* sc, int mode, const audio_pcm_format& play,
                                       const audio_pcm_format& record)
{
    audio_filter_reg pfil = {}, rfil = {};
    TRY(audio_hw_set_format(sc, mode, &play, &record, &pfil, &rfil));
    return audio_mixers_init(sc, mode, &play, &record, &pfil, &rfil);
}

int audio_mixers_set_format(audio_device_state* sc, const audio_settings* ai)
{
    {
        mutex_guard held(sc->lock);
        // The answer outlasts the mutex because opens take the exclusive lock, which a format
        // change holds throughout.
        if (sc->popens + sc->ropens > 0)
            return EBUSY;
    }
    if (ai->mode == 0 || ai->mode == AUDIO_UNCHANGED)
        return ENOTTY;
    int mode = int(ai->mode) & (AUDIO_MODE_PLAY | AUDIO_MODE_RECORD);
    audio_pcm_format play = requested(ai->play), record = requested(ai->record);
    // Both directions must share one format. The record request counts only when recording alone
    // was asked for; with both, the play request wins. Directions the unit lacks are dropped just
    // below.
    if (!(sc->props & AUDIO_PROP_INDEPENDENT)) {
        if (mode == AUDIO_MODE_RECORD)
            play = record;
        else
            record = play;
        mode = AUDIO_MODE_PLAY | AUDIO_MODE_RECORD;
    }
    if (!(sc->props & AUDIO_PROP_PLAYBACK) || !sc->pmixer)
        mode &= ~AUDIO_MODE_PLAY;
    if (!(sc->props & AUDIO_PROP_CAPTURE) || !sc->rmixer)
        mode &= ~AUDIO_MODE_RECORD;
    if ((mode & AUDIO_MODE_PLAY) && audio_hw_validate_format(sc, AUDIO_MODE_PLAY, &play))
        return EINVAL;
    if ((mode & AUDIO_MODE_RECORD) && audio_hw_validate_format(sc, AUDIO_MODE_RECORD, &record))
        return EINVAL;
    // Reached, for example, when recording alone is asked of a unit with independent directions
    // but no record mixer.
    if (mode == 0)
        return EINVAL;

    // Copied before the mixers are rebuilt, and from hwbuf rather than track_fmt, since
    // apply_formats takes hardware formats. The empty format of an absent mixer goes with a mode
    // that lacks its bit.
    const audio_pcm_format saved_play = sc->pmixer ? sc->pmixer->hwbuf.fmt : audio_pcm_format{};
    const audio_pcm_format saved_record = sc->rmixer ? sc->rmixer->hwbuf.fmt : audio_pcm_format{};
    if (const int error = apply_formats(sc, mode, play, record)) {
        (void)apply_formats(sc, mode, saved_play, saved_record);
        return error;
    }
    // Formats kept from earlier files were checked against the old hardware format, and might have
    // more channels than the new one allows.
    audio_sound_defaults(sc);
    return 0;
}

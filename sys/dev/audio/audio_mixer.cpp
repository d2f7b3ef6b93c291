// The play and record mixers: each owns the hardware buffer of its direction and runs the hardware in blocks
// of a fixed length. The play mixer sums every play track's block in 32 bits, lowers its volume when the sum
// would overflow, and hands the result to the hardware; the record mixer copies each block the hardware
// filled into every record track. Each wakes its waiters through a soft interrupt.
//
// The rounds and the callbacks run holding the driver's interrupt mutex; the soft interrupts hold `lock`.
#include "dev/audio/audio_private.h"
#include "kern/alloc/kmem.h"
#include "kern/device/device.h"
#include "kern/fd/event.h"
#include "kern/log/printf.h"
#include "kern/proc/proc.h"
#include "kern/sched/sched.h"
#include "kern/sched/softint.h"
#include "kern/signal/signal.h"
#include "lib/endian.h"
#include "lib/string.h"
#include "lib/text_format.h"
#include "uvm/km.h"

// Builds a mixer per direction at configure time, then keeps it running from the driver's
// completion callbacks. Playback goes from each track's outbuf into mixsample, then through
// store_block and an optional codec to the tail of hwbuf, while the hardware consumes from the
// head; recording goes from hwbuf through the optional codec into the tracks' input rings.
// audio_mixers_init must have built a mixer before it is started. Starting hands over the first
// block, and from then on audio_pintr and audio_rintr account for the finished block and supply
// the next. The pbusy and rbusy flags decide whether a callback is acted on or dropped.
static constexpr uint32_t UNITY = 256;
static constexpr int32_t SAMPLE_MAX = 32767, SAMPLE_MIN = -32768;
// The sample limits times UNITY (32767 * 256 and -32768 * 256), so dividing one by a peak gives at
// once the volume, in 256ths, that brings that peak back into range.
static constexpr int32_t LARGEST_SCALED = 0x7fff00, SMALLEST_SCALED = -0x800000;
static constexpr int VOLUME_STEP_FRACTION = 4; // the volume climbs one step per quarter second
static constexpr int ADPCM_STRIDE = 4;
static constexpr size_t NOTE_SIZE = 64;

static void audio_pintr(void* arg);
static void audio_rintr(void* arg);
static void audio_softintr_wr(void* arg);
static void audio_softintr_rd(void* arg);

// The size passed back is recomputed from hwbuf, so its format and capacity must not change
// between allocation and release. allocm decides where the memory comes from and freem where it
// goes, so a driver supplies both or neither.
static void free_hwbuf(audio_device_state* sc, audio_mixer* mixer)
{
    if (!mixer->hwbuf.mem)
        return;
    if (sc->hw_if->freem)
        sc->hw_if->freem(sc->hw_hdl, mixer->hwbuf.mem, mixer->hwbuf.bytes());
    else
        kmem_free(mixer->hwbuf.mem, mixer->hwbuf.bytes());
    mixer->hwbuf.mem = nullptr;
}

// Releases what the mixer owns but not the audio_mixer itself, which audio_mixers_init either
// zeroes and reuses or deletes.
void audio_mixer_destroy(audio_device_state* sc, audio_mixer* mixer)
{
    free_hwbuf(sc, mixer);
    if (mixer->codecbuf.mem)
        kmem_free(mixer->codecbuf.mem, mixer->codecbuf.bytes());
    mixer->codecbuf.mem = nullptr;
    // Only a play mixer has this array. The count must equal the one it was allocated with, so
    // frames_per_block and the channel count have to be intact here.
    if (mixer->mixsample)
        kmem_delete_array(mixer->mixsample, size_t(mixer->frames_per_block) * mixer->mixfmt.channels);
    mixer->mixsample = nullptr;
    cv_destroy(&mixer->outcv);
    if (mixer->sih)
        softint_disestablish(mixer->sih);
    mixer->sih = nullptr;
}

static const char* direction_name(int mode) { return mode == AUDIO_MODE_PLAY ? "playback" : "recording"; }

static void print_mixer(audio_device_state* sc, const audio_mixer* mixer)
{
    const audio_pcm_format& hw = mixer->hwbuf.fmt;
    char note[NOTE_SIZE] = "";
    if (mixer->codec || mixer->swap_endian)
        snprintf(note, sizeof note, " %s %s:%u", mixer->mode == AUDIO_MODE_PLAY ? "->" : "<-",
                 audio_encoding_name(hw.encoding), hw.precision);
    // The block time is blktime_n / blktime_d seconds, shown to a tenth of a millisecond: 1024
    // frames at 48000 Hz give whole 21 and tenths 213 % 10 = 3, printed as 21.3ms. The products
    // are 64-bit because frames times 10000 can exceed an int.
    const int whole = int(int64_t(mixer->blktime_n) * 1000 / mixer->blktime_d);
    const int tenths = int(int64_t(mixer->blktime_n) * 10000 / mixer->blktime_d % 10);
    char fraction[4] = "";
    if (tenths)
        snprintf(fraction, sizeof fraction, ".%1d", tenths);
    const int blksize = mixer->frames_per_block * int(audio_frame_bytes(hw));
    aprint_normal_dev(sc->dev, "%s:%u%s %uch %uHz, blk %d bytes (%d%sms) for %s\n",
                      audio_encoding_name(mixer->track_fmt.encoding), mixer->track_fmt.precision, note,
                      mixer->track_fmt.channels, mixer->track_fmt.rate, blksize, whole, fraction,
                      direction_name(mixer->mode));
}

uint64_t audio_largest_buffer() { return kmemsize / 4; }

// Whether blocks of so many frames would need a buffer larger than any: the hardware's, or a record track's
// input, which keeps the most blocks in the mixer's format.
static bool blocks_too_long(uint64_t frames, const audio_pcm_format& hw)
{
    // Multiplied in 64 bits, since a 32-bit product could wrap to a small number and pass the
    // check.
    const uint64_t hardware = frames * audio_frame_bytes(hw) * AUDIO_HW_BLOCKS;
    const uint64_t input = frames * hw.channels * (AUDIO_INTERNAL_BITS / 8) * AUDIO_INPUT_BLOCKS;
    return max(hardware, input) > audio_largest_buffer();
}

// Expects a zeroed mixer, because pointers not yet set must read as null when a failed build is
// torn down. The block length is settled first, as the ring, the mix array and the codec buffer
// are all sized from it.
[[nodiscard]] static int audio_mixer_init(audio_device_state* sc, audio_mixer* mixer, int mode,
                                          const audio_pcm_format& hw, const audio_filter_reg* reg)
{
    mixer->sc = sc;
    mixer->mode = mode;
    mixer->hwbuf.fmt = hw;
    mixer->volume = UNITY;
    mixer->blktime_d = 1000;
    mixer->blktime_n = sc->blk_ms;
    // At 4 bits a sample two mono frames share a byte, so an odd count would end a block in
    // mid-byte. Doubling the time evens it out: 11025 Hz for 40 ms is 441 frames, for 80 ms 882.
    if (hw.stride == ADPCM_STRIDE && hw.rate * uint32_t(sc->blk_ms) / 1000 % 2) {
        mixer->blktime_n *= 2;
        // Stored back in sc so that the record mixer, built after the play mixer in the same call,
        // starts from the longer block too.
        sc->blk_ms = mixer->blktime_n;
    }

    // Kept in bits because a frame can be smaller than a byte: 882 mono frames of 4 bits are 3528
    // bits, a block of 441 bytes.
    const int frame_bits = int(hw.stride * hw.channels);
    // The block length is a setting: one whose buffers could never be had is refused before anything is
    // sized, and so is a block or a buffer the driver rounds to such a size.
    const uint64_t frames =
        howmany(uint64_t(hw.rate) * uint64_t(mixer->blktime_n), uint64_t(mixer->blktime_d));
    if (blocks_too_long(frames, hw))
        return ENOMEM;
    // The count was rounded up, so 44100 Hz for 25 ms, 1102.5 frames, becomes 1103. Narrowing to
    // int waits until the size check has turned away extreme lengths.
    mixer->frames_per_block = int(frames);
    int blksize = frame_bits * mixer->frames_per_block / 8;
    if (sc->hw_if->round_blocksize) {
        int rounded;
        {
            // Held for the driver's call alone and dropped before the allocations further down,
            // which may sleep.
            mutex_guard held(sc->lock);
            rounded = sc->hw_if->round_blocksize(sc->hw_hdl, blksize, mode, &hw);
        }
        if (rounded != blksize) {
            // A block must hold whole frames. With 16-bit stereo, 32 bits a frame, 4096 bytes make
            // 1024 frames, while 4098 bytes leave 16 bits over and are refused.
            if (rounded * 8 % frame_bits) {
                audio_printf(sc,
                             "round_blocksize returned blocksize indivisible by framesize: "
                             "blksize=%d rounded=%d stride=%ubit channels=%u\n",
                             blksize, rounded, hw.stride, hw.channels);
                return EINVAL;
            }
            mixer->frames_per_block = rounded * 8 / frame_bits;
            blksize = rounded;
            if (blocks_too_long(uint64_t(mixer->frames_per_block), hw))
                return ENOMEM;
        }
    }
    // A zero rate, a zero block time or a driver rounding to 0 stops here, before blksize is used
    // as a divisor.
    if (mixer->frames_per_block < 1)
        return EINVAL;
    // From here on the block time is the exact fraction frames / rate. If a driver rounds 960
    // frames at 48000 Hz up to 1024, this holds 1024/48000 and no longer the 20/1000 asked for;
    // the volume timer counts with it.
    mixer->blktime_n = mixer->frames_per_block;
    mixer->blktime_d = int(hw.rate);

    int blocks = AUDIO_HW_BLOCKS;
    if (sc->hw_if->round_buffersize) {
        const size_t wanted = size_t(blocks) * size_t(blksize);
        size_t size;
        {
            mutex_guard held(sc->lock);
            size = sc->hw_if->round_buffersize(sc->hw_hdl, mode, wanted);
        }
        if (size < wanted) {
            audio_printf(sc, "round_buffersize returned too small buffersize: buffersize=%zd blksize=%d\n",
                         ssize_t(size), blksize);
            return EINVAL;
        }
        // The ring must be a whole number of blocks so that it wraps between blocks. The hardware
        // and the codec are given one contiguous block at a time, and a block split by the wrap
        // would run past the end of the memory.
        if (size % size_t(blksize)) {
            audio_printf(sc,
                         "round_buffersize returned buffersize indivisible by blksize: buffersize=%zu "
                         "blksize=%d\n",
                         size, blksize);
            return EINVAL;
        }
        if (size > audio_largest_buffer())
            return ENOMEM;
        // The driver may enlarge the ring, which then simply has more blocks of the same length.
        blocks = int(size / size_t(blksize));
    }
    mixer->hwbuf.capacity = blocks * mixer->frames_per_block;
    const size_t bytes = mixer->hwbuf.bytes();
    if (sc->hw_if->allocm) {
        mixer->hwbuf.mem = sc->hw_if->allocm(sc->hw_hdl, mode, bytes);
        if (!mixer->hwbuf.mem) {
            audio_printf(sc, "allocm(%zu) failed\n", bytes);
            return ENOMEM;
        }
    } else {
        mixer->hwbuf.mem = kmem_zalloc(bytes, KM_SLEEP);
    }

    cv_init(&mixer->outcv, mode == AUDIO_MODE_PLAY ? "audiowr" : "audiord");
    // The handler's argument is sc and not the mixer, because it walks the list of open files and
    // takes sc->lock.
    mixer->sih = softint_establish(SOFTINT_SERIAL | SOFTINT_MPSAFE,
                                   mode == AUDIO_MODE_PLAY ? audio_softintr_wr : audio_softintr_rd, sc);
    if (!mixer->sih) {
        device_printf(sc->dev, "softint_establish failed\n");
        audio_mixer_destroy(sc, mixer);
        return ENOMEM;
    }

    // Tracks deliver the hardware's rate and channel count but in the internal encoding, so the
    // mixer can add samples one to one without converting.
    mixer->track_fmt = {.rate = hw.rate,
                        .encoding = AUDIO_INTERNAL_ENCODING,
                        .stride = AUDIO_INTERNAL_BITS,
                        .precision = AUDIO_INTERNAL_BITS,
                        .channels = hw.channels};
    // When the hardware differs from the internal format just in byte order, the samples are
    // swapped in place of running a codec.
    mixer->swap_endian = hw.encoding == AUDIO_ENCODING_SLINEAR_BE && hw.precision == AUDIO_INTERNAL_BITS;
    if (mode == AUDIO_MODE_PLAY) {
        // Same layout as track_fmt but 32 bits wide, which leaves room to add up 65536 full-scale
        // 16-bit tracks before a sum could wrap.
        mixer->mixfmt = mixer->track_fmt;
        mixer->mixfmt.stride = mixer->mixfmt.precision = 32;
        mixer->mixsample = kmem_new_array<int32_t>(size_t(mixer->frames_per_block) * hw.channels);
    }
    if (reg && reg->codec) {
        mixer->codec = reg->codec;
        // The formats are pointers into this same mixer, so it must not be moved or copied while
        // the codec is in use. src, dst and count are filled in for each block.
        mixer->codecarg = {.src = nullptr,
                           .srcfmt = mode == AUDIO_MODE_PLAY ? &mixer->track_fmt : &mixer->hwbuf.fmt,
                           .dst = nullptr,
                           .dstfmt = mode == AUDIO_MODE_PLAY ? &mixer->hwbuf.fmt : &mixer->track_fmt,
                           .count = 0,
                           .context = reg->context};
        mixer->codecbuf.fmt = mixer->track_fmt;
        // One block is enough, since each round fills the buffer and empties it again before it
        // ends.
        mixer->codecbuf.capacity = mixer->frames_per_block;
        mixer->codecbuf.mem = kmem_zalloc(mixer->codecbuf.bytes(), KM_SLEEP);
    }
    print_mixer(sc, mixer);
    return 0;
}

// Builds (or rebuilds) the mixers of the directions in mode.
int audio_mixers_init(audio_device_state* sc, int mode, const audio_pcm_format* phwfmt,
                      const audio_pcm_format* rhwfmt, const audio_filter_reg* pfil,
                      const audio_filter_reg* rfil)
{
    // One row per direction, so a single loop builds and unwinds both. Play comes first; if record
    // then fails, the play mixer already built stays in place.
    struct direction {
        int mode;
        audio_mixer** mixer;
        const audio_pcm_format* format;
        const audio_filter_reg* filter;
        const char* failure;
    };
    const direction directions[] = {
        {AUDIO_MODE_PLAY, &sc->pmixer, phwfmt, pfil, "configuring playback mode failed\n"},
        {AUDIO_MODE_RECORD, &sc->rmixer, rhwfmt, rfil, "configuring record mode failed\n"},
    };
    for (const direction& d : directions) {
        if (!(mode & d.mode))
            continue;
        // A rebuild keeps the audio_mixer object and replaces its contents. It must be zeroed
        // after the teardown, because audio_mixer_init sets some fields only under a condition,
        // such as codec, and would otherwise inherit the old ones.
        if (*d.mixer) {
            audio_mixer_destroy(sc, *d.mixer);
            zero(**d.mixer);
        } else {
            *d.mixer = kmem_new<audio_mixer>();
            zero(**d.mixer);
        }
        if (const int error = audio_mixer_init(sc, *d.mixer, d.mode, *d.format, d.filter)) {
            audio_printf(sc, "%s", d.failure);
            audio_mixer_destroy(sc, *d.mixer);
            // The pointer is cleared along with the deletion, so the soft interrupts, which test
            // it, find no mixer for this direction.
            kmem_delete(*d.mixer);
            *d.mixer = nullptr;
            return error;
        }
    }
    return 0;
}

// Keeps the low 16 bits of each sum without clamping. That is correct only because limit_volume
// and the scaling have already brought the samples into range.
static void store_block(audio_mixer* mixer, void* to)
{
    const int samples = mixer->frames_per_block * int(mixer->track_fmt.channels);
    auto* out = static_cast<int16_t*>(to);
    for (int i = 0; i < samples; i++) {
        const uint16_t low = uint16_t(mixer->mixsample[i]);
        out[i] = int16_t(mixer->swap_endian ? bswap16(low) : low);
    }
}

// Lowers the volume when two or more tracks together would overflow; never raises it here.
static void limit_volume(audio_mixer* mixer, int samples)
{
    // Starting from the limits themselves means a block that stays within them changes neither
    // value and falls through to the plain return.
    int32_t largest = SAMPLE_MAX, smallest = SAMPLE_MIN;
    for (int i = 0; i < samples; i++) {
        largest = max(largest, mixer->mixsample[i]);
        smallest = min(smallest, mixer->mixsample[i]);
    }
    uint32_t candidate;
    // The side that overshoots further decides, which covers the other side as well. A peak of
    // 40000 gives 8388352 / 40000 = 209, and 40000 * 209 >> 8 = 32656, which fits.
    if (largest > SAMPLE_MAX && largest - SAMPLE_MAX > SAMPLE_MIN - smallest)
        candidate = uint32_t(LARGEST_SCALED / largest);
    else if (smallest < SAMPLE_MIN)
        candidate = uint32_t(SMALLEST_SCALED / smallest);
    else
        return;
    // An equal candidate counts too: it restarts the timer, so the volume does not begin to climb
    // while peaks of the same height keep coming.
    if (candidate <= mixer->volume) {
        mixer->volume = candidate;
        mixer->voltimer = 0;
    }
}

// Adds exactly one block to hwbuf, silence if no track had anything to give. The caller must have
// made sure there is room for it at the tail.
void audio_pmixer_process(audio_device_state* sc)
{
    audio_mixer* mixer = sc->pmixer;
    const int F = mixer->frames_per_block;
    const int channels = int(mixer->track_fmt.channels);
    const int samples = F * channels;
    mixer->mixseq++;

    int mixed = 0;
    for (audio_file* file = sc->files; file; file = file->next) {
        audio_track* track = file->ptrack;
        // The lock is only tried, because this runs under the interrupt mutex and must not wait
        // for a thread that is using the track. Such a track sits out this round.
        if (!track || track->is_pause || !audio_track_lock_tryenter(track))
            continue;
        // A process that mapped the buffer writes into it without telling the kernel, so each
        // round assumes one more block has been filled, up to the capacity.
        if (track->mmapped)
            track->usrbuf.used = min(track->usrbuf.used + track->usrbuf_blksize, track->usrbuf.capacity);
        // Converts user data only when less than a full block is ready, so a track that is ahead
        // costs no conversion in this round.
        if (track->outbuf.used < F && track->usrbuf.used > 0)
            audio_track_play(track);
        // seq is the earliest round the track may join. One mixed in round 7 gets seq 8 and so
        // passes again in round 8.
        if (track->outbuf.used > 0 && mixer->mixseq >= track->seq) {
            audio_ring& out = track->outbuf;
            const int n = min(out.used_contiguous(), F);
            const auto* from = reinterpret_cast<const int16_t*>(out.at(out.head));
            // The first track overwrites the array and zeroes what it doesn't fill, which clears
            // the previous round's sums without a separate pass; later tracks add to it.
            if (mixed == 0) {
                for (int i = 0; i < n * channels; i++)
                    mixer->mixsample[i] = from[i];
                for (int i = n * channels; i < samples; i++)
                    mixer->mixsample[i] = 0;
            } else {
                for (int i = 0; i < n * channels; i++)
                    mixer->mixsample[i] += from[i];
            }
            out.take(n);
            if (n < F)
                out.head = (out.head + F - n) % out.capacity; // the head stays on a block boundary
            track->seq = mixer->mixseq + 1;
            mixed++;
        }
        audio_track_lock_exit(track);
    }

    if (mixed == 0)
        memset(mixer->mixsample, 0, size_t(samples) * sizeof(int32_t));
    // A single 16-bit track cannot exceed the range, so the scan for peaks is needed only from two
    // tracks up.
    if (mixed >= 2)
        limit_volume(mixer, samples);
    // A lowered volume also applies to a lone track, so the level recovers gradually and doesn't
    // jump when another track stops. The product cannot overflow, as limit_volume has matched the
    // volume to the peak.
    if (mixed >= 1 && mixer->volume < UNITY) {
        for (int i = 0; i < samples; i++)
            mixer->mixsample[i] = mixer->mixsample[i] * int32_t(mixer->volume) >> 8;
        // Counts frames against the rate: with 480-frame blocks at 48000 Hz, 25 rounds make 12000
        // frames, a quarter second, and one step up. Climbing from 209 back to 256 takes 47 steps,
        // nearly 12 seconds of mixed output.
        mixer->voltimer += mixer->blktime_n;
        if (mixer->voltimer * VOLUME_STEP_FRACTION >= mixer->blktime_d) {
            mixer->voltimer = 0;
            mixer->volume++;
        }
    }

    if (mixer->codec) {
        store_block(mixer, mixer->codecbuf.at(mixer->codecbuf.tail()));
        mixer->codecbuf.push(F);
        mixer->codecarg.src = mixer->codecbuf.at(mixer->codecbuf.head);
        mixer->codecarg.dst = mixer->hwbuf.at(mixer->hwbuf.tail());
        mixer->codecarg.count = F;
        mixer->codec(&mixer->codecarg);
        mixer->codecbuf.take(F);
    } else {
        store_block(mixer, mixer->hwbuf.at(mixer->hwbuf.tail()));
    }
    // Counted as filled only once the block is completely written.
    mixer->hwbuf.push(F);
}

// Serves two kinds of driver. One with a trigger is given the whole ring once and runs through it
// by itself, calling back for each block; one without is given a single block per call and must be
// called again after each.
template <bool Play>
static void hand_over(audio_device_state* sc)
{
    audio_mixer* mixer = Play ? sc->pmixer : sc->rmixer;
    const audio_hw_if* hw = sc->hw_if;
    const int blksize = mixer->frames_per_block * int(audio_frame_bytes(mixer->hwbuf.fmt));
    const auto trigger = Play ? hw->trigger_output : hw->trigger_input;
    if (trigger) {
        // The ring is already running, so the calls made from the callbacks end here.
        if (Play ? sc->pbusy : sc->rbusy)
            return;
        const audio_pcm_format format = mixer->hwbuf.fmt;
        auto* start = static_cast<uint8_t*>(mixer->hwbuf.mem);
        if (const int error = trigger(sc->hw_hdl, start, start + mixer->hwbuf.bytes(), blksize,
                                      Play ? audio_pintr : audio_rintr, sc, &format)) {
            if (Play)
                audio_printf(sc, "trigger_output failed: errno=%d\n", error);
            else
                audio_printf(sc, "trigger_input failed: errno=%d\n", error);
        }
        return;
    }
    const auto start = Play ? hw->start_output : hw->start_input;
    // Playback hands over the oldest filled block, at the head. Recording offers the empty space
    // at the tail, which audio_rintr counts as filled when the hardware is done.
    void* block = mixer->hwbuf.at(Play ? mixer->hwbuf.head : mixer->hwbuf.tail());
    if (const int error = start(sc->hw_hdl, block, blksize, Play ? audio_pintr : audio_rintr, sc)) {
        if (Play)
            audio_printf(sc, "start_output failed: errno=%d\n", error);
        else
            audio_printf(sc, "start_input failed: errno=%d\n", error);
    }
}

void audio_pmixer_output(audio_device_state* sc) { hand_over<true>(sc); }
void audio_rmixer_input(audio_device_state* sc) { hand_over<false>(sc); }

void audio_pmixer_start(audio_device_state* sc, int prefill_blocks)
{
    // Held until pbusy is set, so a completion that arrives at once waits for the mutex and then
    // finds the flag true; otherwise it would be dropped.
    mutex_guard held(sc->intr_lock);
    audio_mixer* mixer = sc->pmixer;
    // prefill_blocks must not exceed the blocks in the ring, since audio_pmixer_process does not
    // check for room.
    while (mixer->hwbuf.used < prefill_blocks * mixer->frames_per_block)
        audio_pmixer_process(sc);
    audio_pmixer_output(sc);
    // Set after the hand-over, because with a trigger driver hand_over returns early once the flag
    // is true and the hardware would never start.
    sc->pbusy = true;
}

void audio_rmixer_start(audio_device_state* sc)
{
    mutex_guard held(sc->intr_lock);
    audio_rmixer_input(sc);
    // Set last for the same reason as pbusy in audio_pmixer_start.
    sc->rbusy = true;
}

static void schedule_wakeup(audio_mixer* mixer)
{
    // A soft interrupt is queued on the current CPU, so the thread must not move to another one
    // during the call.
    kpreempt_disable();
    softint_schedule(mixer->sih);
    kpreempt_enable();
}

static void audio_pintr(void* arg)
{
    auto* sc = static_cast<audio_device_state*>(arg);
    // A completion that arrives after a halt or during detach is dropped before it touches the
    // ring or the counters.
    if (sc->dying || !sc->pbusy)
        return;
    audio_mixer* mixer = sc->pmixer;
    const int F = mixer->frames_per_block;
    mixer->hw_complete_counter += uint64_t(F);
    mixer->hwseq++;
    mixer->hwbuf.take(F);
    // If another block is ready it goes to the hardware first, keeping the gap short, and the
    // mixing follows. With none left there is nothing to hand over until one has been mixed.
    if (mixer->hwbuf.used >= F) {
        audio_pmixer_output(sc);
        if (mixer->hwbuf.used >= F)
            audio_pmixer_process(sc);
    } else {
        audio_pmixer_process(sc);
        audio_pmixer_output(sc);
    }
    schedule_wakeup(mixer);
}

// Copies frames into a ring's tail, in pieces where it wraps.
static void copy_into(audio_ring& to, const uint8_t* from, int frames)
{
    // Does not check for room; audio_rintr drops old frames beforehand. The source must have the
    // frame layout of the destination ring.
    const size_t frame = audio_frame_bytes(to.fmt);
    while (frames > 0) {
        // With a capacity of 1920 frames and the tail at 1800, 480 frames go in as 120 and then
        // 360 from the start of the ring.
        const int piece = min(frames, to.capacity - to.tail());
        memcpy(to.at(to.tail()), from, size_t(piece) * frame);
        to.push(piece);
        from += size_t(piece) * frame;
        frames -= piece;
    }
}

static void audio_rintr(void* arg)
{
    auto* sc = static_cast<audio_device_state*>(arg);
    if (sc->dying || !sc->rbusy)
        return;
    audio_mixer* mixer = sc->rmixer;
    const int F = mixer->frames_per_block;
    mixer->hw_complete_counter += uint64_t(F);
    mixer->hwseq++;
    // The hardware has just filled the block at the tail, so it becomes readable only now.
    mixer->hwbuf.push(F);

    const int n = min(mixer->hwbuf.used_contiguous(), F);
    if (n > 0) {
        audio_ring* source = &mixer->hwbuf;
        // Converted once for all tracks. The hardware's block is released straight away, and the
        // tracks then copy from codecbuf.
        if (mixer->codec) {
            mixer->codecarg.src = mixer->hwbuf.at(mixer->hwbuf.head);
            mixer->codecarg.dst = mixer->codecbuf.at(mixer->codecbuf.tail());
            mixer->codecarg.count = n;
            mixer->codec(&mixer->codecarg);
            mixer->hwbuf.take(n);
            mixer->codecbuf.push(n);
            source = &mixer->codecbuf;
        }
        if (mixer->swap_endian) {
            auto* samples = reinterpret_cast<uint16_t*>(source->at(source->head));
            for (int i = 0; i < n * int(mixer->track_fmt.channels); i++)
                samples[i] = bswap16(samples[i]);
        }
        for (audio_file* file = sc->files; file; file = file->next) {
            audio_track* track = file->rtrack;
            if (!track || track->is_pause || !audio_track_lock_tryenter(track))
                continue;
            audio_ring* input = track->input;
            // A reader that falls behind loses its oldest frames, not the new ones. With a block
            // of 480 and 200 free, 280 frames are dropped and counted.
            if (input->free() < F) {
                const int drop = F - input->free();
                input->take(drop);
                track->dropframes += uint64_t(drop);
            }
            copy_into(*input, source->at(source->head), n);
            track->stamp++;
            audio_track_lock_exit(track);
        }
        // Released only after the last track has copied from it. A track that was paused or locked
        // has missed this block.
        source->take(n);
    }
    audio_rmixer_input(sc);
    schedule_wakeup(mixer);
}

template <bool Play>
static int halt(audio_device_state* sc)
{
    audio_mixer* mixer = Play ? sc->pmixer : sc->rmixer;
    mutex_guard held(sc->intr_lock);
    // The interrupt mutex keeps a callback from running halfway through; one that comes later
    // finds the busy flag false and returns.
    const int error = Play ? sc->hw_if->halt_output(sc->hw_hdl) : sc->hw_if->halt_input(sc->hw_hdl);
    (Play ? sc->pbusy : sc->rbusy) = false;
    // Blocks not yet played or read are discarded, even when the driver reports an error.
    mixer->hwbuf.clear();
    // hw_complete_counter is left alone, so it keeps counting across halts.
    mixer->mixseq = mixer->hwseq = 0;
    return error;
}

int audio_pmixer_halt(audio_device_state* sc) { return halt<true>(sc); }
int audio_rmixer_halt(audio_device_state* sc) { return halt<false>(sc); }

// Only while the owner lives: its pid may have gone to another process since.
static void signal_owner(const audio_file* file)
{
    if (!file->async_owner)
        return;
    // Held over both the lookup and the signal, so the process found cannot go away in between.
    mutex_guard held(proc_lock);
    if (proc* p = proc_find_marked(file->async_owner))
        psignal(p, SIGIO);
}

static void audio_softintr_wr(void* arg)
{
    auto* sc = static_cast<audio_device_state*>(arg);
    mutex_guard held(sc->lock);
    bool found = false;
    for (audio_file* file = sc->files; file; file = file->next) {
        const audio_track* track = file->ptrack;
        // A writer is signalled only once its buffer has drained to the low mark, not after each
        // block.
        if (!track || track->is_pause || track->usrbuf.used > track->usrbuf_usedlow)
            continue;
        signal_owner(file);
        found = true;
    }
    if (found)
        selnotify(&sc->wsel, 0, NOTE_SUBMIT);
    // Sleepers are woken after each block, whether or not a track reached its low mark. The mixer
    // can be null after a failed rebuild.
    if (sc->pmixer)
        cv_broadcast(&sc->pmixer->outcv);
}

static void audio_softintr_rd(void* arg)
{
    auto* sc = static_cast<audio_device_state*>(arg);
    mutex_guard held(sc->lock);
    // Recording has no low mark: each completed block signals the owner of each file with a record
    // track, paused or not.
    for (audio_file* file = sc->files; file; file = file->next)
        if (file->rtrack)
            signal_owner(file);
    selnotify(&sc->rsel, 0, NOTE_SUBMIT);
    if (sc->rmixer)
        cv_broadcast(&sc->rmixer->outcv);
}

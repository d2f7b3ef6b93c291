// Tracks: one direction of an open audio file, with the chain of conversions between the process's format
// and its mixer's. The chain is built backward from the mixer's side; its stages run in the order the data
// flows (play: encoding, volume, channels, rate; record the reverse).
#include "arch/mips/param.h"
#include "dev/audio/audio_private.h"
#include "kern/alloc/kmem.h"
#include "kern/log/printf.h"
#include "kern/sched/sched.h"
#include "kern/time/time.h"
#include "lib/atomic.h"
#include "lib/string.h"
#include "uvm/km.h"
#include "uvm/map.h"

// Builds and runs the chain that converts between a process's audio format and a mixer's.
// audio_track_set_format starts at outbuf and works back toward the data's source: a setup
// function either puts a stage in front of the current ring or removes it, and the ring reached
// last becomes the track's input. audio_track_play moves a block from usrbuf into that input and
// lets the stages pass it ring by ring to outbuf; audio_track_record starts from the input and
// ends in usrbuf. Ring memory belongs to the track. The lock word keeps other users off the rings
// while they are cleared or inspected.
static constexpr uint32_t FREQ_ONE = 1 << 16; // 1.0 in 16.16
static constexpr int USRBUF_MAX = 65536, USRBUF_FEW_BLOCKS = 3;
static constexpr int PLAY_OUTBUF_BLOCKS = 4;
static constexpr uint16_t UNITY_VOLUME = 256;
static constexpr int WAIT_SECONDS = 3;

static int track_ids;

// The lock word. A thread yields between attempts: the holder may be asleep in a page fault, and nothing is
// preempted here, so spinning would never let it run.
void audio_track_lock_enter(audio_track* track)
{
    while (atomic_swap(&track->lock, 1u) != 0)
        yield();
    // Without this barrier, reads and writes of the track could take effect before the word is
    // owned.
    membar_enter();
}

bool audio_track_lock_tryenter(audio_track* track)
{
    // A failed attempt swaps 1 for 1, so it leaves the holder's word as it was.
    if (atomic_swap(&track->lock, 1u) != 0)
        return false;
    membar_enter();
    return true;
}

void audio_track_lock_exit(audio_track* track)
{
    // The barrier comes before the store, so that whoever sees the word at 0 also sees everything
    // written under the lock.
    membar_exit();
    atomic_store_relaxed(&track->lock, 0u);
}

// The word is taken with `lock` held and no copy running, so that no copy starts in between; but the thread
// yields without `lock`, which the soft interrupts need meanwhile.
void audio_track_lock_enter_between_copies(audio_device_state* sc, audio_track* track)
{
    for (;;) {
        {
            // The guard ends with this inner block: a return leaves with the lock word held and
            // sc->lock released, and the yield below runs without sc->lock.
            mutex_guard held(sc->lock);
            // cv_wait gives up sc->lock while it sleeps, so another copy may have begun by the
            // time it returns; hence a loop and not a single test.
            while (track->copying)
                cv_wait(&sc->copy_cv, sc->lock);
            if (audio_track_lock_tryenter(track))
                return;
        }
        yield();
    }
}

int audio_frames_per_block(const audio_mixer* mixer, uint32_t rate)
{
    // Rounded up, so a block never covers less than the block time: with a block time of 1/100
    // second, 44100 Hz gives 441 frames and 11025 Hz gives 111, not 110. The product is taken in
    // 64 bits because rate times numerator can pass 32.
    return int(howmany(uint64_t(rate) * uint64_t(mixer->blktime_n), uint64_t(mixer->blktime_d)));
}

// Storage of a ring: `bytes` of it, kept with the size it was allocated with.
struct ring_storage {
    // Contents do not survive a change of size: the old memory is freed and the new comes zeroed.
    // An unchanged size keeps both memory and contents, so callers that need an empty ring clear
    // it themselves. Zero bytes leaves a null pointer. The allocation may sleep.
    static void resize(audio_ring& ring, size_t& allocated, size_t bytes)
    {
        if (allocated == bytes && ring.mem)
            return;
        if (ring.mem)
            kmem_free(ring.mem, allocated);
        ring.mem = bytes ? kmem_zalloc(bytes, KM_SLEEP) : nullptr;
        allocated = bytes;
    }
};

// Each ring that a track owns remembers its allocation here, by address.
struct track_storage {
    // Must stay the first member: storage_of casts the track's address straight back to the whole
    // structure.
    audio_track track;
    size_t codec_bytes, chvol_bytes, chmix_bytes, freq_bytes, outbuf_bytes;
};

static track_storage* storage_of(audio_track* track) { return reinterpret_cast<track_storage*>(track); }

// The match is by address, and whatever is not one of the four stage buffers is taken for outbuf.
// Never pass usrbuf here: its size is kept in usrbuf_allocsize, and outbuf's record would be
// overwritten.
static size_t& allocation_of(audio_track* track, audio_ring& ring)
{
    track_storage* s = storage_of(track);
    if (&ring == &track->codec.srcbuf)
        return s->codec_bytes;
    if (&ring == &track->chvol.srcbuf)
        return s->chvol_bytes;
    if (&ring == &track->chmix.srcbuf)
        return s->chmix_bytes;
    if (&ring == &track->freq.srcbuf)
        return s->freq_bytes;
    return s->outbuf_bytes;
}

static void ring_resize(audio_track* track, audio_ring& ring, int capacity)
{
    // The new capacity goes in first, since the ring itself is then asked for its size in bytes.
    ring.capacity = capacity;
    ring_storage::resize(ring, allocation_of(track, ring), ring.bytes());
}

static void ring_free(audio_track* track, audio_ring& ring)
{
    ring_storage::resize(ring, allocation_of(track, ring), 0);
    ring.capacity = 0;
    ring.clear();
}

// The new track has an identity, a mode and unity volumes but no buffers and a null input;
// audio_track_set_format must succeed before it can play or record.
audio_track* audio_track_create(audio_device_state*, audio_mixer* mixer)
{
    auto* s = kmem_new<track_storage>();
    // The zeroed allocation sizes and null ring pointers are what the first ring_resize relies on
    // to find nothing to free.
    zero(*s);
    audio_track* track = &s->track;
    track->mixer = mixer;
    track->id = track_ids++;
    track->mode = mixer->mode;
    for (uint16_t& v : track->ch_volume)
        v = UNITY_VOLUME;
    return track;
}

// How the memory goes back depends on mmapped: a mapped buffer is an address range in kernel_map,
// any other a kmem allocation. Pointer, size and flag are then reset together, so a second call
// finds nothing to release.
static void audio_free_usrbuf(audio_track* track)
{
    const auto va = reinterpret_cast<vaddr_t>(track->usrbuf.mem);
    if (track->mmapped)
        uvm_unmap(kernel_map, va, va + vaddr_t(track->usrbuf_allocsize)); // the program may keep its mapping
    else if (track->usrbuf.mem)
        kmem_free(track->usrbuf.mem, size_t(track->usrbuf_allocsize));
    track->mmapped = false;
    track->usrbuf.mem = nullptr;
    track->usrbuf.capacity = 0;
    track->usrbuf_allocsize = 0;
}

// Shared by destruction and by the failures of audio_track_set_format. The input is cleared as
// well because it points at one of the rings just emptied.
static void free_buffers(audio_track* track)
{
    audio_free_usrbuf(track);
    for (audio_stage* stage : {&track->codec, &track->chvol, &track->chmix, &track->freq}) {
        ring_free(track, stage->srcbuf);
        stage->filter = nullptr;
    }
    ring_free(track, track->outbuf);
    track->input = nullptr;
}

void audio_track_destroy(audio_track* track)
{
    if (!track)
        return;
    free_buffers(track);
    // What was allocated is the enclosing track_storage, so that is what must be freed, not the
    // track inside it.
    kmem_delete(storage_of(track));
}

// Fills a stage in front of the current destination, with the one property it changes taken from the input.
template <typename Change>
static void setup_stage(audio_track* track, audio_stage& stage, audio_ring*& current, audio_filter filter,
                        void* context, Change change)
{
    // The stage writes into the ring that was current, and at the end its own srcbuf becomes
    // current; the stage set up next will therefore feed this one.
    stage.dst = current;
    stage.filter = filter;
    stage.srcbuf.fmt = current->fmt;
    change(stage.srcbuf.fmt);
    stage.srcbuf.clear();
    // One block at the stage's own rate, so the format change must come before. For a recording
    // track the ring that ends up as input is resized later.
    ring_resize(track, stage.srcbuf, audio_frames_per_block(track->mixer, stage.srcbuf.fmt.rate));
    // The format pointers stay valid for the life of the chain; src, dst and count are filled in
    // by audio_apply_stage on each run.
    stage.arg = {.src = nullptr,
                 .srcfmt = &stage.srcbuf.fmt,
                 .dst = nullptr,
                 .dstfmt = &current->fmt,
                 .count = 0,
                 .context = context};
    current = &stage.srcbuf;
}

// The null filter is what the play, record and clear loops test to skip a stage. `current` is left
// alone, so the neighbours on both sides join directly.
static void remove_stage(audio_track* track, audio_stage& stage)
{
    ring_free(track, stage.srcbuf);
    stage.filter = nullptr;
}

static void setup_freq(audio_track* track, audio_ring*& current)
{
    const uint32_t src = track->inputfmt.rate, dst = current->fmt.rate;
    if (src == dst)
        return remove_stage(track, track->freq);
    // In 32 bits the product would overflow from 65536 Hz up.
    const uint64_t scaled = uint64_t(src) * FREQ_ONE;
    const uint64_t block = uint64_t(audio_frames_per_block(track->mixer, dst));
    // The step is the distance in input frames per output frame, cut to 16.16; the leap gives
    // back, once per block, what the cut lost. From 44100 to 48000 Hz the exact step is 60211.2,
    // so freq_step is 60211; over a block of 480 frames 480 * 0.2 = 96 is lost, and freq_leap is
    // 96.
    track->freq_step = uint32_t(scaled / dst);
    track->freq_leap = uint32_t((dst / 2 + block * (scaled % dst)) / dst);
    const bool up = track->freq_step < FREQ_ONE;
    // Starting at 1.0 makes the up-converter load an input frame before its first output; starting
    // at 0 makes the down-converter pick frame 0.
    track->freq_current = up ? FREQ_ONE : 0;
    zero(track->freq_prev);
    zero(track->freq_curr);
    setup_stage(track, track->freq, current, up ? audio_track_freq_up : audio_track_freq_down, track,
                [src](audio_pcm_format& f) { f.rate = src; });
}

static void setup_chmix(audio_track* track, audio_ring*& current)
{
    const uint32_t src = track->inputfmt.channels, dst = current->fmt.channels;
    if (src == dst)
        return remove_stage(track, track->chmix);
    // Order matters: a mono source is duplicated whatever the destination, and only then is a mono
    // destination considered. So 1 to 6 duplicates, 6 to 1 averages, 6 to 2 shrinks and 2 to 6
    // expands.
    audio_filter filter = src == 1    ? audio_track_chmix_dupLR
                          : dst == 1  ? audio_track_chmix_mixLR
                          : dst < src ? audio_track_chmix_shrink
                                      : audio_track_chmix_expand;
    setup_stage(track, track->chmix, current, filter, nullptr,
                [src](audio_pcm_format& f) { f.channels = src; });
}

static void setup_chvol(audio_track* track, audio_ring*& current)
{
    bool needed = false;
    for (uint32_t ch = 0; ch < track->inputfmt.channels; ch++)
        needed |= track->ch_volume[ch] != UNITY_VOLUME;
    if (!needed)
        return remove_stage(track, track->chvol);
    // The stage reads ch_volume in place, so later changes of volume reach the next block. If all
    // volumes were at unity when the chain was built there is no stage, and a change is heard only
    // after the chain is built again.
    setup_stage(track, track->chvol, current, audio_track_chvol, track->ch_volume, [](audio_pcm_format&) {});
}

static audio_filter linear_converter(uint32_t stride, bool to_internal)
{
    switch (stride) {
    case 8:
        return to_internal ? audio_linear8_to_internal : audio_internal_to_linear8;
    case 16:
        return to_internal ? audio_linear16_to_internal : audio_internal_to_linear16;
    case 32:
        return to_internal ? audio_linear32_to_internal : audio_internal_to_linear32;
    // A stride such as 24 has no converter; the null makes audio_track_can_convert refuse the
    // format and setup_codec return EINVAL.
    default:
        return nullptr;
    }
}

static bool is_linear(uint32_t encoding)
{
    // Rests on the linear encodings having consecutive numbers between these two.
    return encoding >= AUDIO_ENCODING_SLINEAR_LE && encoding <= AUDIO_ENCODING_ULINEAR_BE;
}

[[nodiscard]] static int setup_codec(audio_track* track, audio_ring*& current)
{
    const audio_pcm_format& src = track->inputfmt;
    const audio_pcm_format& dst = current->fmt;
    // Channels and rate are not compared: they belong to the other stages.
    if (src.encoding == dst.encoding && src.precision == dst.precision && src.stride == dst.stride) {
        remove_stage(track, track->codec);
        return 0;
    }
    audio_filter filter = nullptr;
    // One side must be the internal format, for there is no direct converter between two external
    // ones. Recording comes through the first branch with the mixer's format as source, playing
    // through the second with it as destination.
    if (audio_format_is_internal(src)) {
        if (dst.encoding == AUDIO_ENCODING_ULAW)
            filter = audio_internal_to_mulaw;
        else if (dst.encoding == AUDIO_ENCODING_ALAW)
            filter = audio_internal_to_alaw;
        else if (is_linear(dst.encoding))
            filter = linear_converter(dst.stride, false);
    } else if (audio_format_is_internal(dst)) {
        if (src.encoding == AUDIO_ENCODING_ULAW)
            filter = audio_mulaw_to_internal;
        else if (src.encoding == AUDIO_ENCODING_ALAW)
            filter = audio_alaw_to_internal;
        else if (is_linear(src.encoding))
            filter = linear_converter(src.stride, true);
    }
    if (!filter)
        return EINVAL;
    setup_stage(track, track->codec, current, filter, nullptr, [&src](audio_pcm_format& f) {
        f.encoding = src.encoding;
        f.precision = src.precision;
        f.stride = src.stride;
    });
    return 0;
}

bool audio_track_can_convert(const audio_pcm_format& f)
{
    if (f.channels < 1 || f.channels > AUDIO_MAX_CHANNELS)
        return false;
    if (f.encoding == AUDIO_ENCODING_ULAW || f.encoding == AUDIO_ENCODING_ALAW)
        return f.stride == 8 && f.precision == 8;
    // Precision may be smaller than stride: 24 bits in 32 pass, 24 in 24 do not.
    return is_linear(f.encoding) && linear_converter(f.stride, true) && f.precision <= f.stride;
}

static int usrbuf_capacity_for(int blksize)
{
    // The capacity is a whole number of blocks, at least three. Blocks of 1920 bytes fit 34 times
    // into 65536, giving 65280; from 21846 bytes on fewer than three would fit, so 30000 gives
    // 90000. blksize is a divisor and must not be zero.
    return blksize < USRBUF_MAX / USRBUF_FEW_BLOCKS + 1 ? blksize * (USRBUF_MAX / blksize)
                                                        : USRBUF_FEW_BLOCKS * blksize;
}

static void usrbuf_resize(audio_track* track, int bytes)
{
    if (track->usrbuf_allocsize != bytes) {
        if (track->usrbuf.mem)
            kmem_free(track->usrbuf.mem, size_t(track->usrbuf_allocsize));
        track->usrbuf.mem = kmem_zalloc(size_t(bytes), KM_SLEEP);
        track->usrbuf_allocsize = bytes;
    }
}

// EIO and ENOMEM leave the previous buffers and chain untouched. EINVAL leaves the track with no
// buffers and a null input, so it must be given a valid format before further use.
int audio_track_set_format(audio_track* track, const audio_pcm_format* usrfmt)
{
    // Resizing hands the old buffer to kmem_free, whereas a mapped one has to be released with
    // uvm_unmap.
    if (track->mmapped)
        return EIO;
    // Refused before anything is sized: a format without a converter (4-bit ADPCM, the compressed streams
    // with whatever precision they were given) would size blocks of no bytes, or of gigabytes.
    if (!audio_track_can_convert(*usrfmt)) {
        free_buffers(track);
        return EINVAL;
    }
    audio_mixer* mixer = track->mixer;
    const int frames = audio_frames_per_block(mixer, usrfmt->rate);
    // Nor a format whose blocks, at a rate far above the hardware's, would need a buffer larger than any.
    if (uint64_t(audio_frame_bytes(*usrfmt)) * uint64_t(frames) * USRBUF_FEW_BLOCKS > audio_largest_buffer())
        return ENOMEM;
    track->usrbuf.fmt = *usrfmt;
    track->usrbuf.clear();
    track->usrbuf_blksize = int(audio_frame_bytes(*usrfmt)) * frames;

    audio_ring* current = &track->outbuf;
    int error;
    if (track->mode == AUDIO_MODE_PLAY) {
        const int size = usrbuf_capacity_for(track->usrbuf_blksize);
        // Only the allocation is rounded to pages; the capacity stays a multiple of the block.
        // With 4096-byte pages, 65280 bytes of ring lie in 65536 bytes of memory, and
        // usrbuf_usedlow becomes 48960.
        usrbuf_resize(track, int(roundup(size_t(size), size_t(PAGE_SIZE))));
        track->usrbuf.capacity = track->usrbuf_usedhigh = size;
        track->usrbuf_usedlow = size * 3 / 4;
        track->inputfmt = *usrfmt;
        track->outbuf.fmt = mixer->track_fmt;
        // The rate, channel and volume filters work on 16-bit samples, so the codec has to sit on
        // the process's side of them: set up last here, and thus run first, but set up first when
        // recording, and thus run last.
        setup_freq(track, current);
        setup_chmix(track, current);
        setup_chvol(track, current);
        error = setup_codec(track, current);
    } else {
        // A recording track's usrbuf holds a single block.
        usrbuf_resize(track, track->usrbuf_blksize);
        track->usrbuf.capacity = track->usrbuf_usedhigh = track->usrbuf_blksize;
        track->usrbuf_usedlow = 0;
        track->inputfmt = mixer->track_fmt;
        track->outbuf.fmt = *usrfmt;
        error = setup_codec(track, current);
        if (!error) {
            setup_chvol(track, current);
            setup_chmix(track, current);
            setup_freq(track, current);
        }
    }
    if (error) {
        free_buffers(track);
        return error;
    }

    // With no stage needed, `current` never moved and the input is outbuf itself.
    track->input = current;
    track->outbuf.clear();
    if (track->mode == AUDIO_MODE_PLAY) {
        ring_resize(track, track->outbuf,
                    PLAY_OUTBUF_BLOCKS * audio_frames_per_block(mixer, track->outbuf.fmt.rate));
    } else {
        ring_resize(track, track->outbuf, audio_frames_per_block(mixer, usrfmt->rate));
        track->input->clear();
        // Must follow the sizing of outbuf: without stages both are the same ring, and this size
        // is the one that has to stand.
        ring_resize(track, *track->input,
                    AUDIO_INPUT_BLOCKS * audio_frames_per_block(mixer, track->input->fmt.rate));
    }
    return 0;
}

static void audio_apply_stage(audio_track* track, audio_stage& stage, bool is_freq)
{
    const int srccount = stage.srcbuf.used_contiguous();
    const int dstcount = stage.dst->free_contiguous();
    // A rate stage is bounded by its output, at most one block at the destination's rate; its
    // filter reads the amount of input from the ring itself. Other stages turn one frame into one
    // frame, so the smaller side decides.
    const int count = is_freq ? min(dstcount, audio_frames_per_block(track->mixer, stage.dst->fmt.rate))
                              : min(srccount, dstcount);
    if (count < 1)
        return;
    stage.arg.src = stage.srcbuf.at(stage.srcbuf.head);
    stage.arg.dst = stage.dst->at(stage.dst->tail());
    stage.arg.count = count;
    stage.filter(&stage.arg);
    // The rate filters take and push for themselves, because the frames they consume and produce
    // differ in number.
    if (!is_freq) {
        stage.srcbuf.take(count);
        stage.dst->push(count);
    }
}

// Copies bytes out of a byte ring into a frame ring's tail, in two pieces where the byte ring wraps.
static void copy_from_usrbuf(audio_ring& from, audio_ring& to, int bytes)
{
    uint8_t* out = to.at(to.tail());
    // With a capacity of 65280 and head at 64000, a block of 1920 bytes comes as 1280 from the end
    // and 640 from the start. Without a wrap the second copy has length zero. The destination must
    // have its room in one piece, which audio_track_play checks beforehand.
    const int first = min(bytes, from.capacity - from.head);
    memcpy(out, from.byte_at(from.head), size_t(first));
    memcpy(out + first, from.byte_at(0), size_t(bytes - first));
    from.take(bytes);
}

void audio_track_play(audio_track* track)
{
    audio_ring* input = track->input;
    const int g = int(audio_frame_bytes(input->fmt));
    // Only whole frames are taken: of 10 bytes with 4-byte frames, 8 go and 2 wait in usrbuf for
    // the rest of their frame.
    const int frames = min(track->usrbuf.used, track->usrbuf_blksize) / g;
    const int bytes = frames * g;
    // The callers play only while outbuf has room, which keeps every stage empty between calls.
    KASSERT(input->free_contiguous() >= frames);
    if (input->free_contiguous() < frames)
        return;
    copy_from_usrbuf(track->usrbuf, *input, bytes);
    input->push(frames);

    for (audio_stage* stage : {&track->codec, &track->chvol, &track->chmix})
        if (stage->filter)
            audio_apply_stage(track, *stage, false);
    if (track->freq.filter && track->freq.srcbuf.used > 0) {
        audio_ring& src = track->freq.srcbuf;
        const int block = audio_frames_per_block(track->mixer, src.fmt.rate);
        if (src.used < block) {
            // A short block is completed with silence, so the converter always sees whole blocks.
            const int missing = min(block - src.used, src.free_contiguous());
            memset(src.at(src.tail()), 0, size_t(missing) * audio_frame_bytes(src.fmt));
            src.push(missing);
        }
        audio_apply_stage(track, track->freq, true);
    }
    // A full block brings each one-block ring's head back to its start, a short one does not:
    // after 100 frames in a ring of 480, only 380 would be left in one piece for the next block.
    // The rings being empty, their heads can simply be moved back.
    if (bytes < track->usrbuf_blksize)
        for (audio_stage* stage : {&track->codec, &track->chvol, &track->chmix, &track->freq})
            if (stage->filter)
                stage->srcbuf.head = 0;
    track->stamp++;
}

void audio_track_record(audio_track* track)
{
    if (track->input->used > 0) {
        // The rate stage comes first, as it lies nearest the mixer when recording.
        if (track->freq.filter && track->freq.srcbuf.used > 0)
            audio_apply_stage(track, track->freq, true);
        for (audio_stage* stage : {&track->chmix, &track->chvol, &track->codec})
            if (stage->filter)
                audio_apply_stage(track, *stage, false);
    }
    audio_ring& out = track->outbuf;
    audio_ring& usr = track->usrbuf;
    const int g = int(audio_frame_bytes(out.fmt));
    int frames = min(track->usrbuf_blksize / g, out.used);
    while (frames > 0) {
        // A piece ends where either ring wraps, so a block may take several rounds. Only the
        // distance to the end of usrbuf is looked at, so the caller must come with enough room in
        // it.
        const int piece = min(frames, min(out.used_contiguous(), (usr.capacity - usr.tail()) / g));
        // Less than a whole frame before the end of usrbuf makes the piece 0; without the break
        // the loop would not end.
        if (piece <= 0)
            break;
        memcpy(usr.byte_at(usr.tail()), out.at(out.head), size_t(piece * g));
        out.take(piece);
        usr.push(piece * g);
        frames -= piece;
    }
}

// Takes both sc->lock and the track's lock word itself, so the caller must hold neither.
void audio_track_clear(audio_device_state* sc, audio_track* track)
{
    audio_track_lock_enter_between_copies(sc, track);
    track->usrbuf.clear();
    for (audio_stage* stage : {&track->codec, &track->chvol, &track->chmix, &track->freq})
        if (stage->filter)
            stage->srcbuf.clear();
    // The same starting state as in setup_freq; otherwise the first new frames would be
    // interpolated from old sound.
    if (track->freq.filter) {
        track->freq_current = track->freq_step < FREQ_ONE ? FREQ_ONE : 0;
        zero(track->freq_prev);
        zero(track->freq_curr);
    }
    // Emptied by count alone; the head stays where it is.
    track->outbuf.used = 0;
    track->dropframes = 0;
    track->stamp = track->last_stamp = 0;
    audio_track_lock_exit(track);
}

// Called with sc->lock held; the wait releases it while asleep and takes it again, so the caller
// must look at shared state afresh afterwards.
int audio_track_waitio(audio_device_state* sc, audio_track* track)
{
    const int error = cv_timedwait_sig(&track->mixer->outcv, sc->lock, WAIT_SECONDS * hz);
    // Tested before the wait's own result, so that a timeout during a suspend is not reported; the
    // caller sees 0 and waits again.
    if (sc->suspending)
        return 0;
    if (sc->dying)
        return EIO;
    if (error == EWOULDBLOCK) {
        audio_printf(sc, "device timeout\n");
        return EWOULDBLOCK;
    }
    return error;
}

int audio_track_drain(audio_device_state* sc, audio_track* track)
{
    // A mapped buffer always holds one more block for the mixer: waiting for it to empty would never end.
    if (track->is_pause || track->mmapped) {
        track->pstate = AUDIO_TRACK_IDLE;
        return 0;
    }
    if (track->pstate == AUDIO_TRACK_IDLE)
        return 0;
    // If a wait fails, the function returns with the state still draining.
    track->pstate = AUDIO_TRACK_DRAINING;
    for (;;) {
        audio_track_lock_enter(track);
        // Three places must be empty: usrbuf but for a partial frame, which can never play (3
        // bytes of a 4-byte frame count as nothing), outbuf, and the mixer, whose hwseq must have
        // reached the track's last sequence number.
        const bool done = track->usrbuf.used < int(audio_frame_bytes(track->usrbuf.fmt)) &&
                          track->outbuf.used == 0 && track->seq <= track->mixer->hwseq;
        audio_track_lock_exit(track);
        if (done) {
            track->pstate = AUDIO_TRACK_IDLE;
            return 0;
        }
        TRY(audio_track_waitio(sc, track));
    }
}

int audio_track_readablebytes(const audio_track* track)
{
    const audio_ring* input = track->input;
    const int per_block = audio_frames_per_block(track->mixer, input->fmt.rate);
    // The division comes first so that only whole blocks count: 1100 input frames at 480 per block
    // are 2 blocks, or 320 bytes if a user block has 160. Bytes already in usrbuf are added unless
    // the input ring is full.
    int bytes = input->used / per_block * track->usrbuf_blksize;
    if (input->used < input->capacity)
        bytes += track->usrbuf.used;
    return bytes;
}

// The rate converters. Up-sampling interpolates linearly between the last two input frames; down-sampling
// picks frames without filtering. Both consume the whole source and keep their phase in the track.
void audio_track_freq_up(audio_filter_arg* arg)
{
    auto* track = static_cast<audio_track*>(arg->context);
    audio_ring& src = track->freq.srcbuf;
    audio_ring& dst = *track->freq.dst;
    const int channels = int(arg->srcfmt->channels);
    const auto* in = static_cast<const int16_t*>(arg->src);
    auto* out = static_cast<int16_t*>(arg->dst);
    int16_t prev[AUDIO_MAX_CHANNELS], curr[AUDIO_MAX_CHANNELS];
    int32_t grad[AUDIO_MAX_CHANNELS];
    for (int ch = 0; ch < channels; ch++) {
        prev[ch] = track->freq_prev[ch];
        curr[ch] = track->freq_curr[ch];
        grad[ch] = curr[ch] - prev[ch];
    }
    uint32_t t = track->freq_current;
    const uint32_t step = track->freq_step;
    int remaining = src.used_contiguous();
    int produced = 0;
    for (; produced < arg->count; produced++) {
        // Each time the phase reaches 1.0 the next input frame is loaded. Doubling the rate gives
        // a step of 0.5: for inputs a, b the output is 0, a/2, a, (a+b)/2, so sound comes out one
        // input frame late. The last two frames are kept in the track to join blocks smoothly.
        if (t >= FREQ_ONE) {
            remaining--;
            t -= FREQ_ONE;
            if (remaining < 0)
                break;
            for (int ch = 0; ch < channels; ch++) {
                prev[ch] = curr[ch];
                curr[ch] = *in++;
                grad[ch] = curr[ch] - prev[ch];
            }
        }
        // The product needs 64 bits: a gradient can reach 65535 and t is just under 65536.
        for (int ch = 0; ch < channels; ch++)
            *out++ = int16_t(prev[ch] + ((int64_t(grad[ch]) * t) >> 16));
        t += step;
    }
    src.take(src.used);
    dst.push(produced);
    track->freq_current = t + track->freq_leap;
    for (int ch = 0; ch < channels; ch++) {
        track->freq_prev[ch] = prev[ch];
        track->freq_curr[ch] = curr[ch];
    }
}

void audio_track_freq_down(audio_filter_arg* arg)
{
    auto* track = static_cast<audio_track*>(arg->context);
    audio_ring& src = track->freq.srcbuf;
    audio_ring& dst = *track->freq.dst;
    const int channels = int(arg->srcfmt->channels);
    const auto* in = static_cast<const int16_t*>(arg->src);
    auto* out = static_cast<int16_t*>(arg->dst);
    const uint32_t frames = uint32_t(src.used_contiguous());
    uint32_t t = track->freq_current;
    int produced = 0;
    // The whole part of t is the index of the input frame. From 48000 to 16000 Hz the step is 3.0,
    // so frames 0, 3, 6 are picked; the second test keeps the index within the block.
    for (; produced < arg->count && (t >> 16) < frames; produced++) {
        memcpy(out, in + (t >> 16) * uint32_t(channels), size_t(channels) * sizeof(int16_t));
        out += channels;
        t += track->freq_step;
    }
    src.take(src.used);
    dst.push(produced);
    // Only the fraction is carried over, since the next block counts its frames from 0 again.
    track->freq_current = (t + track->freq_leap) & (FREQ_ONE - 1);
}

// The channel converters.
void audio_track_chmix_mixLR(audio_filter_arg* arg)
{
    const auto* in = static_cast<const int16_t*>(arg->src);
    auto* out = static_cast<int16_t*>(arg->dst);
    const int step = int(arg->srcfmt->channels);
    // Halving before adding keeps the sum within 16 bits: two samples of 32767 give 32766.
    // Channels past the second are skipped, and the source must have at least two.
    for (int i = 0; i < arg->count; i++, in += step)
        *out++ = int16_t((in[0] >> 1) + (in[1] >> 1));
}

void audio_track_chmix_dupLR(audio_filter_arg* arg)
{
    const auto* in = static_cast<const int16_t*>(arg->src);
    auto* out = static_cast<int16_t*>(arg->dst);
    const int channels = int(arg->dstfmt->channels);
    for (int i = 0; i < arg->count; i++, in++) {
        out[0] = out[1] = *in;
        // Only the first pair carries the sound; further channels are written as silence, because
        // the destination may still hold old samples.
        for (int ch = 2; ch < channels; ch++)
            out[ch] = 0;
        out += channels;
    }
}

void audio_track_chmix_shrink(audio_filter_arg* arg)
{
    const auto* in = static_cast<const int16_t*>(arg->src);
    auto* out = static_cast<int16_t*>(arg->dst);
    const uint32_t from = arg->srcfmt->channels, to = arg->dstfmt->channels;
    // The first channels are kept and the rest dropped, not mixed in.
    for (int i = 0; i < arg->count; i++, in += from, out += to)
        memcpy(out, in, to * sizeof(int16_t));
}

void audio_track_chmix_expand(audio_filter_arg* arg)
{
    const auto* in = static_cast<const int16_t*>(arg->src);
    auto* out = static_cast<int16_t*>(arg->dst);
    const uint32_t from = arg->srcfmt->channels, to = arg->dstfmt->channels;
    for (int i = 0; i < arg->count; i++, in += from, out += to) {
        memcpy(out, in, from * sizeof(int16_t));
        memset(out + from, 0, (to - from) * sizeof(int16_t));
    }
}

void audio_track_chvol(audio_filter_arg* arg)
{
    const auto* volume = static_cast<const uint16_t*>(arg->context);
    const auto* in = static_cast<const int16_t*>(arg->src);
    auto* out = static_cast<int16_t*>(arg->dst);
    const uint32_t channels = arg->srcfmt->channels;
    // 256 is unity: a sample of 1000 at volume 128 becomes 500. Volumes must not exceed 256, as
    // the result is narrowed to 16 bits without clamping.
    for (int i = 0; i < arg->count; i++)
        for (uint32_t ch = 0; ch < channels; ch++)
            *out++ = int16_t((int32_t(*in++) * volume[ch]) >> 8);
}

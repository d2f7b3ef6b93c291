// The audio framework's inner parts that no program reaches on its own: the converters' edge values, the
// sizes a track's chain gets, the speaker's language on hostile texts, and the Am79C30 core's byte-by-byte
// path, which no attachment here uses.
#include "dev/am7930/am7930.h"
#include "dev/audio/audio_private.h"
#include "dev/spkr/spkr.h"
#include "kern/time/time.h"
#include "kernel_test.h"
#include "lib/string.h"

namespace {

// Both arrays share the one deduced N, so source and destination cannot differ in length. The
// count passed on is N samples, not bytes, which equals the frame count only because these formats
// are mono.
template <typename From, typename To, size_t N>
void convert(audio_filter filter, const From (&from)[N], To (&to)[N], const audio_pcm_format& src,
             const audio_pcm_format& dst)
{
    audio_filter_arg arg = {
        .src = from, .srcfmt = &src, .dst = to, .dstfmt = &dst, .count = int(N), .context = nullptr};
    filter(&arg);
}

constexpr audio_pcm_format internal = {
    .rate = 8000, .encoding = AUDIO_ENCODING_SLINEAR_LE, .stride = 16, .precision = 16, .channels = 1};

// Stride equals precision here, so the samples described have no padding bits.
constexpr audio_pcm_format linear(uint32_t encoding, uint32_t bits)
{
    return {.rate = 8000, .encoding = encoding, .stride = bits, .precision = bits, .channels = 1};
}

} // namespace

// Each block feeds a converter the inputs where rounding, clipping, sign or byte order would show
// first, and compares the exact output codes.
KERNEL_TEST(audio_converters_keep_their_edges)
{
    // Mu-law adds a bias of 132 to the magnitude and stores the code inverted. For 100 that is
    // 232: segment 0, step 13, so 0x0d, inverted to 0xf2. The values 32767 and 32632 share the top
    // code 0x80, and -32768, whose magnitude does not fit 16 bits, must still give 0x00.
    const int16_t samples[] = {0, 32767, -32768, -1, 32632, 100};
    uint8_t codes[6];
    convert(audio_internal_to_mulaw, samples, codes, internal, linear(AUDIO_ENCODING_ULAW, 8));
    const uint8_t wanted[] = {0xff, 0x80, 0x00, 0x7f, 0x80, 0xf2};
    for (int i = 0; i < 6; i++)
        CHECK_EQ(codes[i], wanted[i]);

    // Mu-law has two codes next to zero: 0xff expands to 0, but 0x7f to -4, so the negative one
    // keeps its sign. The extremes come back as 32124 either way, not as 32767.
    const uint8_t ulaw[] = {0xff, 0x7f, 0x00, 0x80};
    int16_t expanded[4];
    convert(audio_mulaw_to_internal, ulaw, expanded, linear(AUDIO_ENCODING_ULAW, 8), internal);
    CHECK_EQ(expanded[0], 0);
    CHECK_EQ(expanded[1], -4);
    CHECK_EQ(expanded[2], -32124);
    CHECK_EQ(expanded[3], 32124);

    // A-law codes are stored XORed with 0x55, so 0xd5 is 0x80 and 0x55 is 0x00: the smallest step
    // on either side of zero. A-law has no exact zero, hence 8 and -8.
    const uint8_t alaw[] = {0xd5, 0x55};
    int16_t alaw_expanded[2];
    convert(audio_alaw_to_internal, alaw, alaw_expanded, linear(AUDIO_ENCODING_ALAW, 8), internal);
    CHECK_EQ(alaw_expanded[0], 8);
    CHECK_EQ(alaw_expanded[1], -8);
    const int16_t small[] = {0, -1};
    uint8_t alaw_codes[2];
    convert(audio_internal_to_alaw, small, alaw_codes, internal, linear(AUDIO_ENCODING_ALAW, 8));
    CHECK_EQ(alaw_codes[0], 0xd5);
    CHECK_EQ(alaw_codes[1], 0x5a);

    // Unsigned samples have their silence at the midpoint, so 0x80 must become 0. The lowest
    // sample below then gives 0x00 unsigned and 0x80 signed; the two differ only in the top bit.
    const uint8_t unsigned8[] = {0x80};
    int16_t from8[1];
    convert(audio_linear8_to_internal, unsigned8, from8, linear(AUDIO_ENCODING_ULINEAR_LE, 8), internal);
    CHECK_EQ(from8[0], 0);
    const int16_t lowest[] = {-32768};
    uint8_t to8[1];
    convert(audio_internal_to_linear8, lowest, to8, internal, linear(AUDIO_ENCODING_ULINEAR_LE, 8));
    CHECK_EQ(to8[0], 0x00);
    convert(audio_internal_to_linear8, lowest, to8, internal, linear(AUDIO_ENCODING_SLINEAR_LE, 8));
    CHECK_EQ(to8[0], 0x80);

    // The constant is written for a little-endian machine. Read as big-endian the bytes make
    // 0x8000, the unsigned 16-bit midpoint.
    const uint16_t big_unsigned_zero[] = {0x0080}; // the bytes 80 00
    int16_t from16[1];
    convert(audio_linear16_to_internal, big_unsigned_zero, from16, linear(AUDIO_ENCODING_ULINEAR_BE, 16),
            internal);
    CHECK_EQ(from16[0], 0);

    // Narrowing keeps the upper half of the word: 0x7fffffff becomes 0x7fff. Widening puts the
    // sample in the upper half and zeros below it, so -1 becomes 0xffff0000, not 0xffffffff.
    const uint32_t largest[] = {0x7fffffff};
    int16_t from32[1];
    convert(audio_linear32_to_internal, largest, from32, linear(AUDIO_ENCODING_SLINEAR_LE, 32), internal);
    CHECK_EQ(from32[0], 32767);
    const int16_t minus_one[] = {-1};
    uint32_t to32[1];
    convert(audio_internal_to_linear32, minus_one, to32, internal, linear(AUDIO_ENCODING_SLINEAR_LE, 32));
    CHECK_EQ(to32[0], 0xffff0000u);

    // The 8-bit code sits in bits 16 to 23 of each word. Codes 0x80 and 0x7f must expand just as
    // they do from single bytes above.
    const uint32_t words[] = {0x00800000, 0x007f0000};
    int16_t from_words[2];
    convert(audio_mulaw32_to_internal, words, from_words, linear(AUDIO_ENCODING_ULAW, 32), internal);
    CHECK_EQ(from_words[0], 32124);
    CHECK_EQ(from_words[1], -4);

    const int16_t stereo[] = {32767, 32767};
    int16_t mono[1];
    const audio_pcm_format two = {
        .rate = 8000, .encoding = AUDIO_ENCODING_SLINEAR_LE, .stride = 16, .precision = 16, .channels = 2};
    // The argument is built by hand because convert() needs arrays of equal length. A count of 1
    // means one frame, which is two samples in and one out.
    audio_filter_arg arg = {
        .src = stereo, .srcfmt = &two, .dst = mono, .dstfmt = &internal, .count = 1, .context = nullptr};
    audio_track_chmix_mixLR(&arg);
    // Each side is halved before the sum, 16383 + 16383, so two full-scale samples cannot overflow
    // 16 bits; the cost is the lost lowest bit.
    CHECK_EQ(mono[0], 32766);
}

// A mixer of 10 ms blocks at a given rate and channel count, as the framework sets one up.
static audio_mixer test_mixer(uint32_t rate, uint32_t channels)
{
    audio_mixer mixer;
    zero(mixer);
    mixer.mode = AUDIO_MODE_PLAY;
    mixer.track_fmt = {.rate = rate,
                       .encoding = AUDIO_ENCODING_SLINEAR_LE,
                       .stride = 16,
                       .precision = 16,
                       .channels = channels};
    // The block time is the fraction blktime_n / blktime_d seconds: 480/48000 at 48 kHz and
    // 80/8000 at 8 kHz. The division is exact only for rates that are multiples of 100.
    mixer.frames_per_block = int(rate / 100);
    mixer.blktime_n = mixer.frames_per_block;
    mixer.blktime_d = int(rate);
    return mixer;
}

// One track is given several formats in turn, so each call must also replace what the previous one
// set up.
KERNEL_TEST(audio_track_chains_and_sizes)
{
    audio_mixer mixer = test_mixer(48000, 2);
    audio_track* track = audio_track_create(nullptr, &mixer);
    const audio_pcm_format native = {
        .rate = 48000, .encoding = AUDIO_ENCODING_SLINEAR_LE, .stride = 16, .precision = 16, .channels = 2};
    CHECK_EQ(audio_track_set_format(track, &native), 0);
    // A block is 480 frames of 4 bytes. The capacity is the largest whole number of blocks within
    // 65536 bytes: 34 * 1920 = 65280.
    CHECK_EQ(track->usrbuf_blksize, 1920);
    CHECK_EQ(track->usrbuf.capacity, 65280);
    CHECK_EQ(track->usrbuf_allocsize, 65536);
    // With the user's format equal to the mixer's, no conversion stage is needed and input goes
    // straight to the output buffer.
    CHECK(track->input == &track->outbuf);

    const audio_pcm_format cd_mono = {
        .rate = 44100, .encoding = AUDIO_ENCODING_SLINEAR_LE, .stride = 16, .precision = 16, .channels = 1};
    CHECK_EQ(audio_track_set_format(track, &cd_mono), 0);
    // Either resampler is accepted. Mono becomes stereo by duplication, and the codec stage stays
    // empty since the samples are already 16-bit signed.
    CHECK(track->freq.filter == audio_track_freq_down || track->freq.filter == audio_track_freq_up);
    CHECK(track->chmix.filter == audio_track_chmix_dupLR);
    CHECK(track->codec.filter == nullptr);

    const audio_pcm_format stride24 = {
        .rate = 48000, .encoding = AUDIO_ENCODING_SLINEAR_LE, .stride = 24, .precision = 24, .channels = 2};
    // A refused format leaves the track with no buffers at all, yet the track can still take a new
    // format, as the next call shows.
    CHECK_EQ(audio_track_set_format(track, &stride24), EINVAL);
    CHECK(track->usrbuf.mem == nullptr);
    CHECK(track->outbuf.mem == nullptr);

    // 12 channels of 16 bits at 125000 Hz: a 30000-byte block, and a buffer of three.
    const audio_pcm_format wide = {
        .rate = 125000, .encoding = AUDIO_ENCODING_SLINEAR_LE, .stride = 16, .precision = 16, .channels = 12};
    CHECK_EQ(audio_track_set_format(track, &wide), 0);
    // 1250 frames of 24 bytes. Only two such blocks would fit in 65536 bytes, so the minimum of
    // three decides the capacity.
    CHECK_EQ(track->usrbuf_blksize, 30000);
    CHECK_EQ(track->usrbuf.capacity, 90000);
    audio_track_destroy(track);

    audio_mixer telephone = test_mixer(8000, 1);
    track = audio_track_create(nullptr, &telephone);
    const audio_pcm_format ulaw = {
        .rate = 8000, .encoding = AUDIO_ENCODING_ULAW, .stride = 8, .precision = 8, .channels = 1};
    CHECK_EQ(audio_track_set_format(track, &ulaw), 0);
    CHECK(track->codec.filter == audio_mulaw_to_internal);
    // Rate and channels match the mixer, so decoding is the only stage in the chain.
    CHECK(track->freq.filter == nullptr && track->chmix.filter == nullptr && track->chvol.filter == nullptr);
    audio_track_destroy(track);
}

// The speaker's language, with a tone routine that only remembers.

namespace {

// Seven octaves of twelve notes, 84 pitches in Hz from C at 65 to B at 7902. Octave 4 starts at
// index 48, which is 1047.
constexpr unsigned pitches[] = {
    65,   69,   73,   78,   82,   87,   93,   98,   103,  110,  117,  123,  131,  139,  147,  156,  165,
    175,  185,  196,  208,  220,  233,  247,  262,  277,  294,  311,  330,  349,  370,  392,  415,  440,
    466,  494,  523,  554,  587,  622,  659,  698,  740,  784,  831,  880,  932,  988,  1047, 1109, 1175,
    1245, 1319, 1397, 1480, 1568, 1661, 1760, 1865, 1975, 2093, 2217, 2349, 2489, 2637, 2794, 2960, 3136,
    3322, 3520, 3729, 3951, 4186, 4435, 4698, 4978, 5274, 5588, 5920, 6272, 6644, 7040, 7459, 7902,
};

// What the tone routine saw since the last reset. Once outside is set it stays set, so one check
// at the end of a text covers every tone in it.
struct heard_tones {
    int count;
    unsigned last_frequency, last_ticks;
    bool outside;
};
heard_tones heard;

void remember_tone(device*, unsigned frequency, unsigned ticks)
{
    heard.count++;
    heard.last_frequency = frequency;
    heard.last_ticks = ticks;
    bool known = false;
    for (unsigned p : pitches)
        known |= p == frequency;
    // A tone of zero ticks counts as a failure too, which catches a duration that was divided or
    // overflowed down to nothing.
    heard.outside |= !known || ticks == 0;
}

spkr_softc fresh_speaker()
{
    spkr_softc sc;
    zero(sc);
    sc.octave = 4;
    // A whole note lasts two seconds, so the default quarter note is hz / 2 ticks.
    sc.whole = 2 * hz;
    sc.value = 4;
    sc.fill = 8; // legato: no silent part, so no sleeping
    sc.octprefix = true;
    sc.tone = remember_tone;
    return sc;
}

} // namespace

KERNEL_TEST(speaker_language_stays_in_its_table)
{
    struct example {
        const char* text;
        int tones;
        unsigned frequency;
    };
    // In "ol c b" the c is 1047, and the nearest b is 988 just below it rather than 1975 above.
    // The long row of dots checks that a note lengthened many times still has a nonzero duration.
    const example examples[] = {
        {"O0C-", 1, 65},    // clamped at the lowest pitch
        {"O6B#", 1, 7902},  // and at the highest
        {"n84", 0, 0},      // ignored as a whole
        {"ol c b", 2, 988}, // octave tracking takes the nearer b
        {"c........................................", 1, 1047},
    };
    for (const example& e : examples) {
        spkr_softc sc = fresh_speaker();
        heard = {};
        spkr_play_text(&sc, e.text, strlen(e.text));
        CHECK_EQ(heard.count, e.tones);
        if (e.tones)
            CHECK_EQ(heard.last_frequency, e.frequency);
        CHECK(!heard.outside);
    }

    // Random texts of everything but rests and articulation, which would sleep.
    static constexpr char alphabet[] = "ABCDEFGabcdefg#+-<>O0123456789LlT. ";
    test_random random(12);
    // Reset once, not per round: the count adds up over all texts, and the last check proves that
    // the loop did play something.
    heard = {};
    for (int round = 0; round < 10000; round++) {
        char text[24];
        const unsigned length = 1 + random.below(sizeof text);
        // The text gets no terminator, so the player must stop at the length it is given. The -1
        // keeps the alphabet's own terminator out of the choice.
        for (unsigned i = 0; i < length; i++)
            text[i] = alphabet[random.below(sizeof alphabet - 1)];
        spkr_softc sc = fresh_speaker();
        spkr_play_text(&sc, text, length);
        CHECK(!heard.outside);
        // Seven octaves of twelve fill the pitch table, so an octave outside 0 to 6 would index
        // past it.
        CHECK(sc.octave >= 0 && sc.octave <= 6);
    }
    CHECK(heard.count > 0);
}

// The Am79C30 core's byte-by-byte path, over an array of registers.

namespace {

// The core must stay the first member: the register routines get a pointer to it and cast that to
// the whole structure.
struct array_codec {
    am7930_state core;
    uint8_t registers[8];
    uint8_t sent[16];
    int sent_count;
    uint8_t next_received;
};

// Reads of the receive register yield 0, 1, 2 and so on, so each received byte tells which
// interrupt fetched it.
uint8_t array_read(am7930_state* core, int reg)
{
    auto* codec = reinterpret_cast<array_codec*>(core);
    if (reg == AM7930_DREG_BBRB)
        return codec->next_received++;
    return codec->registers[reg];
}

// Bytes for the transmit register are also logged in order, up to the log's 16 entries.
void array_write(am7930_state* core, int reg, uint8_t value)
{
    auto* codec = reinterpret_cast<array_codec*>(core);
    if (reg == AM7930_DREG_BBTB && codec->sent_count < int(sizeof codec->sent))
        codec->sent[codec->sent_count++] = value;
    codec->registers[reg] = value;
}

constexpr am7930_glue array_glue = {.codec_dread = array_read, .codec_dwrite = array_write};

// The callbacks are registered with a null argument, so they count in these globals, which the
// test clears before it triggers.
int blocks_played, blocks_recorded;
void played(void*) { blocks_played++; }
void recorded(void*) { blocks_recorded++; }

} // namespace

KERNEL_TEST(am7930_byte_path_moves_a_byte_per_interrupt)
{
    static array_codec codec;
    zero(codec);
    codec.core.glue = &array_glue;
    am7930_init(&codec.core, AM7930_MODE_BYTES);
    uint8_t out_ring[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    uint8_t in_ring[8] = {};
    blocks_played = blocks_recorded = 0;
    // Both rings hold 8 bytes in blocks of 4, so a callback is due after every fourth byte and the
    // position wraps after the eighth.
    CHECK_EQ(am7930_trigger_output(&codec.core, out_ring, out_ring + 8, 4, played, nullptr, nullptr), 0);
    CHECK_EQ(am7930_trigger_input(&codec.core, in_ring, in_ring + 8, 4, recorded, nullptr, nullptr), 0);

    codec.registers[AM7930_DREG_IR] = 0; // not the chip's interrupt
    CHECK_EQ(am7930_hwintr(&codec.core), 0);
    for (int sample = 0; sample < 12; sample++) {
        codec.registers[AM7930_DREG_IR] = 1;
        CHECK_EQ(am7930_hwintr(&codec.core), 1);
        // Samples 3, 7 and 11 each complete a block in both directions; this call delivers the
        // callbacks, giving three blocks each way.
        if (sample % 4 == 3)
            am7930_swintr(&codec.core); // the soft interrupt, run where the test can see it
    }
    CHECK_EQ(codec.sent_count, 12);
    // Twelve bytes are one and a half trips round the ring: 1 to 8, then 1 to 4 again.
    for (int i = 0; i < 12; i++)
        CHECK_EQ(codec.sent[i], out_ring[i % 8]);
    CHECK_EQ(in_ring[0], 8); // the ring wrapped: samples 8-11 overwrote 0-3
    CHECK_EQ(in_ring[4], 4);
    CHECK_EQ(blocks_played, 3);
    CHECK_EQ(blocks_recorded, 3);
    // The first interrupt, which was not the chip's, is not counted.
    CHECK_EQ(codec.core.intrcnt, 12);
    CHECK_EQ(am7930_halt_output(&codec.core), 0);
    CHECK_EQ(am7930_halt_input(&codec.core), 0);
}

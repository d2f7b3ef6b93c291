/*
 * Mixes input of any length into a Keccak state and draws output from it that later states do not
 * reveal. Both directions use the same window at the front of the state: input is XORed in at
 * `position`, and a full window is permuted before more is absorbed. entpool_enter() permutes as
 * it goes, while entpool_enter_nostir() only fills the room left and relies on a later
 * entpool_stir(). Extraction first mixes in whatever is waiting, then erases each window it has
 * handed out. A table of known answers checks these paths against one another.
 */
#include "kern/entropy/entpool.h"

#include "crypto/selftest.h"

// Input and output pass through the window. The byte behind it marks output; the rest is the capacity.
static constexpr size_t WINDOW = 167;
// Set just behind the window, where input cannot reach, so that a permutation after output differs
// from one after input.
static constexpr uint8_t OUTPUT_SEPARATOR = 0x80;

// Lengths are written seven bits at a time.
static constexpr unsigned DIGIT_BITS = 7;
static constexpr uint8_t MORE_DIGITS = 1 << DIGIT_BITS;

static uint8_t* bytes_of(entpool_state* pool) { return reinterpret_cast<uint8_t*>(pool->state); }

static void permute(entpool_state* pool)
{
    _zorvik_keccakf1600(pool->state);
    pool->position = 0;
}

// Does nothing to a window that is only partly full. Afterwards there is room for at least one
// byte.
void entpool_stir(entpool_state* pool)
{
    if (pool->position == WINDOW)
        permute(pool);
}

static void absorb(entpool_state* pool, uint8_t byte)
{
    entpool_stir(pool);
    bytes_of(pool)[pool->position++] ^= byte;
}

void entpool_enter(entpool_state* pool, const void* data, size_t length)
{
    if (length == 0)
        return;
    size_t rest = length;
    // The lowest digit goes first, with the top bit set on all but the last. A length of 300 is 2
    // * 128 + 44 and enters as 0xac, 0x02.
    for (; rest >= MORE_DIGITS; rest >>= DIGIT_BITS)
        absorb(pool, rest | MORE_DIGITS);
    absorb(pool, rest);
    for (size_t i = 0; i < length; i++)
        absorb(pool, static_cast<const uint8_t*>(data)[i]);
    // Leaves room behind, so that an interrupt's entpool_enter_nostir() does not meet a full
    // window.
    entpool_stir(pool);
}

bool entpool_enter_nostir(entpool_state* pool, const void* data, size_t length)
{
    if (pool->position == WINDOW)
        return false;
    // One byte is kept for the length, which must be a single digit, so at most 127 bytes go in at
    // once. From position 128, 38 bytes just fit and fill the window; of 39, 38 are absorbed and
    // the result is false.
    const size_t count = min<size_t>(min(length, WINDOW - 1 - pool->position), MORE_DIGITS - 1);
    uint8_t* place = bytes_of(pool) + pool->position;
    *place++ ^= count;
    xor_bytes(place, place, static_cast<const uint8_t*>(data), count);
    pool->position += 1 + count;
    return count == length;
}

void entpool_extract(entpool_state* pool, void* buffer, size_t length)
{
    // Position 0 means that nothing has been absorbed since the last permutation, or ever, so
    // there is nothing to mix.
    if (pool->position != 0)
        permute(pool);
    for (size_t done = 0; done < length; done += WINDOW) {
        memcpy(static_cast<uint8_t*>(buffer) + done, bytes_of(pool), min(length - done, WINDOW));
        // The whole window is erased even if only part of it was copied. Without this the
        // permutation could be run backwards from a later state to recover the output. A request
        // for 200 bytes takes two rounds, of 167 and 33.
        memset(bytes_of(pool), 0, WINDOW);
        bytes_of(pool)[WINDOW] ^= OUTPUT_SEPARATOR;
        permute(pool);
    }
}

namespace {

// A length of 1 enters the byte 0xff; any other, that many zeros.
struct test_step {
    enum : uint8_t { END, ENTER, FITS, OVERFLOWS, STIR, EXTRACT } action;
    uint8_t length = 0;
};
using enum decltype(test_step::action);

// Steps not listed are END, which does nothing.
struct test_case {
    test_step steps[6];
    hex_bytes<16> answer;
};

constexpr char ONE_BYTE[] = "3b20f0e9ce94480797b616b5b5051ace";
constexpr char FULL_THEN_ONE[] = "51720f5954e1afa81667fa3f8a195250";
constexpr char FULL[] = "8cdd1baf0ef6e91d513368388dad5584";

// Equal answers are part of the test: both ways of entering a byte must agree, stirring a full
// window early must change nothing, and input refused by a full window must leave no trace. The
// 164-byte cases stop one byte short of the window, as their length takes two digits.
constexpr test_case test_cases[] = {
    {{{ENTER, 1}, {STIR}}, ONE_BYTE},
    {{{ENTER, 164}, {STIR}, {ENTER, 1}, {STIR}}, "57496e287faaee6ca8b0f50b87aed6d6"},
    {{{FITS, 127}, {FITS, 38}, {ENTER, 1}, {STIR}}, FULL_THEN_ONE},
    {{{FITS, 127}, {FITS, 38}, {STIR}, {ENTER, 1}, {STIR}}, FULL_THEN_ONE},
    {{{FITS, 1}, {STIR}}, ONE_BYTE},
    {{{ENTER, 164}, {STIR}, {OVERFLOWS, 1}, {STIR}}, "952377e484ebaa2e6a99c252066ddfea"},
    {{{FITS, 127}, {FITS, 38}, {OVERFLOWS, 1}, {STIR}}, FULL},
    {{{FITS, 127}, {FITS, 38}, {STIR}, {FITS, 1}, {STIR}}, FULL_THEN_ONE},
    {{}, "00000000000000000000000000000000"},
    {{{ENTER, 1}, {STIR}}, ONE_BYTE},
    {{{FITS, 127}, {FITS, 38}}, FULL},
    {{{EXTRACT, 168}, {STIR}}, "f6c114bb130aafedca0b352cf12b1a85"},
    {{{EXTRACT, 1}, {STIR}, {ENTER, 1}, {STIR}}, "f94b05d18bcdb3d07727fe46f933b2a2"},
};

bool passes(const test_case& test)
{
    entpool_state pool{};
    for (const auto [action, length] : test.steps) {
        // One byte more than the window, so that an extraction of 168 has to go round twice.
        uint8_t bytes[WINDOW + 1] = {uint8_t(length == 1 ? 0xff : 0)};
        if (action == ENTER)
            entpool_enter(&pool, bytes, length);
        else if (action == STIR)
            entpool_stir(&pool);
        else if (action == EXTRACT)
            entpool_extract(&pool, bytes, length);
        else if (action != END && entpool_enter_nostir(&pool, bytes, length) != (action == FITS))
            return false;
    }
    uint8_t output[16];
    entpool_extract(&pool, output, sizeof output);
    return memcmp(output, test.answer.data(), sizeof output) == 0;
}

} // namespace

int entpool_selftest()
{
    for (const test_case& test : test_cases)
        if (!passes(test))
            return -1;
    return 0;
}

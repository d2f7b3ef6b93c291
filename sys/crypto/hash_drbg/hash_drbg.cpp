#include "crypto/hash_drbg/hash_drbg.h"

#include "crypto/selftest.h"
#include "lib/digest.h"
#include "lib/endian.h"

#include <initializer_list>

static constexpr uint32_t RESEED_INTERVAL = 0x7fffffff;

// The first byte hashed tells the uses of V apart.
static constexpr uint8_t DERIVE_CONSTANT = 0, RESEED = 1, ADDITIONAL_INPUT = 2, ADVANCE = 3;

struct piece {
    const void* data;
    size_t length;
};
using pieces = std::initializer_list<piece>;
using digest = secret_bytes<SHA256_DIGEST_LENGTH>;

static void hash(uint8_t* out, piece prefix, pieces inputs)
{
    SHA256_CTX context;
    SHA256_Init(&context);
    SHA256_Update(&context, prefix.data, prefix.length);
    for (piece input : inputs)
        SHA256_Update(&context, input.data, input.length);
    SHA256_Final(out, &context);
}

// The output may be one of the inputs.
static void hash_df(uint8_t* out, pieces inputs)
{
    struct {
        uint8_t counter = 0;
        be32 bits = 8 * HASH_DRBG_SEED_SIZE;
    } prefix;
    secret_bytes<2 * SHA256_DIGEST_LENGTH> blocks;
    for (size_t offset = 0; offset < blocks.size(); offset += SHA256_DIGEST_LENGTH) {
        prefix.counter++;
        hash(&blocks[offset], {&prefix, sizeof prefix}, inputs);
    }
    memcpy(out, blocks.data(), HASH_DRBG_SEED_SIZE);
}

// Adds a big-endian number that is no longer than the seed-sized `sum`.
static void add(uint8_t* sum, const uint8_t* addend, size_t length)
{
    unsigned carry = 0;
    for (size_t i = HASH_DRBG_SEED_SIZE; i-- > 0; carry >>= 8) {
        carry += sum[i] + (length > 0 ? addend[--length] : 0);
        sum[i] = carry;
    }
}

static void add_hash_of_v(hash_drbg_state* state, uint8_t use, piece more)
{
    digest h;
    hash(h.data(), {&use, 1}, {{state->V, sizeof state->V}, more});
    add(state->V, h.data(), h.size());
}

static int seed(hash_drbg_state* state, pieces material)
{
    hash_df(state->V, material);
    hash_df(state->C, {{&DERIVE_CONSTANT, 1}, {state->V, sizeof state->V}});
    state->reseed_counter = 1;
    return 0;
}

int nist_sha256_hash_drbg_instantiate(hash_drbg_state* state, const void* entropy, size_t entropy_length,
                                      const void* nonce, size_t nonce_length, const void* personalisation,
                                      size_t personalisation_length)
{
    return seed(
        state, {{entropy, entropy_length}, {nonce, nonce_length}, {personalisation, personalisation_length}});
}

int nist_sha256_hash_drbg_reseed(hash_drbg_state* state, const void* entropy, size_t entropy_length,
                                 const void* additional, size_t additional_length)
{
    return seed(state, {{&RESEED, 1},
                        {state->V, sizeof state->V},
                        {entropy, entropy_length},
                        {additional, additional_length}});
}

static void hashgen(const hash_drbg_state* state, uint8_t* out, size_t length)
{
    static constexpr uint8_t one = 1;
    secret_bytes<HASH_DRBG_SEED_SIZE> data;
    digest block;
    memcpy(data.data(), state->V, data.size());
    for (size_t done = 0; done < length; done += block.size()) {
        hash(block.data(), {data.data(), data.size()}, {});
        memcpy(out + done, block.data(), min(length - done, block.size()));
        add(data.data(), &one, 1);
    }
}

int nist_sha256_hash_drbg_generate(hash_drbg_state* state, void* output, size_t length,
                                   const void* additional, size_t additional_length)
{
    if (state->reseed_counter > RESEED_INTERVAL)
        return 1;
    if (additional_length > 0)
        add_hash_of_v(state, ADDITIONAL_INPUT, {additional, additional_length});
    hashgen(state, static_cast<uint8_t*>(output), length);

    add_hash_of_v(state, ADVANCE, {});
    add(state->V, state->C, sizeof state->C);
    const be32 counter = state->reseed_counter++;
    add(state->V, counter.bytes, sizeof counter);
    return 0;
}

int nist_sha256_hash_drbg_destroy(hash_drbg_state* state)
{
    explicit_memset(state, 0, sizeof *state);
    state->reseed_counter = UINT32_MAX;
    return 0;
}

// Runs NIST's example inputs. The answer is the SHA-256 of every state on the way and of the last output.
static bool known_answer(bool personalised, bool with_additional, bool reseeding, const char* answer)
{
    using input = byte_array<HASH_DRBG_SEED_SIZE>;
    constexpr auto from = counting_bytes<HASH_DRBG_SEED_SIZE>;
    static constexpr input entropy[] = {from(0x00), from(0x80), from(0xc0)},
                           additional[] = {from(0x60), from(0xa0)};
    static constexpr input personalisation = from(0x40), nonce = from(0x20);
    constexpr size_t nonce_length = 8;
    const size_t additional_length = with_additional ? sizeof(input) : 0;

    hash_drbg_state state;
    SHA256_CTX trace;
    SHA256_Init(&trace);
    auto record_state = [&] {
        SHA256_Update(&trace, state.V, sizeof state.V);
        SHA256_Update(&trace, state.C, sizeof state.C);
        SHA256_Update(&trace, &state.reseed_counter, sizeof state.reseed_counter);
    };

    nist_sha256_hash_drbg_instantiate(&state, &entropy[0], sizeof(input), &nonce, nonce_length,
                                      &personalisation, personalised ? sizeof(input) : 0);
    record_state();
    uint8_t out[2 * SHA256_DIGEST_LENGTH];
    int refused = 0;
    for (size_t round = 0; round < countof(additional); round++) {
        if (reseeding)
            nist_sha256_hash_drbg_reseed(&state, &entropy[round + 1], sizeof(input), &additional[round],
                                         additional_length);
        refused |= nist_sha256_hash_drbg_generate(&state, out, sizeof out, &additional[round],
                                                  reseeding ? 0 : additional_length);
        record_state();
    }
    nist_sha256_hash_drbg_destroy(&state);
    SHA256_Update(&trace, out, sizeof out);
    SHA256_Final(out, &trace);
    return !refused && equals_hex(out, answer, SHA256_DIGEST_LENGTH);
}

int nist_sha256_hash_drbg_initialize()
{
    // The bits of the index say: personalised, with additional input, reseeding.
    static constexpr const char* answers[] = {
        "941e1d1edaa41d4dadcb7ae4d71b5cce7d63f27965f86b53d7f85c916f57160e",
        "a578019bbad2be08476c3e1b7b36bb8099569491cf1662a99574848a6d4657b1",
        "bea51d5d45509ae24031a5b9a4baaf622979b37fdddbbbafa6dbffaef74d118d",
        "21a066412156c91ca790ca6f5b8b1f4a34f7e3865492a8156a8576fdb95f5f7f",
        "53607981bc6fd14de8ab1d4280a322a61d23264f2e2d5247ac447a43568b564e",
        "9bd5bacf7eea20a52bed443f8014906bf5b36e1126a4080891194145d67f5996",
        "43a20114f18d026f496eb063262f481d1c0a9d7151f27d00fb4b14741cb8d089",
        "a237cf3cd1e25e6a92766ae7242b3012c6b46f6ada57afc94db8f169a90422c3",
    };
    int failures = 0;
    for (size_t i = 0; i < countof(answers); i++)
        failures += !known_answer(i & 1, i & 2, i & 4, answers[i]);
    return failures;
}

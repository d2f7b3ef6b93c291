/*
 * Produces pseudorandom bytes from a state of two 440-bit numbers, V and C, and a request counter.
 * Seeding hashes the caller's material into V and derives C from V; a request hashes V, V + 1 and
 * so on for its output, then moves V on by a hash, C and the counter. A state must be instantiated
 * before it is used, and generate refuses once the counter passes its limit, until a new seeding
 * sets it back to 1. The self-test replays fixed inputs through the same public functions on a
 * state of its own.
 */
#include "crypto/hash_drbg/hash_drbg.h"

#include "crypto/selftest.h"
#include "lib/digest.h"
#include "lib/endian.h"

#include <initializer_list>

// The counter starts at 1 and this value is still accepted, so 2147483647 requests succeed per
// seeding. A refused request does not count, so the counter stops at 0x80000000 and cannot wrap.
static constexpr uint32_t RESEED_INTERVAL = 0x7fffffff;

// The first byte hashed tells the uses of V apart.
static constexpr uint8_t DERIVE_CONSTANT = 0, RESEED = 1, ADDITIONAL_INPUT = 2, ADVANCE = 3;

// Borrows the bytes and owns nothing. The lists are built inside call expressions and die with
// them, so a callee must not keep one.
struct piece {
    const void* data;
    size_t length;
};
using pieces = std::initializer_list<piece>;
using digest = secret_bytes<SHA256_DIGEST_LENGTH>;

// The prefix is apart from the list so that hash_df can change it between passes over the same
// inputs.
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
    // These are hashed as raw bytes, so there must be no padding between them. With a 55-byte seed
    // the bit count is 440, which makes the two prefixes 01 00 00 01 b8 and 02 00 00 01 b8.
    struct {
        uint8_t counter = 0;
        be32 bits = 8 * HASH_DRBG_SEED_SIZE;
    } prefix;
    secret_bytes<2 * SHA256_DIGEST_LENGTH> blocks;
    for (size_t offset = 0; offset < blocks.size(); offset += SHA256_DIGEST_LENGTH) {
        prefix.counter++;
        hash(&blocks[offset], {&prefix, sizeof prefix}, inputs);
    }
    // Nothing is written to `out` before both hashes are done, which is what lets a reseed read
    // the old V while replacing it. Of the 64 bytes made, the last 9 are dropped.
    memcpy(out, blocks.data(), HASH_DRBG_SEED_SIZE);
}

// Adds a big-endian number that is no longer than the seed-sized `sum`.
static void add(uint8_t* sum, const uint8_t* addend, size_t length)
{
    // A step adds at most 255 + 255 + 1 = 511, so the carry is 0 or 1 after the shift. Adding 1 to
    // a number ending 00 ff stores 00, carries 1, and gives 01 00.
    unsigned carry = 0;
    size_t i = HASH_DRBG_SEED_SIZE;
    for (; length > 0; carry >>= 8) {
        carry += sum[--i] + addend[--length];
        sum[i] = carry;
    }
    // A carry out of the top byte is lost, so sums are modulo 2^440. The loop goes on to the top
    // even when the carry is 0, so the number of steps does not depend on V. With a full-length
    // addend `i` is already 0 and it does not run.
    for (; i-- > 0; carry >>= 8) { // the carry, up to the top
        carry += sum[i];
        sum[i] = carry;
    }
}

// Sets V to V + SHA-256(use, V, more). The digest is finished in its own buffer before V changes,
// and its 32 bytes are added at the low end of V. An empty `more` adds nothing to the hash.
static void add_hash_of_v(hash_drbg_state* state, uint8_t use, piece more)
{
    digest h;
    hash(h.data(), {&use, 1}, {{state->V, sizeof state->V}, more});
    add(state->V, h.data(), h.size());
}

static int seed(hash_drbg_state* state, pieces material)
{
    hash_df(state->V, material);
    // C comes from the new V, so this must follow the line above. The old C is never an input.
    hash_df(state->C, {{&DERIVE_CONSTANT, 1}, {state->V, sizeof state->V}});
    state->reseed_counter = 1;
    return 0;
}

// Reads nothing from the state, which may be uninitialised. The three inputs are hashed end to end
// without length marks, so only the joined bytes matter, and an empty one changes nothing.
int nist_sha256_hash_drbg_instantiate(hash_drbg_state* state, const void* entropy, size_t entropy_length,
                                      const void* nonce, size_t nonce_length, const void* personalisation,
                                      size_t personalisation_length)
{
    return seed(
        state, {{entropy, entropy_length}, {nonce, nonce_length}, {personalisation, personalisation_length}});
}

// The old V goes into the hash along with the new entropy, so the new state depends on what was
// seeded before. The state must therefore already be instantiated.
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
    // Counts on a copy, because generate still has to hash the unchanged V after the output is
    // made.
    memcpy(data.data(), state->V, data.size());
    for (size_t done = 0; done < length; done += block.size()) {
        hash(block.data(), {data.data(), data.size()}, {});
        // The last block may be cut short: 40 bytes take 32 from the first hash and 8 from the
        // second. A length of 0 writes nothing.
        memcpy(out + done, block.data(), min(length - done, block.size()));
        add(data.data(), &one, 1);
    }
}

int nist_sha256_hash_drbg_generate(hash_drbg_state* state, void* output, size_t length,
                                   const void* additional, size_t additional_length)
{
    // Tested before anything changes, so a refusal leaves both the state and the output buffer
    // untouched.
    if (state->reseed_counter > RESEED_INTERVAL)
        return 1;
    // Empty input must skip this step altogether, since hashing it would still change V.
    if (additional_length > 0)
        add_hash_of_v(state, ADDITIONAL_INPUT, {additional, additional_length});
    hashgen(state, static_cast<uint8_t*>(output), length);

    // V becomes V + SHA-256(3, V) + C + counter. The hash has to come first, as it covers V as it
    // stood when the output was made; the order of the two additions after it does not matter.
    add_hash_of_v(state, ADVANCE, {});
    add(state->V, state->C, sizeof state->C);
    // The value before the increment is the one added: the first request after a seeding adds 1
    // and leaves the counter at 2. It is converted to big-endian because `add` takes its bytes in
    // that order.
    const be32 counter = state->reseed_counter++;
    add(state->V, counter.bytes, sizeof counter);
    return 0;
}

int nist_sha256_hash_drbg_destroy(hash_drbg_state* state)
{
    explicit_memset(state, 0, sizeof *state);
    // This must follow the wipe. A counter of 0 would pass the limit test and generate would run
    // on an all-zero state; with the largest value it refuses.
    state->reseed_counter = UINT32_MAX;
    return 0;
}

// What NIST's example inputs must give: the state after instantiation and after each of the two rounds, and
// the last output. The values follow from the standard's algorithm.
struct drbg_answer {
    // C is compared only after instantiation, while V is compared at all three points.
    byte_array<HASH_DRBG_SEED_SIZE> instantiated_V, instantiated_C, first_V, last_V;
    byte_array<2 * SHA256_DIGEST_LENGTH> output;
    // It is 3 when both requests follow one seeding (1, 2, 3), and 2 when a reseed before each
    // sets the counter back to 1.
    uint32_t last_reseed_counter;
};

// Decoding happens at compile time, so the table costs no work at run time. A string short by a
// byte or more is read past its end and does not compile.
static consteval drbg_answer answer(uint32_t last_reseed_counter, const char* instantiated_V,
                                    const char* instantiated_C, const char* first_V, const char* last_V,
                                    const char* output)
{
    constexpr size_t SEED = HASH_DRBG_SEED_SIZE, OUTPUT = 2 * SHA256_DIGEST_LENGTH;
    return {bytes_of_hex<SEED>(instantiated_V), bytes_of_hex<SEED>(instantiated_C),
            bytes_of_hex<SEED>(first_V),        bytes_of_hex<SEED>(last_V),
            bytes_of_hex<OUTPUT>(output),       last_reseed_counter};
}

template <size_t Size>
static bool same(const uint8_t* bytes, const byte_array<Size>& expected)
{
    return memcmp(bytes, expected.data(), Size) == 0;
}

// Runs NIST's example inputs, comparing the state on the way and the last output.
static bool known_answer(bool personalised, bool with_additional, bool reseeding, const drbg_answer& answer)
{
    using input = byte_array<HASH_DRBG_SEED_SIZE>;
    constexpr auto from = counting_bytes<HASH_DRBG_SEED_SIZE>;
    static constexpr input entropy[] = {from(0x00), from(0x80), from(0xc0)},
                           additional[] = {from(0x60), from(0xa0)};
    // Only the first 8 bytes of the nonce are used, 0x20 to 0x27, though the array is seed-sized.
    static constexpr input personalisation = from(0x40), nonce = from(0x20);
    constexpr size_t nonce_length = 8;
    const size_t additional_length = with_additional ? sizeof(input) : 0;

    hash_drbg_state state;
    nist_sha256_hash_drbg_instantiate(&state, &entropy[0], sizeof(input), &nonce, nonce_length,
                                      &personalisation, personalised ? sizeof(input) : 0);
    bool right = same(state.V, answer.instantiated_V) && same(state.C, answer.instantiated_C) &&
                 state.reseed_counter == 1;
    uint8_t out[2 * SHA256_DIGEST_LENGTH];
    int refused = 0;
    for (size_t round = 0; round < countof(additional); round++) {
        // When reseeding, the additional input goes in here and generate is given a length of 0,
        // so it is mixed in once per round. Entropy 0 went to the instantiation, hence round + 1.
        if (reseeding)
            nist_sha256_hash_drbg_reseed(&state, &entropy[round + 1], sizeof(input), &additional[round],
                                         additional_length);
        refused |= nist_sha256_hash_drbg_generate(&state, out, sizeof out, &additional[round],
                                                  reseeding ? 0 : additional_length);
        const bool last = round + 1 == countof(additional);
        // A reseeded state is back at counter 1 before each request, so 2 is right after the first
        // round with or without reseeding.
        right &= same(state.V, last ? answer.last_V : answer.first_V) &&
                 state.reseed_counter == (last ? answer.last_reseed_counter : 2);
    }
    // Each round overwrites `out`, so this sees the second round's output. It and the state
    // comparisons must come before the destroy, which wipes V.
    right &= same(out, answer.output);
    nist_sha256_hash_drbg_destroy(&state);
    return !refused && right;
}

// Returns the number of failing cases, from 0 to 8, and goes through all of them even after a
// failure.
int nist_sha256_hash_drbg_initialize()
{
    // The bits of the index say: personalised, with additional input, reseeding.
    static constexpr drbg_answer answers[] = {
        answer(
            3,
            "ab41cde437ab8b091ca7c5755d10f0110c1dbd462f226cfdabfbb04a8bcdef95167d84af64128c0d71f4d5b8c0edfbbe"
            "3df40448d2d8e1",
            "e15de4a8e3b1419b61d534f15dbd31ee19ec595f8b98111a94f52237ad5d66f0cfaafddc90195902e979f79b65357fea"
            "85998e4e37d2c1",
            "8c9fb28d1b5ccca47e7cfa66bace21ff260a16a5baba7f144e7579368e9955befbe700eef872776b17aeffd53d76f4e3"
            "be65e8c94b708f",
            "6dfd9735ff0e0e3fe0522f58188b53ed3ff6700546529044b62be17d1b1c21d091b089b1774795db1422a86c95463480"
            "76b4b621c72f91",
            "5ff4ba493c40cfff3b01e472c575668cce3880b9290b05bfede5ec96ed5e9b2898508b09bc800eee099a3c90602abd4b"
            "1d4f343d497c6055c87bb956d53bf351"),
        answer(
            3,
            "a3e94e3926fda169c303d664383905e0d79962d165446d63bda654d132f72db471564b456ff2eec836422acc5a029935"
            "a799299094a1ca",
            "44748a78b16e75559f881d51c15dfe6c52cfb0bb71620169c793342767e7f8875f42cb6a20c89d7c6ef3dc610d8ff203"
            "d6766ced1919d0",
            "e85dd8b1d86c16bf628bf3b5f997044d2a69138cd6a66ee736dbaa3bf1d0283b717b336eb3ae5bdd04172ea26e5a48f3"
            "b3fbabf82f7679",
            "2cd2632a89da8c1502141107baf502b97d38c4484808710a66f84011d7028d14d3155a7379add53cc8ea84d0fc641dfc"
            "629e06191f5f6d",
            "59583d3c0ac37130c4789a8311b8ca8f985ef1e8f94d954e32e344a621c24b2f371da9ba3c33153f09e55145e762926b"
            "73ac147a1e8631d1ccd08567cf677c72"),
        answer(
            3,
            "ab41cde437ab8b091ca7c5755d10f0110c1dbd462f226cfdabfbb04a8bcdef95167d84af64128c0d71f4d5b8c0edfbbe"
            "3df40448d2d8e1",
            "e15de4a8e3b1419b61d534f15dbd31ee19ec595f8b98111a94f52237ad5d66f0cfaafddc90195902e979f79b65357fea"
            "85998e4e37d2c1",
            "8c9fb28d1b5ccca47e7cfa66bace21ff260a16a5baba7f1fd33b30798fb29a0fba6665027d7f105871bfb440dfbede81"
            "d04d22dff789e1",
            "6dfd9735ff0e0e3fe0522f58188b53ed3ff67005465290e17c5ad82da92a0501aa663aa69fa5a0b0812b4b4faff3fece"
            "79ccf6aadec1d0",
            "6253da3aae8b88a3b746e4c8b2635c540f6e9ea7157ee69dd71efb2e8ff7bbe1e333688838dd7de49cc88990309c96cd"
            "b2ab92957436bf83d1bd830819c748ca"),
        answer(
            3,
            "a3e94e3926fda169c303d664383905e0d79962d165446d63bda654d132f72db471564b456ff2eec836422acc5a029935"
            "a799299094a1ca",
            "44748a78b16e75559f881d51c15dfe6c52cfb0bb71620169c793342767e7f8875f42cb6a20c89d7c6ef3dc610d8ff203"
            "d6766ced1919d0",
            "e85dd8b1d86c16bf628bf3b5f997044d2a69138cd6a66f8ca87b874350202e1d8ab0b5ad47acc27540289fe3a8e31f7b"
            "5658ddd1969489",
            "2cd2632a89da8c1502141107baf502b97d38c448480871b277aec7ff8da23c71eff59dc24e5e4c7f5847b0c12f6a599e"
            "6b2edac0306bcd",
            "c1acd3ada4c8c495bf179db59822c351bc479abe4eb28f843957b11e3c2bc04883964297975bd72d1024abcf6f6615d7"
            "f5b4fd1e40a64eeb45ba2181b83937ed"),
        answer(
            2,
            "ab41cde437ab8b091ca7c5755d10f0110c1dbd462f226cfdabfbb04a8bcdef95167d84af64128c0d71f4d5b8c0edfbbe"
            "3df40448d2d8e1",
            "e15de4a8e3b1419b61d534f15dbd31ee19ec595f8b98111a94f52237ad5d66f0cfaafddc90195902e979f79b65357fea"
            "85998e4e37d2c1",
            "23976c6163d7e24a1a038f2b2b64679750ca9ed8d140698d6422397b02969e6ecdd29dacc5767e2cc2d0a156c87ad0b3"
            "57890507e03777",
            "92fb0e480e869913c7ad45c7e3fd461017e5a6b770f33b313c3883f1cc5671894521f5ede62eaab083b141a75b5cc022"
            "605a8a3dc71ba7",
            "681a46b2aa8694a0fe4deea720927a84eaaa985e59c19f8be0984d8cbef8c69b754167641946e040ee2043e1ccb29dcf"
            "063c0a50830e428e6dca262ecd77c542"),
        answer(
            2,
            "a3e94e3926fda169c303d664383905e0d79962d165446d63bda654d132f72db471564b456ff2eec836422acc5a029935"
            "a799299094a1ca",
            "44748a78b16e75559f881d51c15dfe6c52cfb0bb71620169c793342767e7f8875f42cb6a20c89d7c6ef3dc610d8ff203"
            "d6766ced1919d0",
            "aa111b0ed56cf4a6cce4ade7f11b061045bf1092cbb38ff32395ea62d26b27c8868945c593ba70c384adad45771c93b0"
            "9c27690752d1d8",
            "5f0fd40c8c82ef410314b830c20fccea7159189aea13e84875686818cd4f12b9dea8825816a413a295725eb33e33b9ad"
            "fee0b1c2340ae0",
            "041abd94079a0571885f1665944e0e7f1bfacdeaeae9d44eedc11fadd84c34c7caa73d09a0193193fa40a19f644f048d"
            "2a5417042553df5251741b40eacfeb98"),
        answer(
            2,
            "ab41cde437ab8b091ca7c5755d10f0110c1dbd462f226cfdabfbb04a8bcdef95167d84af64128c0d71f4d5b8c0edfbbe"
            "3df40448d2d8e1",
            "e15de4a8e3b1419b61d534f15dbd31ee19ec595f8b98111a94f52237ad5d66f0cfaafddc90195902e979f79b65357fea"
            "85998e4e37d2c1",
            "b374954681cfc95b8db839528c7108835eb4f30ad91cbe9ea0d545ccfd18132af1d3768f4702772b69159f2cc07f4874"
            "1eb5b2b1221125",
            "bfe3d681a20fbe39038f4d66777c1be579eeb4857b42f21c3f598b5962b7aa480ea565feeabdfbd6a7eccb9602c14bfa"
            "30f0f981900cd0",
            "055bc128cc2d0e250f47e4e4f582375de3ee5e9fe831687497e5af1e7cb69efdebd2fd31c7ce2bba0dbc6c74c8a20a7d"
            "72f60e6d9f63ed509e963e54a69e9048"),
        answer(
            2,
            "a3e94e3926fda169c303d664383905e0d79962d165446d63bda654d132f72db471564b456ff2eec836422acc5a029935"
            "a799299094a1ca",
            "44748a78b16e75559f881d51c15dfe6c52cfb0bb71620169c793342767e7f8875f42cb6a20c89d7c6ef3dc610d8ff203"
            "d6766ced1919d0",
            "aaf6b99b7f84b036e1ccbc9d573a36b8bdd47c358bb5f3c1d6e7903aaa29f1c87ae666b88693bef46c51c24c47befe4b"
            "35754dcbfa1e7d",
            "0c75774d610269ad5bb4abbb148323c9789f8f7625cc34337c03472d9a0c4fac30bed2ddde64b87a2c706752c21ac011"
            "2743592c4fdf67",
            "bf49b889ba984d346387e8647e98bb99cd41a32fbec1fcb3b6a1b7d9932ba7e11ee6bbd924405a2c7fca890a5e9a8dea"
            "66ac0caca0ca7bc18d74fbc02a11e453"),
    };
    int failures = 0;
    // The table's order must match these bits. Index 5 is binary 101: personalised and reseeding,
    // without additional input, so its final counter is 2.
    for (size_t i = 0; i < countof(answers); i++)
        failures += !known_answer(i & 1, i & 2, i & 4, answers[i]);
    return failures;
}

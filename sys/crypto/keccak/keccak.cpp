#include "crypto/keccak/keccak.h"

#include "crypto/secret.h"

#include <bit>

static constexpr unsigned ROUNDS = 24;
static constexpr unsigned SIDE = 5;

// Bit 2^j - 1 of each constant is the next output of the standard's shift register.
static constexpr auto round_constants = [] {
    constexpr uint8_t feedback = 0x71;
    std::array<uint64_t, ROUNDS> constants{};
    uint8_t shift_register = 1;
    for (uint64_t& constant : constants) {
        for (unsigned j = 0; j < 7; j++) {
            constant |= uint64_t{shift_register & 1u} << ((1 << j) - 1);
            shift_register = shift_register << 1 ^ (shift_register >> 7 ? feedback : 0);
        }
    }
    return constants;
}();

static constexpr auto rotations = [] {
    std::array<int, KECCAK_LANES> offsets{};
    for (unsigned t = 0, x = 1, y = 0; t < KECCAK_LANES - 1; t++) {
        offsets[x + SIDE * y] = (t + 1) * (t + 2) / 2 % 64;
        x = std::exchange(y, (2 * x + 3 * y) % SIDE);
    }
    return offsets;
}();

// Scheduling the round's loads early runs the processor out of registers; without it, the state's words are
// read where they are used.
#pragma GCC optimize("no-schedule-insns")

// One round from `in` to `out`. The loops are unrolled, which makes every index and rotation a constant; the
// lanes of a row of the result are computed together, so that chi takes them from registers.
[[gnu::always_inline]] static inline void keccak_round(const uint64_t* __restrict in,
                                                       uint64_t* __restrict out, uint64_t constant)
{
    uint64_t parity[SIDE], theta[SIDE];
#pragma GCC unroll 5
    for (unsigned x = 0; x < SIDE; x++)
        parity[x] = in[x] ^ in[x + SIDE] ^ in[x + 2 * SIDE] ^ in[x + 3 * SIDE] ^ in[x + 4 * SIDE];
#pragma GCC unroll 5
    for (unsigned x = 0; x < SIDE; x++)
        theta[x] = parity[(x + SIDE - 1) % SIDE] ^ std::rotl(parity[(x + 1) % SIDE], 1);

#pragma GCC unroll 5
    for (unsigned y = 0; y < SIDE; y++) { // rho and pi bring lane (x', y') to (y', 2x' + 3y')
        uint64_t row[SIDE];
#pragma GCC unroll 5
        for (unsigned x = 0; x < SIDE; x++) {
            const unsigned from = (x + 3 * y) % SIDE + SIDE * x;
            row[x] = std::rotl(in[from] ^ theta[(x + 3 * y) % SIDE], rotations[from]);
        }
#pragma GCC unroll 5
        for (unsigned x = 0; x < SIDE; x++) // chi
            out[x + SIDE * y] = row[x] ^ (~row[(x + 1) % SIDE] & row[(x + 2) % SIDE]);
    }
    out[0] ^= constant;
}

// The rounds go back and forth between the lanes and a copy, two at a time.
void _zorvik_keccakf1600(uint64_t lanes[KECCAK_LANES])
{
    static_assert(ROUNDS % 2 == 0);
    secret<std::array<uint64_t, KECCAK_LANES>> other;
    for (unsigned round = 0; round < ROUNDS; round += 2) {
        keccak_round(lanes, other.data(), round_constants[round]);
        keccak_round(other.data(), lanes, round_constants[round + 1]);
    }
}

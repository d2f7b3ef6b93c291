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

// The loops of a round are unrolled, which makes every index and rotation a constant.
void _zorvik_keccakf1600(uint64_t lanes[KECCAK_LANES])
{
    secret<std::array<uint64_t, KECCAK_LANES>> moved;
    for (uint64_t constant : round_constants) {
        uint64_t parity[SIDE];
#pragma GCC unroll 5
        for (unsigned x = 0; x < SIDE; x++)
            parity[x] =
                lanes[x] ^ lanes[x + SIDE] ^ lanes[x + 2 * SIDE] ^ lanes[x + 3 * SIDE] ^ lanes[x + 4 * SIDE];

#pragma GCC unroll 25
        for (unsigned i = 0; i < KECCAK_LANES; i++) { // theta, rho and pi
            const unsigned x = i / SIDE, y = i % SIDE;
            const uint64_t theta = parity[(x + SIDE - 1) % SIDE] ^ std::rotl(parity[(x + 1) % SIDE], 1);
            moved[y + SIDE * ((2 * x + 3 * y) % SIDE)] =
                std::rotl(lanes[x + SIDE * y] ^ theta, rotations[x + SIDE * y]);
        }

#pragma GCC unroll 25
        for (unsigned i = 0; i < KECCAK_LANES; i++) { // chi
            const unsigned row = i - i % SIDE;
            lanes[i] = moved[i] ^ (~moved[row + (i + 1) % SIDE] & moved[row + (i + 2) % SIDE]);
        }
        lanes[0] ^= constant;
    }
}

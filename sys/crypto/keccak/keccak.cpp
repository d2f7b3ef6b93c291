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

// Lane complementing: during the rounds these lanes are kept complemented, which leaves chi one NOT in each
// row in place of five (an AND of a complemented lane is an OR of the lane as it is).
static constexpr auto complemented = [] {
    std::array<bool, KECCAK_LANES> lanes{};
    for (unsigned lane : {1, 2, 8, 12, 17, 20})
        lanes[lane] = true;
    return lanes;
}();

// Where chi's row y takes lane x from once rho and pi have moved it.
static constexpr unsigned source(unsigned x, unsigned y) { return (x + 3 * y) % SIDE + SIDE * x; }

// Theta keeps a complemented lane complemented unless its column's neighbours differ in parity.
static constexpr auto complemented_into_chi = [] {
    bool odd[SIDE] = {};
    for (unsigned lane = 0; lane < KECCAK_LANES; lane++)
        odd[lane % SIDE] ^= complemented[lane];
    std::array<bool, KECCAK_LANES> row_lanes{};
    for (unsigned y = 0; y < SIDE; y++) {
        for (unsigned x = 0; x < SIDE; x++) {
            const unsigned from = source(x, y), column = from % SIDE;
            row_lanes[x + SIDE * y] =
                complemented[from] ^ odd[(column + SIDE - 1) % SIDE] ^ odd[(column + 1) % SIDE];
        }
    }
    return row_lanes;
}();

// Chi makes lane x of a row a ^ (~b & c) of lanes a = x, b = x + 1 and c = x + 2. With lanes complemented,
// each is a ^ (b & c) or a ^ (b | c) of the lanes as they are or of the row's one complemented copy of a
// lane.
struct chi_term {
    bool a_not, b_not, c_not, use_or;
};
struct chi_row {
    unsigned negated = SIDE; // the lane of the row that is complemented once; SIDE while none serves
    chi_term terms[SIDE];
};

// Whether the term gives the output lane as the next round keeps it, for every value of a, b and c; `in`
// says which of them come in complemented.
static constexpr bool gives(const chi_term& term, const bool (&in)[3], bool out)
{
    for (unsigned bits = 0; bits < 8; bits++) {
        const bool a = bits & 1, b = bits & 2, c = bits & 4;
        const bool as_a = a ^ in[0] ^ term.a_not, as_b = b ^ in[1] ^ term.b_not,
                   as_c = c ^ in[2] ^ term.c_not;
        if ((as_a ^ (term.use_or ? as_b | as_c : as_b & as_c)) != (a ^ (!b & c) ^ out))
            return false;
    }
    return true;
}

// For each row, the first lane whose complemented copy lets every output lane be a single term.
static constexpr auto chi_rows = [] {
    std::array<chi_row, SIDE> rows{};
    for (unsigned y = 0; y < SIDE; y++) {
        for (unsigned negated = 0; negated < SIDE && rows[y].negated == SIDE; negated++) {
            chi_row row{negated, {}};
            unsigned found = 0;
            for (unsigned x = 0; x < SIDE; x++) {
                const unsigned a = x, b = (x + 1) % SIDE, c = (x + 2) % SIDE;
                const bool in[3] = {complemented_into_chi[a + SIDE * y], complemented_into_chi[b + SIDE * y],
                                    complemented_into_chi[c + SIDE * y]};
                for (unsigned choice = 0; choice < 16; choice++) {
                    const chi_term term{bool(choice & 1), bool(choice & 2), bool(choice & 4),
                                        bool(choice & 8)};
                    const bool allowed = (!term.a_not || a == negated) && (!term.b_not || b == negated) &&
                                         (!term.c_not || c == negated);
                    if (allowed && gives(term, in, complemented[x + SIDE * y])) {
                        row.terms[x] = term;
                        found++;
                        break;
                    }
                }
            }
            if (found == SIDE)
                rows[y] = row;
        }
    }
    return rows;
}();
static_assert([] {
    for (const chi_row& row : chi_rows)
        if (row.negated == SIDE)
            return false;
    return true;
}());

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
            const unsigned from = source(x, y);
            row[x] = std::rotl(in[from] ^ theta[from % SIDE], rotations[from]);
        }
        const chi_row& chi = chi_rows[y];
        const uint64_t negated = ~row[chi.negated];
#pragma GCC unroll 5
        for (unsigned x = 0; x < SIDE; x++) {
            const chi_term& term = chi.terms[x];
            const uint64_t a = term.a_not ? negated : row[x], b = term.b_not ? negated : row[(x + 1) % SIDE],
                           c = term.c_not ? negated : row[(x + 2) % SIDE];
            out[x + SIDE * y] = a ^ (term.use_or ? b | c : b & c);
        }
    }
    out[0] ^= constant;
}

static void complement(uint64_t* lanes)
{
#pragma GCC unroll 25
    for (unsigned lane = 0; lane < KECCAK_LANES; lane++)
        if (complemented[lane])
            lanes[lane] = ~lanes[lane];
}

// The rounds go back and forth between the lanes and a copy, two at a time.
void _zorvik_keccakf1600(uint64_t lanes[KECCAK_LANES])
{
    static_assert(ROUNDS % 2 == 0);
    secret<std::array<uint64_t, KECCAK_LANES>> other;
    complement(lanes);
    for (unsigned round = 0; round < ROUNDS; round += 2) {
        keccak_round(lanes, other.data(), round_constants[round]);
        keccak_round(other.data(), lanes, round_constants[round + 1]);
    }
    complement(lanes);
}

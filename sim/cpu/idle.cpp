// Skipping the time that the processor spends waiting.
//
// Now and then it is single-stepped for a short while. If it comes back to where it was, with the same
// registers and memory and without having disturbed a device, it will go round and round until a timer fires:
// whole passes of the loop are then skipped. A loop that does nothing but count a register down is skipped
// likewise. Either way the guest cannot tell.
#include "cpu/cpu.h"

#include <algorithm>
#include <cstring>

namespace decsim {

static constexpr unsigned longest_loop = 256;
// Watching is slow, so the interval doubles for as long as the processor is found busy.
static constexpr cycles shortest_interval = 256, longest_interval = 64 * 1024;

struct cpu::loop_watch {
    struct store_record {
        uint32_t address;
        std::optional<uint32_t> before;
    };

    explicit loop_watch(const cpu& c)
        : r(c.r), hi(c.hi), lo(c.lo), fp_unit(c.fp_unit), pc(c.pc_), next_pc(c.next_pc_), status(c.status_),
          start(c.time_.now)
    {}

    bool back_at_start(const cpu& c) const { return c.pc_ == pc && c.next_pc_ == next_pc; }

    bool nothing_changed(cpu& c) const
    {
        return c.r == r && c.hi == hi && c.lo == lo && c.status_ == status && c.fp_unit == fp_unit &&
               std::ranges::all_of(stores, [&](auto s) { return c.peek_word(s.address) == s.before; });
    }

    // Keeps track of whether the loop is made of one decrement, one test of the same register, and padding.
    void classify(instruction i)
    {
        if (i.word == 0)
            return;
        const bool decrement = i.op() == opcode::addiu && i.rt() == i.rs() && i.immediate() == -1;
        const bool test = i.op() == opcode::bgtz || (i.op() == opcode::bne && i.rt() == zero) ||
                          (i.op() == opcode::regimm && i.rt() == regimm_not_negative);
        if (counter == zero)
            counter = i.rs();
        only_counts = (decrement || test) && i.rs() == counter;
    }

    const std::array<uint64_t, gpr_count> r;
    const uint64_t hi, lo;
    const fpu fp_unit;
    const uint32_t pc, next_pc, status;
    const cycles start;

    std::vector<store_record> stores;
    bool disturbed = false;
    bool only_counts = true;
    unsigned counter = zero;
};

std::optional<uint32_t> cpu::peek_word(uint32_t address)
{
    // The idle detector peeks at every word stored while it watches: an aligned word in RAM is read at once.
    if (address % sizeof(uint32_t) == 0) {
        const auto at = locate(address);
        if (at && !uses_caches(*at) && at->physical + uint64_t(sizeof(uint32_t)) <= bus_.ram_size()) {
            uint32_t word;
            std::memcpy(&word, bus_.ram() + at->physical, sizeof word);
            return word;
        }
    }
    uint32_t word = 0;
    for (unsigned n = 0; n < sizeof word; n++) {
        const auto byte = peek(address + n);
        if (!byte)
            return std::nullopt;
        word |= uint32_t(*byte) << 8 * n;
    }
    return word;
}

void cpu::note_side_effect()
{
    if (watch_)
        watch_->disturbed = true;
}

// Both words around the address are recorded, which covers a store of any size.
void cpu::note_store(uint32_t address)
{
    const uint32_t base = address & -uint32_t(sizeof(uint64_t));
    if (std::ranges::find(watch_->stores, base, &loop_watch::store_record::address) != watch_->stores.end())
        return;
    for (const uint32_t word : {base, base + uint32_t(sizeof(uint32_t))})
        watch_->stores.push_back({word, peek_word(word)});
}

// Lets as many whole passes go by as fit before the limit, and returns the time they took.
cycles cpu::skip(cycles period, uint64_t most_passes, cycles limit)
{
    if (time_.now >= limit)
        return 0;
    const cycles skipped = std::min(most_passes, (limit - time_.now) / period) * period;
    let_pass(skipped);
    cause_readable_ += skipped;
    watch_interval_ = 0;
    return skipped;
}

void cpu::look_for_idle_loop(cycles limit)
{
    loop_watch watch(*this);
    watch_ = &watch;
    update_context();

    for (unsigned steps = 0; steps < longest_loop && time_.now < limit; steps++) {
        if (watch.only_counts)
            watch.classify({peek_word(pc_).value_or(~0u)});
        const cycles before = time_.now;
        run_slice(before + 1);
        if (watch.disturbed || time_.now == before)
            break;
        if (!watch.back_at_start(*this) || interrupt_pending())
            continue;

        const cycles period = time_.now - watch.start;
        if (watch.nothing_changed(*this)) {
            counts.idle_cycles += skip(period, never, limit);
            idle_until_ = limit;
            break;
        }
        if (watch.only_counts) {
            uint64_t& left = r[watch.counter];
            if (left + 1 == watch.r[watch.counter] && int32_t(left) > 1 && left == sign_extend(left)) {
                const cycles skipped = skip(period, left - 1, limit);
                left -= skipped / period;
                counts.delay_cycles += skipped;
            }
            break;
        }
    }

    watch_ = nullptr;
    update_context();
    watch_interval_ = std::clamp(2 * watch_interval_, shortest_interval, longest_interval);
    next_watch_ = time_.now + watch_interval_;
}

} // namespace decsim

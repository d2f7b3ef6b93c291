// The processor: an R2000/R3000 (MIPS I) or an R4000/R4400 (MIPS III) with 32-bit addresses.
//
// It decodes every instruction straight from guest memory, so rewritten code needs no bookkeeping. Speed
// comes from "shortcuts", which take a virtual page to host memory in one comparison. Whatever has to see
// single accesses (stale caches, the profiler, breakpoints, the idle detector) switches the shortcuts off.
#pragma once

#include "core/bus.h"
#include "core/timeline.h"
#include "cpu/cache.h"
#include "cpu/cop0.h"
#include "cpu/fpu.h"
#include "cpu/instruction.h"
#include "cpu/tlb.h"

#include <array>
#include <string>

namespace decsim {

struct cpu_config {
    bool mips3 = false;
    uint32_t prid = 0;
    cache_sizes caches = {};
    bool cop3_condition = false; // wired to "write buffer empty", like condition 0
    bool stale_lines = false;
    bool refuse_fp = false;
    bool skip_idle = true;
};

// The last few of something, oldest first.
template <typename T, unsigned Size>
class history {
public:
    void add(T item) { items_[count_++ % Size] = item; }
    std::vector<T> recent() const
    {
        std::vector<T> list;
        for (uint64_t n = count_ < Size ? 0 : count_ - Size; n < count_; n++)
            list.push_back(items_[n % Size]);
        return list;
    }

private:
    std::array<T, Size> items_ = {};
    uint64_t count_ = 0;
};

class cpu {
public:
    static constexpr unsigned fpu_interrupt = 5;

    struct statistics {
        uint64_t kernel_instructions = 0, user_instructions = 0;
        uint64_t idle_cycles = 0;  // skipped in loops that changed nothing
        uint64_t delay_cycles = 0; // skipped in counting loops
        uint64_t interrupts = 0, system_calls = 0, tlb_refills = 0, exceptions = 0;
        uint64_t load_delay_hazards = 0;

        uint64_t instructions() const { return kernel_instructions + user_instructions; }
    };
    struct jump_record {
        uint32_t from, to;
    };
    struct exception_record {
        exception_code code;
        uint32_t pc, bad_address;
    };

    cpu(timeline& time, system_bus& bus, const cpu_config& config);

    void reset();

    // Runs until `limit`, the next timer or a call of timeline::attention(), and may return earlier.
    void run(cycles limit);

    // True if the processor has been found in a loop that changes nothing and waits there now: until the next
    // timer it can do nothing. An interrupt raised since, at this very moment, ends the wait at once.
    bool idle() const { return idle_until_ == time_.now && !interrupt_pending(); }

    void set_interrupt(unsigned line, bool level);
    irq_line interrupt_line(unsigned line)
    {
        return [this, line](bool level) { set_interrupt(line, level); };
    }

    // For the firmware and for debuggers.
    const cpu_config& config() const { return config_; }
    uint32_t pc() const { return pc_; }
    void jump(uint32_t address);
    bool in_delay_slot() const { return time_.now == delay_slot_time_; }
    bool in_user_mode() const { return user_mode_; }
    uint32_t peek_cop0(cop0_register) const;
    void write_cop0(cop0_register, uint32_t value);
    std::optional<uint8_t> peek(uint32_t address);
    std::optional<uint32_t> peek_word(uint32_t address);
    bool poke(uint32_t address, uint8_t byte);

    // The observer is called before each instruction. By returning false it stops the run short of it.
    void observe(std::function<bool(uint32_t pc)> observer);

    std::array<uint64_t, gpr_count> r = {};
    uint64_t hi = 0, lo = 0;
    fpu fp_unit;

    statistics counts;
    history<jump_record, 32> jumps;
    history<exception_record, 8> exceptions;

    // Stands for the code in the boot ROM. It either jumps somewhere or is called again after the next timer.
    std::function<void(uint32_t offset)> on_rom_entry;
    std::function<void(uint32_t load_pc)> on_load_delay_hazard = [](uint32_t) {};

private:
    enum class access { fetch, load, store };
    struct location {
        uint32_t physical;
        bool cached;
    };
    struct shortcut {
        uint64_t key = ~uint64_t(0); // virtual page | context
        uintptr_t to_host = 0;       // added to the virtual address
    };
    static constexpr unsigned shortcut_count = 1024;
    using shortcut_table = std::array<shortcut, shortcut_count>;
    static shortcut& shortcut_for(shortcut_table& table, uint32_t address)
    {
        return table[address / page_size % shortcut_count];
    }
    static constexpr uint32_t no_page = page_offset_mask; // no masked program counter equals this

    // The shortcut to the page that the program counter is in, if there is one.
    const shortcut* code_shortcut()
    {
        const shortcut& s = shortcut_for(readable_, pc_);
        return s.key == ((pc_ & (~page_offset_mask | (sizeof(instruction) - 1))) | context_) ? &s : nullptr;
    }
    void enter_code_page(const shortcut& s)
    {
        code_page_ = pc_ & ~page_offset_mask;
        code_to_host_ = s.to_host;
    }

    // Functions that return bool here return false if the instruction was abandoned, usually for an
    // exception. `pc_` and `next_pc_` then say where to go on.

    // execute.cpp
    template <bool Mips3>
    class interpreter;
    void interpret();
    void check_load_delay(unsigned reg, uint32_t next_pc);

    // rare.cpp
    bool execute_rare(instruction);
    bool execute_rare_special(instruction);
    bool execute_doubleword(instruction);
    bool execute_doubleword_special(instruction);
    bool conditional_trap(unsigned function, uint64_t left, uint64_t right);
    bool load_partial(instruction, unsigned size, bool left);
    // What a partial load of the aligned `unit` leaves in the register; `offset` is the address's within it.
    static uint64_t merge_loaded_part(uint64_t reg, uint64_t unit, unsigned size, uint32_t offset, bool left);
    bool store_partial(instruction, unsigned size, bool left);
    bool load_linked(instruction, unsigned size);
    bool store_conditional(instruction, unsigned size);
    uint32_t data_address(instruction i) const { return r[i.rs()] + i.immediate(); }
    bool doublewords_allowed() const;

    // coprocessor.cpp
    bool usable(unsigned coprocessor) const;
    bool coprocessor_condition(unsigned coprocessor) const;
    bool execute_cop0(instruction);
    bool execute_cop0_operation(instruction);
    bool execute_cop1(instruction);
    bool execute_coprocessor_transfer(instruction);
    bool execute_cache(instruction);
    bool check_fpu();
    uint32_t read_cop0(cop0_register);
    uint32_t config_register() const;
    void set_status(uint32_t value);
    void write_tlb(unsigned slot);
    bool interrupt_pending() const;
    bool raise(exception_code, unsigned coprocessor = 0, bool refill = false);

    // memory.cpp
    bool fetch(uint32_t* word);
    bool load(uint32_t address, unsigned size, uint64_t* value);
    bool store(uint32_t address, unsigned size, uint64_t value);
    bool translate(uint32_t address, unsigned size, access, location*);
    std::optional<location> locate(uint32_t address) const;
    bool isolated() const { return !config_.mips3 && (status_ & status::isolate_cache); }
    bool uses_caches(location at) const
    {
        return config_.stale_lines && at.cached && at.physical < bus_.ram_size();
    }
    void make_shortcut(shortcut_table&, uint32_t address, location);
    void drop_shortcuts(tlb::address_range);
    void update_context();

    // idle.cpp
    struct loop_watch;
    void look_for_idle_loop(cycles limit);
    void note_store(uint32_t address);
    void note_side_effect();
    cycles skip(cycles period, uint64_t most_passes, cycles limit);

    // cpu.cpp
    void run_slice(cycles limit);
    void let_pass(cycles time);

    timeline& time_;
    system_bus& bus_;
    const cpu_config config_;
    tlb tlb_;
    caches caches_;

    uint32_t pc_ = 0, next_pc_ = 0;
    cycles delay_slot_time_ = never; // the instruction that runs in this cycle follows a branch
    cycles stall_ = 0;               // owed for the current instruction
    cycles cause_readable_ = 0;
    bool linked_ = false;
    bool waiting_in_rom_ = false;

    uint32_t status_ = 0, cause_ = 0, epc_ = 0, bad_address_ = 0, count_offset_ = 0, kseg0_mode_ = 0;
    std::array<uint32_t, 32> plain_cop0_ = {}; // registers that only hold what is written
    bool user_mode_ = false;

    uint32_t code_page_ = no_page;
    uintptr_t code_to_host_ = 0;
    uint64_t context_ = 0, data_context_ = 0; // mode and address space; for data also "no shortcuts"
    shortcut_table readable_, writable_;
    std::function<bool(uint32_t)> observer_;

    loop_watch* watch_ = nullptr;
    cycles next_watch_ = 0, watch_interval_ = 0;
    cycles idle_until_ = never; // the end of the last idle loop that was skipped
};

} // namespace decsim

// bwfm's chip backplane: identification of a chip the host reaches through 32-bit register access, the
// walk of its enumeration ROM, core reset and halt, the RAM base and size, and the switch of the ARM core
// between halted and running. A bus that offers register access fills in bwfm_buscore_ops and calls
// bwfm_chip_attach() before its firmware download.
//
// The code sleeps in nothing: its waits are busy-waits of a few microseconds, so it may run in attach or
// in a thread. It keeps no lock; the bus serialises its own register access.
#pragma once

#include "lib/base.h"

struct bwfm_chip;

// The bus's register access. read32, write32 and prepare are required; reset and setup may be null.
// prepare answers 0 when the chip is ready.
struct bwfm_buscore_ops {
    uint32_t (*bc_read)(bwfm_chip* chip, uint32_t address);
    void (*bc_write)(bwfm_chip* chip, uint32_t address, uint32_t value);
    int (*bc_prepare)(bwfm_chip* chip);
    int (*bc_reset)(bwfm_chip* chip);
    int (*bc_setup)(bwfm_chip* chip);
    void (*bc_activate)(bwfm_chip* chip, uint32_t reset_vector);
};

inline constexpr uint16_t BWFM_AGENT_CORE_CHIPCOMMON = 0x800;
inline constexpr uint16_t BWFM_AGENT_INTERNAL_MEM = 0x80e;
inline constexpr uint16_t BWFM_AGENT_CORE_80211 = 0x812;
inline constexpr uint16_t BWFM_AGENT_CORE_PMU = 0x827;
inline constexpr uint16_t BWFM_AGENT_CORE_ARM_CM3 = 0x82a;
inline constexpr uint16_t BWFM_AGENT_CORE_ARM_CR4 = 0x83e;
inline constexpr uint16_t BWFM_AGENT_CORE_ARM_CA7 = 0x847;
inline constexpr uint16_t BWFM_AGENT_SYS_MEM = 0x849;

struct bwfm_core {
    uint16_t co_id; // 12 bits used
    uint8_t co_rev;
    uint32_t co_base; // registers
    uint32_t co_wrapbase;
    bwfm_core* co_next; // the list runs in reverse enumeration order
};

// One chip as the backplane code found it. ch_ops, ch_name and ch_bus are the bus's; the rest is filled in
// by bwfm_chip_attach() and released by bwfm_chip_detach().
struct bwfm_chip {
    const bwfm_buscore_ops* ch_ops;
    const char* ch_devname; // for messages
    void* ch_bus;           // the bus's own record

    uint16_t ch_chip;
    uint8_t ch_chiprev; // 4 bits
    char ch_name[8];
    uint32_t ch_cc_caps, ch_cc_caps_ext;
    uint32_t ch_pmucaps, ch_pmurev;
    uint32_t ch_rambase, ch_ramsize, ch_srsize;
    bwfm_core* ch_cores;
    bool (*ch_core_isup)(bwfm_chip* chip, bwfm_core* core);
    void (*ch_core_disable)(bwfm_chip* chip, bwfm_core* core, uint32_t prereset, uint32_t reset);
    void (*ch_core_reset)(bwfm_chip* chip, bwfm_core* core, uint32_t prereset, uint32_t reset,
                          uint32_t postreset);
};

// 0 when the chip was identified, its cores found and its CPU halted; 1 after saying why not.
[[nodiscard]] int bwfm_chip_attach(bwfm_chip* chip);
void bwfm_chip_detach(bwfm_chip* chip); // frees the core list
bwfm_core* bwfm_chip_get_core(bwfm_chip* chip, uint16_t id);
bwfm_core* bwfm_chip_get_pmu(bwfm_chip* chip);
bool bwfm_chip_ai_isup(bwfm_chip* chip, bwfm_core* core);
void bwfm_chip_ai_disable(bwfm_chip* chip, bwfm_core* core, uint32_t prereset, uint32_t reset);
void bwfm_chip_ai_reset(bwfm_chip* chip, bwfm_core* core, uint32_t prereset, uint32_t reset,
                        uint32_t postreset);
void bwfm_chip_set_passive(bwfm_chip* chip);
// 0 once the CPU runs from `reset_vector`; 1 without a usable CPU core or with the RAM core down.
[[nodiscard]] int bwfm_chip_set_active(bwfm_chip* chip, uint32_t reset_vector);
bool bwfm_chip_sr_capable(bwfm_chip* chip);

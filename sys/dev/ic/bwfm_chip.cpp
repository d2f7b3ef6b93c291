// bwfm's chip backplane: identification, the enumeration ROM, core control and the RAM of an AI
// interconnect chip. No bus of this system uses it yet (the USB boot ROM does this work itself); a bus
// with register access supplies bwfm_buscore_ops.
#include "dev/ic/bwfm_chip.h"

#include "kern/alloc/kmem.h"
#include "kern/log/printf.h"
#include "lib/string.h"

extern "C" void delay(int microseconds); // the processor's busy-wait

namespace {

constexpr uint32_t BWFM_CHIPCOMMON_BASE = 0x18000000;

// Chip-common registers.
constexpr uint32_t CC_CHIPID = 0x000, CC_CAPS = 0x004, CC_CAPS_EXT = 0x0ac, CC_EROMPTR = 0x0fc;
constexpr uint32_t CC_SR_CONTROL = 0x508;
constexpr uint32_t CC_CAPS_PMU = 1u << 28;
constexpr uint32_t CC_CAPS_EXT_AOB_PRESENT = 1u << 6;
constexpr unsigned CC_REV_SEPARATE_PMU = 35;

// PMU registers.
constexpr uint32_t PMU_CAPS = 0x604, PMU_CAPS_EXT = 0x64c, PMU_CHIPCTL_ADDR = 0x650, PMU_CHIPCTL_DATA = 0x654,
                   PMU_RETENTION_CTL = 0x670;
constexpr uint32_t PMU_CAPS_EXT_SR_SUPPORTED = 1u << 1;
constexpr uint32_t PMU_RETENTION_MACPHY_DIS = 1u << 26, PMU_RETENTION_LOGIC_DIS = 1u << 27;
constexpr uint32_t PMU_CHIPCTL_SR = 3;
constexpr uint32_t PMU_CHIPCTL_SR_4345 = 1u << 2;
constexpr unsigned PMU_REV_NO_SR = 16;
constexpr uint32_t PMU_REV_MASK = 0xff;

// The wrapper of each core.
constexpr uint32_t WRAP_IOCTL = 0x408, WRAP_RESET_CTL = 0x800;
constexpr uint32_t IOCTL_CLK = 0x1, IOCTL_FGC = 0x2;
constexpr uint32_t RESET_CTL_IN_RESET = 0x1;
constexpr unsigned DISABLE_POLLS = 300, RESET_POLLS = 50;
constexpr int DISABLE_WAIT_US = 20, RESET_WAIT_US = 60;

// The CPU cores' halt bits and the 802.11 core's.
constexpr uint32_t ARM_CPUHALT = 0x20;
constexpr uint32_t D11_PRERESET = 0x0c, D11_RESET = 0x04;

// RAM cores.
constexpr uint32_t SOCRAM_COREINFO = 0x000, SOCRAM_BANKIDX = 0x010, SOCRAM_BANKINFO = 0x040,
                   SOCRAM_BANKPDA = 0x044;
constexpr uint32_t SOCRAM_BANKINFO_RETNTRAM = 1u << 16;
constexpr uint32_t SYSMEM_COREINFO = 0x000, SYSMEM_BANKIDX = 0x010, SYSMEM_BANKINFO = 0x040;
constexpr uint32_t CR4_CAP = 0x004, CR4_BANKIDX = 0x040, CR4_BANKINFO = 0x044;
constexpr uint32_t BANK_UNIT = 8192;

// The enumeration ROM.
constexpr uint32_t DESC_TYPE_MASK = 0xf, DESC_COMPONENT = 0x1, DESC_MASTER_PORT = 0x3, DESC_EOT = 0xf;
constexpr uint32_t DESC_ADDRESS_MASK = 0x7, DESC_ADDRESS = 0x5;
constexpr uint32_t ADDR_UPPER = 1u << 3; // a second, upper address word follows
constexpr uint32_t SIZE_DESC_UPPER = 1u << 3;
constexpr unsigned SIZE_TYPE_SHIFT = 4, SLAVE_TYPE_SHIFT = 6;
constexpr uint32_t SIZE_4K = 0, SIZE_DESC = 3;
constexpr uint32_t SLAVE_TYPE_SLAVE = 0, SLAVE_TYPE_SWRAP = 2, SLAVE_TYPE_MWRAP = 3;
constexpr uint32_t REGION_MASK = 0xfffff000;

// Chip ids.
constexpr uint16_t CHIP_4324 = 0x4324, CHIP_4334 = 0x4334, CHIP_4335 = 0x4335, CHIP_4339 = 0x4339,
                   CHIP_4345 = 0x4345, CHIP_4350 = 0x4350, CHIP_4354 = 0x4354, CHIP_4356 = 0x4356,
                   CHIP_4358 = 0x4358, CHIP_4359 = 0x4359, CHIP_4365 = 0x4365, CHIP_4366 = 0x4366,
                   CHIP_4371 = 0x4371, CHIP_4373 = 0x4373, CHIP_43430 = 43430, CHIP_43465 = 43465,
                   CHIP_43525 = 43525, CHIP_43567 = 43567, CHIP_43569 = 43569, CHIP_43570 = 43570,
                   CHIP_43602 = 43602;
constexpr uint16_t HEX_NAMES_FROM = 0x4000, HEX_NAMES_TO = 0xa000;
constexpr unsigned SOCI_SB = 0, SOCI_AI = 1;

uint32_t rd(bwfm_chip* chip, uint32_t address) { return chip->ch_ops->bc_read(chip, address); }
void wr(bwfm_chip* chip, uint32_t address, uint32_t value) { chip->ch_ops->bc_write(chip, address, value); }

bwfm_core* first_cpu(bwfm_chip* chip)
{
    for (uint16_t id : {BWFM_AGENT_CORE_ARM_CR4, BWFM_AGENT_CORE_ARM_CA7, BWFM_AGENT_CORE_ARM_CM3})
        if (bwfm_core* core = bwfm_chip_get_core(chip, id))
            return core;
    return nullptr;
}

// The register and wrapper bases of the component whose descriptors the ROM pointer stands before.
// False at the end marker or an unknown first word; a component descriptor ends the walk (unread).
bool bwfm_chip_dmp_get_regaddr(bwfm_chip* chip, uint32_t* erom, uint32_t* base, uint32_t* wrap)
{
    *base = *wrap = 0;
    uint32_t value = rd(chip, *erom);
    uint32_t wanted;
    if ((value & DESC_TYPE_MASK) == DESC_MASTER_PORT) {
        *erom += 4;
        wanted = SLAVE_TYPE_MWRAP;
    } else if ((value & DESC_ADDRESS_MASK) == DESC_ADDRESS) {
        wanted = SLAVE_TYPE_SWRAP;
    } else {
        return false;
    }
    for (;;) {
        do {
            value = rd(chip, *erom);
            if ((value & DESC_TYPE_MASK) == DESC_COMPONENT)
                return true;
            if ((value & DESC_TYPE_MASK) == DESC_EOT)
                return false;
            *erom += 4;
        } while ((value & DESC_ADDRESS_MASK) != DESC_ADDRESS);
        if (value & ADDR_UPPER)
            *erom += 4;
        const uint32_t size_type = (value >> SIZE_TYPE_SHIFT) & 3;
        if (size_type == SIZE_DESC) {
            const uint32_t size = rd(chip, *erom);
            *erom += 4;
            if (size & SIZE_DESC_UPPER)
                *erom += 4;
        }
        if (size_type != SIZE_4K)
            continue;
        const uint32_t slave_type = (value >> SLAVE_TYPE_SHIFT) & 3;
        if (slave_type == SLAVE_TYPE_SLAVE && *base == 0)
            *base = value & REGION_MASK;
        if (slave_type == wanted && *wrap == 0)
            *wrap = value & REGION_MASK;
        if (*base && *wrap)
            return true;
    }
}

void bwfm_chip_dmp_erom_scan(bwfm_chip* chip)
{
    uint32_t erom = rd(chip, BWFM_CHIPCOMMON_BASE + CC_EROMPTR);
    for (;;) {
        uint32_t value = rd(chip, erom);
        erom += 4;
        if ((value & DESC_TYPE_MASK) == DESC_EOT)
            return;
        if ((value & DESC_TYPE_MASK) != DESC_COMPONENT)
            continue;
        const uint16_t id = uint16_t((value >> 8) & 0xfff);
        value = rd(chip, erom);
        erom += 4;
        if ((value & DESC_TYPE_MASK) != DESC_COMPONENT) {
            printf("%s: not component descriptor\n", chip->ch_devname);
            return;
        }
        const uint32_t masters = (value >> 14) & 0x1f, slaves = (value >> 19) & 0x1f;
        const uint8_t rev = uint8_t(value >> 24);
        if (masters + slaves == 0 && id != BWFM_AGENT_CORE_PMU)
            continue;
        uint32_t base, wrap;
        if (!bwfm_chip_dmp_get_regaddr(chip, &erom, &base, &wrap))
            continue;
        auto* core = static_cast<bwfm_core*>(kmem_zalloc(sizeof(bwfm_core), KM_SLEEP));
        core->co_id = id;
        core->co_rev = rev;
        core->co_base = base;
        core->co_wrapbase = wrap;
        core->co_next = chip->ch_cores;
        chip->ch_cores = core;
    }
}

// The RAM base of chips whose RAM is a CPU's tightly coupled memory or system memory.
void bwfm_chip_tcm_rambase(bwfm_chip* chip)
{
    switch (chip->ch_chip) {
    case CHIP_4335:
    case CHIP_4339:
    case CHIP_4350:
    case CHIP_4354:
    case CHIP_4356:
    case CHIP_4358:
    case CHIP_4359:
    case CHIP_4371:
    case CHIP_43567:
    case CHIP_43569:
    case CHIP_43570:
    case CHIP_43602:
        chip->ch_rambase = 0x180000;
        break;
    case CHIP_4345:
        chip->ch_rambase = 0x198000;
        break;
    case CHIP_4365:
    case CHIP_4366:
    case CHIP_43465:
    case CHIP_43525:
        chip->ch_rambase = 0x200000;
        break;
    case CHIP_4373:
        chip->ch_rambase = 0x160000;
        break;
    default:
        printf("%s: unknown chip: %d\n", chip->ch_devname, chip->ch_chip);
        break;
    }
}

void bwfm_chip_socram_ramsize(bwfm_chip* chip, bwfm_core* core)
{
    if (!chip->ch_core_isup(chip, core))
        chip->ch_core_reset(chip, core, 0, 0, 0);
    const uint32_t info = rd(chip, core->co_base + SOCRAM_COREINFO);
    const uint32_t banks = (info >> 4) & 0xf, bank_size = info & 0xf, last = (info >> 20) & 0xf;
    uint32_t ramsize = 0, srsize = 0;
    if (core->co_rev < 8 || core->co_rev == 12) {
        if (last != 0) {
            if (banks > 0)
                ramsize = (banks - 1) << (bank_size + 14);
            ramsize += 1u << (last + 13);
        } else {
            ramsize = banks << (bank_size + 14);
        }
    } else {
        for (uint32_t i = 0; i < banks; i++) {
            wr(chip, core->co_base + SOCRAM_BANKIDX, i);
            const uint32_t bank = rd(chip, core->co_base + SOCRAM_BANKINFO);
            const uint32_t size = ((bank & 0x7f) + 1) * BANK_UNIT;
            ramsize += size;
            if (bank & SOCRAM_BANKINFO_RETNTRAM)
                srsize += size;
        }
    }
    if (chip->ch_chip == CHIP_4334 && chip->ch_chiprev < 2)
        srsize = 0x8000;
    else if (chip->ch_chip == CHIP_43430)
        srsize = 0x10000;
    chip->ch_ramsize = ramsize;
    chip->ch_srsize = srsize;
}

void bwfm_chip_sysmem_ramsize(bwfm_chip* chip, bwfm_core* core)
{
    if (!chip->ch_core_isup(chip, core))
        chip->ch_core_reset(chip, core, 0, 0, 0);
    const uint32_t banks = (rd(chip, core->co_base + SYSMEM_COREINFO) >> 4) & 0xf;
    uint32_t ramsize = 0;
    for (uint32_t i = 0; i < banks; i++) {
        wr(chip, core->co_base + SYSMEM_BANKIDX, i);
        ramsize += ((rd(chip, core->co_base + SYSMEM_BANKINFO) & 0x7f) + 1) * BANK_UNIT;
    }
    chip->ch_ramsize = ramsize;
}

void bwfm_chip_tcm_ramsize(bwfm_chip* chip, bwfm_core* core)
{
    const uint32_t cap = rd(chip, core->co_base + CR4_CAP);
    const uint32_t banks = (cap & 0xf) + ((cap >> 4) & 0xf);
    uint32_t ramsize = 0;
    for (uint32_t i = 0; i < banks; i++) {
        wr(chip, core->co_base + CR4_BANKIDX, i);
        ramsize += ((rd(chip, core->co_base + CR4_BANKINFO) & 0x3f) + 1) * BANK_UNIT;
    }
    chip->ch_ramsize = ramsize;
}

} // namespace

bwfm_core* bwfm_chip_get_core(bwfm_chip* chip, uint16_t id)
{
    for (bwfm_core* core = chip->ch_cores; core; core = core->co_next)
        if (core->co_id == id)
            return core;
    return nullptr;
}

bwfm_core* bwfm_chip_get_pmu(bwfm_chip* chip)
{
    bwfm_core* cc = bwfm_chip_get_core(chip, BWFM_AGENT_CORE_CHIPCOMMON);
    if (cc && cc->co_rev >= CC_REV_SEPARATE_PMU && (chip->ch_cc_caps_ext & CC_CAPS_EXT_AOB_PRESENT))
        if (bwfm_core* pmu = bwfm_chip_get_core(chip, BWFM_AGENT_CORE_PMU))
            return pmu;
    return cc;
}

bool bwfm_chip_ai_isup(bwfm_chip* chip, bwfm_core* core)
{
    const uint32_t ioctl = rd(chip, core->co_wrapbase + WRAP_IOCTL);
    const uint32_t reset = rd(chip, core->co_wrapbase + WRAP_RESET_CTL);
    return (ioctl & (IOCTL_FGC | IOCTL_CLK)) == IOCTL_CLK && !(reset & RESET_CTL_IN_RESET);
}

void bwfm_chip_ai_disable(bwfm_chip* chip, bwfm_core* core, uint32_t prereset, uint32_t reset)
{
    if (!(rd(chip, core->co_wrapbase + WRAP_RESET_CTL) & RESET_CTL_IN_RESET)) {
        wr(chip, core->co_wrapbase + WRAP_IOCTL, prereset | IOCTL_FGC | IOCTL_CLK);
        (void)rd(chip, core->co_wrapbase + WRAP_IOCTL);
        wr(chip, core->co_wrapbase + WRAP_RESET_CTL, RESET_CTL_IN_RESET);
        delay(DISABLE_WAIT_US);
        unsigned polls = 0;
        while (rd(chip, core->co_wrapbase + WRAP_RESET_CTL) != RESET_CTL_IN_RESET) {
            if (++polls == DISABLE_POLLS) {
                printf("%s: timeout on core reset\n", chip->ch_devname);
                break;
            }
        }
    }
    wr(chip, core->co_wrapbase + WRAP_IOCTL, reset | IOCTL_FGC | IOCTL_CLK);
    (void)rd(chip, core->co_wrapbase + WRAP_IOCTL);
}

void bwfm_chip_ai_reset(bwfm_chip* chip, bwfm_core* core, uint32_t prereset, uint32_t reset,
                        uint32_t postreset)
{
    bwfm_chip_ai_disable(chip, core, prereset, reset);
    unsigned tries = 0;
    while (rd(chip, core->co_wrapbase + WRAP_RESET_CTL) & RESET_CTL_IN_RESET) {
        if (tries++ == RESET_POLLS) {
            printf("%s: timeout on core reset\n", chip->ch_devname);
            break;
        }
        wr(chip, core->co_wrapbase + WRAP_RESET_CTL, 0);
        delay(RESET_WAIT_US);
    }
    wr(chip, core->co_wrapbase + WRAP_IOCTL, postreset | IOCTL_CLK);
    (void)rd(chip, core->co_wrapbase + WRAP_IOCTL);
}

void bwfm_chip_set_passive(bwfm_chip* chip)
{
    bwfm_core* cpu = first_cpu(chip);
    if (cpu == nullptr)
        return;
    bwfm_core* d11 = bwfm_chip_get_core(chip, BWFM_AGENT_CORE_80211);
    if (cpu->co_id != BWFM_AGENT_CORE_ARM_CM3) {
        const uint32_t halt = rd(chip, cpu->co_wrapbase + WRAP_IOCTL) & ARM_CPUHALT;
        chip->ch_core_reset(chip, cpu, halt, ARM_CPUHALT, ARM_CPUHALT);
        if (d11)
            chip->ch_core_reset(chip, d11, D11_PRERESET, D11_RESET, D11_RESET);
        return;
    }
    chip->ch_core_disable(chip, cpu, 0, 0);
    if (d11)
        chip->ch_core_reset(chip, d11, D11_PRERESET, D11_RESET, D11_RESET);
    if (bwfm_core* ram = bwfm_chip_get_core(chip, BWFM_AGENT_INTERNAL_MEM)) {
        chip->ch_core_reset(chip, ram, 0, 0, 0);
        if (chip->ch_chip == CHIP_43430) {
            wr(chip, ram->co_base + SOCRAM_BANKIDX, 3);
            wr(chip, ram->co_base + SOCRAM_BANKPDA, 0);
        }
    }
}

int bwfm_chip_set_active(bwfm_chip* chip, uint32_t reset_vector)
{
    bwfm_core* cpu = first_cpu(chip);
    if (cpu == nullptr)
        return 1;
    if (cpu->co_id != BWFM_AGENT_CORE_ARM_CM3) {
        chip->ch_ops->bc_activate(chip, reset_vector);
        chip->ch_core_reset(chip, cpu, ARM_CPUHALT, 0, 0);
        return 0;
    }
    bwfm_core* ram = bwfm_chip_get_core(chip, BWFM_AGENT_INTERNAL_MEM);
    if (ram == nullptr || !chip->ch_core_isup(chip, ram))
        return 1;
    chip->ch_ops->bc_activate(chip, 0);
    chip->ch_core_reset(chip, cpu, 0, 0, 0);
    return 0;
}

bool bwfm_chip_sr_capable(bwfm_chip* chip)
{
    if (chip->ch_pmurev <= PMU_REV_NO_SR)
        return false;
    bwfm_core* pmu = bwfm_chip_get_pmu(chip);
    if (pmu == nullptr)
        return false;
    switch (chip->ch_chip) {
    case CHIP_4324:
    case CHIP_4335:
    case CHIP_4339:
        wr(chip, pmu->co_base + PMU_CHIPCTL_ADDR, PMU_CHIPCTL_SR);
        return rd(chip, pmu->co_base + PMU_CHIPCTL_DATA) != 0;
    case CHIP_4345:
    case CHIP_4354:
    case CHIP_4356:
        wr(chip, pmu->co_base + PMU_CHIPCTL_ADDR, PMU_CHIPCTL_SR);
        return rd(chip, pmu->co_base + PMU_CHIPCTL_DATA) & PMU_CHIPCTL_SR_4345;
    case CHIP_43430:
        return rd(chip, BWFM_CHIPCOMMON_BASE + CC_SR_CONTROL) != 0;
    default: {
        const uint32_t caps = rd(chip, pmu->co_base + PMU_CAPS_EXT);
        const uint32_t retention = rd(chip, pmu->co_base + PMU_RETENTION_CTL);
        return (caps & PMU_CAPS_EXT_SR_SUPPORTED) &&
               !(retention & (PMU_RETENTION_MACPHY_DIS | PMU_RETENTION_LOGIC_DIS));
    }
    }
}

int bwfm_chip_attach(bwfm_chip* chip)
{
    chip->ch_cores = nullptr;
    if (chip->ch_ops->bc_prepare(chip) != 0) {
        printf("%s: failed buscore prepare\n", chip->ch_devname);
        return 1;
    }
    const uint32_t id = rd(chip, BWFM_CHIPCOMMON_BASE + CC_CHIPID);
    chip->ch_chip = uint16_t(id & 0xffff);
    chip->ch_chiprev = uint8_t((id >> 16) & 0xf);
    if (chip->ch_chip > HEX_NAMES_FROM && chip->ch_chip < HEX_NAMES_TO)
        snprintf(chip->ch_name, sizeof chip->ch_name, "%x", chip->ch_chip);
    else
        snprintf(chip->ch_name, sizeof chip->ch_name, "%d", chip->ch_chip);

    const unsigned interconnect = id >> 28;
    if (interconnect == SOCI_SB) {
        printf("%s: SoC interconnect SB is not supported\n", chip->ch_devname);
        return 1;
    }
    if (interconnect != SOCI_AI) {
        printf("%s: SoC interconnect %d unknown\n", chip->ch_devname, interconnect);
        return 1;
    }
    chip->ch_core_isup = bwfm_chip_ai_isup;
    chip->ch_core_disable = bwfm_chip_ai_disable;
    chip->ch_core_reset = bwfm_chip_ai_reset;
    bwfm_chip_dmp_erom_scan(chip);

    bwfm_core* cpu = first_cpu(chip);
    if (cpu == nullptr) {
        printf("%s: CPU core not detected\n", chip->ch_devname);
        return 1;
    }
    bwfm_core* socram = bwfm_chip_get_core(chip, BWFM_AGENT_INTERNAL_MEM);
    if (cpu->co_id == BWFM_AGENT_CORE_ARM_CM3 && socram == nullptr) {
        printf("%s: RAM core not provided\n", chip->ch_devname);
        return 1;
    }
    bwfm_chip_set_passive(chip);
    if (chip->ch_ops->bc_reset) {
        (void)chip->ch_ops->bc_reset(chip);
        bwfm_chip_set_passive(chip);
    }

    if (bwfm_core* cr4 = bwfm_chip_get_core(chip, BWFM_AGENT_CORE_ARM_CR4)) {
        bwfm_chip_tcm_ramsize(chip, cr4);
        bwfm_chip_tcm_rambase(chip);
    } else if (bwfm_core* sysmem = bwfm_chip_get_core(chip, BWFM_AGENT_SYS_MEM)) {
        bwfm_chip_sysmem_ramsize(chip, sysmem);
        bwfm_chip_tcm_rambase(chip);
    } else if (socram) {
        bwfm_chip_socram_ramsize(chip, socram);
    }

    chip->ch_cc_caps = rd(chip, BWFM_CHIPCOMMON_BASE + CC_CAPS);
    chip->ch_cc_caps_ext = rd(chip, BWFM_CHIPCOMMON_BASE + CC_CAPS_EXT);
    if (chip->ch_cc_caps & CC_CAPS_PMU) {
        if (bwfm_core* pmu = bwfm_chip_get_pmu(chip)) {
            chip->ch_pmucaps = rd(chip, pmu->co_base + PMU_CAPS);
            chip->ch_pmurev = chip->ch_pmucaps & PMU_REV_MASK;
        }
    }
    if (chip->ch_ops->bc_setup)
        (void)chip->ch_ops->bc_setup(chip);
    return 0;
}

void bwfm_chip_detach(bwfm_chip* chip)
{
    while (bwfm_core* core = chip->ch_cores) {
        chip->ch_cores = core->co_next;
        kmem_free(core, sizeof *core);
    }
}

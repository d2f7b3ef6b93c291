/*
 * Divides a two-chip SCSI module into slots and shares one interrupt line between them. Attachment
 * maps the module, fills in both slots, masks their interrupts and hooks tcds_intr to the bus
 * before it offers each chip to a child driver. The child registers its handler through
 * tcds_intr_establish, which resets the chip once more; from then on tcds_intr calls that handler
 * whenever the slot's latch is set. Both slots use the same control and mask registers, which are
 * changed by reading, modifying and writing back, so two changes must not overlap.
 */
#include "dev/asc/tcds.h"

#include "arch/mips/cpu.h"
#include "dev/tc/tc.h"
#include "kern/log/printf.h"
#include "lib/string.h"

static constexpr bus_size_t TCDS_CONFIGURATION = 0x08; // four bits for each chip, chip 0's above
static constexpr bus_size_t TCDS_CONTROL = 0x40000, TCDS_INTERRUPT_MASK = 0x40004, TCDS_DMA = 0x41000;
static constexpr bus_size_t TCDS_CHIPS = 0x80000, TCDS_CHIP_STRIDE = 0x100;
static constexpr int CHIP_COUNT = 2;

static constexpr uint32_t CONFIGURED_ID = 0x7, CONFIGURED_FAST = 0x8;

// These are chip 0's bits; chip 1's are the next higher ones. An interrupt bit is cleared by writing 0 to it.
static constexpr uint32_t CONTROL_DMA_ENABLE = 0x100, CONTROL_RUNNING = 0x400, CONTROL_INTERRUPT = 0x40000;
static constexpr uint32_t MASK_INTERRUPT = 0x40004;
static constexpr uint32_t CONTROL_SLOW_CLOCK = 0x40, CONTROL_ALL_INTERRUPTS = 0xffff0000;

namespace {

struct tcds_model {
    const char* name;
    bool fast;
    bool baseboard = false;
};

// Children, handlers and event counters keep pointers into `slots`, so the record must stay where
// it is while they exist.
struct tcds_controller {
    tcds_slot slots[CHIP_COUNT];
};

} // namespace

static constexpr tcds_model tcds_devices[] = {{"PMAZB-AA", false}, {"PMAZC-AA", true}};

static uint32_t get(const tcds_slot* slot, bus_size_t reg)
{
    return bus_space_read_4(slot->memt, slot->handle, reg);
}

// The write buffer is flushed so that the value has left the processor before the caller goes on,
// which the delays in tcds_scsi_reset and tcds_intr count on.
static void put(const tcds_slot* slot, bus_size_t reg, uint32_t value)
{
    bus_space_write_4(slot->memt, slot->handle, reg, value);
    wbflush();
}

// `keep` are bits to be written as 1 whatever they read as.
static void switch_bits(const tcds_slot* slot, bus_size_t reg, uint32_t chip0_bits, bool on, uint32_t keep)
{
    // For chip 1, CONTROL_DMA_ENABLE becomes 0x200.
    const uint32_t bits = chip0_bits << slot->chip;
    // `keep` is merged in before `bits` are taken out, so a bit that is in both is still written
    // as 0 when it is to be switched off. That is how a single latch gets cleared.
    put(slot, reg, ((get(slot, reg) | keep) & ~bits) | (on ? bits : 0));
}

static void switch_control(const tcds_slot* slot, uint32_t chip0_bits, bool on)
{
    // Writing back a 0 that was read would clear a latch set since the read, in either chip. All
    // interrupt bits are therefore written as 1, except one that is being cleared on purpose.
    switch_bits(slot, TCDS_CONTROL, chip0_bits, on, CONTROL_ALL_INTERRUPTS);
}

// The mask register has no bits that a write of 0 would acknowledge, so nothing is kept.
void tcds_scsi_enable(tcds_slot* slot, bool on)
{
    switch_bits(slot, TCDS_INTERRUPT_MASK, MASK_INTERRUPT, on, 0);
}
void tcds_dma_enable(tcds_slot* slot, bool on) { switch_control(slot, CONTROL_DMA_ENABLE, on); }

// The DMA engine stays off until it has somewhere to go.
void tcds_scsi_reset(tcds_slot* slot)
{
    // DMA and the interrupt are off while the chip is held in reset, and the interrupt is let
    // through again only once it runs.
    tcds_dma_enable(slot, false);
    tcds_scsi_enable(slot, false);
    switch_control(slot, CONTROL_RUNNING, false);
    delay(1);
    switch_control(slot, CONTROL_RUNNING, true);
    tcds_scsi_enable(slot, true);
}

// Tells whether the latch was set on entry, even if it has just been cleared.
bool tcds_scsi_isintr(tcds_slot* slot, bool clear)
{
    if (!(get(slot, TCDS_CONTROL) & CONTROL_INTERRUPT << slot->chip))
        return false;
    if (clear)
        switch_control(slot, CONTROL_INTERRUPT, false);
    return true;
}

// Stands for "no handler" as well: the functions below compare a slot's handler with it.
static int tcds_intrnull(void* chip)
{
    panic("tcds_intrnull: uncaught TCDS intr for chip %lu", static_cast<unsigned long>(uintptr_t(chip)));
}

static void set_no_handler(tcds_slot* slot)
{
    slot->handler = tcds_intrnull;
    // The chip number itself travels as the pointer, for the panic message.
    slot->argument = reinterpret_cast<void*>(slot->chip);
}

// Each handler tests and clears its own chip's latch.
static int tcds_intr(void* argument)
{
    // Both slots are looked at every time, as one interrupt may stand for both chips.
    for (tcds_slot& slot : static_cast<tcds_controller*>(argument)->slots) {
        if (tcds_scsi_isintr(&slot, false)) {
            slot.interrupts.count++;
            slot.handler(slot.argument);
        }
    }
    delay(1); // for the line to drop
    return 1;
}

void tcds_intr_establish(device_t tcds, int chip, intr_handler handler, void* argument)
{
    tcds_slot* slot = &device_private<tcds_controller>(tcds)->slots[chip];
    if (slot->handler != tcds_intrnull)
        panic("tcds_intr_establish: chip %d twice", chip);
    slot->handler = handler;
    slot->argument = argument;
    // The handler is in place before this, because the reset ends by letting the interrupt
    // through.
    tcds_scsi_reset(slot);
}

void tcds_intr_disestablish(device_t tcds, int chip)
{
    tcds_slot* slot = &device_private<tcds_controller>(tcds)->slots[chip];
    if (slot->handler == tcds_intrnull)
        panic("tcds_intr_disestablish: chip %d missing intr", chip);
    // With the caller at IPL_BIO, tcds_intr cannot run between here and the masking below, so the
    // panicking handler is not reached.
    set_no_handler(slot);
    tcds_dma_enable(slot, false);
    tcds_scsi_enable(slot, false);
}

// Returns null for a foreign name. tcdsattach does not test for that, since tcdsmatch has made the
// same lookup.
static const tcds_model* model_of(void* aux)
{
    for (const tcds_model& model : tcds_devices)
        if (strncmp(static_cast<tc_child_args*>(aux)->name, model.name, TC_ROM_LLEN) == 0)
            return &model;
    return nullptr;
}

static int tcdsmatch(device_t, cfdata*, void* aux) { return model_of(aux) != nullptr; }

static int tcdsprint(void* aux, const char* parent_name)
{
    // A parent name is passed when no driver took the chip, and then the message has to say what
    // was found.
    if (parent_name)
        aprint_normal("asc at %s", parent_name);
    aprint_normal(" chip %d", static_cast<tcds_child_args*>(aux)->slot->chip);
    return PRINT_UNCONFIGURED;
}

static void attach_chip(device_t self, const tcds_model* model, bus_dma_tag_t dmat, tcds_slot* slot)
{
    // A value of 0x7e gives chip 0 the ID 7 without fast mode, and chip 1 the ID 6 with it.
    const uint32_t configured = get(slot, TCDS_CONFIGURATION) >> (slot->chip == 0 ? 4 : 0);
    // Lives only as long as config_found runs, so a child has to copy what it needs.
    tcds_child_args args = {
        .memt = slot->memt,
        .dmat = dmat,
        .slot = slot,
        .own_id = int(configured & CONFIGURED_ID),
        .megahertz = 25,
        .sync_clocks = 5,
        .variant = model->baseboard ? NCR_53C94 : NCR_53C96,
        .fast = bool(configured & CONFIGURED_FAST),
    };
    if (bus_space_subregion(slot->memt, slot->handle, TCDS_CHIPS + slot->chip * TCDS_CHIP_STRIDE,
                            TCDS_CHIP_STRIDE, &args.registers)) {
        aprint_error_dev(self, "unable to subregion SCSI chip space\n");
        return;
    }
    if (args.fast)
        aprint_normal("%s: fast mode set for chip %d\n", device_xname(self), slot->chip);
    // At 40 MHz, 4 clocks per byte make 10 million transfers a second and 8 make 5 million, the
    // same as 5 clocks at 25 MHz.
    if (model->fast || (model->baseboard && !(get(slot, TCDS_CONTROL) & CONTROL_SLOW_CLOCK))) {
        args.megahertz = 40;
        args.sync_clocks = args.fast ? 4 : 8;
    }

    tcds_scsi_reset(slot);
    config_found(self, &args, tcdsprint, {.submatch = config_stdsubmatch, .locators = &slot->chip});
}

static void tcdsattach(device_t parent, device_t self, void* aux)
{
    auto* sc = device_private<tcds_controller>(self);
    const auto* args = static_cast<tc_child_args*>(aux);
    const tcds_model* model = model_of(aux);
    aprint_normal(": TURBOchannel Dual SCSI%s\n", model->baseboard ? " (baseboard)" : "");

    bus_space_handle_t handle;
    if (bus_space_map(args->memt, mips_kseg_to_phys(args->address),
                      TCDS_CHIPS + CHIP_COUNT * TCDS_CHIP_STRIDE, 0, &handle)) {
        aprint_error_dev(self, "unable to map device\n");
        return;
    }
    for (int chip = 0; chip < CHIP_COUNT; chip++) {
        tcds_slot* slot = &sc->slots[chip];
        slot->chip = chip;
        slot->memt = args->memt;
        slot->handle = handle;
        slot->dma = TCDS_DMA + chip * TCDS_CHIP_STRIDE;
        // tcds_intr calls the handler without a null test, so each slot needs one before the
        // interrupt is hooked up.
        set_no_handler(slot);
        snprintf(slot->name, sizeof(slot->name), "chip %d", chip);
        evcnt_attach_dynamic(&slot->interrupts, EVCNT_TYPE_INTR, tc_intr_evcnt(parent, args->cookie),
                             device_xname(self), slot->name);
    }

    // The mask register is shared, so one write through slot 0 silences both chips before the
    // handler is established.
    put(&sc->slots[0], TCDS_INTERRUPT_MASK, 0);
    tc_intr_establish(parent, args->cookie, IPL_BIO, tcds_intr, sc);
    for (tcds_slot& slot : sc->slots)
        attach_chip(self, model, args->dmat, &slot);
}

cfattach tcds_ca = {
    .name = "tcds", .private_size = sizeof(tcds_controller), .match = tcdsmatch, .attach = tcdsattach};

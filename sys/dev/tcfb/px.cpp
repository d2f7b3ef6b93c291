// px: the 8-plane STIC board whose packets lie in a buffer in host memory, and which interrupts for packets,
// errors and the retrace at which cursor and colour changes go to the chips.
#include "abi/errno.h"
#include "abi/stic.h"
#include "arch/mips/cpu.h"
#include "arch/mips/param.h"
#include "arch/pmax/console.h"
#include "dev/tc/tc.h"
#include "dev/tcfb/stic.h"
#include "kern/alloc/kmem.h"
#include "kern/device/device.h"
#include "kern/log/printf.h"
#include "lib/string.h"
#include "uvm/page.h"

namespace {

// Drives a board that fetches drawing packets from one physically contiguous buffer in host
// memory. px_init fills a stic_device with register addresses, the buffer and callbacks and hands
// it to the shared STIC code; px_cnattach does so early with a static buffer, px_attach later with
// allocated pages. Kernel drawing takes packets from px_pbuf_get and starts them with
// px_pbuf_post. Once a mapped screen's queue is started, px_intr retires and starts packets by
// indexes kept in the buffer's first page.
constexpr size_t PX_BUFFER_SIZE = 79'872, PX_BUFFER_ALIGN = 32 * 1024, PX_BOOT_TAKE = 112'640;
// The boot limit is 8,388,608 - 79,872 = 8,308,736, the highest start from which the whole buffer
// still ends within the first 8 MiB.
constexpr paddr_t PX_BUFFER_LIMIT = 8 * 1024 * 1024, PX_BOOT_LIMIT = 8'308'736;
// One header page and 16 slots of 4096 bytes end at 69,632 = 0x11000, where the image area begins;
// 10,240 bytes of the buffer are left for it.
constexpr size_t PACKET_OFFSET = 4096, PACKET_SLOTS = 16, PACKET_SLOT_SIZE = 4096, IMAGE_OFFSET = 0x11000;
constexpr size_t STAMP = 0xc0000, VDAC = 0x200000, VDAC_RESET = 0x300000, STIC = 0x180000;
constexpr int POST_TRIES = 100'000;

// The header of the packet buffer, which user space maps.
enum : size_t { QUEUE_PRODUCER, QUEUE_CONSUMER, QUEUE_POSTED, QUEUE_STALLED = 4, QUEUE_DONE = 13 };

// px_intr reaches this through si->board, so the poll addresses have to be filled in before the
// interrupt is established.
struct px_softc {
    stic_device* si;
    vaddr_t poll[PACKET_SLOTS]; // of the packet slots of the queue
};

// Where reading starts the packet at this physical address.
vaddr_t poll_address(vaddr_t slot, paddr_t physical)
{
    // Each 32 KiB block of memory gets 512 bytes of poll space. Physical 0x107000 gives 0x807000
    // >> 9 = 0x4038, but the next slot, 0x108000, gives 0x840000 >> 9 = 0x4200, so poll addresses
    // can't be stepped from slot to slot by adding 8.
    return slot + ((((physical >> 15) << 18) | (physical & 0x7fff)) >> 9);
}

// Flips between the first two slots, so that one packet can be filled while the one posted before
// it is still in use.
uint32_t* px_pbuf_get(stic_device* si)
{
    si->toggle ^= 0x1000;
    return reinterpret_cast<uint32_t*>(si->buffer + PACKET_OFFSET + si->toggle);
}

// Waits up to about a second for the packet bit, then starts the packet without waiting for it to
// finish. After a timeout the chip is reset and -1 returned, with the packet not started.
int px_pbuf_post(stic_device* si, uint32_t* packet)
{
    const paddr_t physical = mips_kseg_to_phys(reinterpret_cast<vaddr_t>(packet));
    const vaddr_t poll = poll_address(si->slot, physical);
    for (int i = 0; i < POST_TRIES; i++) {
        if (stic_register(si, STIC_REG_INTERRUPT) & STIC_INT_P) {
            stic_register(si, STIC_REG_INTERRUPT) = STIC_INT_P_ACK;
            [[maybe_unused]] const uint32_t started =
                *reinterpret_cast<volatile uint32_t*>(poll); // the read starts it
            return 0;
        }
        delay(10);
    }
    stic_reset(si);
    return -1;
}

int px_ioctl(stic_device* si, ioctl_word cmd, void* data, int, lwp*)
{
    switch (cmd) {
    case STICIO_GXINFO:
        *static_cast<stic_xinfo*>(data) = {
            .stamp_x = si->stamp_x,
            .stamp_y = si->stamp_y,
            .unit = si->unit,
            .buffer_size = uint32_t(si->buffer_size),
            .buffer_physical = uint32_t(si->buffer_physical),
            .packet_offset = PACKET_OFFSET,
            .packet_count = PACKET_SLOTS,
            .image_offset = IMAGE_OFFSET,
        };
        return 0;
    case STICIO_STARTQ: {
        // A second start would wipe indexes that the interrupt is using, so a running queue is
        // refused too.
        if (si->mode != SCREEN_MODE_MAPPED || (si->queue_flags & STIC_QUEUE_RUNNING))
            return EBUSY;
        for (size_t i = 0; i < 4; i++)
            si->queue[i] = 0;
        for (size_t i = 0; i < PACKET_SLOTS; i++)
            si->queue[QUEUE_DONE + i] = 0;
        // Holds off px_intr, established at this same level, between setting the flag and enabling
        // packet interrupts.
        const spl_guard vm(IPL_VM);
        si->queue_flags |= STIC_QUEUE_RUNNING;
        stic_register(si, STIC_REG_INTERRUPT) = STIC_INT_P_ACK_ENABLE;
        return 0;
    }
    case STICIO_STOPQ: {
        const spl_guard vm(IPL_VM);
        si->queue_flags &= ~STIC_QUEUE_RUNNING;
        stic_register(si, STIC_REG_INTERRUPT) = STIC_INT_P_DISABLE;
        return 0;
    }
    default:
        return EPASSON;
    }
}

int px_intr(void* arg)
{
    auto* si = static_cast<stic_device*>(arg);
    const auto* sc = static_cast<px_softc*>(si->board);
    volatile uint32_t& interrupt = stic_register(si, STIC_REG_INTERRUPT);
    const uint32_t state = interrupt;
    if (state & STIC_INT_V) {
        interrupt = STIC_INT_V_ACK;
        stic_flush(si);
    }
    if (state & STIC_INT_E) {
        printf("error intr, %x %x %x %x %x", state, uint32_t(stic_register(si, STIC_REG_CONTROL)),
               uint32_t(stic_register(si, STIC_REG_BUS_38)), uint32_t(stic_register(si, STIC_REG_BUS_30)),
               uint32_t(stic_register(si, STIC_REG_BUS_2C)));
        interrupt = STIC_INT_E_ACK;
    }
    const bool running = si->queue_flags & STIC_QUEUE_RUNNING;
    volatile uint32_t* queue = si->queue;
    const bool empty = queue[QUEUE_PRODUCER] == queue[QUEUE_CONSUMER];
    if (running && ((state & STIC_INT_P) || (!empty && !queue[QUEUE_STALLED]))) {
        interrupt = STIC_INT_P_ACK_ENABLE;
        if (!empty) {
            // The indexes lie where user space can change them: keep them within the slots.
            const uint32_t consumer = queue[QUEUE_CONSUMER] % PACKET_SLOTS;
            queue[QUEUE_DONE + consumer] = 0;
            // Wraps from slot 15 to 0. With producer 2 and consumer 0, word 13 is cleared, the
            // consumer becomes 1 and slot 1 is tried next.
            queue[QUEUE_CONSUMER] = (consumer + 1) % PACKET_SLOTS;
        }
        if (queue[QUEUE_PRODUCER] == queue[QUEUE_CONSUMER]) {
            queue[QUEUE_STALLED] = 0;
        } else {
            // Read and reduced again, because user space may have changed the word since it was
            // stored and poll has just 16 entries.
            const uint32_t next = queue[QUEUE_CONSUMER] % PACKET_SLOTS;
            // This read is what starts the packet. A result of 0 sets the stall mark, and while
            // that stands only a packet interrupt gets back into this branch.
            if (*reinterpret_cast<volatile uint32_t*>(sc->poll[next]) == 0) {
                queue[QUEUE_STALLED] = 1;
            } else {
                queue[QUEUE_POSTED] = queue[QUEUE_POSTED] + 1;
                queue[QUEUE_STALLED] = 0;
            }
        }
    }
    if (running && !(interrupt & STIC_INT_P_EN))
        printf("px_intr: STIC_INT_P_EN == 0\n");
    return 1;
}

// Room for the console's buffer before there is an allocator.
alignas(PX_BUFFER_ALIGN) constinit uint8_t px_boot_buffer[PX_BOOT_TAKE - PX_BUFFER_ALIGN] = {};
static_assert(sizeof(px_boot_buffer) >= PX_BUFFER_SIZE);

// The buffer is given by physical address and zeroed through its uncached mapping, which also
// empties the queue header. stic_init comes last, when all addresses and callbacks are in place.
void px_init(stic_device* si, vaddr_t slot, paddr_t buffer, px_softc* sc)
{
    si->slot = slot;
    si->stamp = slot + STAMP;
    si->vdac = slot + VDAC;
    si->vdac_reset = slot + VDAC_RESET;
    si->stic = slot + STIC;
    si->buffer_physical = buffer;
    si->buffer_size = PX_BUFFER_SIZE;
    si->buffer = mips_phys_to_kseg1(buffer);
    si->queue = reinterpret_cast<volatile uint32_t*>(si->buffer);
    si->type = DISPLAY_TYPE_PX;
    si->planes = 8;
    si->pbuf_get = px_pbuf_get;
    si->pbuf_post = px_pbuf_post;
    si->ioctl = px_ioctl;
    si->board = sc;
    memset(reinterpret_cast<void*>(si->buffer), 0, PX_BUFFER_SIZE);
    stic_init(si);
}

constinit px_softc px_console_softc = {};

} // namespace

int px_cnattach(vaddr_t slot)
{
    const paddr_t buffer = mips_kseg_to_phys(reinterpret_cast<vaddr_t>(px_boot_buffer));
    if (buffer > PX_BOOT_LIMIT)
        panic("px_init: allocation out of bounds");
    px_init(&stic_consinfo, slot, buffer, &px_console_softc);
    stic_cnattach(&stic_consinfo);
    return 0;
}

static int px_match(device_t, cfdata*, void* aux)
{
    return strncmp(static_cast<tc_child_args*>(aux)->name, "PMAG-CA ", TC_ROM_LLEN) == 0;
}

static void px_attach(device_t parent, device_t self, void* aux)
{
    const auto* args = static_cast<const tc_child_args*>(aux);
    auto* sc = device_private<px_softc>(self);
    const bool console = args->address == stic_consinfo.slot && stic_consinfo.type == DISPLAY_TYPE_PX;
    stic_device* si;
    if (console) {
        si = &stic_consinfo;
        *sc = px_console_softc;
        si->board = sc;
    } else {
        // Without a console the first board takes the static record. px_init then sets its slot,
        // so a later board finds it taken and allocates its own.
        si = stic_consinfo.slot == 0 && stic_unit == 0
                 ? &stic_consinfo
                 : static_cast<stic_device*>(kmem_zalloc(sizeof(stic_device), KM_SLEEP));
        pglist pages;
        // One segment is asked for, so the pages are contiguous and the first page's address
        // stands for the whole buffer.
        if (uvm_pglistalloc(round_page(PX_BUFFER_SIZE), 0, PX_BUFFER_LIMIT, PX_BUFFER_ALIGN, 0, &pages, 1,
                            true))
            panic("px_init: allocation failure");
        px_init(si, args->address, uvm_vm_page_to_phys(pages.first()), sc);
    }
    sc->si = si;
    for (size_t i = 0; i < PACKET_SLOTS; i++)
        sc->poll[i] = poll_address(si->slot, si->buffer_physical + PACKET_OFFSET + i * PACKET_SLOT_SIZE);
    tc_intr_establish(parent, args->cookie, IPL_VM, px_intr, si);
    aprint_normal(": 8 plane, %dx%d stamp\n", si->stamp_x, si->stamp_y);
    stic_attach(self, si, console);
}

cfattach px_ca = {
    .name = "px",
    .private_size = sizeof(px_softc),
    .match = px_match,
    .attach = px_attach,
};

static const tc_console_board px_console = {"PMAG-CA ", px_cnattach};
LINK_SET_ADD(cnboards, px_console);

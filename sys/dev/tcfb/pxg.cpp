// pxg: the STIC boards with their own SRAM, in which the packets lie, and an engine of their own that a
// graphics server may start and reset. They have no usable interrupt, so every change is written at once.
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
#include "kern/proc/lwp.h"
#include "kern/security/kauth.h"
#include "lib/string.h"

namespace {

// Drives boards that read drawing packets from SRAM inside their own slot, so no host buffer is
// needed even for an early console. pxg_init works out the register addresses, measures the SRAM,
// resets the engine, finds the depth and installs the callbacks before calling stic_init. Kernel
// drawing then goes through pxg_pbuf_get and pxg_pbuf_post, while pxg_ioctl reports the layout and
// controls the engine. Console and normal attachment share stic_consinfo, whose slot and type tell
// whether a board is already set up.
constexpr size_t STAMP = 0xc0000, STIC = 0x180000, SRAM = 0x200000, SRAM_PROBE = 0x220000, SETUP = 0x280000,
                 VDAC = 0x300000, VDAC_RESET = 0x340000, ENGINE_START = 0x380000, ENGINE_RESET = 0x3c0000;
// The header page and two packets of 4096 bytes end at 12,288 = 0x3000, where the image area
// begins.
constexpr size_t PACKET_OFFSET = 4096, PACKET_COUNT = 2, IMAGE_OFFSET = 0x3000;
constexpr uint32_t MODULE_24_PLANES = 0x400, VDAC_ID_BYTE = 'J';
constexpr uint16_t VDAC_ID = 0x0200;
constexpr int POST_TRIES = 100'000;

const char* const pxg_types[] = {"PMAG-DA ", "PMAG-FA ", "PMAG-FB ", "PMAGB-FA", "PMAGB-FB"};

volatile uint32_t& at(vaddr_t address) { return *reinterpret_cast<volatile uint32_t*>(address); }

uint32_t* pxg_pbuf_get(stic_device* si)
{
    si->toggle ^= 0x1000;
    return reinterpret_cast<uint32_t*>(si->buffer + PACKET_OFFSET + si->toggle);
}

int pxg_pbuf_post(stic_device* si, uint32_t* packet)
{
    // The poll address depends on the offset within the SRAM alone: a packet at 0x1000 is started
    // by reading slot + 8, one at 0x2000 by reading slot + 0x10.
    const vaddr_t poll = si->slot + ((reinterpret_cast<vaddr_t>(packet) - si->buffer) >> 9);
    for (int i = 0; i < POST_TRIES; i++) {
        if (stic_register(si, STIC_REG_INTERRUPT) & STIC_INT_P) {
            stic_register(si, STIC_REG_INTERRUPT) = STIC_INT_P_ACK;
            [[maybe_unused]] const uint32_t started = at(poll); // the read starts it
            return 0;
        }
        delay(10);
    }
    stic_reset(si);
    return -1;
}

int pxg_ioctl(stic_device* si, ioctl_word cmd, void* data, int, lwp* l)
{
    switch (cmd) {
    case STICIO_GXINFO:
        *static_cast<stic_xinfo*>(data) = {
            .stamp_x = si->stamp_x,
            .stamp_y = si->stamp_y,
            .unit = si->unit,
            .buffer_size = uint32_t(si->buffer_size),
            .buffer_physical = 0,
            .packet_offset = PACKET_OFFSET,
            .packet_count = PACKET_COUNT,
            .image_offset = IMAGE_OFFSET,
        };
        return 0;
    case STICIO_START860:
    case STICIO_RESET860: {
        // Authorization is asked for before the mode is looked at; the last argument tells a start
        // (1) from a reset (0).
        TRY(kauth_authorize_machdep(l->cred, KAUTH_MACHDEP_PXG, cmd == STICIO_START860 ? 1 : 0));
        if (si->mode != SCREEN_MODE_MAPPED)
            return EBUSY;
        const spl_guard vm(IPL_VM);
        if (cmd == STICIO_START860)
            at(si->slot + ENGINE_START) = 1;
        else
            at(si->slot + ENGINE_RESET) = 0;
        return 0;
    }
    default:
        return EPASSON;
    }
}

int pxg_intr(void*)
{
    printf("pxg_intr: how did this happen?\n");
    return 1;
}

// Needs si->vdac and the chip's registers to be reachable, so pxg_init calls it after setting the
// addresses and waiting out the reset.
int probe_planes(stic_device* si)
{
    if (stic_register(si, STIC_REG_MODULE) & MODULE_24_PLANES)
        return 24;
    at(si->vdac + 0x0) = (VDAC_ID & 0xff) * 0x010101;
    at(si->vdac + 0x4) = (VDAC_ID >> 8) * 0x010101;
    const uint32_t id = at(si->vdac + 0x8) & 0xffffff;
    // The ID is read in three byte lanes. 0x4a4a4a, 'J' in each, means 24 planes; 0x00004a means
    // 8; with no 'J' at all a message is printed and 8 is still assumed.
    if (id == VDAC_ID_BYTE * 0x010101u)
        return 24;
    if ((id & 0xff) != VDAC_ID_BYTE && (id >> 8 & 0xff) != VDAC_ID_BYTE && (id >> 16 & 0xff) != VDAC_ID_BYTE)
        printf("pxg_probe_planes: invalid VDAC ID %x\n", id);
    return 8;
}

void pxg_init(stic_device* si, vaddr_t slot)
{
    si->slot = slot;
    si->stamp = slot + STAMP;
    si->stic = slot + STIC;
    si->buffer = slot + SRAM;
    si->queue = reinterpret_cast<volatile uint32_t*>(si->buffer);
    si->vdac = slot + VDAC;
    si->vdac_reset = slot + VDAC_RESET;
    si->buffer_physical = mips_kseg_to_phys(slot + SRAM);

    // A small SRAM repeats itself beyond its end.
    at(slot + SRAM) = 4321;
    // The probe lies 128 KiB above the start. On a small SRAM this write lands on the first word
    // too, so both read 1234; on a large one they read 4321 and 1234. The two values must differ
    // for the test to work.
    at(slot + SRAM_PROBE) = 1234;
    si->buffer_size = at(slot + SRAM) == at(slot + SRAM_PROBE) ? 128 * 1024 : 256 * 1024;
    at(slot + ENGINE_RESET) = 0;
    at(slot + SETUP) = 0;
    delay(40'000);

    si->planes = probe_planes(si);
    si->type = DISPLAY_TYPE_PXG;
    si->pbuf_get = pxg_pbuf_get;
    si->pbuf_post = pxg_pbuf_post;
    si->ioctl = pxg_ioctl;
    stic_init(si);
}

} // namespace

int pxg_cnattach(vaddr_t slot)
{
    pxg_init(&stic_consinfo, slot);
    stic_cnattach(&stic_consinfo);
    return 0;
}

static int pxg_match(device_t, cfdata*, void* aux)
{
    const char* name = static_cast<tc_child_args*>(aux)->name;
    for (const char* type : pxg_types)
        if (strncmp(name, type, TC_ROM_LLEN) == 0)
            return 1;
    return 0;
}

static void pxg_attach(device_t parent, device_t self, void* aux)
{
    const auto* args = static_cast<const tc_child_args*>(aux);
    const bool console = args->address == stic_consinfo.slot && stic_consinfo.type == DISPLAY_TYPE_PXG;
    stic_device* si;
    // A console board keeps its state: running pxg_init again would reset the engine and overwrite
    // the first word of the SRAM.
    if (console) {
        si = &stic_consinfo;
    } else {
        si = stic_consinfo.slot == 0 && stic_unit == 0
                 ? &stic_consinfo
                 : static_cast<stic_device*>(kmem_zalloc(sizeof(stic_device), KM_SLEEP));
        pxg_init(si, args->address);
    }
    tc_intr_establish(parent, args->cookie, IPL_VM, pxg_intr, si);
    aprint_normal(": %d plane, %dx%d stamp, %dkB SRAM\n", si->planes, si->stamp_x, si->stamp_y,
                  int(si->buffer_size / 1024));
    stic_attach(self, si, console);
}

cfattach pxg_ca = {
    .name = "pxg",
    .match = pxg_match,
    .attach = pxg_attach,
};

// These names have to match pxg_types, or a board could serve as a console and not attach, or the
// reverse.
static const tc_console_board pxg_consoles[] = {
    {"PMAG-DA ", pxg_cnattach}, {"PMAG-FA ", pxg_cnattach}, {"PMAG-FB ", pxg_cnattach},
    {"PMAGB-FA", pxg_cnattach}, {"PMAGB-FB", pxg_cnattach},
};
// Each row is registered by itself, so a new one needs its own line here.
LINK_SET_ADD(cnboards, pxg_consoles[0]);
LINK_SET_ADD(cnboards, pxg_consoles[1]);
LINK_SET_ADD(cnboards, pxg_consoles[2]);
LINK_SET_ADD(cnboards, pxg_consoles[3]);
LINK_SET_ADD(cnboards, pxg_consoles[4]);

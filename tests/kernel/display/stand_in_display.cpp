/*
 * Gives tests a display driver with no hardware behind it. The first call to stand_in_attach
 * registers the driver and attaches a pseudo device, whose attach function offers a display the
 * screen types and hooks below. The hooks count their calls in the shared stand_in record and obey
 * the failures, delays and late answers a test sets there. Nothing here resets that record, so
 * values carry over from one test to the next.
 */
#include "stand_in_display.h"

#include "abi/errno.h"
#include "kern/alloc/kmem.h"
#include "kern/device/device.h"
#include "kern/sync/sleepq.h"

stand_in_display stand_in;

static screen_type grid_type = {.name = "grid",
                                .columns = 20,
                                .rows = 5,
                                .ops = &grid_emulops,
                                .font_width = 8,
                                .font_height = 16,
                                .capabilities = 0};
// Has no drawing operations and no font size, which stay null and zero.
static screen_type blind_type = {.name = "blind", .columns = 20, .rows = 5};
static screen_type resizable_type = {.name = "resizable",
                                     .columns = 20,
                                     .rows = 5,
                                     .ops = &grid_emulops,
                                     .font_width = 8,
                                     .font_height = 16,
                                     .capabilities = SCREEN_RESIZABLE};
static const screen_type* const types[] = {&grid_type, &blind_type, &resizable_type};
static const screen_list screens = {3, types};

// The mmap hook covers offsets below 8192: 4096 gives 0x1001000, while 8192 gives -1, meaning no
// page.
static const display_accessops stand_in_ops = {
    .ioctl =
        [](void*, void*, ioctl_word cmd, void*, int, lwp*) {
            if (cmd != DISPIOC_SET_MODE)
                return EPASSON;
            stand_in.mode_requests++;
            return 0;
        },
    .mmap = [](void*, void*, off_t offset,
               int) { return offset < 8192 ? paddr_t(0x1000000 + offset) : paddr_t(-1); },
    .alloc_screen =
        [](void*, const screen_type* type, void** screen, unsigned* column, unsigned* row, cell_attr* attr) {
            // Sleeping before the grid exists lets other threads run while the allocation is still
            // under way.
            if (stand_in.alloc_sleep > 0)
                kpause("standin", false, stand_in.alloc_sleep, nullptr);
            auto* grid = kmem_new<cell_grid>();
            grid_init(grid, type->rows, type->columns, type->capabilities);
            // Remembered so that load_font can find the type and resize it.
            grid->given = type;
            *screen = grid;
            *column = *row = 0;
            *attr = 0;
            stand_in.screens_alloced++;
            return 0;
        },
    .free_screen =
        [](void*, void* screen) {
            kmem_delete(static_cast<cell_grid*>(screen));
            stand_in.screens_freed++;
        },
    .show_screen =
        [](void*, void* screen, bool, switch_callback done, void* arg) {
            for (void*& failing : stand_in.fail_for)
                if (failing == screen) {
                    // Clearing the slot makes the failure happen once, so a retry for the same
                    // screen goes on to succeed. The screen last shown stays as it was.
                    failing = nullptr;
                    return stand_in.show_error;
                }
            stand_in.shown = screen;
            // The screen already counts as shown here, and only the completion is held back: the
            // test calls the saved callback itself. A caller that gives no callback gets 0 at
            // once.
            if (stand_in.answer_later && done) {
                stand_in.later = done;
                stand_in.later_arg = arg;
                return EAGAIN;
            }
            return 0;
        },
    // A font of twice the size leaves half the rows and columns; its type is the screen's own copy.
    .load_font =
        [](void*, void* screen, const display_font*) {
            stand_in.fonts_loaded++;
            if (!screen)
                return 0;
            auto* grid = static_cast<cell_grid*>(screen);
            // The types in the table above are shared between screens, so shrinking one would
            // change its other users too. Only a screen with a private copy may go on.
            if (!(grid->given->capabilities & SCREEN_PRIVATE_TYPE))
                return EINVAL;
            auto* type = const_cast<screen_type*>(grid->given);
            // Integer halves turn 5 rows and 20 columns into 2 and 10. The grid's own cells are
            // not touched.
            type->rows /= 2;
            type->columns /= 2;
            return 0;
        },
};

static void memdisp_attach(device_t, device_t self, void*)
{
    wsemuldisplay_attach_args args = {
        .console = false, .screens = &screens, .ops = &stand_in_ops, .cookie = nullptr};
    config_found(self, &args, wsemuldisplaydevprint, {.iattr = "wsemuldisplaydev"});
}

// Each locator has a default: any console value, and 1 for kbdmux.
static constexpr cflocdesc locators[] = {{"console", "-1", LOCATOR_ANY}, {"kbdmux", "1", 1}};
static constexpr cfiattrdata offers = {"wsemuldisplaydev", 2, locators};
static constexpr const cfiattrdata* offered[] = {&offers, nullptr};
static constinit cfdriver memdisp_cd = {.name = "memdisp", .iattrs = offered};
static constinit cfattach memdisp_ca = {.name = "memdisp", .attach = memdisp_attach};
static constexpr cfdriver* drivers[] = {&memdisp_cd, nullptr};
static constexpr cfattach* memdisp_attachments[] = {&memdisp_ca, nullptr};
static constexpr cfattachlist attachments[] = {{"memdisp", memdisp_attachments}, {}};
static constinit cfdata entry = {.name = "memdisp", .attachment = "memdisp", .state = CFSTATE_STAR};
static constinit cfdata no_entries[] = {{}};

wsdisplay_state* stand_in_attach()
{
    static device_t parent;
    // The parent is kept between calls because the driver may be registered only once. If
    // registration fails it stays null, and the next call tries again.
    if (!parent) {
        if (config_init_component(drivers, attachments, no_entries) != 0)
            return nullptr;
        parent = config_attach_pseudo(&entry);
    }
    // Other drivers may have displays too, so the search goes by parent device and not by unit
    // number. The result is null if no display attached below the parent.
    for (int unit = 0; unit < wsdisplay_cd.slot_count; unit++)
        if (wsdisplay_state* sc = display_unit(unit); sc && device_parent(sc->dev) == parent)
            return sc;
    return nullptr;
}

cell_grid* stand_in_grid(const display_screen* screen)
{
    // Valid only for this driver's screens, whose cookie is the grid that alloc_screen made.
    return static_cast<cell_grid*>(screen->config->cookie);
}

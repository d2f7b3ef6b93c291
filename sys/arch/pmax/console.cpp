// The console is the screen and keyboard that the firmware uses, if they can be had, and else a serial line.
#include "arch/pmax/console.h"

#include "arch/pmax/board.h"
#include "arch/pmax/ioasic_map.h"
#include "arch/pmax/prom.h"
#include "kern/log/printf.h"
#include "lib/string.h"

// Chooses the console for each board, which consinit() reaches through `platform`. Apart from the
// 5100, a board asks the firmware what it uses and tries for that screen with its keyboard. If
// there is none, it waits for the firmware's output to end and takes a serial line.
static constexpr paddr_t BASEBOARD_DZ = 0x1c000000;
static constexpr paddr_t KN02_DZ = 0x1fe00000;
static constexpr int KN02_SYSTEM_SLOT = 7;
static constexpr int MAXINE_BUILTIN_SLOT = 3;
static constexpr int ZS_KEYBOARD_CHANNEL = 0, ZS_CONSOLE_CHANNEL = 1;

namespace {

struct firmware_choice {
    // The member initialiser runs before this body, so `screen` is 0 unless prom_findcons() sets
    // it.
    firmware_choice() { prom_findcons(&kbd, &crt, &screen); }
    int kbd, crt, screen = 0;
};

} // namespace

void consinit() { platform.cons_init(); }

static bool attach_slot_screen(int slot)
{
    if (tcfb_cnattach(slot))
        return true;
    printf("No framebuffer device configured for slot %d: ", slot);
    printf("using serial console\n");
    return false;
}

// Resetting the line would cut off the firmware's last characters: 16 of them at 9600 bit/s.
static void drain_firmware_output() { delay(16'666); }

static void attach_dz_keyboard(paddr_t chip)
{
    dz_ibus_cnsetup(chip);
    dzkbd_cnattach(nullptr);
}

static void attach_dz_line(paddr_t chip, int line)
{
    // Must come before the set-up, which would lose characters still being sent. At ten bits each,
    // 16 characters take 160 / 9600 s, or about 16,667 microseconds.
    drain_firmware_output();
    dz_ibus_cnsetup(chip);
    dz_ibus_cnattach(line);
}

static void attach_zs_line(bus_size_t chip)
{
    drain_firmware_output();
    zs_ioasic_cnattach(ioasic_base, chip, ZS_CONSOLE_CHANNEL);
}

void dec_3100_cons_init()
{
    const firmware_choice choice;
    if (choice.screen) {
        if (pm_cnattach())
            return attach_dz_keyboard(BASEBOARD_DZ);
        printf("No framebuffer device configured: ");
        printf("using serial console\n");
    }
    attach_dz_line(BASEBOARD_DZ, choice.kbd);
}

void dec_5100_cons_init() { attach_dz_line(BASEBOARD_DZ, 0); }

void dec_3max_cons_init()
{
    const firmware_choice choice;
    // The screen is tried last because trying it may already make it the console. With the
    // keyboard anywhere but in slot 7, the frame buffer is left alone.
    if (choice.screen && choice.kbd == KN02_SYSTEM_SLOT && attach_slot_screen(choice.crt))
        attach_dz_keyboard(KN02_DZ);
    else
        attach_dz_line(KN02_DZ, choice.kbd);
}

void dec_3min_cons_init()
{
    const firmware_choice choice;
    // The keyboard and the serial line share SCC1, on channels 0 and 1, so only one of the two is
    // set up.
    if (choice.screen && attach_slot_screen(choice.crt))
        zs_ioasic_lk201_cnattach(ioasic_base, IOASIC_SCC1, ZS_KEYBOARD_CHANNEL);
    else
        attach_zs_line(IOASIC_SCC1);
}

void dec_maxine_cons_init()
{
    const firmware_choice choice;
    if (choice.screen && choice.crt == MAXINE_BUILTIN_SLOT)
        xcfb_cnattach();
    else if (!choice.screen || !attach_slot_screen(choice.crt))
        return attach_zs_line(IOASIC_SCC0);
    // Reached only on the screen paths, as the serial fallback has returned.
    dtkbd_cnattach();
}

// The TURBOchannel frame buffer that the firmware chose as its screen, made the console before the bus
// attaches.
#include "arch/mips/cpu.h"
#include "arch/pmax/console.h"
#include "arch/pmax/prom.h"
#include "dev/tc/tc.h"
#include "lib/string.h"

bool tcfb_cnattach(int slot)
{
    const vaddr_t address = mips_phys_to_kseg1(mips_kseg_to_phys(prom_slot_address(slot)));
    char name[TC_ROM_LLEN + 1];
    if (badaddr(address, sizeof(uint32_t)) || !tc_checkslot(address, name, nullptr))
        panic("TC console designated by PROM does not exist!?");
    for (const tc_console_board* board : link_set_cnboards()) {
        if (strncmp(board->name, name, TC_ROM_LLEN) == 0) {
            board->cnattach(address);
            return true;
        }
    }
    return false;
}

#include "dev/md/md_root.h"

#include "abi/reboot.h"
#include "arch/mips/cpu.h"
#include "kern/device/root.h"
#include "kern/log/printf.h"
#include "lib/format.h"

extern "C" char md_root_image[];
extern "C" uint32_t md_root_size;

// One word under two names: the image's own, and the one that the choice of the root device reads.
uint32_t md_root_enabled = 1;
extern uint32_t md_is_root [[gnu::alias("md_root_enabled")]];

void md_attach_hook(int unit, md_config* config)
{
    if (unit != 0 || !md_root_enabled)
        return;

    *config = {reinterpret_cast<uintptr_t>(md_root_image), md_root_size, MD_KMEM_FIXED};
    char size[9];
    format_bytes(size, sizeof(size), md_root_size);
    aprint_normal("md%d: internal %s image area\n", unit, size);
}

void md_open_hook(int unit)
{
    if (unit == 0 && md_root_enabled)
        boothowto |= RB_SINGLE;
}

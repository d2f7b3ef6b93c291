#include "dev/md/md_root.h"

#include "abi/reboot.h"
#include "arch/mips/cpu.h"
#include "kern/device/root.h"
#include "lib/format.h"

extern "C" char md_root_image[];
extern "C" uint32_t md_root_size;

bool md_is_root = true;

void md_attach_hook(int unit, md_config* config)
{
    if (unit != 0 || !md_is_root)
        return;

    *config = {reinterpret_cast<uintptr_t>(md_root_image), md_root_size, MD_KMEM_FIXED};
    char size[9];
    format_bytes(size, sizeof(size), md_root_size);
    aprint_normal("md%d: internal %s image area\n", unit, size);
}

void md_open_hook(int unit)
{
    if (unit == 0 && md_is_root)
        boothowto |= RB_SINGLE;
}

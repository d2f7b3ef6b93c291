/*
 * Maps whole pages into the current process, stores their address in `*mapping`, copies the bytes
 * there, and unmaps the pages again if the copy fails.
 */
#include "uvm/copyout_mapped.h"

#include "arch/mips/copy.h"
#include "kern/proc/proc.h"
#include "uvm/map.h"
#include "uvm/uvm.h"

int copyout_mapped(const void* bytes, size_t size, user_ptr<void>* mapping)
{
    const vsize_t length = round_page(size);
    vaddr_t address = 0;
    TRY(uvm_mmap_anon(curproc(), &address, length));

    *mapping = user_ptr<void>(address);
    const int error = copyout(bytes, *mapping, size);
    if (error)
        uvm_unmap(&curproc()->vmspace->map, address, address + length);
    return error;
}

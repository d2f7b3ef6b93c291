// A machine that can name two of its interrupts, in place of the defaults that name none.
#include "kern/sched/kcpuset.h"
#include "kern/sched/machine_hooks.h"
#include "lib/string.h"

static char known_ids[2][64] = {"clock", "scsi"};
static interrupt_id_list known = {.count = 2, .ids = known_ids};

interrupt_id_list* interrupt_construct_intrids(const kcpuset* cpus)
{
    return kcpuset_isset(cpus, 0) ? &known : nullptr;
}
void interrupt_destruct_intrids(interrupt_id_list*) {}
void interrupt_get_available(kcpuset* cpus) { kcpuset_set(cpus, 0); }

void interrupt_get_assigned(const char* id, kcpuset* cpus)
{
    if (strcmp(id, "scsi") == 0)
        kcpuset_set(cpus, 0);
}

void interrupt_get_devname(const char* id, char* name, size_t size)
{
    strlcpy(name, strcmp(id, "clock") == 0 ? "mcclock0" : "asc0", size);
}

uint64_t interrupt_get_count(const char* id, unsigned) { return strcmp(id, "clock") == 0 ? 7 : 9; }

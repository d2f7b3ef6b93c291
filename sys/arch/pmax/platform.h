// The system boards. The firmware's system type selects one, whose init routine fills in `platform`.
#pragma once

#include "arch/mips/intr.h"
#include "kern/log/evcnt.h"

struct device;

enum system_type : int {
    DS_PMAX = 1,     // DECstation 2100 and 3100
    DS_3MAX = 2,     // DECstation 5000/200
    DS_3MIN = 3,     // DECstation 5000/1xx
    DS_3MAXPLUS = 4, // DECstation 5000/240 and 260, DECsystem 5900
    DS_MAXINE = 7,   // Personal DECstation 5000/xx
    DS_MIPSMATE = 12 // DECsystem 5100
};

extern int systype;

// Interrupt sources, which are the cookies that the buses hand to their children.
enum intr_source : int {
    SYS_DEV_NONE = -1,
    SYS_DEV_SCC0,
    SYS_DEV_SCC1,
    SYS_DEV_LANCE,
    SYS_DEV_SCSI,
    SYS_DEV_OPT0,
    SYS_DEV_OPT1,
    SYS_DEV_OPT2,
    SYS_DEV_DTOP,
    SYS_DEV_ISDN,
    SYS_DEV_FDC,
    SYS_DEV_COUNT
};

struct platform_hooks {
    const char* iobus; // the name of the bus below mainbus
    void (*bus_reset)();
    void (*cons_init)();
    void (*iointr)(uint32_t status, vaddr_t pc, uint32_t pending);
    void (*intr_establish)(device* dev, int cookie, int level, intr_handler handler, void* arg);
    int (*memsize)(vaddr_t first_free);
    void (*tc_init)();
};

extern platform_hooks platform;

// What the children of mainbus are matched with.
struct mainbus_child_args {
    const char* name;
    int slot;
};

bool mainbus_offers(void* aux, const char* name); // whether mainbus offers the child as `name`

// Runs the init routine of the board that `systype` names.
void platform_init();

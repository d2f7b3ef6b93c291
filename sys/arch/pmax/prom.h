// The resident firmware: its console, its environment and the way back to it.
#pragma once

#include "kern/tty/cons.h"

// The slots of the firmware's call vector that the kernel uses.
enum prom_slot : unsigned {
    PROM_GETCHAR = 9,
    PROM_PRINTF = 12,
    PROM_GETENV = 25,
    PROM_SLOT_ADDRESS = 27,
    PROM_GETSYSID = 32,
    PROM_GETBITMAP = 33,
    PROM_HALT = 39,
    PROM_REX = 43,
    PROM_SLOT_COUNT
};

struct prom_vector {
    vaddr_t entry[PROM_SLOT_COUNT];
};

inline constexpr uint32_t PROM_VECTOR_MAGIC = 0x30464354; // "TCF0": the loader passes a vector

extern const prom_vector* callv;
extern const prom_vector callvec; // for the 3100's firmware, which has fixed entries in place of a vector
extern consdev promcd;

struct prom_bitmap {
    uint32_t page_size;
    uint8_t bits[]; // one for each page
};

uint32_t promcall(vaddr_t entry, uint32_t a = 0, uint32_t b = 0, uint32_t c = 0);

const char* prom_getenv(const char* name);
uint32_t prom_systype();
vaddr_t prom_slot_address(int slot);
void prom_findcons(int* kbd, int* crt, int* screen);
int prom_scsiid(int controller);
size_t prom_getbitmap(prom_bitmap* bitmap); // its length in bytes; 0 if the firmware has none
void prom_haltbutton();
[[noreturn]] void prom_halt(int howto, const char* bootstr);

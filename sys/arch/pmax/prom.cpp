/*
 * Wraps the boot firmware's services as ordinary functions, with every call into it passing
 * through promcall(), which shields the kernel's state. The entry addresses come from callv, which
 * mach_init() points either at the loader's vector or at callvec, the table of fixed ROM entries.
 * Comparing callv with &callvec is how the code recognises the older firmware, for which
 * environment variables or fixed addresses replace some of the calls. The console, the environment
 * and the halt routines all depend on callv, so it must be set before any of them is used.
 */
#include "arch/pmax/prom.h"

#include "abi/reboot.h"
#include "arch/mips/curlwp.h"
#include "arch/mips/param.h"
#include "arch/pmax/platform.h"
#include "kern/log/printf.h"
#include "lib/string.h"

const prom_vector* callv;

// The older firmware's entries lie at fixed places in its ROM.
static constexpr vaddr_t rom_entry(unsigned offset) { return 0xbfc00000 + offset; }
static constexpr vaddr_t ROM_RESTART = rom_entry(0x18);
static constexpr vaddr_t ROM_AUTOBOOT = rom_entry(0x28);

// Slots not filled in stay zero, and a zero PROM_GETBITMAP sends prom_getbitmap() to the
// environment variables.
constinit const prom_vector callvec = [] {
    prom_vector vector = {};
    vector.entry[PROM_GETCHAR] = rom_entry(0x60);
    vector.entry[PROM_PRINTF] = rom_entry(0x88);
    vector.entry[PROM_GETENV] = rom_entry(0x108);
    return vector;
}();

// To the firmware the current thread's register is scratch, so no interrupt may come while it runs.
uint32_t promcall(vaddr_t entry, uint32_t a, uint32_t b, uint32_t c)
{
    spl_guard quiet(IPL_HIGH);
    // volatile keeps this copy in memory, so that the compiler cannot take the value back from the
    // register the firmware has overwritten. The restore comes before the guard lowers the level
    // again.
    lwp* const volatile self = curlwp;
    const uint32_t result = reinterpret_cast<uint32_t (*)(uint32_t, uint32_t, uint32_t)>(entry)(a, b, c);
    curlwp = self;
    return result;
}

static uint32_t call_slot(prom_slot slot, const void* pointer = nullptr, uint32_t value = 0)
{
    return promcall(callv->entry[slot], reinterpret_cast<uint32_t>(pointer), value);
}

static int romgetc(dev_t) { return call_slot(PROM_GETCHAR); }
static void romputc(dev_t, int c) { call_slot(PROM_PRINTF, "%c", c); }

constinit consdev promcd = {
    .getc = romgetc, .putc = romputc, .pollc = nullcnpollc, .dev = 0, .priority = CN_DEAD};

const char* prom_getenv(const char* name)
{
    return reinterpret_cast<const char*>(call_slot(PROM_GETENV, name));
}

// Base 0 accepts hexadecimal with 0x, octal with a leading 0, and decimal. The fallback covers a
// variable that is not set; text without a number gives 0.
static uint32_t numeric_variable(const char* name, uint32_t otherwise)
{
    const char* text = prom_getenv(name);
    return text ? strtoul(text, nullptr, 0) : otherwise;
}

uint32_t prom_systype()
{
    return callv == &callvec ? numeric_variable("systype", 0) : call_slot(PROM_GETSYSID);
}

vaddr_t prom_slot_address(int slot) { return promcall(callv->entry[PROM_SLOT_ADDRESS], slot); }

// "osconsole" is the slot of a serial line, or "display slot,keyboard slot".
void prom_findcons(int* kbd, int* crt, int* screen)
{
    *kbd = *crt = -1;
    // With "0,7" the first digit goes to *kbd, then the exchange moves it to *crt and stores 7 in
    // *kbd. With "3" *kbd is 3, *crt stays -1 and *screen is 0. If the variable is missing or
    // starts with no digit, *screen keeps the caller's value.
    if (const char* text = prom_getenv("osconsole"); text && isdigit(*text)) {
        *kbd = *text - '0';
        const char* rest = strchr(text, ',');
        *screen = rest != nullptr;
        while (rest && *rest && !isdigit(*rest))
            rest++;
        if (rest && *rest)
            *crt = std::exchange(*kbd, *rest - '0');
    }

    // In the older firmware's terms, 1 is the screen.
    if (*kbd == 1 && systype == DS_PMAX)
        *screen = 1;
    // A lone 1 on this board also means the screen, and is rewritten as if "0,7" had been given.
    if (*kbd == 1 && *crt == -1 && systype == DS_3MAX) {
        *screen = 1;
        *crt = 0;
        *kbd = 7;
    }
}

int prom_scsiid(int controller)
{
    constexpr int USUAL_HOST_ID = 7;
    char name[20];
    snprintf(name, sizeof(name), "scsiid%d", controller);
    return numeric_variable(name, USUAL_HOST_ID);
}

size_t prom_getbitmap(prom_bitmap* bitmap)
{
    if (callv->entry[PROM_GETBITMAP])
        return call_slot(PROM_GETBITMAP, bitmap);

    // The variable counts 32-bit words, so a value of 16 means 64 bytes. The caller must have room
    // for the result behind the header.
    const size_t length = numeric_variable("bitmaplen", 0) * sizeof(uint32_t);
    const vaddr_t address = length ? numeric_variable("bitmap", 0) : 0;
    if (!address)
        return 0;
    memcpy(bitmap->bits, reinterpret_cast<void*>(address), length);
    // The variables carry no page size, yet memsize_bitmap() multiplies by this field, so it is
    // filled in here.
    bitmap->page_size = PAGE_SIZE;
    return length;
}

void prom_haltbutton() { promcall(callv == &callvec ? ROM_RESTART : callv->entry[PROM_HALT]); }

void prom_halt(int howto, const char*)
{
    const bool halt = howto & RB_HALT;
    if (callv == &callvec)
        promcall(halt ? ROM_RESTART : ROM_AUTOBOOT);
    else
        promcall(callv->entry[PROM_REX], halt ? 'h' : 'b');
    // Keeps the promise not to return even if the firmware does; the barrier stops the compiler
    // from dropping an otherwise empty loop.
    for (;;)
        compiler_barrier();
}

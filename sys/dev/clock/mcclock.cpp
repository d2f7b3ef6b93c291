// The MC146818 real-time clock: the periodic interrupt, the time of day, and a yardstick for the processor.
#include "arch/mips/cpu.h"
#include "arch/mips/options.h"
#include "arch/pmax/board.h"
#include "arch/pmax/ibus.h"
#include "arch/pmax/platform.h"
#include "dev/tc/ioasic.h"
#include "kern/device/device.h"
#include "kern/log/printf.h"
#include "kern/time/time.h"
#include "kern/time/todr.h"
#include "lib/calendar.h"
#include "lib/string.h"

extern "C" {
unsigned mips_mcclock_loop_without_clock(uint32_t cause_bit);
unsigned mips_mcclock_loop_with_clock(uint32_t cause_bit);
}

namespace {

enum mc_register : unsigned {
    MC_SECOND = 0,
    MC_MINUTE = 2,
    MC_HOUR = 4,
    MC_WEEKDAY = 6,
    MC_DAY = 7,
    MC_MONTH = 8,
    MC_YEAR = 9,
    MC_A = 10,
    MC_B = 11,
    MC_C = 12,
};

constexpr uint8_t A_UPDATING = 0x80;
constexpr uint8_t A_BASE_32_KHZ = 0x20;
constexpr uint8_t B_STOP_UPDATES = 0x80;
constexpr uint8_t B_PERIODIC_INTERRUPT = 0x40;
constexpr uint8_t B_SQUARE_WAVE = 0x08;
constexpr uint8_t B_BINARY = 0x04;
constexpr uint8_t B_24_HOURS = 0x02;
constexpr uint8_t B_QUIET = B_BINARY | B_24_HOURS;
constexpr uint8_t B_TICKING = B_QUIET | B_PERIODIC_INTERRUPT | B_SQUARE_WAVE;

constexpr int USUAL_HZ = 256;

// Register A for a periodic interrupt at that rate; 0 if the chip has none such.
constexpr uint8_t rate_setting(int rate)
{
    if (rate < 32 || rate > 32768 || !powerof2(rate))
        return 0;
    // The two highest need the fast time base, which is setting 0.
    return rate <= 8192 ? A_BASE_32_KHZ | (16 - ilog2(rate)) : ilog2(rate) - 13;
}
static_assert(rate_setting(USUAL_HZ) == 0x28 && rate_setting(8192) == 0x23 && rate_setting(32768) == 0x02);

struct mcclock_chip {
    vaddr_t base;
    volatile uint8_t& operator[](mc_register n) const
    {
        return *reinterpret_cast<volatile uint8_t*>(base + n * sizeof(uint32_t));
    }
};

struct mcclock {
    device* dev;
    mcclock_chip chip;
    todr_chip todr;
};

mcclock* the_clock;

// The firmware wants the chip to say 1972, a leap year, so the chip holds only the time since New Year.

constexpr unsigned CHIP_YEAR = 1972;

time_t start_of_year(uint64_t year)
{
    const clock_ymdhms date = {.year = year, .month = 1, .day = 1};
    return clock_ymdhms_to_secs(&date);
}

clock_ymdhms read_date(const mcclock_chip& chip)
{
    spl_guard quiet(IPL_SCHED);
    while (chip[MC_A] & A_UPDATING)
        continue;
    return {.year = CHIP_YEAR,
            .month = chip[MC_MONTH],
            .day = chip[MC_DAY],
            .hour = chip[MC_HOUR],
            .minute = chip[MC_MINUTE],
            .second = chip[MC_SECOND]};
}

// The year is the first that does not put the time well before the file system's.
int mcclock_get(todr_chip* todr, timeval* tv)
{
    constexpr time_t TOLERANCE = 2 * 24 * 60 * 60 - 1;
    const clock_ymdhms date = read_date(static_cast<mcclock*>(todr->cookie)->chip);
    if (date.day < 1 || date.day > clock_days_in_month(date.year, date.month) || date.hour > 23 ||
        date.minute > 59 || date.second > 59)
        return EINVAL;

    const time_t since_new_year = clock_ymdhms_to_secs(&date) - start_of_year(CHIP_YEAR);
    const time_t earliest = max(todr->base_time - TOLERANCE, start_of_year(CHIP_YEAR));
    clock_ymdhms reference;
    TRY(clock_secs_to_ymdhms(earliest, &reference));
    time_t seconds = start_of_year(reference.year) + since_new_year;
    if (seconds < earliest)
        seconds = start_of_year(reference.year + 1) + since_new_year;
    *tv = {seconds, 0};
    return 0;
}

int mcclock_set(todr_chip* todr, const timeval* tv)
{
    clock_ymdhms date;
    TRY(clock_secs_to_ymdhms(tv->tv_sec, &date));
    TRY(clock_secs_to_ymdhms(tv->tv_sec - start_of_year(date.year) + start_of_year(CHIP_YEAR), &date));

    const mcclock_chip& chip = static_cast<mcclock*>(todr->cookie)->chip;
    spl_guard quiet(IPL_SCHED);
    const uint8_t running = chip[MC_B] & ~B_STOP_UPDATES;
    chip[MC_B] = running | B_STOP_UPDATES;
    chip[MC_SECOND] = date.second;
    chip[MC_MINUTE] = date.minute;
    chip[MC_HOUR] = date.hour;
    chip[MC_WEEKDAY] = date.weekday;
    chip[MC_DAY] = date.day;
    chip[MC_MONTH] = date.month;
    chip[MC_YEAR] = CHIP_YEAR % 100;
    chip[MC_B] = running;
    return 0;
}

void mcclock_init(mcclock* sc)
{
    if (!rate_setting(hz)) {
        printf("%s: Cannot get %d Hz clock; using %d Hz\n", device_xname(sc->dev), hz, USUAL_HZ);
        hz = USUAL_HZ;
    }
    sc->chip[MC_A] = rate_setting(hz);
    sc->chip[MC_B] = B_TICKING;
}

// Both buses describe a child by its name and address.

template <typename Args>
int mcclock_match(device*, cfdata*, void* aux)
{
    const auto* args = static_cast<Args*>(aux);
    return strcmp(args->name, "mc146818") == 0 && !badaddr(args->address, sizeof(uint32_t));
}

template <typename Args>
void mcclock_attach(device*, device* self, void* aux)
{
    auto* sc = device_private<mcclock>(self);
    *sc = {.dev = self,
           .chip = {static_cast<Args*>(aux)->address},
           .todr = {.cookie = sc, .gettime = mcclock_get, .settime = mcclock_set}};
    aprint_normal(": mc146818 or compatible\n");
    sc->chip[MC_B] = B_QUIET;
    if (std::exchange(the_clock, sc))
        panic("clockattach: multiple clocks");
    todr_attach(&sc->todr);
}

template <typename Args>
constexpr cfattach attachment(const char* name)
{
    return {.name = name,
            .private_size = sizeof(mcclock),
            .match = mcclock_match<Args>,
            .attach = mcclock_attach<Args>};
}

// Calibration

struct speed_class {
    unsigned count_below;
    unsigned mhz;
    int delay_turns;
};

constexpr speed_class mips1_speeds[] = {
    {5100, 12, 8},   {6700, 15, 8},   {8800, 20, 11},  {11300, 25, 13}, {14000, 33, 19},      {15000, 36, 21},
    {16000, 40, 23}, {18800, 45, 25}, {21000, 50, 29}, {26000, 60, 35}, {UINT32_MAX, 70, 40},
};

constexpr speed_class mips3_speeds[] = {
    {18100, 45, 20}, {21000, 50, 25}, {25315, 60, 27}, {28497, 67, 33}, {31500, 75, 38},
};

// 0, with the delay loop left as it is, for a processor faster than any in the table.
template <size_t N>
unsigned mips_mcclock_to_mhz(const speed_class (&speeds)[N], unsigned count)
{
    for (const speed_class& speed : speeds) {
        if (count < speed.count_below) {
            cpuspeed = speed.delay_turns;
            return speed.mhz;
        }
    }
    return 0;
}

unsigned mips_mcclock_tickloop(vaddr_t base, uint32_t cause_bit)
{
    const auto passes_until = cpu_is_mips3() ? mips_mcclock_loop_with_clock : mips_mcclock_loop_without_clock;
    mcclock_acknowledge(base);
    passes_until(cause_bit);
    mcclock_acknowledge(base);
    const unsigned count = passes_until(cause_bit);
    mcclock_acknowledge(base);
    return count;
}

} // namespace

constinit cfattach mcclock_ioasic_ca = attachment<ioasic_child_args>("mcclock_ioasic");
constinit cfattach mcclock_ibus_ca = attachment<ibus_child_args>("mcclock_ibus");

void mcclock_acknowledge(vaddr_t base) { [[maybe_unused]] const uint8_t flags = mcclock_chip{base}[MC_C]; }

void cpu_initclocks()
{
    if (!the_clock)
        panic("cpu_initclocks: no clock attached");
    mcclock_init(the_clock);
    tick = 1'000'000 / hz;
    platform.tc_init();
}

void setstatclockrate(int) {} // there is no separate statistics clock

unsigned mc_cpuspeed(vaddr_t base, uint32_t cause_bit)
{
    const mcclock_chip chip = {base};
    unsigned count;
    {
        spl_guard quiet(IPL_HIGH);
        const uint8_t a = chip[MC_A], b = chip[MC_B];
        chip[MC_A] = rate_setting(USUAL_HZ);
        chip[MC_B] = B_TICKING;
        count = mips_mcclock_tickloop(base, cause_bit);
        chip[MC_A] = a;
        chip[MC_B] = b;
    }

    if (cpu_is_mips3() && count < mips3_speeds[0].count_below)
        printf("mcclock loop count %d too low for r4000\n", count);
    mips_options.cpu_mhz =
        cpu_is_mips3() ? mips_mcclock_to_mhz(mips3_speeds, count) : mips_mcclock_to_mhz(mips1_speeds, count);
    return count;
}

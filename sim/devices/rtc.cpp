/*
 * Keeps the time in the guest-visible registers themselves: once a second count_second() decodes
 * them, adds a second and stores them again. Two more timers raise periodic events, one at the
 * rate in register A and one at random moments. Events go through flag(), which gathers them in
 * register C and drives the interrupt line until the guest reads that register.
 */
#include "devices/rtc.h"

#include <utility>

namespace decsim {
namespace {

enum { seconds = 0, minutes = 2, hours = 4, weekday = 6, day, month, year, reg_a, reg_b, reg_c, reg_d };

constexpr uint8_t update_in_progress = 0x80, time_base_32khz = 0x20, rate_mask = 0x0f;
constexpr uint8_t hold_updates = 0x80, binary = 0x04, hours_24 = 0x02, square_wave = 0x08;
// Register C flags these events, and the same bits of register B let them interrupt.
constexpr uint8_t periodic = 0x40, alarm = 0x20, update_ended = 0x10,
                  all_events = periodic | alarm | update_ended;
constexpr uint8_t interrupting = 0x80;
constexpr uint8_t battery_good = 0x80;

constexpr unsigned update_warning_microseconds = 244;
constexpr int base_year = 72;

// Gives ticks per second, or 0 for none. Select 6 gives 32768 >> 5 = 1024, and select 1 gives
// 32768 >> 7 = 256, as select 8 does.
unsigned periodic_rate(unsigned select)
{
    constexpr unsigned crystal = 32768;
    if (select == 0)
        return 0;
    return crystal >> (select <= 2 ? select + 6 : select - 1); // 1 and 2 repeat 8 and 9 with this crystal
}

} // namespace

rtc::rtc(timeline& time, time_t date, irq_line interrupt)
    : time_(time), interrupt_(std::move(interrupt)), second_(time, [this] { count_second(); }),
      tick_(time,
            [this] {
                flag(periodic);
                schedule_tick();
            }),
      extra_tick_(time, [this] {
          flag(periodic);
          schedule_extra_tick();
      })
{
    registers_[reg_a] = time_base_32khz;
    // Register B has to be set before set_date(), because store_time() looks there for the number
    // format.
    registers_[reg_b] = binary | hours_24;
    registers_[reg_d] = battery_good;
    set_date(date);
    second_.start(time_.hz);
}

void rtc::set_date(time_t date)
{
    tm fields;
    gmtime_r(&date, &fields);
    fields.tm_year = base_year;
    fields.tm_mon = 0;
    // The day of the year becomes a day of January, which timegm() carries into the right month.
    // For 1 March 2023 tm_yday is 59, so day 60 of 1972 comes out as 29 February. As 1972 has 366
    // days, the date stays within it.
    fields.tm_mday = fields.tm_yday + 1;
    timegm(&fields);
    store_time(fields);
}

void rtc::reset()
{
    // Only the enables and pending flags go; the time and the rate stay, and flag(0) lets the
    // interrupt line drop.
    registers_[reg_b] &= ~(all_events | square_wave);
    registers_[reg_c] = 0;
    flag(0);
}

void rtc::store_time(const tm& time)
{
    const auto encode = [&](int value) {
        // In BCD 59 becomes 5 * 16 + 9 = 0x59.
        return registers_[reg_b] & binary ? value : value / 10 * 16 + value % 10;
    };
    registers_[seconds] = encode(time.tm_sec);
    registers_[minutes] = encode(time.tm_min);
    registers_[hours] = encode(time.tm_hour);
    registers_[weekday] = encode(time.tm_wday + 1);
    registers_[day] = encode(time.tm_mday);
    registers_[month] = encode(time.tm_mon + 1);
    registers_[year] = encode(time.tm_year % 100);
}

void rtc::count_second()
{
    // Restarted before the check below, so that the timer goes on while the guest holds updates.
    // It aims at a whole second of machine time, the same boundary from which read() works out
    // update_in_progress.
    second_.start_at((time_.ticks(1) + 1) * time_.hz);
    if (registers_[reg_b] & hold_updates)
        return;
    const auto decode = [&](unsigned number) {
        const int value = registers_[number];
        return registers_[reg_b] & binary ? value : value / 16 * 10 + value % 16;
    };
    tm time = {};
    time.tm_sec = decode(seconds) + 1;
    time.tm_min = decode(minutes);
    time.tm_hour = decode(hours);
    time.tm_mday = decode(day);
    time.tm_mon = decode(month) - 1;
    time.tm_year = 100 + decode(year); // a century in which every fourth year is a leap year, as for the chip
    // Carries the added second through to the year and works out the weekday. Year 99 is passed as
    // 199, may become 200, and is stored as 0.
    timegm(&time);
    store_time(time);
    flag(update_ended);
}

void rtc::schedule_tick()
{
    // Aims at the next numbered tick of this rate rather than a fixed delay from now, so rounding
    // does not add up.
    if (const unsigned rate = periodic_rate(registers_[reg_a] & rate_mask))
        tick_.start_at(time_.time_of_tick(time_.ticks(rate) + 1, rate));
    else
        tick_.stop();
}

void rtc::schedule_extra_tick()
{
    if (extra_spacing_)
        extra_tick_.start(1 + random_() % (2 * extra_spacing_));
    else
        extra_tick_.stop();
}

void rtc::inject_ticks(uint32_t seed, cycles spacing)
{
    random_.seed(seed);
    extra_spacing_ = spacing;
    schedule_extra_tick();
}

// Works out the interrupt bit afresh from the flags and their enables, so flag(0) serves after
// either has changed. With periodic pending but not enabled, register C holds 0x40; enabling it
// makes that 0xc0 and raises the line at once.
void rtc::flag(uint8_t events)
{
    uint8_t& flags = registers_[reg_c];
    flags |= events;
    assign_bits(flags, interrupting, flags & registers_[reg_b] & all_events);
    interrupt_(flags & interrupting);
}

uint32_t rtc::read(uint32_t offset)
{
    const unsigned number = offset / sizeof(uint32_t) % register_count;
    // A probe for the chip reads its first register; reading the time reads the others too.
    if (number > seconds && number <= year && host_time_)
        set_date(std::exchange(host_time_, nullptr)());
    uint8_t value = registers_[number];
    // Shown during the last 244 microseconds before the next second. It is worked out at each read
    // and never stored.
    if (number == reg_a && !(registers_[reg_b] & hold_updates) &&
        time_.hz - time_.now % time_.hz <= time_.from_microseconds(update_warning_microseconds))
        value |= update_in_progress;
    // Reading acknowledges: value already holds the old flags, so they can be cleared and the line
    // dropped.
    if (number == reg_c) {
        registers_[reg_c] = 0;
        flag(0);
    }
    return value;
}

void rtc::write(uint32_t offset, uint32_t value, uint32_t)
{
    const unsigned number = offset / sizeof(uint32_t) % register_count;
    if (number == reg_c || number == reg_d)
        return;
    if (number <= year)
        host_time_ = nullptr;
    registers_[number] = number == reg_a ? value & ~update_in_progress : value;
    if (number == reg_a)
        schedule_tick();
    if (number == reg_b)
        flag(0);
}

} // namespace decsim

/*
 * Pieces from which the boards' wiring functions are put together. Each function creates its parts
 * through the machine, which keeps them alive, so the commands and register callbacks made here
 * can hold plain references to them. Interrupts leave through the `irq_line` that the caller
 * passes in, and test commands raise conditions that the guest then sees in registers or as
 * interrupts.
 */
#include "boards/wiring.h"

#include "core/error.h"
#include "devices/dc7085.h"
#include "devices/rtc.h"

namespace decsim {
namespace {

constexpr uint32_t word = sizeof(uint32_t);

class ecc_controller : public part {
public:
    explicit ecc_controller(irq_line interrupt) : interrupt_(std::move(interrupt)) {}

    void reset() override { clear_address(); }

    // Forgets the address and drops the interrupt, but leaves the syndrome, which has a register
    // of its own.
    void clear_address()
    {
        address = 0;
        interrupt_(false);
    }

    // A processor read of that word went wrong.
    void report(uint32_t physical, bool corrected)
    {
        constexpr uint32_t valid = 1u << 31, by_processor = 1 << 30, ecc_error = 1 << 28;
        constexpr uint32_t column = 0xfff, pipeline_lead = 5;
        constexpr uint32_t low_word_corrected = 1 << 7, high_word_corrected = 1 << 23, some_syndrome = 0x4f;
        // The column, the low 12 bits, is reported 5 words ahead and wraps without a carry into
        // the bits above: address 0x1000 is word 0x400 and gives 0x405, while 0x3ffc is word 0xfff
        // and gives 0x004.
        const uint32_t word_address = physical / word;
        address = valid | by_processor | ecc_error |
                  merge_lanes(word_address, word_address + pipeline_lead, column);
        syndrome = some_syndrome;
        // An odd word address is the high half of a 64-bit pair, so 0x1004 sets bit 23 and 0x1000
        // bit 7.
        if (corrected)
            syndrome |= word_address % 2 ? high_word_corrected : low_word_corrected;
        interrupt_(true);
    }

    uint32_t address = 0, syndrome = 0;

private:
    irq_line interrupt_;
};

class button : public part {
public:
    button(timeline& time, irq_line interrupt)
        : interrupt_(std::move(interrupt)), release_(time, [this] { reset(); })
    {}

    void reset() override { interrupt_(false); }

    void press()
    {
        constexpr unsigned microseconds_held = 1000;
        interrupt_(true);
        // The timer's action is `reset`, which lowers the line. A second press during the hold
        // moves the release later, since a timer has a single due time.
        release_.start_microseconds(microseconds_held);
    }

private:
    irq_line interrupt_;
    timer release_;
};

} // namespace

rtc& add_clock(machine& m, uint32_t base, irq_line interrupt)
{
    rtc& clock =
        m.add_at<rtc>(base, rtc::register_count * word, m.time, m.options.date, std::move(interrupt));
    if (m.options.date_from_host)
        clock.take_host_time_when_read([] { return std::time(nullptr); });
    m.clock = &clock;
    m.commands["inject-interrupts"] = [&clock](arguments& args) {
        // Read in a statement of its own, because C++ leaves the order of evaluating a call's
        // arguments open and the seed comes first.
        const uint32_t seed = args.number();
        clock.inject_ticks(seed, args.number());
        return "";
    };
    return clock;
}

void add_dc7085(machine& m, uint32_t base, unsigned console_line, irq_line interrupt)
{
    std::array<serial_line*, dc7085::line_count> lines;
    for (unsigned number = 0; number < lines.size(); number++)
        lines[number] = &m.add_line(format("dc%u", number));
    // An alias for a line already added, so both names reach the same object.
    m.lines["console"] = lines[console_line];
    m.add_at<dc7085>(base, dc7085::window_size, m.time, lines, console_line, std::move(interrupt));
}

void add_ecc_controller(machine& m, uint32_t address_register, uint32_t syndrome_register, irq_line interrupt)
{
    ecc_controller& ecc = m.add<ecc_controller>(std::move(interrupt));
    // Writing any value acknowledges the error, as the callback ignores what is written.
    m.add_at<board_register>(
        address_register, word, [&ecc] { return ecc.address; }, [&ecc](uint32_t) { ecc.clear_address(); });
    m.add_at<board_register>(
        syndrome_register, word, [&ecc] { return ecc.syndrome; }, [&ecc](uint32_t) { ecc.syndrome = 0; });
    m.commands["memory-error"] = [&ecc](arguments& args) {
        const uint32_t physical = args.number();
        // `empty` is asked first because `word` throws when nothing is left.
        ecc.report(physical, !args.empty() && args.word() == "corrected");
        return "";
    };
}

void add_latch(machine& m, uint32_t base, uint32_t initial)
{
    // Set once, with all lanes open; a machine reset does not bring the initial value back.
    m.add_at<memory_device>(base, word, word, memory_device::writable).write(0, initial, ~0u);
}

void add_placeholder(machine& m, uint32_t base, uint32_t size)
{
    // Reads give zero, and writes are dropped.
    m.add_at<memory_device>(base, size, word, memory_device::read_only);
}

void add_button(machine& m, const std::string& command, irq_line interrupt)
{
    button& b = m.add<button>(m.time, std::move(interrupt));
    m.commands[command] = [&b](arguments&) {
        b.press();
        return "";
    };
}

void add_thermostat(machine& m, irq_line warning)
{
    m.commands["overheat"] = [warning](arguments& args) {
        // Any nonzero number raises the warning, which stays until the command is given again with
        // 0.
        warning(args.number());
        return "";
    };
}

} // namespace decsim

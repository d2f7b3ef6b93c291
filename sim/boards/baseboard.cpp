// The DECstation 3100 and the DECsystem 5100, whose devices sit at fixed addresses on the board.
#include "boards/wiring.h"
#include "devices/framebuffers.h"
#include "devices/sii.h"

namespace decsim {
namespace {

constexpr uint32_t ethernet_base = 0x18000000, ethernet_buffer_base = 0x19000000, serial_base = 0x1c000000,
                   clock_base = 0x1d000000, control_register = 0x1e000000;
constexpr uint32_t scsi_base = 0x1a000000, scsi_buffer_base = 0x1b000000;
constexpr uint32_t device_spacing = 0x1000000;

// The 3100's status register, and the address of the last write that went nowhere.
class control_3100 : public device {
public:
    static constexpr uint32_t error_address_register = 0x17000000;

    control_3100(irq_line interrupt, bool monochrome)
        : interrupt_(std::move(interrupt)), monochrome_(monochrome ? monochrome_screen : 0)
    {}

    // Clears the error by the same path as software does, which also lowers the interrupt. The
    // reported address is kept.
    void reset() override { write(0, memory_error, ~0u); }
    uint32_t read(uint32_t) override { return status_ | monochrome_; }

    void write(uint32_t, uint32_t value, uint32_t) override
    {
        // Writing a one clears the error bit, and a zero leaves it alone. With status_ at 0x400,
        // writing 0x400 gives 0 and drops the line, while writing 0 keeps it raised.
        status_ &= ~(value & memory_error);
        interrupt_(status_ & memory_error);
    }

    void report(uint32_t address)
    {
        // The address is stored before the interrupt rises, so whoever answers it finds the
        // matching value. A second report replaces the first address even if the error was not yet
        // cleared.
        error_address = address;
        status_ |= memory_error;
        interrupt_(true);
    }

    uint32_t error_address = 0;

private:
    static constexpr uint32_t memory_error = 0x400, monochrome_screen = 0x800;

    irq_line interrupt_;
    const uint32_t monochrome_;
    uint32_t status_ = 0;
};

// The 5100's interrupt register, which shows the sources that share each processor line.
class control_5100 : public device {
public:
    static constexpr uint32_t serial = 0x100, scsi = 0x800, ethernet = 0x1000, bad_write = 0x2000;

    explicit control_5100(cpu& processor) : processor_(processor) {}

    // input() returns a function, which is called at once. Just the latched bad_write bit is
    // cleared; the other bits mirror the lines of devices and change when those do.
    void reset() override { input(bad_write)(false); }
    uint32_t read(uint32_t) override { return status_; }

    void write(uint32_t, uint32_t value, uint32_t) override
    {
        // bad_write is the one bit that a write can clear, by writing a one to it.
        if (value & bad_write)
            input(bad_write)(false);
    }

    // Makes the line that a source drives. The function keeps a pointer to this object, which must
    // therefore outlive the devices that hold it.
    irq_line input(uint32_t bit)
    {
        return [this, bit](bool level) {
            constexpr unsigned line_serial = 0, line_scsi = 1, line_memory = 3;
            assign_bits(status_, bit, level);
            processor_.set_interrupt(line_serial, status_ & serial);
            processor_.set_interrupt(line_scsi, status_ & (scsi | ethernet));
            processor_.set_interrupt(line_memory, status_ & bad_write);
        };
    }

private:
    cpu& processor_;
    uint32_t status_ = 0;
};

// The SII controller and its buffer RAM, of which each word holds this many bytes.
void add_scsi(machine& m, unsigned bytes_per_word, irq_line interrupt)
{
    auto& buffer = m.add_at<sii_buffer>(scsi_buffer_base, sii_buffer::window_size, bytes_per_word);
    auto& chip =
        m.add_at<sii>(scsi_base, sii::window_size, m.time, m.add_scsi_bus(), buffer, std::move(interrupt));
    // The command switches the flag on, and nothing here switches it off again.
    m.commands["sii-unsteady"] = [&chip](arguments&) {
        chip.unsteady = true;
        return std::string();
    };
}

} // namespace

void wire_3100(machine& m)
{
    constexpr unsigned line_scsi = 0, line_ethernet = 1, line_serial = 2, line_clock = 3, line_memory = 4;
    constexpr unsigned console_line = 3;
    auto& control = m.add_at<control_3100>(control_register, sizeof(uint32_t),
                                           m.processor.interrupt_line(line_memory), m.options.monochrome);
    // The function reads the field at the time of the access, so the register shows the latest
    // report and not the value at wiring time.
    m.add_at<board_register>(control_3100::error_address_register, sizeof(uint32_t),
                             [&control] { return control.error_address; });
    m.commands["memory-error"] = [&control](arguments& args) {
        control.report(args.number());
        return "";
    };
    add_scsi(m, sizeof(uint16_t), m.processor.interrupt_line(line_scsi));
    add_dc7085(m, serial_base, console_line, m.processor.interrupt_line(line_serial));
    add_serial_input(m, "dc0", "dc1");
    // The clock is made first because add_board_lance() needs it: it maps a device at the same
    // clock_base that combines the clock with the station address ROM and passes writes on to the
    // clock.
    rtc& clock = add_clock(m, clock_base, m.processor.interrupt_line(line_clock));
    add_board_lance(m, ethernet_base, ethernet_buffer_base, clock_base, clock,
                    m.processor.interrupt_line(line_ethernet));

    auto& shown = m.add<pm_screen>(m.options.monochrome);
    // The size of the window follows the screen that was built: the monochrome one gets a quarter
    // of the space of the colour one.
    m.bus.map(pm_screen::memory_base, shown.monochrome() ? 0x40000 : 0x100000, shown.memory());
    m.bus.map(pm_screen::plane_mask_base, sizeof(uint32_t), shown.plane_mask());
    m.bus.map(pm_screen::cursor_base, 0x40, shown.cursor());
    m.bus.map(pm_screen::colour_map_base, 0x20, shown.colour_map());
    m.screens.push_back(&shown);
}

void wire_5100(machine& m)
{
    constexpr unsigned line_clock = 2, line_button = 4;
    constexpr unsigned console_line = 0;
    auto& control = m.add_at<control_5100>(control_register, sizeof(uint32_t), m.processor);
    // The address is dropped, as this board's control device records just the fact of a bad write.
    // The hook holds its own copy of the line function.
    m.bus.on_lost_write = [report = control.input(control_5100::bad_write)](uint32_t) { report(true); };
    m.commands["memory-error"] = [&m](arguments& args) {
        m.bus.on_lost_write(args.number());
        return "";
    };
    // SCSI, serial and Ethernet go through the control register, so that software can tell apart
    // the sources on a shared line. The clock and the halt button drive processor lines of their
    // own.
    add_scsi(m, sizeof(uint32_t), control.input(control_5100::scsi));
    add_dc7085(m, serial_base, console_line, control.input(control_5100::serial));
    rtc& clock = add_clock(m, clock_base, m.processor.interrupt_line(line_clock));
    add_board_lance(m, ethernet_base, ethernet_buffer_base, clock_base, clock,
                    control.input(control_5100::ethernet));
    add_button(m, "halt-button", m.processor.interrupt_line(line_button));
}

} // namespace decsim

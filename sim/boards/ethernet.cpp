// Where each board and card puts its LANCE, its buffer memory and its station address ROM.
#include "boards/wiring.h"
#include "devices/ioasic.h"
#include "devices/lance_memory.h"
#include "devices/rtc.h"

namespace decsim {
namespace {

constexpr uint32_t word = sizeof(uint32_t);

// The clock's words, whose second byte lane holds the station address ROM.
class clock_and_address : public device {
public:
    static constexpr uint32_t window_size = ethernet_address_size * word;
    static constexpr unsigned rom_lane = 1;

    clock_and_address(rtc& clock, address_rom& rom) : clock_(clock), rom_(rom) {}

    uint32_t read(uint32_t offset) override
    {
        constexpr uint32_t clock_lane = 0xff;
        // Cutting the clock's word down to its own lane keeps it out of the address byte. The ROM
        // is built with rom_lane, so its byte can simply be joined by OR.
        return (clock_.read(offset) & clock_lane) | rom_.read(offset);
    }
    void write(uint32_t offset, uint32_t value, uint32_t lanes) override
    {
        // Writes go to the clock alone, which leaves the station address as it is.
        clock_.write(offset, value, lanes);
    }

private:
    rtc& clock_;
    address_rom& rom_;
};

// The register window repeats through the space that the board decodes for the chip.
constexpr uint32_t board_register_space = 0x1000000;

} // namespace

void add_ethernet_port(machine& m, const std::string& where, am7990& chip, address_rom& rom, unsigned number)
{
    constexpr mac_address vendor_prefix = {0x08, 0x00, 0x2b, 0, 0, 0};
    mac_address mac = vendor_prefix;
    // The number sets the last byte. Cards in slots 0 to 2 get 1 to 3, and the IOASIC's built-in
    // port, numbered 3, gets 4, so they do not clash within one machine.
    mac.back() = number + 1;
    m.ethernet[where] = {&chip, &rom, mac};
}

void add_board_lance(machine& m, uint32_t registers, uint32_t buffer_base, uint32_t clock_base, rtc& clock,
                     irq_line interrupt)
{
    // The processor and the chip share this buffer: the bus maps its RAM, and the chip is given
    // the object itself.
    auto& buffer = m.add<gapped_buffer>();
    m.bus.map(buffer_base, gapped_buffer::window_size, buffer.ram());
    auto& chip = m.add_at<am7990>(registers, board_register_space, m.time, buffer, std::move(interrupt));
    // Added without an address of its own, because software reaches it through the clock's words.
    auto& rom = m.add<address_rom>(clock_and_address::rom_lane);
    // Covers the window at clock_base where the caller has already put the clock, so it has to be
    // added after it.
    m.add_at<clock_and_address>(clock_base, clock_and_address::window_size, clock, rom);
    add_ethernet_port(m, "builtin", chip, rom, 0);
}

void add_ioasic_lance(machine& m, uint32_t ioasic_base, ioasic& io, irq_line interrupt)
{
    constexpr uint32_t address_rom_offset = 0x80000, register_space = 0x40000;
    auto& buffer = m.add<ioasic_buffer>(io, m.bus);
    auto& chip = m.add_at<am7990>(ioasic_base + ioasic::ethernet_offset, register_space, m.time, buffer,
                                  std::move(interrupt));
    // Here the ROM has its own window and uses lane 0, as it shares no words with the clock.
    auto& rom = m.add_at<address_rom>(ioasic_base + address_rom_offset, address_rom::window_size, 0);
    add_ethernet_port(m, "builtin", chip, rom, 3);
}

void add_pmad_aa(machine& m, unsigned slot, const std::string& where)
{
    // The slot's entry in m.slots must be filled in before this call. The card brings its own chip
    // and ROM, which are then registered under the caller's name.
    const machine::option_slot& place = m.slots[slot];
    auto& card = m.add_at<pmad_aa>(place.base, place.size, m.time, place.interrupt);
    add_ethernet_port(m, where, card.chip(), card.rom(), slot);
}

} // namespace decsim

/*
 * Turns a card's name, with optional settings after a colon, into a device mapped at its slot's
 * address. add_card() checks the request against the machine's slots and then tries the known
 * names in turn; a name that none of them takes ends as a bare_card, which has just a ROM. SCSI
 * cards get their buses from the machine, and framebuffers also join its list of screens. Cards
 * from the factory functions arrive as pointers, so held_card wraps them for add_at(). The TC-USB
 * card alone takes settings, and several of them share one command by chaining their handlers.
 */
#include "boards/cards.h"
#include "boards/wiring.h"

#include "core/error.h"
#include "devices/framebuffers.h"
#include "devices/option_rom.h"
#include "devices/pmaz.h"
#include "devices/stic.h"
#include "devices/tcds.h"
#include "usb/bus.h"

#include <sstream>

namespace decsim {
namespace {

class bare_card : public device {
public:
    explicit bare_card(std::string name) : name_(std::move(name)) {}

    // The ROM repeats through the slot: offset 0x40004 reads the same word as offset 4.
    uint32_t read(uint32_t offset) override { return option_rom_word(name_.c_str(), offset % rom_size); }
    void write(uint32_t, uint32_t, uint32_t) override {}

private:
    static constexpr uint32_t rom_size = 0x40000;

    std::string name_;
};

// Owns a card that is made elsewhere.
class held_card : public device {
public:
    explicit held_card(std::unique_ptr<device> card) : card_(std::move(card)) {}

    void reset() override { card_->reset(); }
    uint32_t read(uint32_t offset) override { return card_->read(offset); }
    void write(uint32_t offset, uint32_t value, uint32_t lanes) override
    {
        card_->write(offset, value, lanes);
    }
    // Passed on like the accesses, because only the wrapped card can tell which of its offsets
    // qualify.
    bool can_poll(uint32_t offset) const override { return card_->can_poll(offset); }

private:
    std::unique_ptr<device> card_;
};

// The TC-USB option: an SL811HS host controller, a bank of eight switches and eight general-purpose pins.
// The chip's two byte registers are the low lanes of the first two words.
class tc_usb : public device {
public:
    tc_usb(machine& m, irq_line interrupt, uint8_t switches, uint8_t revision)
        : chip_(m.time, std::move(interrupt), revision), bus_(m.time, chip_), switches_(switches)
    {}

    usb_bus& bus() { return bus_; }
    void set_inputs(uint8_t levels) { inputs_ = levels; }
    std::string pins() const
    {
        return format("direction=0x%02x output=0x%02x input=0x%02x", direction_, output_, input_word());
    }

    void reset() override
    {
        // Releases the chip before resetting it, since software may have left it held through the
        // control register. inputs_ survives, as those levels are set from outside the card.
        chip_.hold_reset(false);
        chip_.reset();
        direction_ = output_ = 0;
    }

    uint32_t read(uint32_t offset) override
    {
        // The ROM is tested first because it covers a range, while the registers below it are
        // matched by exact offset. Offset 0x3c0004 is ROM offset 4.
        if (offset >= rom_offset)
            return option_rom_word(name, offset - rom_offset);
        switch (offset) {
        case address_register:
            return chip_.read_address();
        case data_register:
            return chip_.read_data();
        case control_register:
            return switches_;
        case direction_register:
            return direction_;
        case input_register:
            return input_word();
        case output_register:
            return output_;
        default:
            return 0;
        }
    }

    void write(uint32_t offset, uint32_t value, uint32_t lanes) override
    {
        constexpr uint8_t running = 0x80;
        // The registers are one byte wide and sit in the low lane, so a write that does not touch
        // that lane must not reach the chip or the pins.
        if (!(lanes & 0xff))
            return;
        value &= pin_mask;
        switch (offset) {
        case address_register:
            chip_.write_address(value);
            break;
        case data_register:
            chip_.write_data(value);
            break;
        case control_register:
            // The offset that reads as the switches controls the chip's reset when written: 0x80
            // lets the chip run and 0 holds it in reset.
            chip_.hold_reset(!(value & running));
            break;
        case direction_register:
            direction_ = value;
            break;
        case output_register:
            output_ = value;
            break;
        default:
            break;
        }
    }

    static constexpr const char* name = "TC-USB";

private:
    static constexpr uint32_t address_register = 0x00, data_register = 0x04, control_register = 0x80,
                              direction_register = 0x84, input_register = 0x88, output_register = 0x8c,
                              rom_offset = 0x3c0000;
    static constexpr uint32_t pin_mask = 0xff;

    // An output pin reads back what it drives.
    uint8_t input_word() const { return (output_ & direction_) | (inputs_ & ~direction_); }

    // The chip must be declared before the bus, because members are built in this order and bus_
    // is constructed with chip_.
    sl811hs chip_;
    usb_bus bus_;
    const uint8_t switches_;
    // A set bit in direction_ makes the pin an output. With direction_ 0x0f, output_ 0x35 and
    // inputs_ 0xa2, input_word() gives 0x05 | 0xa0 = 0xa5.
    uint8_t direction_ = 0, output_ = 0, inputs_ = 0;
};

// SWITCHES and REVISION of "switches=9,revision=1".
void add_tc_usb(machine& m, unsigned number, const machine::option_slot& slot, const std::string& settings)
{
    constexpr unsigned default_revision = 2, most_revision = 15, most_switches = 15;
    unsigned long switches = 0, revision = default_revision;
    // Empty settings yield no item, so switches stays 0 and revision 2. If a key is repeated, the
    // last value wins.
    std::istringstream items(settings);
    for (std::string item; std::getline(items, item, ',');) {
        const size_t equals = item.find('=');
        const std::string key = item.substr(0, equals),
                          value = equals == std::string::npos ? "" : item.substr(equals + 1);
        char* end;
        // Base 0 also takes hexadecimal and octal, so "0x9" is 9 and "010" is 8. A leftover
        // character, as in "9x", leaves *end nonzero and is refused below.
        const unsigned long n = std::strtoul(value.c_str(), &end, 0);
        if (value.empty() || *end || (key != "switches" && key != "revision"))
            throw user_error("TC-USB takes switches=N and revision=R, not " + item);
        (key == "switches" ? switches : revision) = n;
    }
    // Checked while the values are still unsigned long: narrowed to uint8_t first, 256 would pass
    // as 0. A value of "-1" wraps to a huge number and is refused here too.
    if (switches > most_switches || revision > most_revision)
        throw user_error("TC-USB has four switches and a revision from 0 to 15");
    tc_usb& card = m.add_at<tc_usb>(slot.base, slot.size, m, slot.interrupt, switches, revision);
    // The first card becomes the machine's USB bus, with its commands, screens and the lines acm0
    // to acm3. A later card still gets its own bus, but none of these.
    if (!m.usb) {
        m.usb = &card.bus();
        card.bus().add_commands(m.commands);
        card.bus().screens = &m.screens;
        constexpr unsigned modem_lines = 4;
        for (unsigned n = 0; n < modem_lines; n++)
            card.bus().serial_lines.push_back(&m.add_line(format("acm%u", n)));
    }
    const std::string gpio = "usb-gpio";
    // Keeps a copy of the handler of the card added before, or an empty function for the first
    // card, so that replacing the command does not cut off earlier cards.
    auto previous = m.commands[gpio];
    m.commands[gpio] = [&card, number, previous](arguments& args) {
        const std::string word = args.word();
        if (arguments(word).number() != number) {
            if (!previous)
                throw user_error("there is no TC-USB card in slot " + word);
            // The slot number has already been taken from args, so it is put back for the earlier
            // handler. With cards added in slots 0 and 2, "usb-gpio 0 0x0f" reaches slot 2's
            // handler first, which passes "0 0x0f" on.
            arguments again(word + " " + args.rest());
            return previous(again);
        }
        // The levels are optional; without them the command just reports the pins.
        if (!args.empty())
            card.set_inputs(args.number());
        return card.pins();
    };
}

} // namespace

void add_card(machine& m, unsigned number, const std::string& given)
{
    const size_t colon = given.find(':');
    const std::string name = given.substr(0, colon),
                      settings = colon == std::string::npos ? "" : given.substr(colon + 1);
    // The colon itself is refused, so "PMAZ-AA:" fails even with nothing after it.
    if (name != tc_usb::name && colon != std::string::npos)
        throw user_error("the " + name + " card takes no settings");
    // Must precede the lookup below. m.slots can also hold entries for built-in devices, as on the
    // 5000/200, which fills eight but opens three to cards.
    if (number >= m.option_slots)
        throw user_error(format("the %s has no option slot %u", m.model.name, number));
    const machine::option_slot& slot = m.slots[number];
    if (name == "PMAD-AA") {
        add_pmad_aa(m, number, format("slot%u", number));
    } else if (name == tc_usb::name) {
        add_tc_usb(m, number, slot, settings);
    } else if (name == "PMAZ-AA") {
        m.add_at<pmaz>(slot.base, slot.size, m.time, m.add_scsi_bus(), slot.interrupt);
    } else if (name == "PMAZB-AA" || name == "PMAZC-AA") {
        // The first bus is made in a statement of its own because the order in which arguments are
        // evaluated is unspecified; with both calls in the list below, the two buses could swap
        // places.
        scsi_bus& first = m.add_scsi_bus();
        m.add_at<tcds>(slot.base, slot.size, m.time, m.bus, first, m.add_scsi_bus(), name == "PMAZC-AA",
                       slot.interrupt);
    } else if (screen* shown = nullptr;
               auto card = make_framebuffer_card(name, m.time, slot.interrupt, &shown)) {
        // A null card means that the name is no framebuffer's, and the chain goes on. shown stays
        // in scope for the later branches, which is why the next condition can fill it too.
        m.add_at<held_card>(slot.base, slot.size, std::move(card));
        m.screens.push_back(shown);
    } else if (auto stic = make_stic_card(name, m.time, m.bus, slot.interrupt, &shown)) {
        m.add_at<held_card>(slot.base, slot.size, std::move(stic));
        m.screens.push_back(shown);
    } else {
        m.add_at<bare_card>(slot.base, slot.size, name);
    }
}

} // namespace decsim

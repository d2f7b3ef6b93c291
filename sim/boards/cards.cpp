#include "boards/cards.h"

#include "core/error.h"
#include "devices/option_rom.h"
#include "devices/pmaz.h"
#include "devices/tcds.h"

namespace decsim {
namespace {

class bare_card : public device {
public:
    explicit bare_card(std::string name) : name_(std::move(name)) {}

    uint32_t read(uint32_t offset) override { return option_rom_word(name_.c_str(), offset % rom_size); }
    void write(uint32_t, uint32_t, uint32_t) override {}

private:
    static constexpr uint32_t rom_size = 0x40000;

    std::string name_;
};

} // namespace

void add_card(machine& m, unsigned number, const std::string& name)
{
    if (number >= m.option_slots)
        throw user_error(format("the %s has no option slot %u", m.model.name, number));
    const machine::option_slot& slot = m.slots[number];
    if (name == "PMAZ-AA") {
        m.add_at<pmaz>(slot.base, slot.size, m.time, m.add_scsi_bus(), slot.interrupt);
    } else if (name == "PMAZB-AA" || name == "PMAZC-AA") {
        scsi_bus& first = m.add_scsi_bus();
        m.add_at<tcds>(slot.base, slot.size, m.time, m.bus, first, m.add_scsi_bus(), name == "PMAZC-AA",
                       slot.interrupt);
    } else {
        m.add_at<bare_card>(slot.base, slot.size, name);
    }
}

} // namespace decsim

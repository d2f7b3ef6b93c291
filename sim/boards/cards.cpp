#include "boards/cards.h"
#include "boards/wiring.h"

#include "core/error.h"
#include "devices/framebuffers.h"
#include "devices/option_rom.h"
#include "devices/pmaz.h"
#include "devices/stic.h"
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
    bool can_poll(uint32_t offset) const override { return card_->can_poll(offset); }

private:
    std::unique_ptr<device> card_;
};

} // namespace

void add_card(machine& m, unsigned number, const std::string& name)
{
    if (number >= m.option_slots)
        throw user_error(format("the %s has no option slot %u", m.model.name, number));
    const machine::option_slot& slot = m.slots[number];
    if (name == "PMAD-AA") {
        add_pmad_aa(m, number, format("slot%u", number));
    } else if (name == "PMAZ-AA") {
        m.add_at<pmaz>(slot.base, slot.size, m.time, m.add_scsi_bus(), slot.interrupt);
    } else if (name == "PMAZB-AA" || name == "PMAZC-AA") {
        scsi_bus& first = m.add_scsi_bus();
        m.add_at<tcds>(slot.base, slot.size, m.time, m.bus, first, m.add_scsi_bus(), name == "PMAZC-AA",
                       slot.interrupt);
    } else if (screen* shown = nullptr;
               auto card = make_framebuffer_card(name, m.time, slot.interrupt, &shown)) {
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

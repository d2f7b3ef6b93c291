// A medium changer with one picker, four slots, a portal and a drive. Three of the slots start full.
#pragma once

#include "scsi/unit.h"

namespace decsim {

class scsi_changer : public scsi_unit {
public:
    scsi_changer();

private:
    struct element {
        uint8_t type;
        uint16_t address;
        std::string volume = {}; // empty without a medium
        std::optional<uint16_t> source = {};
    };

    void perform(scsi_command&) override;
    element* find(uint64_t address);
    void mode_sense(scsi_command&) const;
    void move(scsi_command&);
    void read_status(scsi_command&);

    std::vector<element> elements_; // in the order of their addresses
};

} // namespace decsim

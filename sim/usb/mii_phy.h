// A clause 22 Ethernet PHY behind a USB adapter's management interface, with a cable and a link partner.
//
// Autonegotiation completes a set time after it is enabled or restarted; the link then comes up when the
// cable is in and the partner shares a mode with what is advertised. A reset clears itself on the next read
// of the control register and drops the link; isolation and power-down stop it. The link bit of the status
// register latches low until read. Time is read from the machine's timeline when a register is read.
#pragma once

#include "core/timeline.h"

#include <cstdint>
#include <string>

namespace decsim {

class mii_phy_model {
public:
    enum class flavour : uint8_t {
        plain,        // registers 0-6, 9, 10 and 15
        realtek_gige, // and 17, 24, 26 and 31 of the Realtek gigabit PHYs
        rtl8201,      // and 25 of the RTL8201
    };

    mii_phy_model(timeline& time, uint16_t id1, uint16_t id2, flavour f, bool gigabit);

    uint16_t read(uint8_t reg);
    void write(uint8_t reg, uint16_t value);
    void reset(); // the pin, or the MAC's PHY reset bit

    bool link_up() const;
    // "phy-link 0|1" and "phy-partner ANLPAR [GTSR]"; throws user_error for others.
    std::string command(const std::string& name, const std::string& rest);

    uint64_t autoneg_ms = 1500;

private:
    enum mode : uint8_t { none, t10, t10_fdx, tx100, tx100_fdx, t1000, t1000_fdx };
    mode resolved() const; // the best mode both sides advertise
    bool negotiated() const;
    void start_autoneg();
    void drop_link() { latched_low_ = true; }

    timeline& time_;
    const uint16_t id1_, id2_;
    const flavour flavour_;
    const bool gigabit_;

    uint16_t bmcr_ = 0, anar_ = 0, gtcr_ = 0, page_ = 0, control24_ = 0;
    bool reset_pending_ = false, latched_low_ = true;
    cycles autoneg_start_ = 0;
    bool autonegotiating_ = false;

    bool cable_ = true;
    uint16_t partner_anlpar_ = 0x05e1; // 10 and 100 Mb/s, half and full duplex, pause
    uint16_t partner_gtsr_ = 0x0c00;   // 1000 Mb/s, half and full duplex
};

} // namespace decsim

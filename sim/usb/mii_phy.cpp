/*
 * Models the registers and link state of an Ethernet PHY without scheduling any events.
 * Autonegotiation is just a start time: negotiated compares it with the timeline whenever someone
 * asks, resolved picks the mode from both sides' advertisements, and link_up combines these with
 * the cable and the control bits. Writes and commands change that state, and read builds the
 * status registers from it. Reads have side effects too, since they clear the pending reset bit
 * and update the link latch.
 */
#include "usb/mii_phy.h"

#include "core/command.h"
#include "core/error.h"

namespace decsim {
namespace {

constexpr uint8_t bmcr = 0, bmsr = 1, id1 = 2, id2 = 3, anar = 4, anlpar = 5, aner = 6, gtcr = 9, gtsr = 10,
                  extsr = 15, rtl_ssr = 17, rtl_control = 24, rtl8201_status = 25, rtl_physr = 26,
                  rtl_page = 31;

constexpr uint16_t reset_bit = 0x8000, loopback = 0x4000, speed100 = 0x2000, autoneg_enable = 0x1000,
                   power_down = 0x0800, isolate = 0x0400, restart = 0x0200, full_duplex = 0x0100,
                   speed1000 = 0x0040;
constexpr uint16_t abilities_10_100 = 0x7800, autoneg_able = 0x0008, autoneg_complete = 0x0020,
                   link_status = 0x0004, extended_status = 0x0100, extended_capability = 0x0001;
constexpr uint16_t adv_10 = 0x0020, adv_10_fdx = 0x0040, adv_100 = 0x0080, adv_100_fdx = 0x0100,
                   selector = 0x0001;
// The partner's gigabit bits sit two places above the advertised ones, so resolved tests them in
// pairs instead of ANDing the registers as it does for 10 and 100 Mb/s.
constexpr uint16_t adv_1000_fdx = 0x0200, adv_1000 = 0x0100, partner_1000_fdx = 0x0800, partner_1000 = 0x0400;

} // namespace

mii_phy_model::mii_phy_model(timeline& time, uint16_t id1, uint16_t id2, flavour f, bool gigabit)
    : time_(time), id1_(id1), id2_(id2), flavour_(f), gigabit_(gigabit)
{
    reset();
    // reset leaves its bit pending for the next read of bmcr; a PHY that has just been built must
    // not show it.
    reset_pending_ = false;
}

// The cable and the partner's abilities lie outside the PHY and survive a reset.
void mii_phy_model::reset()
{
    bmcr_ = autoneg_enable | speed100 | full_duplex;
    anar_ = adv_10 | adv_10_fdx | adv_100 | adv_100_fdx | selector;
    gtcr_ = gigabit_ ? adv_1000 | adv_1000_fdx : 0;
    page_ = control24_ = 0;
    reset_pending_ = true;
    drop_link();
    start_autoneg();
}

void mii_phy_model::start_autoneg()
{
    autonegotiating_ = true;
    // Each start counts the full autoneg_ms anew, even when a negotiation was still running.
    autoneg_start_ = time_.now;
    drop_link();
}

bool mii_phy_model::negotiated() const
{
    // With the default 1500 ms this turns true 1.5 s of simulated time after the start. autoneg_ms
    // is looked up on each call, so changing it also affects a negotiation already under way.
    return autonegotiating_ && time_.now >= autoneg_start_ + time_.from_microseconds(autoneg_ms * 1000);
}

mii_phy_model::mode mii_phy_model::resolved() const
{
    if (gigabit_) {
        if ((gtcr_ & adv_1000_fdx) && (partner_gtsr_ & partner_1000_fdx))
            return t1000_fdx;
        if ((gtcr_ & adv_1000) && (partner_gtsr_ & partner_1000))
            return t1000;
    }
    // The order of the tests is the priority, fastest first and full duplex before half. After a
    // reset anar_ is 0x01e1; with the default partner's 0x05e1 the common bits are 0x01e1, which
    // gives tx100_fdx. A partner of 0x0021 leaves only t10.
    const uint16_t common = anar_ & partner_anlpar_;
    if (common & adv_100_fdx)
        return tx100_fdx;
    if (common & adv_100)
        return tx100;
    if (common & adv_10_fdx)
        return t10_fdx;
    if (common & adv_10)
        return t10;
    return none;
}

bool mii_phy_model::link_up() const
{
    if (!cable_ || (bmcr_ & (isolate | power_down)))
        return false;
    if (!(bmcr_ & autoneg_enable))
        return true; // the partner's speed is sensed
    return negotiated() && resolved() != none;
}

uint16_t mii_phy_model::read(uint8_t reg)
{
    const mode m = (bmcr_ & autoneg_enable) ? resolved() : none;
    const bool up = link_up();
    const bool fast = m == tx100 || m == tx100_fdx, giga = m == t1000 || m == t1000_fdx;
    const bool fdx = m == t10_fdx || m == tx100_fdx || m == t1000_fdx;
    switch (reg) {
    case bmcr: {
        // The reset bit is kept apart from bmcr_, so it shows in exactly one read after a reset
        // and a driver polling for it to clear finishes on the second.
        uint16_t value = bmcr_ | (reset_pending_ ? reset_bit : 0);
        reset_pending_ = false;
        return value;
    }
    case bmsr: {
        uint16_t value = abilities_10_100 | autoneg_able | extended_capability;
        if (gigabit_)
            value |= extended_status;
        if (negotiated())
            value |= autoneg_complete;
        // The first read after the link comes up still shows it down, and clears the latch; the
        // second shows it up. Without gigabit, a negotiated link reads 0x7829 and then 0x782d.
        if (up && !latched_low_)
            value |= link_status;
        // While the link is down each read sets the latch again, so polling early does not use up
        // that first low reading.
        latched_low_ = !up;
        return value;
    }
    case id1:
        return id1_;
    case id2:
        return id2_;
    case anar:
        return anar_;
    case anlpar:
        // The partner's abilities stay hidden until negotiation is done, as they do in gtsr.
        return negotiated() ? partner_anlpar_ : 0;
    case aner:
        return negotiated() ? 0x0001 : 0; // the partner can negotiate
    case gtcr:
        return gigabit_ ? gtcr_ : 0;
    case gtsr:
        return gigabit_ && negotiated() ? partner_gtsr_ : 0;
    case extsr:
        return gigabit_ ? 0x3000 : 0;
    }
    if (flavour_ == flavour::realtek_gige) {
        // A gigabit full-duplex link that is up has speed 2 and reads 0xa400 in rtl_ssr and 0x002c
        // in rtl_physr.
        const uint16_t speed = giga ? 2 : fast ? 1 : 0;
        switch (reg) {
        case rtl_ssr:
            return uint16_t(speed << 14 | (fdx ? 0x2000 : 0) | (up ? 0x0400 : 0));
        case rtl_control:
            return control24_;
        case rtl_physr:
            return uint16_t(speed << 4 | (fdx ? 0x0008 : 0) | (up ? 0x0004 : 0));
        case rtl_page:
            return page_;
        }
    }
    if (flavour_ == flavour::rtl8201 && reg == rtl8201_status)
        return fast ? 0x0001 : 0;
    return 0;
}

void mii_phy_model::write(uint8_t reg, uint16_t value)
{
    switch (reg) {
    case bmcr: {
        // Reset overrides the other bits of the same write, which are discarded in favour of the
        // defaults.
        if (value & reset_bit) {
            reset();
            return;
        }
        const uint16_t old = bmcr_;
        // The restart bit clears itself, so it is acted on below from value and never stored.
        bmcr_ = value & uint16_t(~(reset_bit | restart));
        if ((value & (isolate | power_down | loopback)) && !(old & (isolate | power_down | loopback)))
            drop_link();
        // Rewriting bmcr with autonegotiation already on does not disturb the link; it takes the
        // restart bit or a change from off to on.
        if ((value & autoneg_enable) && ((value & restart) || !(old & autoneg_enable)))
            start_autoneg();
        if (!(value & autoneg_enable)) {
            autonegotiating_ = false;
            if (old & autoneg_enable)
                drop_link();
        }
        return;
    }
    case anar:
        // A new advertisement changes the resolved mode at once but does not restart negotiation;
        // the driver does that through bmcr.
        anar_ = value;
        return;
    case gtcr:
        gtcr_ = value;
        return;
    }
    if (flavour_ == flavour::realtek_gige) {
        if (reg == rtl_page)
            page_ = value;
        else if (reg == rtl_control)
            control24_ = value;
    }
}

std::string mii_phy_model::command(const std::string& name, const std::string& rest)
{
    arguments args(rest);
    if (name == "phy-link") {
        const bool plugged = args.number() != 0;
        // Only a real change of the cable counts, so repeating phy-link 1 neither drops the link
        // nor restarts negotiation.
        if (cable_ && !plugged)
            drop_link();
        if (!cable_ && plugged && (bmcr_ & autoneg_enable))
            start_autoneg(); // a partner that appears negotiates anew
        cable_ = plugged;
        return "";
    }
    if (name == "phy-partner") {
        partner_anlpar_ = uint16_t(args.number());
        // Leaving out the second number makes a partner without gigabit.
        partner_gtsr_ = args.empty() ? 0 : uint16_t(args.number());
        if (bmcr_ & autoneg_enable)
            start_autoneg();
        return "";
    }
    throw user_error("a PHY takes phy-link 0|1 or phy-partner ANLPAR [GTSR], not " + name);
}

} // namespace decsim

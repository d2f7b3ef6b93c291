// An SMSC LAN95xx USB Ethernet adapter (0424:ec00): 32-bit registers behind two vendor requests, an
// internal PHY at MII address 1, and bulk pipes that carry each received frame behind a status word and
// two bytes of padding, and each frame sent behind two command words. Its outside end is a wire.
//
// The commands: "log" takes the record of register writes (with their simulated time in microseconds) and of
// transmit transfers; "inject HEX" queues a receive transfer as given; "frame HEX" has a frame arrive from
// the wire, through the chip's filter; "hold-out 0|1" stops completing
// transmit transfers; the PHY's own commands.
#pragma once

#include "usb/bulk_transfers.h"
#include "usb/mii_phy.h"
#include "usb/standard_device.h"

#include <deque>
#include <map>

namespace decsim {

class wire;

class usb_smsc95xx : public standard_device {
public:
    struct settings {
        bool reset_sticks = false; // the soft reset never completes
    };

    usb_smsc95xx(timeline& time, settings s, std::unique_ptr<wire> cable);
    ~usb_smsc95xx() override;

    std::string command(const std::string& name, const std::string& rest) override;

protected:
    std::vector<uint8_t> device_descriptor() const override;
    std::vector<uint8_t> configuration_descriptor(uint8_t index) const override;
    usb_control_answer class_request(const usb_request&, std::span<const uint8_t> data) override;
    usb_in_answer endpoint_in(uint8_t endpoint) override;
    usb_answer endpoint_out(uint8_t endpoint, std::span<const uint8_t>) override;

private:
    uint32_t reg(uint16_t address) const;
    void write_register(uint16_t address, uint32_t value);
    bool accepts(const std::vector<uint8_t>& frame) const;
    void receive(const std::vector<uint8_t>& frame, bool damaged);
    void transmit(const std::vector<uint8_t>& transfer);
    void record(const std::string& line);

    timeline& time_;
    const settings settings_;
    std::unique_ptr<wire> wire_;
    mii_phy_model phy_;
    std::map<uint16_t, uint32_t> registers_;
    bool mii_busy_ = false;

    std::deque<std::vector<uint8_t>> frames_;   // records waiting for a transfer
    std::deque<std::vector<uint8_t>> injected_; // whole transfers from a test
    bulk_in_queue sending_{64};                 // the transfer being sent on bulk IN, if any
    std::vector<uint8_t> outgoing_;
    bool hold_out_ = false;
    std::string log_;
};

} // namespace decsim

// What the register-style USB Ethernet adapter models share: descriptors of one vendor-specific interface
// with bulk IN 1, bulk OUT 2 and, if the chip has one, interrupt IN 3; whole transfers each way; the wire;
// and the commands. Each chip adds its vendor requests, its receive framing of frames from the wire and its
// transmit decoding of the transfers it gets.
//
// The commands: "log" takes the chip's record, entries ending in ";" ("w REGISTER VALUE" for a register
// write, "tx LENGTH" for a transmit transfer, with " dropped" when the chip did not send it), in hexadecimal
// unless a chip's header says otherwise; "inject HEX" queues a receive transfer as given; "frame HEX" has a
// frame arrive from the wire, through the chip's filter; "intr HEX" queues an interrupt report; the PHY's
// own commands; "delivered" takes the frame numbers at which the receive transfers were taken whole.
#pragma once

#include "usb/bulk_transfers.h"
#include "usb/mii_phy.h"
#include "usb/standard_device.h"

#include <deque>
#include <functional>
#include <memory>
#include <string>

namespace decsim {

class wire;

class register_adapter : public standard_device {
public:
    struct identity {
        uint16_t vendor, product;
        uint16_t release = 0x0100;
        uint8_t device_class = 0;
        bool interrupt = true;
        uint16_t usb = 0x0110;
    };

    register_adapter(identity id, std::unique_ptr<wire> cable);
    ~register_adapter() override;

    std::string command(const std::string& name, const std::string& rest) override;

protected:
    std::vector<uint8_t> device_descriptor() const override;
    std::vector<uint8_t> configuration_descriptor(uint8_t index) const override;
    usb_in_answer endpoint_in(uint8_t endpoint) override;
    usb_answer endpoint_out(uint8_t endpoint, std::span<const uint8_t>) override;

    // A frame from the wire while the device is configured; the chip queues what it passes with receive().
    virtual void arrived(const std::vector<uint8_t>& frame) = 0;
    // A whole bulk OUT transfer.
    virtual void transmitted(const std::vector<uint8_t>& transfer) = 0;
    virtual mii_phy_model* phy() { return nullptr; }

    void receive(std::vector<uint8_t> transfer);
    void receive_length_first(const std::vector<uint8_t>& frame); // behind its 16-bit little-endian length
    // Behind a descriptor of `size` bytes that begins with `word`, little-endian, with its FCS after it,
    // padded to a multiple of `align`.
    void receive_described(size_t size, uint32_t word, const std::vector<uint8_t>& frame, size_t align);
    void send(std::vector<uint8_t> frame);
    void note(const std::string& entry); // one entry of the log; ";" is added
    const wire& cable() const { return *wire_; }
    bool link() { return phy() == nullptr || phy()->link_up(); }

    identity id_;

private:
    std::unique_ptr<wire> wire_;
    bulk_in_queue received_{64};
    bulk_out_transfer outgoing_{64};
    std::deque<std::vector<uint8_t>> reports_;
    std::string log_, delivered_;
};

std::string hex(unsigned value);
void append_le32(std::vector<uint8_t>& bytes, uint32_t value);
inline uint32_t le32(const uint8_t* p)
{
    return uint32_t(p[0] | p[1] << 8 | p[2] << 16) | uint32_t(p[3]) << 24;
}

// The chips, by the name given to --usb, with their profile; nothing for another name. Throws user_error
// for an unknown profile.
std::unique_ptr<usb_device> make_register_adapter(timeline& time, const std::string& kind,
                                                  const std::string& profile,
                                                  const std::function<std::unique_ptr<wire>()>& cable);

// Each chip's own.
std::unique_ptr<usb_device> make_pegasus(timeline& time, const std::string& profile, std::unique_ptr<wire>);
std::unique_ptr<usb_device> make_catc(const std::string& profile, std::unique_ptr<wire>);
std::unique_ptr<usb_device> make_kawasaki(const std::string& profile, std::unique_ptr<wire>);
std::unique_ptr<usb_device> make_asix(timeline& time, const std::string& profile, std::unique_ptr<wire>);
std::unique_ptr<usb_device> make_rtl8152(timeline& time, bool rtl8153, const std::string& profile,
                                         std::unique_ptr<wire>);
std::unique_ptr<usb_device> make_ax88179(timeline& time, const std::string& profile, std::unique_ptr<wire>);
std::unique_ptr<usb_device> make_lan78xx(timeline& time, const std::string& profile, std::unique_ptr<wire>);
std::unique_ptr<usb_device> make_prolific(const std::string& profile, std::unique_ptr<wire>);

} // namespace decsim

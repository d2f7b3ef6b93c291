// A Remote NDIS network function: a control interface (class 0xe0, subclass 1, protocol 3) whose union
// descriptor names a data interface with bulk IN and OUT. Control messages arrive as encapsulated commands
// and their answers are ready at once; every frame travels inside a packet message of 44 bytes of header.
// Its outside end is a wire.
//
// A profile makes one answer hostile: a failed initialisation, a wrong device type, medium or version; an
// address of 8 bytes; a query buffer that runs past its message, whose offset wraps past 2^32, or that is
// empty; a response longer than the driver's buffer; a reset completion that asks for the filters again in
// answer to every set. "inject HEX" queues a receive transfer as given, and
// "frame HEX" has a frame arrive from the wire.
#pragma once

#include "usb/bulk_transfers.h"
#include "usb/standard_device.h"

namespace decsim {

class wire;

class usb_rndis : public standard_device {
public:
    enum class profile : uint8_t {
        plain,
        status,
        type,
        medium,
        version,
        addr8,
        past_end,
        wrap,
        empty,
        big,
        reset
    };

    usb_rndis(profile p, std::unique_ptr<wire> cable);
    ~usb_rndis() override;

    std::string command(const std::string& name, const std::string& rest) override;

protected:
    std::vector<uint8_t> device_descriptor() const override;
    std::vector<uint8_t> configuration_descriptor(uint8_t index) const override;
    usb_control_answer class_request(const usb_request&, std::span<const uint8_t> data) override;
    usb_in_answer endpoint_in(uint8_t endpoint) override;
    usb_answer endpoint_out(uint8_t endpoint, std::span<const uint8_t>) override;

private:
    void answer(std::span<const uint8_t> message);

    const profile profile_;
    std::unique_ptr<wire> wire_;
    std::vector<uint8_t> response_;
    bulk_in_queue received_{64}; // transfers waiting for bulk IN, in packets of 64 bytes
    bulk_out_transfer outgoing_{64};
};

} // namespace decsim

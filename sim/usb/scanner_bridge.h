// A flatbed scanner that carries SCSI over its own framing: the command block on bulk OUT, the data on bulk
// IN or OUT, and a status byte on an interrupt endpoint.
#pragma once

#include "scsi/target.h"
#include "usb/bulk_transfers.h"
#include "usb/standard_device.h"

namespace decsim {

class usb_scanner_bridge : public standard_device {
public:
    usb_scanner_bridge(timeline& time, std::unique_ptr<scsi_unit> scanner);

    scsi_target& target() { return target_; }

protected:
    std::vector<uint8_t> device_descriptor() const override;
    std::vector<uint8_t> configuration_descriptor(uint8_t index) const override;
    usb_in_answer endpoint_in(uint8_t endpoint) override;
    usb_answer endpoint_out(uint8_t endpoint, std::span<const uint8_t>) override;
    void bus_reset() override;

private:
    void run();

    scsi_target target_;
    scsi_command command_;
    bool taking_data_ = false; // bulk OUT carries data, not a command
    size_t wanted_ = 0;        // of data out
    bulk_in_queue data_in_;    // of the last command
    std::optional<uint8_t> status_;
};

} // namespace decsim

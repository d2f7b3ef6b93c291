// Mass storage over USB: Bulk-Only, and Control/Bulk/Interrupt with or without its status interrupt, in front
// of the SCSI units of the simulator, which do the commands.
#pragma once

#include "scsi/target.h"
#include "usb/standard_device.h"

namespace decsim {

class usb_storage : public standard_device {
public:
    enum class transport : uint8_t { bulk_only, cbi, cbi_interrupt };

    struct identity {
        transport wire = transport::bulk_only;
        uint8_t subclass = 6; // SCSI; 4 UFI, 5 ATAPI-style
        uint16_t vendor = 0x6666, product = 0x0008;
        bool max_lun_stalls = false;
    };

    // Faults that apply to the next command.
    enum class fault : uint8_t { none, data_stall, csw_tag, csw_usbu, phase_error, no_csw, csw_short };

    usb_storage(timeline& time, identity, std::vector<std::unique_ptr<scsi_unit>> units);

    // The units, as SCSI commands see them; the log of command blocks is kept there too.
    scsi_target& target() { return target_; }
    std::string command(const std::string& name, const std::string& rest) override;

protected:
    std::vector<uint8_t> device_descriptor() const override;
    std::vector<uint8_t> configuration_descriptor(uint8_t index) const override;
    std::optional<std::vector<uint8_t>> string_descriptor(uint8_t index, uint16_t language) const override;
    usb_control_answer class_request(const usb_request&, std::span<const uint8_t>) override;
    usb_in_answer endpoint_in(uint8_t endpoint) override;
    usb_answer endpoint_out(uint8_t endpoint, std::span<const uint8_t>) override;
    void bus_reset() override { restart(); }

private:
    enum class phase : uint8_t { command, data_in, data_out, status, broken };

    void restart();
    usb_answer take_wrapper(std::span<const uint8_t>);
    void begin(std::vector<uint8_t> cdb, uint8_t lun, std::optional<bool> in, uint32_t length);
    void run_command();
    void end_data();
    std::vector<uint8_t> status_wrapper();

    const identity identity_;
    scsi_target target_;
    unsigned units_;
    fault next_fault_ = fault::none, fault_ = fault::none;

    phase phase_ = phase::command;
    scsi_command command_;
    uint8_t lun_ = 0;
    uint32_t tag_ = 0, asked_ = 0; // the host's expected length
    std::optional<bool> in_;       // the direction the host gave; none for CBI
    size_t expected_out_ = 0;      // what the unit takes
    std::vector<uint8_t> data_;
    size_t moved_ = 0, to_move_ = 0;
    size_t offered_ = 0; // of the data out, what the host has sent, taken or not
    bool stall_after_ = false;
    uint8_t status_ = 0; // 0 passed, 1 failed, 2 phase error
    bool interrupt_pending_ = false;
};

} // namespace decsim

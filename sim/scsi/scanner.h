// Two flatbed scanners. Whatever the window, the bytes of the image count up from 0, modulo 251.
#pragma once

#include "scsi/unit.h"

#include <array>
#include <map>

namespace decsim {

class scsi_scanner : public scsi_unit {
protected:
    using scsi_unit::scsi_unit;

    void start_scan(size_t size);
    void deliver(scsi_command&, size_t wanted);

private:
    size_t size_ = 0, delivered_ = 0;
};

// The Mustek MFS-06000CX, which is read by the line.
class mustek_scanner : public scsi_scanner {
public:
    mustek_scanner();

    size_t data_out_length(const scsi_command&) const override;

private:
    void perform(scsi_command&) override;
    void set_window(scsi_command&);
    void start_stop(uint8_t how);

    unsigned width_ = 0, height_ = 0; // in eighths of an inch
    uint8_t resolution_code_ = 0;
    unsigned bytes_per_line_ = 0, lines_ = 0;
};

// The HP ScanJet IIc, which is driven by escape sequences.
class scanjet_scanner : public scsi_scanner {
public:
    scanjet_scanner();

    size_t data_out_length(const scsi_command&) const override;

private:
    void perform(scsi_command&) override;
    void obey(char group, int value, char letter);

    std::map<std::string, int> settings_; // by group and letter, such as "fP"
    std::string answer_;
};

} // namespace decsim

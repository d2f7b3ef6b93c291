// A CD-ROM drive. Its disc is an image file, with one data track in each of its sessions.
#pragma once

#include "core/mapped_file.h"
#include "scsi/mode.h"

namespace decsim {

class scsi_cdrom : public scsi_unit {
public:
    // Without a path the drive is empty.
    explicit scsi_cdrom(const std::string& path);

    size_t data_out_length(const scsi_command&) const override;

private:
    void perform(scsi_command&) override;
    void use_disc(scsi_command&);
    uint32_t blocks() const;
    void read(scsi_command&, uint64_t first, uint64_t count) const;
    void read_toc(scsi_command&) const;
    void mode_sense(scsi_command&) const;
    void mode_select(scsi_command&);
    void move_tray(scsi_command&);

    static constexpr size_t max_sessions = 99;

    std::optional<mapped_file> disc_;
    std::vector<uint32_t> sessions_ = {0}; // where each begins
    bool tray_open_ = false, locked_ = false;
    mode_page audio_page_;
};

} // namespace decsim

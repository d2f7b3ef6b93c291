// A tape drive for fixed and variable blocks.
//
// Its image has the usual form of the `.tap` files: each record stands between two copies of its length in
// four little-endian bytes and is padded to an even size, and a single length of 0 is a file mark.
#pragma once

#include "scsi/mode.h"

namespace decsim {

class scsi_tape : public scsi_unit {
public:
    // A missing file is a blank tape. The file is brought up to date at each file mark and each rewind.
    scsi_tape(std::string path, bool save_changes);

    size_t data_out_length(const scsi_command&) const override;

private:
    using record = std::vector<uint8_t>; // empty for a file mark

    void perform(scsi_command&) override;
    void load();
    void save();
    void append(record);
    bool pass_record(scsi_command&, int direction, int32_t left);
    void read(scsi_command&);
    void write(scsi_command&);
    void write_marks(scsi_command&);
    void space(scsi_command&);
    void read_position(scsi_command&) const;
    void mode_select(scsi_command&);

    const std::string path_;
    const bool save_changes_;
    bool changed_ = false;
    std::vector<record> records_;
    size_t position_ = 0;
    block_descriptor format_;
};

} // namespace decsim

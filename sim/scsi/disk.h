// A SCSI disk over an image file, with a volatile write cache and the means to make it fail.
#pragma once

#include "core/mapped_file.h"
#include "scsi/mode.h"

#include <array>
#include <functional>
#include <map>

namespace decsim {

class scsi_disk : public scsi_unit {
public:
    static constexpr size_t sector_size = 512;

    struct statistics {
        uint64_t reads = 0, writes = 0, sectors_read = 0, sectors_written = 0, flushes = 0;
    };

    // The next `times` reads (or writes) that touch the range fail with a medium error.
    struct bad_range {
        bool for_writes;
        uint64_t first, count, times;
    };

    scsi_disk(const std::string& path, mapped_file::access mode);

    size_t data_out_length(const scsi_command&) const override;

    void add_bad_range(bad_range range) { bad_ranges_.push_back(range); }
    void clear_bad_ranges() { bad_ranges_.clear(); }

    // Asked after each write has reached the cache, before it is acknowledged.
    std::function<void()> on_write = [] {};

    // The power is gone: every sector that was only in the cache keeps its old contents, unless it
    // `survives`.
    void lose_cache(const std::function<bool()>& survives);

    statistics counts;
    bool write_cache = true;
    bool forced_unit_access = true; // offered, and honoured, in writes of 10 and 16 bytes
    bool write_protected = false;

private:
    struct extent {
        uint64_t first, count;
    };
    using sector = std::array<uint8_t, sector_size>;

    void perform(scsi_command&) override;
    uint64_t sectors() const { return image_.bytes().size() / sector_size; }
    uint8_t* sector_address(uint64_t number) const { return image_.bytes().data() + number * sector_size; }
    static extent addressed_by(const scsi_command&);
    bool can_transfer(scsi_command&, extent, bool writing);
    void read(scsi_command&);
    void write(scsi_command&);
    void read_capacity(scsi_command&) const;
    mode_page page(uint8_t number, bool changeable) const;
    void mode_sense(scsi_command&) const;
    void mode_select(scsi_command&);

    mapped_file image_;
    bool started_ = true;
    std::vector<bad_range> bad_ranges_;
    // Writes go straight to the image. This remembers what the medium would still hold.
    std::map<uint64_t, sector> unflushed_;
};

} // namespace decsim

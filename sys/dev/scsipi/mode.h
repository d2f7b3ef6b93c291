// One mode page, sensed and perhaps selected again, in either form of the two commands.
//
// The lengths in a reply are the device's word: nothing here reaches past the bytes that were asked for.
#pragma once

#include "dev/scsipi/scsipi.h"

class scsipi_mode_page {
public:
    static constexpr size_t CAPACITY = 64;

    scsipi_mode_page(scsipi_periph* periph, bool big, scsipi_patience patience, int flags = 0)
        : periph_(periph), big_(big), patience_(patience), flags_(flags)
    {}

    // `size` is the room for block descriptors and the page, which follow the header.
    [[nodiscard]] int sense(uint8_t byte1, uint8_t page, size_t size);

    // Sends back everything up to the end of the page, or of the first `size` bytes after the header.
    [[nodiscard]] int select(uint8_t byte1);
    [[nodiscard]] int select(uint8_t byte1, size_t size);

    uint8_t& medium_type() { return big_ ? header10_.medium_type : header6_.medium_type; }
    uint8_t& device_specific() { return big_ ? header10_.device_specific : header6_.device_specific; }
    scsi_block_descriptor* descriptor(); // null if there is none
    size_t page_offset() const;

    // Null unless the page is there and has the code that was asked for. What the device left out reads as 0.
    template <typename Page>
    Page* page()
    {
        return static_cast<Page*>(find_page(sizeof(Page)));
    }

private:
    size_t header_size() const { return big_ ? sizeof(header10_) : sizeof(header6_); }
    void* find_page(size_t size);

    scsipi_periph* periph_;
    bool big_;
    scsipi_patience patience_;
    int flags_;
    uint8_t code_ = 0;
    size_t length_ = 0;
    union {
        scsi_mode_header6 header6_;
        scsi_mode_header10 header10_;
        alignas(8) uint8_t bytes_[CAPACITY];
    };
};

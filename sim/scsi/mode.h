// The parameter lists of MODE SENSE and MODE SELECT: a header, perhaps a block descriptor, and pages.
#pragma once

#include "scsi/unit.h"

namespace decsim {

// The 6- and 10-byte mode commands differ in the width of their length fields.
struct mode_form {
    explicit mode_form(const scsi_command& command)
        : width(command.cdb.size() == 6 ? 1 : 2), header_size(4 * width),
          transfer_length(width == 1 ? command.cdb[4] : command.field(7, 2))
    {}

    size_t width, header_size, transfer_length;
};

struct block_descriptor {
    uint8_t density = 0;
    uint64_t blocks = 0;
    uint32_t block_size = 0;
};

// It begins with its number and the length of the rest.
using mode_page = std::vector<uint8_t>;

struct mode_list {
    uint8_t device_specific = 0;
    std::optional<block_descriptor> descriptor = {};
    std::vector<mode_page> pages = {};
};

mode_page blank_mode_page(uint8_t number, size_t size);
uint8_t page_number(const mode_page&);

bool is_mode_select(const scsi_command&);
bool wants_changeable_values(const scsi_command&);

// Replies with the parts of `all` that the command asks for.
void answer_mode_sense(scsi_command&, const mode_list& all);

// Fails the command and returns nothing if its list is malformed.
std::optional<mode_list> selected_modes(scsi_command&);

} // namespace decsim

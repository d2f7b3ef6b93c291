/*
 * Answers the commands of a medium changer from a list of elements, each with a type, an address
 * and perhaps a volume. perform hands a command to the method for its opcode, and the methods that
 * take an address look it up with find. A move changes only the volume and source of two entries,
 * and a later status report reads them from the same list, so no other step is needed between the
 * two.
 */
#include "scsi/changer.h"

#include "scsi/mode.h"

#include <algorithm>
#include <utility>

namespace decsim {
namespace {

constexpr uint8_t medium_changer = 8;
constexpr uint8_t initialize_element_status = 0x07, move_medium = 0xa5, read_element_status = 0xb8;
constexpr scsi_sense no_such_element{5, 0x21, 0x01}, destination_full{5, 0x3b, 0x0d},
    source_empty{5, 0x3b, 0x0e};
// mode_sense computes byte offsets from these values, so they must start at 1 and stay
// consecutive.
enum : uint8_t { picker = 1, slot, portal, drive };

} // namespace

scsi_changer::scsi_changer()
    : scsi_unit({medium_changer, true, "DECSIM", "CHANGER", "1.0"}),
      elements_{{picker, 1}, {slot, 100, "VOL0"}, {slot, 101, "VOL1"}, {slot, 102, "VOL2"},
                {slot, 103}, {portal, 200},       {drive, 300}}
{}

// The result points into elements_ and is null if no element has exactly this address.
scsi_changer::element* scsi_changer::find(uint64_t address)
{
    const auto found = std::ranges::find(elements_, address, &element::address);
    return found == elements_.end() ? nullptr : &*found;
}

void scsi_changer::mode_sense(scsi_command& command) const
{
    // One bit for each element type, from the lowest up: 0x0e sets those of slot, portal and
    // drive.
    constexpr uint8_t page_addresses = 0x1d, page_capabilities = 0x1f, to_all_but_the_picker = 0x0e;
    mode_page addresses = blank_mode_page(page_addresses, 20), moves = blank_mode_page(page_capabilities, 20);
    for (const uint8_t type : {picker, slot, portal, drive}) {
        // Each type takes four bytes, its first address and then its count. For slot, whose value
        // is 2, they lie at 6 and 8 and hold 100 and 4.
        put_big_endian(addresses, 4 * type - 2, 2,
                       std::ranges::find(elements_, type, &element::type)->address);
        put_big_endian(addresses, 4 * type, 2, std::ranges::count(elements_, type, &element::type));
        moves[3 + type] = to_all_but_the_picker;
    }
    answer_mode_sense(command, {.pages = {addresses, moves}});
}

void scsi_changer::move(scsi_command& command)
{
    element *from = find(command.field(4, 2)), *to = find(command.field(6, 2));
    if (!from || !to)
        return command.fail(no_such_element);
    // A full element that is moved onto itself fails here too, as a full destination.
    if (from->volume.empty() || !to->volume.empty())
        return command.fail(from->volume.empty() ? source_empty : destination_full);
    to->volume = std::exchange(from->volume, {});
    // This is the element the volume has just left, not the one it started in.
    to->source = from->address;
    from->source.reset();
}

// A reply holds one page: it ends with the last element of the first one's type.
void scsi_changer::read_status(scsi_command& command)
{
    constexpr uint8_t with_tags = 0x10, has_primary_tag = 0x80, full = 0x01, accessible = 0x08,
                      has_source = 0x80;
    constexpr size_t header_size = 8, tag_offset = 12, tag_size = 36, name_size = 32, plain_size = 16;
    const element* first = find(command.field(2, 2));
    if (!first)
        return command.fail(no_such_element);
    const bool tags = command.cdb[1] & with_tags;
    const size_t stride = plain_size + (tags ? tag_size : 0);

    std::vector<uint8_t> data(2 * header_size);
    size_t count = 0;
    for (const element& e : elements_) {
        // From address 101 the slots 101 to 103 match. A requested count of 0 leaves a reply of
        // headers only.
        if (e.type != first->type || e.address < first->address || count == command.field(4, 2))
            continue;
        std::vector<uint8_t> descriptor(stride);
        put_big_endian(descriptor, 0, 2, e.address);
        descriptor[2] = accessible | (e.volume.empty() ? 0 : full);
        descriptor[9] = e.source ? has_source : 0;
        put_big_endian(descriptor, 10, 2, e.source.value_or(0));
        // The padding guarantees 32 characters to copy, however short the volume's name is.
        if (tags)
            std::copy_n((e.volume + std::string(name_size, ' ')).begin(), name_size, &descriptor[tag_offset]);
        std::ranges::copy(descriptor, back_inserter(data));
        count++;
    }
    put_big_endian(data, 0, 2, first->address);
    put_big_endian(data, 2, 2, count);
    // The sizes can only be filled in now that the descriptors are there. Four slots with tags
    // take 4 * 52 = 208 bytes, and this field holds 216 because it includes the page header.
    put_big_endian(data, 5, 3, data.size() - header_size);
    data[header_size] = first->type;
    data[header_size + 1] = tags ? has_primary_tag : 0;
    put_big_endian(data, header_size + 2, 2, stride);
    put_big_endian(data, header_size + 5, 3, count * stride);
    command.reply(data, command.field(7, 3));
}

void scsi_changer::perform(scsi_command& command)
{
    switch (command.opcode()) {
    case scsi_op::test_unit_ready:
    // The elements are held in memory, so there is nothing to scan.
    case initialize_element_status:
        break;
    case scsi_op::mode_sense6:
        return mode_sense(command);
    case move_medium:
        return move(command);
    case read_element_status:
        return read_status(command);
    default:
        command.fail(sense::invalid_opcode);
    }
}

} // namespace decsim

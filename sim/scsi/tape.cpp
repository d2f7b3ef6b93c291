/*
 * Simulates a tape drive whose tape is a list of records in memory, in which an empty record
 * stands for a file mark. position_ is the index of the next record, and reading and spacing move
 * it through pass_record, which also reports marks and both ends of the tape. The list is loaded
 * once from the image file. Changes only set changed_, until writing file marks, rewinding or
 * START STOP calls save.
 */
#include "scsi/tape.h"

#include "core/error.h"

#include <algorithm>
#include <fstream>
#include <utility>

namespace decsim {
namespace {

constexpr uint8_t sequential_access = 1;
constexpr uint8_t rewind_op = 0x01, read_block_limits = 0x05, write_filemarks = 0x10, space_op = 0x11,
                  erase = 0x19, locate = 0x2b, read_position_op = 0x34;
constexpr uint8_t fixed_blocks = 0x01;
constexpr uint32_t largest_record = 0x10000;

// These take the place of the sense key, or go with it.
constexpr uint8_t blank_check = 0x08, wrong_length = 0x20, tape_end = 0x40, file_mark = 0x80;
constexpr uint8_t at_file_mark = 1, at_beginning = 4, at_end_of_data = 5;

// `left` is what remains undone. It may be negative, and is then sent in two's complement.
void stop(scsi_command& command, uint8_t key, uint8_t qualifier, int32_t left)
{
    command.fail({key, 0, qualifier, uint32_t(left)});
}

} // namespace

scsi_tape::scsi_tape(std::string path, bool save_changes)
    : scsi_unit({sequential_access, true, "DECSIM", "TAPE", "1.0"}), path_(std::move(path)),
      save_changes_(save_changes)
{
    load();
}

// In the file a record is its length, its data, a padding byte if the length is odd, and the
// length again. A file mark is just a length of 0. A file that can't be opened gives an empty
// tape.
void scsi_tape::load()
{
    std::ifstream file(path_, std::ios::binary);
    for (uint32_t length; file.read(reinterpret_cast<char*>(&length), sizeof(length));) {
        // The limit keeps a damaged length from allocating up to 4 GiB.
        record& r = records_.emplace_back(std::min(length, largest_record));
        uint32_t again = 0;
        if (length)
            file.read(reinterpret_cast<char*>(r.data()), r.size())
                .ignore(length % 2)
                .read(reinterpret_cast<char*>(&again), sizeof(again));
        // For a file mark both are 0. If the file ends within the data, the second length is never
        // read and stays 0, which is refused.
        if (again != r.size())
            throw user_error(path_ + ": not a tape image");
    }
}

void scsi_tape::save()
{
    // The flag is cleared even if changes are not to be saved. The file is rewritten as a whole,
    // so an unchanged tape is left alone.
    if (!std::exchange(changed_, false) || !save_changes_)
        return;
    std::ofstream file(path_, std::ios::binary);
    for (const record& r : records_) {
        const uint32_t length = r.size();
        file.write(reinterpret_cast<const char*>(&length), sizeof(length));
        if (length)
            file.write(reinterpret_cast<const char*>(r.data()), length)
                .write("", length % 2)
                .write(reinterpret_cast<const char*>(&length), sizeof(length));
    }
    if (!file.flush())
        throw user_error(path_ + ": cannot write the tape image");
}

size_t scsi_tape::data_out_length(const scsi_command& command) const
{
    if (is_mode_select(command))
        return mode_form(command).transfer_length;
    if (command.opcode() != scsi_op::write6)
        return 0;
    // The count is in blocks for fixed blocks, and otherwise in bytes.
    return command.field(2, 3) * (command.cdb[1] & fixed_blocks ? format_.block_size : 1);
}

void scsi_tape::append(record r)
{
    // Writing cuts off all that followed: at position 3 of a tape with 10 records, 4 are left
    // afterwards. The position is then at the end of the data.
    records_.resize(position_++);
    records_.push_back(std::move(r));
    changed_ = true;
}

// Ends the command, with `left` undone, if what comes next is not a record.
bool scsi_tape::pass_record(scsi_command& command, int direction, int32_t left)
{
    if (direction < 0 && position_ == 0)
        stop(command, tape_end, at_beginning, left);
    else if (direction > 0 && position_ == records_.size())
        stop(command, blank_check, at_end_of_data, left);
    else if (records_[direction > 0 ? position_++ : --position_].empty())
        stop(command, file_mark, at_file_mark, left);
    return command.status == scsi_status::good;
}

void scsi_tape::read(scsi_command& command)
{
    const int32_t count = command.field(2, 3);
    if (command.cdb[1] & fixed_blocks) {
        // The count left still includes a block that fails, whether from a mark or a wrong size.
        for (int32_t left = count; left > 0 && pass_record(command, 1, left); left--) {
            if (records_[position_ - 1].size() != format_.block_size)
                return stop(command, wrong_length, 0, left);
            // pass_record has already moved on, so the record just passed is the one before the
            // position.
            std::ranges::copy(records_[position_ - 1], back_inserter(command.data_in));
        }
    } else if (count && pass_record(command, 1, count)) {
        const record& r = records_[position_ - 1];
        command.reply(r, count);
        // Asking for 1024 bytes of a 512-byte record leaves 512, and asking for 512 bytes of a
        // 1024-byte one leaves -512. In both cases the whole record is passed.
        if (const int32_t left = count - r.size())
            stop(command, wrong_length, 0, left);
    }
}

void scsi_tape::write(scsi_command& command)
{
    // Without fixed blocks, all the data becomes a single record.
    const size_t size = command.cdb[1] & fixed_blocks ? format_.block_size : command.data_out.size();
    if (size > largest_record)
        return command.fail(sense::invalid_field);
    // Of data that ended early, only whole blocks are written.
    for (auto at = command.data_out.begin(); size && size_t(command.data_out.end() - at) >= size; at += size)
        append(record(at, at + size));
}

void scsi_tape::write_marks(scsi_command& command)
{
    for (uint64_t left = command.field(2, 3); left > 0; left--)
        append({});
    // This happens even for a count of 0, which only saves.
    save();
}

void scsi_tape::space(scsi_command& command)
{
    enum { blocks = 0, marks = 1, end_of_data = 3 };
    const unsigned kind = command.cdb[1];
    // The shifts extend the sign of the 24-bit count, so 0xfffffe becomes -2 and spaces backwards.
    const int32_t count = int32_t(command.field(2, 3) << 8) >> 8, direction = count < 0 ? -1 : 1;
    if (kind == end_of_data) {
        position_ = records_.size();
        return;
    }
    if (kind != blocks && kind != marks)
        return command.fail(sense::invalid_field);
    for (int32_t left = count; left != 0;) {
        const bool was_record = pass_record(command, direction, left);
        // When spacing over blocks, a mark ends the command. When spacing over marks, just the
        // ends of the tape do.
        if (!was_record && (kind == blocks || command.sense.key != file_mark))
            return;
        // Passing a mark has set an error, which must be undone here, or the next pass_record
        // would seem to fail.
        command.status = scsi_status::good;
        // While looking for marks, records go by uncounted. On a tape of two records, a mark, a
        // record and a mark, spacing 2 marks from the start ends at position 5.
        if (kind == blocks || !was_record)
            left -= direction;
    }
}

void scsi_tape::read_position(scsi_command& command) const
{
    constexpr uint8_t long_form = 0x06;
    if (command.cdb[1] == long_form) {
        command.data_in.resize(32);
        put_big_endian(command.data_in, 8, 8, position_);
        // Counts the file marks before the position, as they are the empty records.
        put_big_endian(command.data_in, 16, 8,
                       std::count(records_.begin(), records_.begin() + position_, record{}));
    } else {
        command.data_in.resize(20);
        put_big_endian(command.data_in, 4, 4, position_);
        // Both fields hold the same position, because no written block waits in a buffer.
        put_big_endian(command.data_in, 8, 4, position_);
    }
}

void scsi_tape::mode_select(scsi_command& command)
{
    if (const auto list = selected_modes(command))
        format_ = list->descriptor.value_or(format_);
}

void scsi_tape::perform(scsi_command& command)
{
    switch (command.opcode()) {
    case scsi_op::test_unit_ready:
    case scsi_op::prevent_allow:
        break;
    case rewind_op:
    case scsi_op::start_stop:
        position_ = 0;
        return save();
    case read_block_limits:
        // The longest record, 0x10000, takes three bytes, of which only the first is not 0. The
        // shortest is 1.
        command.data_in = {0, largest_record >> 16, 0, 0, 0, 1};
        break;
    case scsi_op::read6:
        return read(command);
    case scsi_op::write6:
        return write(command);
    case write_filemarks:
        return write_marks(command);
    case space_op:
        return space(command);
    case erase:
        // Everything from the position on is gone, but the file keeps it until the next save.
        records_.resize(position_);
        changed_ = true;
        break;
    case locate:
        // File marks count in the address as records do. One past the end leaves the tape at the
        // end of its data and fails.
        position_ = std::min<size_t>(command.field(3, 4), records_.size());
        if (position_ != command.field(3, 4))
            command.fail({blank_check, 0, at_end_of_data});
        break;
    case read_position_op:
        return read_position(command);
    case scsi_op::mode_sense6:
        // There are no pages here, so a request for any page but 0 fails.
        return answer_mode_sense(command, {.descriptor = format_});
    case scsi_op::mode_select6:
        return mode_select(command);
    default:
        command.fail(sense::invalid_opcode);
    }
}

} // namespace decsim

/*
 * Carries out commands for a logical unit and applies the failures that tests have injected.
 * execute() lets a fault replace the command or else has dispatch() answer it, in common code or
 * through perform(). Forged bytes and a short length are then applied to the reply, and the sense
 * data is kept or cleared by the final status. The helpers for big-endian fields and descriptor
 * lengths serve the target as well.
 */
#include "scsi/unit.h"

#include <algorithm>

namespace decsim {

// The range must lie within `bytes`. The bytes 12 34 give 0x1234.
uint64_t get_big_endian(std::span<const uint8_t> bytes, size_t offset, size_t size)
{
    uint64_t value = 0;
    for (const uint8_t byte : bytes.subspan(offset, size))
        value = value << 8 | byte;
    return value;
}

void put_big_endian(std::span<uint8_t> bytes, size_t offset, size_t size, uint64_t value)
{
    // Fills the field from its last byte backwards; bits of the value that do not fit are dropped.
    for (; size-- > 0; value >>= 8)
        bytes[offset + size] = uint8_t(value);
}

size_t cdb_length(uint8_t opcode)
{
    // The top three bits of the opcode are its group: 0x28 is in group 1 and has 10 bytes, 0x88 in
    // group 4 and has 16.
    constexpr size_t by_group[] = {6, 10, 10, 6, 16, 12, 6, 10};
    return by_group[opcode >> 5];
}

void scsi_command::reply(std::vector<uint8_t> bytes, size_t allocation_length)
{
    // Only ever shortens: a larger allocation adds no padding.
    bytes.resize(std::min(bytes.size(), allocation_length));
    data_in = std::move(bytes);
}

void scsi_command::fail(scsi_sense why)
{
    status = scsi_status::check_condition;
    sense = why;
}

std::vector<uint8_t> scsi_unit::sense_data(scsi_sense why)
{
    constexpr uint8_t current_error = 0x70, information_valid = 0x80;
    enum {
        response = 0,
        key = 2,
        information = 3,
        additional_length = 7,
        code = 12,
        qualifier = 13,
        size = 18
    };
    std::vector<uint8_t> data(size);
    data[response] = current_error | (why.information ? information_valid : 0);
    data[key] = why.key;
    put_big_endian(data, information, sizeof(uint32_t), why.information.value_or(0));
    // Counts the bytes after this one: 18 - 7 - 1 = 10.
    data[additional_length] = size - additional_length - 1;
    data[code] = why.code;
    data[qualifier] = why.qualifier;
    return data;
}

std::vector<uint8_t> scsi_unit::inquiry_data() const
{
    constexpr uint8_t removable = 0x80, scsi2 = 2, additional_length = 31;
    std::vector<uint8_t> data = {identity_.device_type,
                                 identity_.removable ? removable : uint8_t(0),
                                 scsi2,
                                 scsi2,
                                 additional_length,
                                 0,
                                 0,
                                 0};
    for (auto [text, width] :
         {std::pair{identity_.vendor, 8}, {identity_.product, 16}, {identity_.revision, 4}}) {
        // Pads a short text with spaces and cuts a long one, so the reply has 8 + 8 + 16 + 4 = 36
        // bytes, which the additional length of 31 relies on.
        text.resize(width, ' ');
        data.insert(data.end(), text.begin(), text.end());
    }
    return data;
}

bool scsi_unit::apply_fault(scsi_command& command)
{
    // Used-up faults stay in the list with a count of 0 and are skipped. Several for one opcode
    // take effect in the order of injection.
    const auto f = std::ranges::find_if(
        faults_, [&](const fault& f) { return f.count && f.opcode == command.opcode(); });
    if (f == faults_.end())
        return false;
    f->count--;
    command.status = f->status;
    command.sense = f->sense;
    return true;
}

void scsi_unit::dispatch(scsi_command& command)
{
    constexpr uint8_t vital_product_data = 1;
    if (command.opcode() == scsi_op::inquiry) {
        if (command.cdb[1] & vital_product_data)
            command.fail(sense::invalid_field);
        else
            command.reply(inquiry_data(), command.field(3, 2));
    } else if (command.opcode() == scsi_op::request_sense) {
        // Without held sense the reply has key 0. The good status then makes execute() clear what
        // was just reported.
        command.reply(sense_data(sense_.value_or(scsi_sense{})), command.cdb[4]);
    } else if (attention_) {
        // Reported once, in place of the command. INQUIRY and REQUEST SENSE are answered above
        // without using it up.
        command.fail(*attention_);
        attention_.reset();
    } else {
        perform(command);
    }
}

std::vector<scsi_unit::shortfall>::iterator scsi_unit::shortfall_for(const scsi_command& command)
{
    return std::ranges::find_if(shortfalls_,
                                [&](const shortfall& f) { return f.count && f.opcode == command.opcode(); });
}

size_t scsi_unit::data_out_taken(const scsi_command& command)
{
    const size_t length = data_out_length(command);
    const auto cut = shortfall_for(command);
    // A command that is short enough anyway does not use up the shortfall. With a limit of 512, a
    // write of 4096 bytes takes 512 and counts, one of 512 does not.
    if (cut == shortfalls_.end() || length <= cut->length)
        return length;
    cut->count--;
    return cut->length;
}

void scsi_unit::execute(scsi_command& command)
{
    if (!apply_fault(command))
        dispatch(command);
    // A forgery is applied whole or not at all: 8 bytes at offset 8 need a reply of at least 16.
    for (const forgery& f : forgeries_)
        if (f.opcode == command.opcode() && f.offset + f.bytes.size() <= command.data_in.size())
            std::ranges::copy(f.bytes, &command.data_in[f.offset]);
    const auto cut = shortfall_for(command);
    if (cut != shortfalls_.end() && command.status == scsi_status::good &&
        command.data_in.size() > cut->length) {
        cut->count--;
        command.data_in.resize(cut->length);
    }
    sense_ = command.status == scsi_status::check_condition ? std::optional(command.sense) : std::nullopt;
}

} // namespace decsim

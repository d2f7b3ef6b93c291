/*
 * Serves reads, writes and mode commands of a disk from an image file mapped into memory. Written
 * data goes into the image at once, while unflushed_ keeps the old contents of sectors that a real
 * medium would not have received yet. A flush therefore just forgets those copies, and lose_cache
 * puts them back. Reads, writes and TEST UNIT READY first pass can_transfer, which fails the
 * command when the transfer may not happen.
 */
#include "scsi/disk.h"

#include "core/error.h"

#include <algorithm>

namespace decsim {
namespace {

constexpr uint8_t direct_access = 0;
constexpr unsigned heads = 16, sectors_per_track = 64, revolutions_per_minute = 5400;

constexpr uint8_t page_format = 3, page_geometry = 4, page_caching = 8;
constexpr uint8_t write_cache_enable = 0x04;

bool is_write(uint8_t opcode)
{
    return opcode == scsi_op::write6 || opcode == scsi_op::write10 || opcode == scsi_op::write16;
}

} // namespace

scsi_disk::scsi_disk(const std::string& path, mapped_file::access mode)
    : scsi_unit({.device_type = direct_access, .vendor = "DECSIM", .product = "DISK", .revision = "1.0"}),
      image_(path, mode)
{
    // sectors() divides by the sector size, so a remainder would be bytes that no command can
    // reach.
    if (image_.bytes().size() % sector_size)
        throw user_error(path + ": not a disk image (its size is not a multiple of 512 bytes)");
}

scsi_disk::extent scsi_disk::addressed_by(const scsi_command& command)
{
    // In a 6-byte command the address shares its first byte with three other bits, which are
    // masked off.
    constexpr uint64_t short_address_mask = 0x1fffff;
    switch (command.cdb.size()) {
    case 6:
        // Only in this form does a count of 0 mean 256 sectors. In the longer ones it means none.
        return {command.field(1, 3) & short_address_mask, command.cdb[4] ? command.cdb[4] : 256u};
    case 10:
        return {command.field(2, 4), command.field(7, 2)};
    default:
        return {command.field(2, 8), command.field(10, 4)};
    }
}

size_t scsi_disk::data_out_length(const scsi_command& command) const
{
    if (is_mode_select(command))
        return mode_form(command).transfer_length;
    if (!is_write(command.opcode()))
        return 0;
    const extent e = addressed_by(command);
    // A write beyond the end asks for no data, and can_transfer then fails it. Comparing with the
    // difference avoids first + count, which could wrap around: a first of 2^64 - 1 and a count of
    // 2 would add up to 1.
    return e.first <= sectors() && e.count <= sectors() - e.first ? e.count * sector_size : 0;
}

// Relies on the command still having good status on entry. The order of the checks decides which
// error is reported, and a bad range uses up one of its times only if no other check has failed.
bool scsi_disk::can_transfer(scsi_command& command, extent e, bool writing)
{
    // Two ranges overlap if each begins before the other ends. The empty extent at 0 of TEST UNIT
    // READY overlaps none, since no range begins below 0.
    const auto bad = std::ranges::find_if(bad_ranges_, [&](const bad_range& b) {
        return b.times && b.for_writes == writing && b.first < e.first + e.count &&
               e.first < b.first + b.count;
    });
    if (!started_) {
        command.fail(sense::not_started);
    } else if (e.first > sectors() || e.count > sectors() - e.first) {
        command.fail(sense::block_out_of_range);
    } else if (writing && write_protected) {
        command.fail(sense::write_protected);
    } else if (bad != bad_ranges_.end()) {
        bad->times--;
        command.fail(writing ? sense::write_error : sense::read_error);
        // Reports the first bad sector inside the transfer. With a bad range from 100 to 109, a
        // read from 96 reports 100 and a read from 105 reports 105.
        command.sense.information = std::max(bad->first, e.first);
    }
    return command.status == scsi_status::good;
}

void scsi_disk::read(scsi_command& command)
{
    const extent e = addressed_by(command);
    if (!can_transfer(command, e, false))
        return;
    command.data_in.assign(sector_address(e.first), sector_address(e.first + e.count));
    counts.reads++;
    counts.sectors_read += e.count;
}

void scsi_disk::write(scsi_command& command)
{
    constexpr uint8_t force_unit_access = 0x08;
    const extent e = addressed_by(command);
    if (!can_transfer(command, e, true))
        return;
    // In 6-byte commands this bit belongs to the address, so they can't force anything.
    const bool forced = forced_unit_access && command.cdb.size() > 6 && (command.cdb[1] & force_unit_access);
    const bool to_medium = !write_cache || forced;
    for (uint64_t number = e.first; number < e.first + e.count; number++) {
        // Once the new data counts as being on the medium, the old copy must go, or lose_cache
        // would bring it back.
        if (to_medium)
            unflushed_.erase(number);
        else if (const auto [entry, is_new] = unflushed_.try_emplace(number); is_new)
            std::copy_n(sector_address(number), sector_size, entry->second.begin());
    }
    // This must follow the loop above, which copies the old contents out of the same place.
    std::ranges::copy(command.data_out, sector_address(e.first));
    counts.writes++;
    counts.sectors_written += e.count;
    on_write();
}

void scsi_disk::lose_cache(const std::function<bool()>& survives)
{
    // The question is put once for each sector, in ascending order. A survivor needs no work, as
    // the image already holds its new data.
    for (const auto& [number, old] : unflushed_)
        if (!survives())
            std::ranges::copy(old, sector_address(number));
    unflushed_.clear();
}

void scsi_disk::read_capacity(scsi_command& command) const
{
    constexpr uint8_t action_mask = 0x1f, read_capacity16 = 0x10;
    const bool wide = command.opcode() == scsi_op::service_action_in;
    if (wide && (command.cdb[1] & action_mask) != read_capacity16)
        return command.fail(sense::invalid_field);
    const size_t width = wide ? 8 : 4;
    std::vector<uint8_t> data(wide ? 32 : 8);
    // The reply gives the number of the last sector, not how many there are: 2047 for an image of
    // 1 MiB. The short form has only 32 bits for it, so a larger number is capped.
    put_big_endian(data, 0, width, wide ? sectors() - 1 : std::min<uint64_t>(sectors() - 1, UINT32_MAX));
    put_big_endian(data, width, 4, sector_size);
    command.reply(data, wide ? command.field(10, 4) : data.size());
}

mode_page scsi_disk::page(uint8_t number, bool changeable) const
{
    // For changeable values a page is a mask with ones where a bit may be set. The pages for
    // format and geometry then stay zero, and the caching page has just its write cache bit.
    mode_page page = blank_mode_page(number, number == page_caching ? 12 : 24);
    if (number == page_caching) {
        page[2] = write_cache || changeable ? write_cache_enable : 0;
    } else if (number == page_format && !changeable) {
        put_big_endian(page, 10, 2, sectors_per_track);
        put_big_endian(page, 12, 2, sector_size);
    } else if (!changeable) {
        // An image of 1 GiB has 2097152 sectors and so 2048 cylinders of 16 * 64 sectors. A tiny
        // one still reports one cylinder.
        put_big_endian(page, 2, 3, std::max<uint64_t>(sectors() / (heads * sectors_per_track), 1));
        page[5] = heads;
        put_big_endian(page, 20, 2, revolutions_per_minute);
    }
    return page;
}

void scsi_disk::mode_sense(scsi_command& command) const
{
    constexpr uint8_t is_protected = 0x80, has_force_unit_access = 0x10;
    mode_list all = {
        uint8_t((forced_unit_access ? has_force_unit_access : 0) | (write_protected ? is_protected : 0)),
        block_descriptor{0, sectors(), sector_size}};
    for (const uint8_t number : {page_format, page_geometry, page_caching})
        all.pages.push_back(page(number, wants_changeable_values(command)));
    answer_mode_sense(command, all);
}

// Only the write cache can be changed.
void scsi_disk::mode_select(scsi_command& command)
{
    // For a malformed list the command has already failed, and the empty list in its place changes
    // nothing.
    const mode_list list = selected_modes(command).value_or(mode_list{});
    for (const mode_page& page : list.pages)
        if (page_number(page) == page_caching)
            write_cache = page[2] & write_cache_enable;
    // Turning the cache off writes it out, so no old contents may be restored afterwards.
    if (!write_cache)
        unflushed_.clear();
}

void scsi_disk::perform(scsi_command& command)
{
    constexpr uint8_t start = 0x01;
    switch (command.opcode()) {
    case scsi_op::test_unit_ready:
        // An empty transfer checks just whether the disk is started.
        can_transfer(command, {0, 0}, false);
        break;
    case scsi_op::read6:
    case scsi_op::read10:
    case scsi_op::read16:
        return read(command);
    case scsi_op::write6:
    case scsi_op::write10:
    case scsi_op::write16:
        return write(command);
    case scsi_op::read_capacity10:
    case scsi_op::service_action_in:
        return read_capacity(command);
    case scsi_op::mode_sense6:
    case scsi_op::mode_sense10:
        return mode_sense(command);
    case scsi_op::mode_select6:
    case scsi_op::mode_select10:
        return mode_select(command);
    case scsi_op::start_stop:
        started_ = command.cdb[4] & start;
        // Stopping the disk flushes its cache, but isn't counted as a flush.
        if (!started_)
            unflushed_.clear();
        break;
    case scsi_op::synchronize_cache:
        counts.flushes++;
        // The whole cache is flushed, whatever range the command names.
        unflushed_.clear();
        break;
    case scsi_op::prevent_allow:
        break;
    default:
        command.fail(sense::invalid_opcode);
    }
}

} // namespace decsim

/*
 * Answers SCSI commands as a CD-ROM drive whose disc is a host file of 2048-byte blocks. perform()
 * takes the commands that work without a disc, those for mode pages, the tray and its lock, and
 * passes the rest to use_disc(), which first requires a disc in a closed tray. The session starts
 * given with the path shape the table of contents, and the tray and lock state carry over from one
 * command to the next.
 */
#include "scsi/cdrom.h"

#include <algorithm>
#include <string_view>

#include "core/error.h"

namespace decsim {
namespace {

constexpr uint8_t cdrom_device = 5, read_toc_op = 0x43, get_configuration = 0x46;
constexpr uint8_t page_audio = 0x0e, audio_page_size = 16;
constexpr uint32_t block_size = 2048;

void add_toc_entry(std::vector<uint8_t>& toc, uint8_t track, uint32_t block, bool as_time)
{
    constexpr uint8_t data_track = 0x14;
    constexpr uint32_t frames_per_second = 75, lead_in = 2 * frames_per_second;
    // Disc time starts two seconds before block 0, so block 0 is 0:02:00. Block 16000 is frame
    // 16150, which is 215 seconds and 25 frames, or 3:35:25.
    const uint32_t frames = block + lead_in, seconds = frames / frames_per_second;
    toc.insert(toc.end(), {0, data_track, track, 0, 0, uint8_t(seconds / 60), uint8_t(seconds % 60),
                           uint8_t(frames % frames_per_second)});
    // The entry's last four bytes hold either a zero and the time or, written over them, the block
    // number.
    if (!as_time)
        put_big_endian(toc, toc.size() - 4, 4, block);
}

} // namespace

// A path may end in ":sessions=FIRST,SECOND...": the blocks at which the disc's sessions begin.
scsi_cdrom::scsi_cdrom(const std::string& given)
    : scsi_unit({cdrom_device, true, "DECSIM", "CD-ROM", "1.0"}),
      audio_page_(blank_mode_page(page_audio, audio_page_size))
{
    static constexpr std::string_view marker = ":sessions=";
    std::string path = given;
    if (const size_t at = path.rfind(marker); at != std::string::npos) {
        sessions_.clear();
        // The bound includes path.size() so that an empty list or a trailing comma yields an empty
        // number, which is refused. After the last number, `start` lies one past the size and the
        // loop ends.
        for (size_t start = at + marker.size(); start <= path.size();) {
            const size_t end = std::min(path.find(',', start), path.size());
            const std::string number = path.substr(start, end - start);
            if (number.empty() || number.find_first_not_of("0123456789") != std::string::npos)
                throw user_error("a session's start is a block number: " + given);
            sessions_.push_back(std::stoul(number));
            start = end + 1;
        }
        if (sessions_.size() > max_sessions || !std::is_sorted(sessions_.begin(), sessions_.end()))
            throw user_error("sessions are at most 99, in ascending order: " + given);
        // Comes last because the loop reads the numbers from `path`. If nothing is left, the drive
        // starts without a disc.
        path.erase(at);
    }
    if (!path.empty())
        disc_.emplace(path, mapped_file::private_copy);
}

// An incomplete block at the end does not count: a file of 5000 bytes has 2 blocks.
uint32_t scsi_cdrom::blocks() const { return disc_ ? disc_->bytes().size() / block_size : 0; }

size_t scsi_cdrom::data_out_length(const scsi_command& command) const
{
    // Mode select is the one command here that takes data from the initiator.
    return is_mode_select(command) ? mode_form(command).transfer_length : 0;
}

void scsi_cdrom::read(scsi_command& command, uint64_t first, uint64_t count) const
{
    // Callers give at most a 32-bit block and a 16-bit count, so the 64-bit sum cannot wrap. Must
    // run with a disc present, which use_disc() has checked.
    if (first + count > blocks())
        return command.fail(sense::block_out_of_range);
    const auto bytes = disc_->bytes().subspan(first * block_size, count * block_size);
    command.data_in.assign(bytes.begin(), bytes.end());
}

// Each session holds one data track, numbered from 1.
void scsi_cdrom::read_toc(scsi_command& command) const
{
    constexpr uint8_t time_format = 0x02, lead_out = 0xaa;
    enum { tracks, sessions };
    const bool as_time = command.cdb[1] & time_format;
    // The format may stand in byte 2 or, if that is zero, in the top two bits of byte 9: 0x40
    // there gives 1, the sessions format.
    const unsigned format = command.cdb[2] ? command.cdb[2] : command.cdb[9] >> 6, from = command.cdb[6];
    const uint8_t last = sessions_.size();
    // The lead-out's number, 0xaa, lies above any track number but is a valid place to start.
    if (format > sessions || (from > last && from != lead_out))
        return command.fail(sense::invalid_field);
    std::vector<uint8_t> toc = {0, 0, 1, last};
    if (format == sessions) {
        // The sessions format has a single entry, the first track of the last session; as a
        // session holds one track, its number is also the session count.
        add_toc_entry(toc, last, sessions_.back(), as_time);
    } else {
        // Starting track 0 means 1. A request from the lead-out skips the tracks and gets the
        // lead-out entry alone.
        for (uint8_t track = std::max(from, 1u); from != lead_out && track <= last; track++)
            add_toc_entry(toc, track, sessions_[track - 1], as_time);
        add_toc_entry(toc, lead_out, blocks(), as_time);
    }
    // The length leaves out its own two bytes: with one track there are 4 + 8 + 8 = 20 bytes, and
    // the field says 18.
    put_big_endian(toc, 0, 2, toc.size() - 2);
    command.reply(toc, command.field(7, 2));
}

void scsi_cdrom::mode_sense(scsi_command& command) const
{
    mode_page page = audio_page_;
    if (wants_changeable_values(command))
        std::fill(page.begin() + 2, page.end(), UINT8_MAX);
    answer_mode_sense(command, {0, block_descriptor{0, blocks(), block_size}, {page}});
}

void scsi_cdrom::mode_select(scsi_command& command)
{
    // If no valid list can be had, the empty one leaves the stored page as it is.
    const mode_list list = selected_modes(command).value_or(mode_list{});
    for (const mode_page& page : list.pages)
        if (page_number(page) == page_audio && page.size() == audio_page_size)
            audio_page_ = page;
}

void scsi_cdrom::move_tray(scsi_command& command)
{
    constexpr uint8_t start = 0x01, load_eject = 0x02;
    const bool opening = !(command.cdb[4] & start);
    // Without the load/eject bit the tray stays put, and the command succeeds or fails by whether
    // a disc is ready. With it, 2 in byte 4 opens the tray and 3 closes it.
    if (!(command.cdb[4] & load_eject))
        return use_disc(command);
    if (opening && locked_)
        return command.fail(sense::removal_prevented);
    // Closing a tray that is already closed, or one without a disc, announces nothing. disc_
    // itself stays set while the tray is open; tray_open_ is what hides it.
    if (tray_open_ && !opening && disc_)
        post_attention(sense::medium_changed);
    tray_open_ = opening;
}

void scsi_cdrom::use_disc(scsi_command& command)
{
    constexpr uint64_t short_address_mask = 0x1fffff;
    constexpr uint8_t profile_cdrom = 0x08;
    // Checked before the switch, so the cases below can use disc_ directly.
    if (!disc_ || tray_open_)
        return command.fail(sense::no_medium);
    switch (command.opcode()) {
    case scsi_op::test_unit_ready:
    case scsi_op::start_stop:
        break;
    case scsi_op::read6:
        // In the six-byte read the address has 21 bits, and a count of 0 means 256 blocks; in the
        // ten-byte read 0 means none.
        return read(command, command.field(1, 3) & short_address_mask, command.cdb[4] ? command.cdb[4] : 256);
    case scsi_op::read10:
        return read(command, command.field(2, 4), command.field(7, 2));
    case scsi_op::read_capacity10:
        command.data_in.resize(8);
        // The last block's number, not the count: 999 for a disc of 1000 blocks.
        put_big_endian(command.data_in, 0, 4, blocks() - 1);
        return put_big_endian(command.data_in, 4, 4, block_size);
    case read_toc_op:
        return read_toc(command);
    case get_configuration:
        return command.reply({0, 0, 0, 4, 0, 0, 0, profile_cdrom}, command.field(7, 2));
    default:
        command.fail(sense::invalid_opcode);
    }
}

void scsi_cdrom::perform(scsi_command& command)
{
    switch (command.opcode()) {
    case scsi_op::mode_sense6:
    case scsi_op::mode_sense10:
        return mode_sense(command);
    case scsi_op::mode_select6:
    case scsi_op::mode_select10:
        return mode_select(command);
    case scsi_op::start_stop:
        return move_tray(command);
    case scsi_op::prevent_allow:
        // Stays in force until the next such command, and is looked at when the tray is to open.
        locked_ = command.cdb[4] & 1;
        break;
    default:
        use_disc(command);
    }
}

} // namespace decsim

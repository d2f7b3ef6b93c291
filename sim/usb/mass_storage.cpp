/*
 * Carries SCSI commands over USB, either in Bulk-Only wrappers or by the CBI transports, and hands
 * them to the units of a SCSI target. A command arrives by take_wrapper() or class_request(), and
 * begin() decides how much data moves, which way, and with what status. The endpoint methods then
 * walk phase_ through data and status back to command. Both directions share data_, which holds
 * the host's bytes until run_command() replaces them with the unit's answer. A fault set by a test
 * applies to one command.
 */
#include "usb/mass_storage.h"

#include "core/error.h"
#include "usb/bulk_transfers.h"

#include <algorithm>

namespace decsim {
namespace {

constexpr uint8_t storage_class = 8;
constexpr uint8_t bulk_in = 1, bulk_out = 2, status_in = 3;
constexpr uint16_t packet_size = 64;

constexpr uint32_t command_signature = 0x43425355, status_signature = 0x53425355,
                   wrong_signature = 0x55425355;
constexpr size_t command_wrapper_size = 31, most_command = 16;
constexpr uint8_t direction_in = 0x80;

constexpr uint8_t class_out = 0x21, class_in = 0xa1;
constexpr uint8_t get_max_lun = 0xfe, storage_reset = 0xff, accept_command = 0x00;
constexpr uint8_t passed = 0, failed = 1, phase_error = 2;
constexpr size_t longest_log = 256; // command blocks kept for a test to read

// The command block that resets a CBI device.
constexpr uint8_t cbi_reset[] = {0x1d, 0x04};

uint32_t get32(std::span<const uint8_t> bytes, size_t at)
{
    // The caller must have checked that four bytes are there. The top byte is widened before its
    // shift to keep bit 31 out of a signed int.
    return bytes[at] | bytes[at + 1] << 8 | bytes[at + 2] << 16 | uint32_t(bytes[at + 3]) << 24;
}

void put32(std::vector<uint8_t>& bytes, uint32_t word)
{
    for (unsigned shift = 0; shift < 32; shift += 8)
        bytes.push_back(word >> shift);
}

} // namespace

usb_storage::usb_storage(timeline& time, identity id, std::vector<std::unique_ptr<scsi_unit>> units)
    : standard_device(false), identity_(id), target_(time, {}), units_(units.size())
{
    // A unit's place in the list becomes its logical unit number. Moving the pointers out leaves
    // the list's size alone, so the loop still ends where it should.
    for (unsigned lun = 0; lun < units.size(); lun++)
        target_.add_unit(lun, std::move(units[lun]));
}

std::string usb_storage::command(const std::string& name, const std::string& rest)
{
    static const std::map<std::string, fault> faults = {
        {"data-stall", fault::data_stall},   {"csw-tag", fault::csw_tag}, {"csw-usbu", fault::csw_usbu},
        {"phase-error", fault::phase_error}, {"no-csw", fault::no_csw},   {"csw-short", fault::csw_short}};
    if (name != "ms")
        return standard_device::command(name, rest);
    const auto found = faults.find(rest);
    if (found == faults.end())
        throw user_error(
            "a storage fault is data-stall, csw-tag, csw-usbu, phase-error, no-csw or csw-short");
    // The fault waits here until begin() takes it for the next command; a second one set before
    // then replaces the first.
    next_fault_ = found->second;
    return "";
}

std::vector<uint8_t> usb_storage::device_descriptor() const
{
    std::vector<uint8_t> d = {18, usb_descriptor::device, 0x00, 0x02, 0, 0, 0, packet_size};
    put_word(d, identity_.vendor);
    put_word(d, identity_.product);
    put_word(d, 0x0100);
    d.insert(d.end(), {1, 2, 3, 1});
    return d;
}

std::vector<uint8_t> usb_storage::configuration_descriptor(uint8_t index) const
{
    if (index != 0)
        return {};
    const bool interrupt = identity_.wire == transport::cbi_interrupt;
    // The interface protocol tells the host which transport to speak: 0x50 for Bulk-Only, 0x00 for
    // CBI with a status interrupt, 0x01 for CBI without one.
    const uint8_t protocol = identity_.wire == transport::bulk_only ? 0x50 : interrupt ? 0x00 : 0x01;
    const uint8_t endpoints = interrupt ? 3 : 2;
    // The total covers the configuration, the interface and 7 bytes for each endpoint: 32 with two
    // endpoints, 39 with three.
    const uint8_t total = 9 + 9 + 7 * endpoints;
    std::vector<uint8_t> c = {9, usb_descriptor::configuration, total, 0, 1, 1, 0, 0x80, 50};
    c.insert(c.end(),
             {9, usb_descriptor::interface, 0, 0, endpoints, storage_class, identity_.subclass, protocol, 0});
    c.insert(c.end(), {7, usb_descriptor::endpoint, 0x80 | bulk_in, 0x02, packet_size, 0, 0});
    c.insert(c.end(), {7, usb_descriptor::endpoint, bulk_out, 0x02, packet_size, 0, 0});
    if (interrupt)
        c.insert(c.end(), {7, usb_descriptor::endpoint, 0x80 | status_in, 0x03, 2, 0, 1});
    return c;
}

std::optional<std::vector<uint8_t>> usb_storage::string_descriptor(uint8_t index, uint16_t language) const
{
    switch (index) {
    case 1:
        return utf8_string("Zorvik");
    case 2:
        return utf8_string(identity_.subclass == 5 ? "USB CD-ROM" : "USB disk");
    case 3:
        return utf8_string("000000000001");
    default:
        return standard_device::string_descriptor(index, language);
    }
}

void usb_storage::restart()
{
    // This also leaves the broken phase. A fault still waiting in next_fault_ survives and strikes
    // the next command.
    phase_ = phase::command;
    data_.clear();
    moved_ = to_move_ = offered_ = 0;
    stall_after_ = interrupt_pending_ = false;
}

usb_control_answer usb_storage::class_request(const usb_request& r, std::span<const uint8_t> data)
{
    if (r.index != 0)
        return {};
    const bool bulk_only = identity_.wire == transport::bulk_only;
    if (bulk_only && r.type == class_in && r.request == get_max_lun && r.length >= 1 && r.value == 0) {
        if (identity_.max_lun_stalls)
            return {};
        // The answer is the highest unit number and not the count: three units give 2.
        return usb_control_answer::with({uint8_t(units_ - 1)});
    }
    if (bulk_only && r.type == class_out && r.request == storage_reset && r.length == 0) {
        restart();
        return {usb_control_answer::ack};
    }
    if (!bulk_only && r.type == class_out && r.request == accept_command && !data.empty()) {
        // The transport handles this command block itself, so the reset does not reach a unit or
        // the command log.
        if (data.size() >= 2 && data[0] == cbi_reset[0] && data[1] == cbi_reset[1]) {
            restart();
            return {usb_control_answer::ack};
        }
        // CBI has no wrapper: no direction, no expected length, and always unit 0. The check above
        // for empty data matters, since begin() reads the first byte of the block to find its
        // length.
        begin({data.begin(), data.begin() + std::min(data.size(), most_command)}, 0, std::nullopt, 0);
        return {usb_control_answer::ack};
    }
    return {};
}

usb_answer usb_storage::take_wrapper(std::span<const uint8_t> bytes)
{
    // The size is tested first, so the later reads stay within the 31 bytes. The unit must exist
    // and the command be 1 to 16 bytes long, which begin() relies on when it looks up the unit and
    // the first command byte.
    const bool valid = bytes.size() == command_wrapper_size && get32(bytes, 0) == command_signature &&
                       (bytes[13] & 0xf) < units_ && bytes[14] >= 1 && bytes[14] <= most_command;
    if (!valid) {
        // Nothing more until the host resets the device.
        phase_ = phase::broken;
        halt(bulk_in, true);
        return usb_answer::stall;
    }
    tag_ = get32(bytes, 4);
    const uint32_t length = get32(bytes, 8);
    // With a length of zero the direction bit means nothing, so it is passed on as no direction at
    // all.
    begin({bytes.begin() + 15, bytes.begin() + 15 + bytes[14]}, bytes[13] & 0xf,
          length ? std::optional(bool(bytes[12] & direction_in)) : std::nullopt, length);
    return usb_answer::ack;
}

// The cases of Bulk-Only Transport 1.0, where the host's expectation and the device's intention meet:
// the device moves what both allow, stalls the data endpoint when it has less than was asked for, and
// reports a phase error where the two disagree on the direction or the device has more.
void usb_storage::begin(std::vector<uint8_t> cdb, uint8_t lun, std::optional<bool> in, uint32_t length)
{
    // Taking the fault and clearing it in one step limits it to this command.
    fault_ = std::exchange(next_fault_, fault::none);
    command_ = {};
    // Transports pad command blocks; the unit wants them at their length.
    cdb.resize(cdb_length(cdb[0]));
    command_.cdb = std::move(cdb);
    target_.command_log.push_back(command_.cdb);
    if (target_.command_log.size() > longest_log)
        target_.command_log.pop_front();
    lun_ = lun;
    in_ = in;
    asked_ = length;
    data_.clear();
    moved_ = to_move_ = offered_ = 0;
    stall_after_ = false;
    status_ = passed;
    // The unit says how much data the command takes before it is run, because a command with
    // outgoing data can run only after that data has come.
    expected_out_ = target_.unit(lun_)->data_out_taken(command_);
    const bool bulk_only = identity_.wire == transport::bulk_only;

    // An empty in_ is not equal to false, so this holds for a bulk-only command only if the host
    // really announced outgoing data.
    if (expected_out_ > 0 && (!bulk_only || in_ == false)) {
        // The data comes first.
        to_move_ = bulk_only ? std::min<size_t>(expected_out_, asked_) : expected_out_;
        // If a command takes 512 bytes and the host announces 1024, 512 move and the rest is
        // stalled. If the host announces 256, those 256 move, but the status is a phase error and
        // endpoint_out() does not run the command.
        stall_after_ = bulk_only && expected_out_ < asked_;
        if (bulk_only && expected_out_ > asked_)
            status_ = phase_error;
        phase_ = phase::data_out;
        if (fault_ == fault::data_stall) {
            stall_after_ = true;
            // With nothing to move, the first packet from the host is stalled and the command is
            // not run.
            to_move_ = 0;
            status_ = failed;
        }
        return;
    }
    if (bulk_only && expected_out_ > 0) {
        // The command takes data that the host does not offer: it is not run.
        status_ = phase_error;
        data_.clear();
    } else {
        // The command runs before its data phase, as the length of the answer decides how that
        // phase goes.
        run_command();
    }
    if (!bulk_only) {
        to_move_ = data_.size();
    } else if (!in_) {
        if (!data_.empty())
            status_ = phase_error;
        to_move_ = 0;
    } else if (*in_) {
        // A 36-byte answer to a request for 255 moves 36 bytes and then stalls. A request for 18
        // moves 18 and ends in a phase error.
        to_move_ = std::min<size_t>(data_.size(), asked_);
        stall_after_ = data_.size() < asked_;
        if (data_.size() > asked_)
            status_ = phase_error;
    } else {
        stall_after_ = true; // the host sends data that the command does not take
        if (!data_.empty())
            status_ = phase_error;
    }
    // Only a command with a data phase can stall in it.
    if (fault_ == fault::data_stall && (bulk_only ? asked_ > 0 : !data_.empty())) {
        to_move_ = 0;
        stall_after_ = true;
        status_ = failed;
    }
    // A data phase may have nothing to move and still be entered: then its first packet gets the
    // stall, and the status follows. Outgoing data is always given its phase, so that the host's
    // packets are not taken for a command wrapper.
    phase_ = in_ == false ? phase::data_out : to_move_ || stall_after_ ? phase::data_in : phase::status;
    // A CBI command without data to return has no packet that would end its data phase, so it is
    // ended here, which also makes the status interrupt ready.
    if (!bulk_only && phase_ != phase::data_in)
        end_data();
}

void usb_storage::run_command()
{
    scsi_unit& unit = *target_.unit(lun_);
    // The unit gets its own copy of the host's bytes, since data_ is about to be overwritten with
    // the answer.
    command_.data_out.assign(data_.begin(), data_.end());
    unit.execute(command_);
    // A phase error already decided by begin() outranks the unit's failure and must not be
    // replaced by it.
    if (command_.status != scsi_status::good && status_ == passed)
        status_ = failed;
    data_ = command_.data_in;
}

void usb_storage::end_data()
{
    // Bulk-Only goes on to its status wrapper and CBI with an interrupt to its interrupt packet.
    // CBI without one has no status to deliver, so it is at once ready for the next command.
    phase_ = phase::status;
    interrupt_pending_ = identity_.wire == transport::cbi_interrupt;
    if (identity_.wire != transport::bulk_only && identity_.wire != transport::cbi_interrupt)
        phase_ = phase::command;
}

std::vector<uint8_t> usb_storage::status_wrapper()
{
    std::vector<uint8_t> w;
    put32(w, fault_ == fault::csw_usbu ? wrong_signature : status_signature);
    // The host matches the status to its command by this tag, so it is echoed unchanged unless the
    // fault asks for a wrong one.
    put32(w, fault_ == fault::csw_tag ? tag_ + 1 : tag_);
    // This is the residue, the part of the announced length that did not move: 255 asked and 36
    // moved leave 219. The limit keeps it from going below zero.
    put32(w, uint32_t(asked_ - std::min<size_t>(moved_, asked_)));
    // A short one lacks its status byte.
    if (fault_ != fault::csw_short)
        w.push_back(fault_ == fault::phase_error ? phase_error : status_);
    return w;
}

usb_in_answer usb_storage::endpoint_in(uint8_t endpoint)
{
    if (endpoint == status_in && identity_.wire == transport::cbi_interrupt) {
        if (!interrupt_pending_)
            return {usb_answer::nak};
        // The status is given once; after it the device waits for a new command and the endpoint
        // answers NAK again.
        interrupt_pending_ = false;
        phase_ = phase::command;
        if (identity_.subclass == 4) // UFI: the sense code and its qualifier
            return {usb_answer::ack,
                    false,
                    {uint8_t(status_ == passed ? 0 : command_.sense.code),
                     uint8_t(status_ == passed ? 0 : command_.sense.qualifier)}};
        return {usb_answer::ack, false, {0, status_}};
    }
    if (endpoint != bulk_in || phase_ == phase::broken)
        return {usb_answer::stall};
    if (phase_ == phase::data_in) {
        if (moved_ < to_move_) {
            std::vector<uint8_t> packet = packet_at(std::span(data_).first(to_move_), moved_, packet_size);
            moved_ += packet.size();
            // When a stall is due, the phase stays open after the last byte, so that the next IN
            // token meets the stall below rather than the status.
            if (moved_ == to_move_ && !stall_after_)
                end_data();
            return {usb_answer::ack, false, packet};
        }
        end_data();
        return {usb_answer::stall};
    }
    if (phase_ == phase::status && identity_.wire == transport::bulk_only) {
        if (fault_ == fault::no_csw) {
            // The fault is used up by this stall, so the host gets a normal wrapper when it asks
            // again.
            fault_ = fault::none;
            return {usb_answer::stall};
        }
        // The wrapper must be built before the phase moves on, since it reports the tag, the
        // counts and the status of the command just ended.
        std::vector<uint8_t> wrapper = status_wrapper();
        phase_ = phase::command;
        return {usb_answer::ack, false, wrapper};
    }
    // A CBI command that failed has no data to give: the device stalls the
    // pipe, so the host goes on to the status instead of waiting.
    if (identity_.wire != transport::bulk_only && status_ != passed)
        return {usb_answer::stall};
    return {usb_answer::nak};
}

usb_answer usb_storage::endpoint_out(uint8_t endpoint, std::span<const uint8_t> bytes)
{
    if (endpoint != bulk_out || phase_ == phase::broken)
        return usb_answer::stall;
    const bool bulk_only = identity_.wire == transport::bulk_only;
    // A Bulk-Only host may send a new wrapper without having read the last status, which is then
    // lost. A CBI device takes its commands by control requests and stalls the pipe here.
    if (phase_ == phase::command || (phase_ == phase::status && bulk_only)) {
        if (!bulk_only)
            return usb_answer::stall;
        return take_wrapper(bytes);
    }
    if (phase_ != phase::data_out)
        return usb_answer::stall;
    // This is also the way out for commands that take no data and for the data-stall fault, both
    // of which have to_move_ at zero.
    if (moved_ >= to_move_) {
        end_data();
        return usb_answer::stall; // more than the command takes
    }
    const size_t n = std::min(bytes.size(), to_move_ - moved_);
    data_.insert(data_.end(), bytes.begin(), bytes.begin() + n);
    moved_ += n;
    // moved_ counts what the command took and offered_ what the host sent. If a command takes 36
    // bytes and the host announces 64, one packet makes them 36 and 64, and the status follows at
    // once. With 128 announced, the next packet is stalled first.
    offered_ += bytes.size();
    if (moved_ < to_move_)
        return usb_answer::ack;
    // After a phase error the unit does not have all the data that it needs, so the command is
    // dropped without being run.
    if (status_ != phase_error && fault_ != fault::data_stall)
        run_command();
    // More from the host is stalled; but where this packet was its last, the rest of it has been taken in and
    // dropped, and the status follows.
    if (!stall_after_ || offered_ >= asked_)
        end_data();
    return usb_answer::ack;
}

} // namespace decsim

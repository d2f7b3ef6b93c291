// A SCSI logical unit: the commands of one kind of device, without the bus protocol.
//
// The base class answers what all devices have in common (INQUIRY, sense data, unit attention) and can be
// told to fail commands. A kind of device overrides perform(), and data_out_length() if it takes data.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace decsim {

namespace scsi_op {
inline constexpr uint8_t test_unit_ready = 0x00, request_sense = 0x03, read6 = 0x08, write6 = 0x0a,
                         inquiry = 0x12, mode_select6 = 0x15, mode_sense6 = 0x1a, start_stop = 0x1b,
                         prevent_allow = 0x1e, read_capacity10 = 0x25, read10 = 0x28, write10 = 0x2a,
                         synchronize_cache = 0x35, mode_select10 = 0x55, mode_sense10 = 0x5a, read16 = 0x88,
                         write16 = 0x8a, service_action_in = 0x9e, report_luns = 0xa0;
}

namespace scsi_status {
inline constexpr uint8_t good = 0x00, check_condition = 0x02, busy = 0x08, queue_full = 0x28;
}

struct scsi_sense {
    uint8_t key = 0; // with the filemark, end-of-medium and length bits
    uint8_t code = 0, qualifier = 0;
    std::optional<uint32_t> information = {};
};

namespace sense {
inline constexpr scsi_sense not_started{2, 0x04, 0x02}, no_medium{2, 0x3a};
inline constexpr scsi_sense write_error{3, 0x0c}, read_error{3, 0x11};
inline constexpr scsi_sense invalid_opcode{5, 0x20}, block_out_of_range{5, 0x21}, invalid_field{5, 0x24},
    no_such_lun{5, 0x25}, invalid_parameter{5, 0x26}, removal_prevented{5, 0x53, 0x02};
inline constexpr scsi_sense medium_changed{6, 0x28}, was_reset{6, 0x29};
inline constexpr scsi_sense write_protected{7, 0x27};
} // namespace sense

// How long a command descriptor block is, by its operation code's group.
size_t cdb_length(uint8_t opcode);

uint64_t get_big_endian(std::span<const uint8_t> bytes, size_t offset, size_t size);
void put_big_endian(std::span<uint8_t> bytes, size_t offset, size_t size, uint64_t value);

struct scsi_command {
    std::vector<uint8_t> cdb;
    std::vector<uint8_t> data_out, data_in;
    uint8_t status = scsi_status::good;
    scsi_sense sense;

    uint8_t opcode() const { return cdb[0]; }
    uint64_t field(size_t offset, size_t size) const { return get_big_endian(cdb, offset, size); }

    // Answers with as much of `bytes` as the initiator has allowed for.
    void reply(std::vector<uint8_t> bytes, size_t allocation_length);
    void fail(scsi_sense why);
};

struct scsi_identity {
    uint8_t device_type;
    bool removable = false;
    std::string vendor, product, revision;
};

class scsi_unit {
public:
    // The next `count` commands with this opcode end with this status and sense instead of being performed.
    struct fault {
        uint8_t opcode;
        unsigned count;
        uint8_t status;
        scsi_sense sense;
    };

    // Every reply to this opcode carries these bytes at this offset, as far as it reaches.
    struct forgery {
        uint8_t opcode;
        size_t offset;
        std::string bytes;
    };

    // The next `count` commands with this opcode that succeed move at most `length` bytes, in or out, and
    // still report good status: the residue is the initiator's to notice.
    struct shortfall {
        uint8_t opcode;
        unsigned count;
        size_t length;
    };

    explicit scsi_unit(scsi_identity identity) : identity_(std::move(identity)) {}
    virtual ~scsi_unit() = default;

    // Called once the descriptor block is in: how many bytes to fetch before execute().
    virtual size_t data_out_length(const scsi_command&) const { return 0; }
    // What the unit takes of that before it goes on to execute(): less where it is told to end short.
    size_t data_out_taken(const scsi_command&);
    void execute(scsi_command&);

    // A bus or device reset.
    virtual void reset() { attention_ = sense::was_reset; }

    bool holds_sense() const { return sense_.has_value(); }
    void drop_sense() { sense_.reset(); }
    void inject(fault f) { faults_.push_back(f); }
    void inject(forgery f) { forgeries_.push_back(std::move(f)); }
    void inject(shortfall f) { shortfalls_.push_back(f); }

    static std::vector<uint8_t> sense_data(scsi_sense);

protected:
    virtual void perform(scsi_command&) = 0;
    virtual std::vector<uint8_t> inquiry_data() const;

    // The next command fails with this.
    void post_attention(scsi_sense why) { attention_ = why; }

private:
    bool apply_fault(scsi_command&);
    std::vector<shortfall>::iterator shortfall_for(const scsi_command&);
    void dispatch(scsi_command&);

    scsi_identity identity_;
    std::optional<scsi_sense> sense_, attention_;
    std::vector<fault> faults_;
    std::vector<forgery> forgeries_;
    std::vector<shortfall> shortfalls_;
};

} // namespace decsim

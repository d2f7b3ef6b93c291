// A SCSI-2 target: phases, messages, negotiation, disconnection and tagged queueing, in front of its units.
#pragma once

#include "core/timeline.h"
#include "scsi/unit.h"

#include <deque>
#include <list>
#include <map>
#include <memory>

namespace decsim {

// The MSG, C/D and I/O lines.
enum class scsi_phase : uint8_t { data_out, data_in, command, status, message_out = 6, message_in };

constexpr bool is_inbound(scsi_phase phase) { return uint8_t(phase) & 1; }

struct scsi_behaviour {
    bool synchronous = true;
    bool disconnects = false; // before the data of a command and after each burst, if the initiator allows
    bool tagged = false;
    bool scsi3 = false; // as far as INQUIRY says
};

class scsi_target {
public:
    scsi_target(timeline& time, scsi_behaviour behaviour);

    void add_unit(unsigned lun, std::unique_ptr<scsi_unit> unit) { units_[lun] = std::move(unit); }
    scsi_unit* unit(unsigned lun) const;

    // The bus's side; see scsi_bus.
    void reset();
    bool select(bool attention);
    bool wants_bus() const;
    void reselect();
    std::optional<scsi_phase> phase() const { return phase_; }
    size_t take(std::span<const uint8_t> bytes);
    size_t give(std::span<uint8_t> bytes);
    void acknowledge();
    void set_attention(bool asserted) { attention_ = asserted; }

    std::function<void()> on_ready;

    // For tests: a target that is absent does not answer selection; one that stalls disconnects from that
    // many commands and never comes back to them.
    bool absent = false;
    unsigned stalls = 0;
    // The next that many reselections name a logical unit other than the command's in their IDENTIFY.
    unsigned misidentifies = 0;
    // The next that many data in phases that more data follows reach the initiator with a parity error. The
    // target then takes the initiator's report of it and goes on to a good status, sending nothing again, as
    // a careless one would.
    // With `parity_at_end` it is the last data in phase instead: the initiator's report then comes while the
    // target sends the status byte, and the target takes it before COMMAND COMPLETE.
    unsigned parity_errors = 0;
    bool parity_at_end = false;
    bool take_parity_error(); // for the initiator, once for each data in phase

    // The latest command descriptor blocks, the oldest first.
    std::deque<std::vector<uint8_t>> command_log;

private:
    enum class stage { command, data_out, execute, data_in, status, complete, finished };
    struct task {
        unsigned lun = 0;
        std::optional<uint8_t> tag;
        bool simple = false; // the kind of its tag
        bool may_disconnect = false;
        bool suspended = false, stalled = false;
        stage next = stage::command;
        scsi_command command;
        size_t data_size = 0, data_done = 0;
        size_t burst_left = 0;
    };

    bool careless_ = false; // about the report of the parity error it has just caused

    void advance();
    void advance_task(task&);
    void suspend(task&);
    void release_bus();
    void command_received(task&);
    void execute(task&);
    void execute_for_target(task&);
    void obey_messages();
    void obey(std::span<const uint8_t> message);
    bool can_resume(const task&) const;
    size_t data_chunk(task&, size_t offered);

    scsi_behaviour behaviour_;
    std::map<unsigned, std::unique_ptr<scsi_unit>> units_;

    std::optional<scsi_phase> phase_;
    bool attention_ = false;
    bool awaiting_acknowledge_ = false;
    std::vector<uint8_t> message_out_;
    std::deque<uint8_t> message_in_;
    std::optional<task> current_;
    std::list<task> waiting_;
    timer seek_;
};

} // namespace decsim

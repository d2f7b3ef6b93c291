/*
 * Plays the target's end of the bus as a state machine around one current task and a list of
 * waiting ones. The bus moves bytes through take(), give() and acknowledge(), and advance() then
 * picks the next phase: attention from the initiator comes first, then queued messages, then the
 * stage the current task has reached. A task that disconnects moves to `waiting_` when the bus is
 * released. A timer then stands for the seek, after which wants_bus() can be true and reselect()
 * brings one task back.
 */
#include "scsi/target.h"

#include "core/device.h"

#include <algorithm>
#include <utility>

namespace decsim {
namespace {

namespace message {
constexpr uint8_t command_complete = 0x00, extended = 0x01, save_data_pointer = 0x02, disconnect = 0x04,
                  initiator_detected_error = 0x05, abort = 0x06, reject = 0x07, no_operation = 0x08,
                  device_reset = 0x0c, abort_tag = 0x0d, simple_tag = 0x20, ordered_tag = 0x22,
                  last_two_byte = 0x2f;
constexpr uint8_t identify = 0x80, may_disconnect = 0x40, lun_mask = 0x07;
constexpr uint8_t synchronous_request = 0x01, synchronous_length = 3;
} // namespace message

// In a synchronous agreement the period counts in steps of 4 ns, so 25 means 100 ns. The offset is
// the number of bytes that may be sent ahead of their acknowledgement.
constexpr uint8_t shortest_period = 25, largest_offset = 15;
constexpr size_t burst_size = 12 * 1024, longest_log = 256;
constexpr unsigned seek_microseconds = 400;

// Needs at least one byte. An extended message holds its own length in its second byte: 01 03 01
// and two more make 2 + 3 = 5. While that second byte is lacking the answer is 2, more than there
// is, so obey_messages() sees an incomplete message.
size_t message_length(std::span<const uint8_t> bytes)
{
    if (bytes[0] == message::extended)
        return bytes.size() > 1 ? 2 + bytes[1] : 2;
    return bytes[0] >= message::simple_tag && bytes[0] <= message::last_two_byte ? 2 : 1;
}

} // namespace

// The timer calls `on_ready` through a lambda, so the callback may be assigned after construction,
// as long as it is set before a task first disconnects.
scsi_target::scsi_target(timeline& time, scsi_behaviour behaviour)
    : behaviour_(behaviour), seek_(time, [this] { on_ready(); })
{}

scsi_unit* scsi_target::unit(unsigned lun) const
{
    const auto found = units_.find(lun);
    return found == units_.end() ? nullptr : found->second.get();
}

// The tasks are dropped before release_bus(), which would otherwise put a suspended one back in
// the list and start the timer for it.
void scsi_target::reset()
{
    current_.reset();
    careless_ = false;
    waiting_.clear();
    release_bus();
    seek_.stop();
    for (const auto& [lun, u] : units_) {
        u->drop_sense();
        u->reset();
    }
}

void scsi_target::release_bus()
{
    phase_.reset();
    attention_ = awaiting_acknowledge_ = false;
    message_in_.clear();
    message_out_.clear();
    // Only a suspended task survives the release; one that is finished or aborted ends here. Later
    // tasks do not restart a running timer, so a stream of new commands cannot put off the
    // reselection.
    if (current_ && current_->suspended)
        waiting_.push_back(std::move(*current_));
    current_.reset();
    if (!waiting_.empty() && !seek_.running())
        seek_.start_microseconds(seek_microseconds);
}

// Without attention the initiator sends no IDENTIFY: the new task goes straight to the command
// phase, for unit 0 and without leave to disconnect.
bool scsi_target::select(bool attention)
{
    if (absent)
        return false;
    current_.emplace();
    attention_ = attention;
    advance();
    return true;
}

// After an error a unit's queue stands still until the initiator has had its chance to fetch the sense data.
bool scsi_target::can_resume(const task& t) const
{
    // A task at `data_in` has already been executed, so sense data held by its unit does not stop
    // it. The unit needs no null check, because command_received() never suspends a task whose
    // unit does not exist.
    return !t.stalled && (t.next == stage::data_in || !unit(t.lun)->holds_sense());
}

bool scsi_target::wants_bus() const
{
    return !absent && !seek_.running() &&
           std::ranges::any_of(waiting_, [&](auto& t) { return can_resume(t); });
}

// Call only while wants_bus() is true: the second search relies on finding a task that can resume.
void scsi_target::reselect()
{
    // Commands that have begun go first, so that those for one unit are performed in order.
    const auto resumable = [&](const task& t) { return can_resume(t); };
    auto chosen = std::ranges::find_if(waiting_, [&](const task& t) { return resumable(t) && t.data_done; });
    if (chosen == waiting_.end())
        chosen = std::ranges::find_if(waiting_, resumable);

    // Only reads with simple tags overtake each other: the latest of a run goes first.
    const auto movable = [&](const task& t) {
        const uint8_t opcode = t.command.opcode();
        return t.simple && !t.data_done && can_resume(t) &&
               (opcode == scsi_op::read6 || opcode == scsi_op::read10);
    };
    // The run starts at the chosen task and ends before the first that is not movable. With reads
    // A and B, a write C and a read D waiting, all simple and not begun, B goes first; D cannot
    // pass C.
    if (movable(*chosen))
        chosen = std::prev(std::find_if_not(chosen, waiting_.end(), movable));
    current_ = std::move(*chosen);
    waiting_.erase(chosen);
    current_->suspended = false;
    current_->burst_left = burst_size;
    // The mask wraps the wrong number within three bits: unit 0 is named as 1, and unit 7 as 0.
    const unsigned named = misidentifies ? (current_->lun + 1) & message::lun_mask : current_->lun;
    misidentifies -= misidentifies > 0;
    message_in_ = {uint8_t(message::identify | named)};
    // At reselection the tag is sent with the simple code even if the command came with another
    // kind, as SCSI-2 has it.
    if (current_->tag)
        message_in_.insert(message_in_.end(), {message::simple_tag, *current_->tag});
    advance();
}

// The task stays current until the initiator has acknowledged the messages; only then does
// advance() find it suspended and release the bus. SAVE DATA POINTER is needed once data has
// moved, since the initiator otherwise goes back to its last saved place on reselection.
void scsi_target::suspend(task& t)
{
    if (t.data_done)
        message_in_.push_back(message::save_data_pointer);
    message_in_.push_back(message::disconnect);
    t.suspended = true;
    phase_ = scsi_phase::message_in;
}

// Chooses the next phase.
void scsi_target::advance()
{
    if (attention_)
        phase_ = scsi_phase::message_out;
    else if (!message_in_.empty())
        phase_ = scsi_phase::message_in;
    else if (!current_ || current_->suspended)
        release_bus();
    else
        advance_task(*current_);
}

void scsi_target::advance_task(task& t)
{
    switch (t.next) {
    case stage::command:
        phase_ = scsi_phase::command;
        return;
    case stage::data_out:
    case stage::data_in:
        // This test comes before the one for the burst, so a task whose last byte also ends its
        // burst goes on without disconnecting. After a reselection, 32768 bytes of input go as
        // 12288, 12288 and 8192, with a disconnection after each of the first two.
        if (t.data_done == t.data_size)
            break;
        if (t.burst_left == 0)
            return suspend(t);
        phase_ = t.next == stage::data_out ? scsi_phase::data_out : scsi_phase::data_in;
        return;
    case stage::execute:
        execute(t);
        break;
    case stage::status:
        phase_ = scsi_phase::status;
        return;
    case stage::complete:
        t.next = stage::finished;
        message_in_.push_back(message::command_complete);
        phase_ = scsi_phase::message_in;
        return;
    case stage::finished:
        return release_bus();
    }
    // Relies on the order of the enumerators in `stage`. A stage without data is passed through at
    // once, so a command that moves none goes from its descriptor block to its status in one call.
    t.next = stage(int(t.next) + 1);
    advance_task(t);
}

void scsi_target::command_received(task& t)
{
    scsi_unit* u = unit(t.lun);
    const bool wants_sense = t.command.opcode() == scsi_op::request_sense;
    // REQUEST SENSE must still find the sense data; any other command to the unit discards it,
    // which also lets the unit's waiting tasks resume.
    if (u && !wants_sense)
        u->drop_sense();
    command_log.push_back(t.command.cdb);
    if (command_log.size() > longest_log)
        command_log.pop_front();
    t.next = stage::data_out;
    t.data_size = u ? u->data_out_taken(t.command) : 0;
    // Unlimited until a reselection sets a real burst, so a command that did not disconnect before
    // its data moves all of it in one go.
    t.burst_left = SIZE_MAX;
    if (u && t.may_disconnect && !wants_sense && (behaviour_.disconnects || stalls)) {
        t.stalled = stalls > 0;
        stalls -= t.stalled;
        suspend(t);
    }
}

// What is answered for the target as a whole, and for a unit that it does not have.
void scsi_target::execute_for_target(task& t)
{
    constexpr uint8_t no_device = 0x7f;
    constexpr size_t inquiry_size = 36, lun_entry_size = 8;
    scsi_command& command = t.command;
    if (command.opcode() == scsi_op::report_luns) {
        std::vector<uint8_t> list(lun_entry_size);
        // The length in the header leaves out the header itself: two units give 16 in a reply of
        // 24 bytes.
        put_big_endian(list, 0, 4, units_.size() * lun_entry_size);
        for (const auto& [lun, u] : units_)
            list.insert(list.end(), {0, uint8_t(lun), 0, 0, 0, 0, 0, 0});
        command.reply(list, command.field(6, 4));
    } else if (command.opcode() == scsi_op::inquiry) {
        // INQUIRY and REQUEST SENSE succeed even for a unit that does not exist; the initiator
        // learns of its absence from the data.
        std::vector<uint8_t> data(inquiry_size);
        data[0] = no_device;
        data[4] = inquiry_size - 5;
        command.reply(data, command.field(3, 2));
    } else if (command.opcode() == scsi_op::request_sense) {
        command.reply(scsi_unit::sense_data(sense::no_such_lun), command.cdb[4]);
    } else {
        command.fail(sense::no_such_lun);
    }
}

void scsi_target::execute(task& t)
{
    constexpr size_t version = 2, capabilities = 7;
    constexpr uint8_t can_synchronous = 0x10, can_queue = 0x02;
    scsi_unit* u = unit(t.lun);
    if (u && t.command.opcode() != scsi_op::report_luns)
        u->execute(t.command);
    else
        execute_for_target(t);
    // The unit knows nothing of the bus features, so they are filled in here. A reply cut to 7
    // bytes or fewer is left as it is, without the byte for the capabilities.
    if (u && t.command.opcode() == scsi_op::inquiry && t.command.data_in.size() > capabilities) {
        assign_bits(t.command.data_in[capabilities], can_synchronous, behaviour_.synchronous);
        assign_bits(t.command.data_in[capabilities], can_queue, behaviour_.tagged);
        t.command.data_in[version] += behaviour_.scsi3;
    }
    // From here the two counters describe the data going in, no longer the data that came out.
    t.data_size = t.command.data_in.size();
    t.data_done = 0;
}

bool scsi_target::take_parity_error()
{
    // Only in a burst that more data follows, so that the report comes before the status; or only in the
    // last.
    if (parity_errors == 0 || !current_ || (current_->data_done >= current_->data_size) != parity_at_end)
        return false;
    parity_errors--;
    careless_ = true;
    return true;
}

// Expects one whole message, as cut by obey_messages(). What no branch accepts ends in MESSAGE
// REJECT, including a queue tag when tagging is off.
void scsi_target::obey(std::span<const uint8_t> m)
{
    if (m[0] >= message::identify) {
        current_->lun = m[0] & message::lun_mask;
        current_->may_disconnect = m[0] & message::may_disconnect;
    } else if (m[0] >= message::simple_tag && m[0] <= message::ordered_tag && behaviour_.tagged) {
        current_->tag = m[1];
        current_->simple = m[0] == message::simple_tag;
    } else if (m[0] == message::extended && m[1] == message::synchronous_length &&
               m[2] == message::synchronous_request) {
        // The length checked above guarantees that the period and offset are there. A request for
        // period 12 and offset 31 is answered with 25 and 15; offset 0 means asynchronous
        // transfer.
        message_in_ = {m[0], m[1], m[2], std::max(m[3], shortest_period),
                       behaviour_.synchronous ? std::min(m[4], largest_offset) : uint8_t(0)};
    } else if (m[0] == message::abort || m[0] == message::abort_tag) {
        // ABORT also ends the unit's waiting tasks, ABORT TAG only the current one.
        if (m[0] == message::abort)
            waiting_.remove_if([&](const task& t) { return t.lun == current_->lun; });
        current_.reset();
    } else if (m[0] == message::device_reset) {
        reset();
    } else if (m[0] == message::initiator_detected_error && std::exchange(careless_, false)) {
        // taken, and nothing is done about it
    } else if (m[0] != message::no_operation && m[0] != message::reject) {
        message_in_.push_front(message::reject);
    }
}

void scsi_target::obey_messages()
{
    // Moved to a local because DEVICE RESET clears `message_out_` while `rest` still points into
    // the bytes.
    const std::vector<uint8_t> bytes = std::exchange(message_out_, {});
    for (std::span rest = bytes; !rest.empty() && current_;) {
        const size_t length = message_length(rest);
        if (length > rest.size())
            return message_in_.push_front(message::reject);
        obey(rest.first(length));
        rest = rest.subspan(length);
    }
    if (!current_)
        message_in_.clear();
}

// Counts the bytes as moved before the caller copies them. With 20480 in all, 12288 done and a
// fresh burst of 12288, an offer of 16384 yields 8192.
size_t scsi_target::data_chunk(task& t, size_t offered)
{
    const size_t count = std::min({offered, t.data_size - t.data_done, t.burst_left});
    t.data_done += count;
    t.burst_left -= count;
    return count;
}

// May take fewer bytes than offered, as it stops when the phase changes. Needs a phase to be set
// if there are bytes.
size_t scsi_target::take(std::span<const uint8_t> bytes)
{
    size_t count = 0;
    const auto phase = phase_;
    while (count < bytes.size() && phase_ == phase && !is_inbound(*phase)) {
        task& t = *current_;
        if (phase == scsi_phase::message_out) {
            message_out_.push_back(bytes[count++]);
            // Messages are collected while attention lasts and obeyed together, so the initiator
            // must drop it before handing over its last byte.
            if (!attention_)
                obey_messages();
        } else if (phase == scsi_phase::command) {
            t.command.cdb.push_back(bytes[count++]);
            if (t.command.cdb.size() == cdb_length(t.command.opcode()))
                command_received(t);
        } else {
            const auto chunk = bytes.subspan(count, data_chunk(t, bytes.size() - count));
            t.command.data_out.insert(t.command.data_out.end(), chunk.begin(), chunk.end());
            count += chunk.size();
        }
        advance();
    }
    return count;
}

size_t scsi_target::give(std::span<uint8_t> bytes)
{
    if (bytes.empty() || !is_inbound(*phase_) || awaiting_acknowledge_)
        return 0;
    if (phase_ == scsi_phase::message_in) {
        bytes[0] = message_in_.front();
        message_in_.pop_front();
        // The next phase is not chosen until acknowledge(), which leaves the initiator time to
        // raise attention and answer this very message.
        awaiting_acknowledge_ = true;
        return 1;
    }
    task& t = *current_;
    size_t count = 1;
    if (phase_ == scsi_phase::status) {
        bytes[0] = t.command.status;
        t.next = stage::complete;
    } else {
        // Taken before data_chunk() moves `data_done` on.
        const uint8_t* from = t.command.data_in.data() + t.data_done;
        count = data_chunk(t, bytes.size());
        std::copy_n(from, count, bytes.begin());
    }
    advance();
    return count;
}

void scsi_target::acknowledge()
{
    if (std::exchange(awaiting_acknowledge_, false))
        advance();
}

} // namespace decsim

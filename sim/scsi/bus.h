// A SCSI bus, as its one initiator (the host adapter chip) sees it.
//
// A connected target is always requesting: every call below takes effect at once, and the phase may have
// changed when it returns. The adapter accounts for the time that a transfer takes; a target that needs time
// disconnects.
#pragma once

#include "core/device.h"
#include "scsi/target.h"

#include <array>
#include <memory>

namespace decsim {

class scsi_bus : public part {
public:
    static constexpr unsigned id_count = 8;

    void attach(unsigned id, std::unique_ptr<scsi_target> target);
    scsi_target* target(unsigned id) const { return id < id_count ? targets_[id].get() : nullptr; }

    void reset() override;

    // On a free bus. False if nobody answers.
    bool select(unsigned id, bool attention);

    // On a free bus: the target that would win the arbitration to reselect us, and letting it do so.
    std::optional<unsigned> reselecting_target() const;
    void accept_reselection(unsigned id);

    // Called when a target begins to want the bus.
    std::function<void()> on_reselection = [] {};

    // What the target asks for; nothing when the bus is free.
    std::optional<scsi_phase> phase() const { return connected_ ? connected_->phase() : std::nullopt; }

    // These move bytes in the current phase, stop where it ends, and return how many were moved. A message
    // comes in one byte at a time, and ACK stays asserted on it until acknowledge().
    size_t send(std::span<const uint8_t> bytes) { return phase() ? connected_->take(bytes) : 0; }
    size_t receive(std::span<uint8_t> bytes) { return phase() ? connected_->give(bytes) : 0; }
    void acknowledge();

    // Whether the data that the target has just sent arrived with a parity error; asked once for each data
    // in phase that moved something.
    bool take_parity_error() { return connected_ && connected_->take_parity_error(); }

    // ATN. To end a message out, drop it before sending the last byte.
    void set_attention(bool asserted);

private:
    std::array<std::unique_ptr<scsi_target>, id_count> targets_;
    scsi_target* connected_ = nullptr; // or the last one that was
};

} // namespace decsim

/*
 * Routes the adapter's calls to the target that was last selected or reselected. Its pointer stays
 * after a disconnection, so it is phase() that tells whether the bus is in use.
 */
#include "scsi/bus.h"

#include "core/error.h"

namespace decsim {

void scsi_bus::attach(unsigned id, std::unique_ptr<scsi_target> target)
{
    if (id >= id_count || targets_[id])
        throw user_error(format("SCSI ID %u is not available", id));
    target->on_ready = [this] { on_reselection(); };
    targets_[id] = std::move(target);
}

void scsi_bus::reset()
{
    connected_ = nullptr;
    for (const auto& target : targets_)
        if (target)
            target->reset();
}

bool scsi_bus::select(unsigned id, bool attention)
{
    connected_ = target(id);
    return connected_ && connected_->select(attention);
}

std::optional<unsigned> scsi_bus::reselecting_target() const
{
    if (!phase())
        for (unsigned id = id_count; id-- > 0;)
            if (targets_[id] && targets_[id]->wants_bus())
                return id;
    return std::nullopt;
}

void scsi_bus::accept_reselection(unsigned id)
{
    // `id` must come from reselecting_target(), since the target is used without a check.
    connected_ = target(id);
    connected_->reselect();
}

void scsi_bus::acknowledge()
{
    if (phase())
        connected_->acknowledge();
}

void scsi_bus::set_attention(bool asserted)
{
    if (phase())
        connected_->set_attention(asserted);
}

} // namespace decsim

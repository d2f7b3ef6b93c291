// What the three System V facilities share: slots, keys, identifiers and permissions.
//
// An identifier is a slot's index and sequence number. Slots move when their table is resized, so whoever
// lets go of the facility's lock finds the object again by its identifier.
#pragma once

#include "abi/stat.h"
#include "kern/alloc/kmem.h"
#include "kern/ipc/sysv.h"
#include "kern/proc/lwp.h"
#include "kern/security/kauth.h"

inline constexpr mode_t IPC_R = S_IRUSR, IPC_W = S_IWUSR;
inline constexpr mode_t IPC_M = 0x1000; // change or remove

inline constexpr unsigned IPC_INDEX_BITS = 16;
inline constexpr int IPC_MAX_SLOTS = 1 << IPC_INDEX_BITS;

// EACCES, or for IPC_M EPERM.
[[nodiscard]] int ipcperm(kauth_cred* cred, const ipc_perm* perm, mode_t access);

// IPC_SET's part in all three.
void ipc_set_ownership(ipc_perm* perm, const ipc_perm& wanted);
void ipc_export_perm(const ipc_perm& perm, ipc_perm_export* record);

sysctl_dir ipc_sysctl_node(sysctllog** log);

// A Slot derives from its status record, and says whether it is in_use().
template <typename Slot, unsigned SequenceLimit>
class ipc_table {
public:
    Slot* begin() const { return slots_; }
    Slot* end() const { return slots_ + size_; }
    Slot* at(unsigned index) const { return index < size_ ? slots_ + index : nullptr; }
    int id_of(const Slot* slot) const { return slot->perm.sequence << IPC_INDEX_BITS | (slot - slots_); }

    Slot* find(int id) const
    {
        Slot* slot = at(static_cast<uint16_t>(id));
        return slot && slot->in_use() && id_of(slot) == id ? slot : nullptr;
    }

    // EINVAL for a dead identifier.
    [[nodiscard]] int find(lwp* l, int id, mode_t access, Slot** slot) const
    {
        return (*slot = find(id)) ? ipcperm(l->cred, &(*slot)->perm, access) : EINVAL;
    }

    // The first half of a get call. Success with a null slot means: create one.
    [[nodiscard]] int find_key(lwp* l, key_t key, int flags, Slot** slot) const
    {
        *slot = key == IPC_PRIVATE
                    ? nullptr
                    : first([&](const Slot& other) { return other.in_use() && other.perm.key == key; });
        if (!*slot)
            return key == IPC_PRIVATE || (flags & IPC_CREAT) ? 0 : ENOENT;
        if ((flags & IPC_CREAT) && (flags & IPC_EXCL))
            return EEXIST;
        return ipcperm(l->cred, &(*slot)->perm, flags & S_IRWXU);
    }

    Slot* first_free() const
    {
        return first([](const Slot& slot) { return !slot.in_use(); });
    }
    bool any_in_use() const
    {
        return first([](const Slot& slot) { return slot.in_use(); });
    }

    // Gives a free slot, zeroed, to a new object of the caller's.
    static void claim(Slot* slot, const lwp* l, key_t key, mode_t mode)
    {
        const uint16_t sequence = (slot->perm.sequence + 1) % SequenceLimit;
        zero(*slot);
        slot->perm.uid = slot->perm.cuid = kauth_cred_geteuid(l->cred);
        slot->perm.gid = slot->perm.cgid = kauth_cred_getegid(l->cred);
        slot->perm.mode = mode;
        slot->perm.sequence = sequence;
        slot->perm.key = key;
    }

    // EBUSY if an object would be cut off.
    [[nodiscard]] int resize(int size)
    {
        if (size < 1 || size > IPC_MAX_SLOTS)
            return EINVAL;
        if (first([&](const Slot& slot) { return slot.in_use() && &slot - slots_ >= size; }))
            return EBUSY;

        auto resized = kmem_new_array<Slot>(size, KM_NOSLEEP);
        if (!resized)
            return ENOMEM;
        memcpy(static_cast<void*>(resized), slots_, min<size_t>(size, size_) * sizeof(Slot));
        kmem_delete_array(std::exchange(slots_, resized), std::exchange(size_, size));
        return 0;
    }

private:
    Slot* first(auto wanted) const
    {
        for (Slot& slot : *this) {
            if (wanted(slot))
                return &slot;
        }
        return nullptr;
    }

    Slot* slots_ = nullptr;
    size_t size_ = 0;
};

// IPC_STAT: the slot's status record, without the facility's state flags.
template <typename Status>
void ipc_stat(const Status& slot, Status* status)
{
    memcpy(status, &slot, sizeof(Status));
    status->perm.mode &= ACCESSPERMS;
}

// The handler of a setting that `Apply` checks and makes good.
template <typename T, int Apply(T)>
int ipc_sysctl_setting(const sysctl_request& rq)
{
    T value = *static_cast<const T*>(rq.node->sysctl_data);
    TRY(sysctl_exchange(rq, &value));
    if (!rq.is_write())
        return 0;
    sysctl_unlocked unlocked;
    return Apply(value);
}

// Each facility's start, and whether it holds any object. Stopping leaves the tables for the next start.
[[nodiscard]] int msginit();
[[nodiscard]] int seminit();
[[nodiscard]] int shminit();
bool msg_in_use();
bool sem_in_use();
bool shm_in_use();

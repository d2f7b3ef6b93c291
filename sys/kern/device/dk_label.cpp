// The shared disk driver: labels and control requests.
#include "arch/mips/param.h"
#include "kern/device/bufq.h"
#include "kern/device/dk.h"
#include "kern/fd/file.h"
#include "kern/log/printf.h"
#include "lib/string.h"

// Supplies labels for the shared disk driver and serves its control requests. dk_getdisklabel()
// builds a default label from the geometry, then tries to read the real one over it, and keeps an
// adapted default if that fails. dk_ioctl() first checks write access and readiness, then offers
// the request to disk_ioctl(), and handles here only what that passes on. Label and flag changes
// hold open_lock; the queue is looked at and replaced under io_lock.
static constexpr uint16_t DEFAULT_RPM = 3600;

// The label's names are padded with NULs, and fill their field without one.
template <size_t Size>
static void set_name(char (&field)[Size], const char* text)
{
    // Clearing first supplies the padding; a text of Size characters or more is cut and fills the
    // whole field.
    memset(field, 0, Size);
    memcpy(field, text, strnlen(text, Size));
}

void dk_getdefaultlabel(dk_state* state, disklabel* label)
{
    const disk_geometry& geometry = state->disk.geometry;
    *label = {
        .magic = DISKLABEL_MAGIC,
        .drive_type = state->drive_type,
        .pack_name = "fictitious",
        .sector_size = geometry.sector_size,
        .sectors_per_track = geometry.sectors_per_track,
        .tracks_per_cylinder = geometry.tracks_per_cylinder,
        .cylinders = geometry.cylinders,
        .sectors_per_cylinder = geometry.sectors_per_track * geometry.tracks_per_cylinder,
        .total_sectors = uint32_t(min<uint64_t>(geometry.total_sectors, DISKLABEL_SIZE_OVERFLOW)),
        .rpm = DEFAULT_RPM,
        .interleave = 1,
        .magic2 = DISKLABEL_MAGIC,
        .partition_count = DISK_RAW_PARTITION + 1,
    };
    set_name(label->type_name, state->name);
    // The raw partition covers the whole disk, up to the limit already applied to total_sectors.
    label->partitions[DISK_RAW_PARTITION].size = label->total_sectors;

    // The driver's hook runs after the defaults, so that it can override them, and before the
    // seal, so that the checksum covers its changes.
    if (state->disk.driver->label)
        state->disk.driver->label(state->dev, label);
    disklabel_seal(label);
}

static void adopt_default_label(dk_state* state)
{
    disklabel* label = state->disk.label;
    set_name(label->pack_name, "default label");
    // With no hook to describe the disk, the raw partition gets a file system type instead of
    // staying unused.
    if (state->disk.driver->label)
        state->disk.driver->label(state->dev, label);
    else
        label->partitions[DISK_RAW_PARTITION].fstype = FSTYPE_FFS;
    disklabel_seal(label);
}

static uint64_t in_blocks(uint64_t sectors, uint32_t sector_size)
{
    // Puts sizes in different sectors on one scale: with 512-byte blocks, 10 sectors of 2048 bytes
    // are 40. A sector size below one block counts as one, so the result does not fall to zero.
    return sectors * max(btodb(sector_size), 1u);
}

static void check_label_against_disk(const dk_state* state)
{
    const disklabel* label = state->disk.label;
    const char* name = state->name;
    const uint64_t actual = in_blocks(state->disk.geometry.total_sectors, state->disk.geometry.sector_size);
    const uint64_t claimed = in_blocks(label->total_sectors, label->sector_size);

    if (actual < claimed)
        printf("WARNING: %s: total unit size in disklabel (%llu) != the size of %s (%llu)\n", name, claimed,
               name, actual);
    else if (actual > claimed && label->total_sectors != DISKLABEL_SIZE_OVERFLOW)
        printf("%s: %llu trailing sectors not covered by disklabel\n", name, actual - claimed);

    for (unsigned i = 0; i < label->partition_count; i++) {
        const disk_partition& partition = label->partitions[i];
        // Widened before the addition, as the sum of two 32-bit values could wrap and hide a
        // partition that ends too far out.
        if (in_blocks(uint64_t{partition.offset} + partition.size, label->sector_size) > actual)
            printf("WARNING: %s: end of partition `%c' exceeds the size of %s (%llu)\n", name, 'a' + i, name,
                   actual);
    }
}

void dk_getdisklabel(dk_state* state, dev_t dev)
{
    disk* dk = &state->disk;
    *dk->machine_label = {};
    // Must come before the read: readdisklabel() is handed this label, and adopt_default_label()
    // only adjusts what is already there.
    dk_getdefaultlabel(state, dk->label);

    // A null result means success; otherwise it is the text of the problem.
    if (const char* problem =
            readdisklabel(disk_label_dev(dev), dk->driver->strategy, dk->label, dk->machine_label)) {
        adopt_default_label(state);
        if (state->flags & DKST_WARN_NO_LABEL)
            printf("%s: %s\n", state->name, problem);
    } else if (state->flags & DKST_LABEL_SANITY) {
        check_label_against_disk(state);
    }
}

static int change_label(dk_state* state, dev_t dev, disklabel* wanted, bool write)
{
    disk* dk = &state->disk;
    mutex_guard held(dk->open_lock);
    // Lets writedisklabel() write over the label sector, which check_bounds() otherwise refuses
    // unless DKST_WRITE_LABEL is set. The flag is cleared on every return, while open_lock is
    // still held.
    state->flags |= DKST_LABELLING;
    scope_exit done([&] { state->flags &= ~DKST_LABELLING; });

    // The raw partition is left out of the mask, so having it open does not stop a relabelling.
    TRY(setdisklabel(dk->label, wanted, disk_partitions_in_use(dk), dk->machine_label));
    return write ? writedisklabel(disk_label_dev(dev), dk->driver->strategy, dk->label, dk->machine_label)
                 : 0;
}

static int switch_flag(dk_state* state, uint32_t flag, bool on)
{
    mutex_guard held(state->disk.open_lock);
    state->flags = on ? state->flags | flag : state->flags & ~flag;
    return 0;
}

static int get_strategy(dk_state* state, disk_queue_strategy* strategy)
{
    spin_guard held(state->io_lock);
    if (!state->queue)
        return EINVAL;
    *strategy = {};
    strlcpy(strategy->name, bufq_getstrategyname(state->queue), sizeof(strategy->name));
    return 0;
}

static int set_strategy(dk_state* state, disk_queue_strategy* strategy)
{
    if (strategy->parameters)
        return EINVAL;
    // The name comes with the request and may lack its terminator.
    strategy->name[sizeof(strategy->name) - 1] = '\0';

    bufq* queue;
    // Allocated before the spin lock is taken; an unknown name fails here with the old queue
    // untouched.
    TRY(bufq_alloc(&queue, strategy->name, BUFQ_NAMED_ONLY | BUFQ_KEY_RAWBLOCK));
    {
        spin_guard held(state->io_lock);
        // Waiting requests move to the new queue under the same lock as the swap, so none is lost
        // or added to the old one in between.
        if (state->queue)
            bufq_move(queue, state->queue);
        std::swap(state->queue, queue);
    }
    // After the swap this is the old queue, or null if there was none. It is freed once the lock
    // is released.
    if (queue)
        bufq_free(queue);
    return 0;
}

static int check_request(const dk_state* state, ioctl_word cmd, int flags)
{
    switch (cmd) {
    case DIOCSQUEUESTRAT:
        // Needs write access but not an initialised disk, unlike the requests below.
        return flags & FWRITE ? 0 : EBADF;
    case DIOCADDWEDGE:
    case DIOCDELWEDGE:
    case DIOCSDINFO:
    case DIOCWDINFO:
    case DIOCWLABEL:
    case DIOCKEEPLABEL:
        if (!(flags & FWRITE))
            return EBADF;
        // Having write access is not enough: these also need the initialised state tested below.
        [[fallthrough]];
    case DIOCGDINFO:
    case DIOCGPARTITION:
    case DIOCGDEFAULTLABEL:
    case DIOCFINDWEDGES:
    case DIOCDELIDLEWEDGES:
    case DIOCLISTWEDGES:
    case DIOCSYNCCACHE:
        return state->flags & DKST_INITIALISED ? 0 : ENXIO;
    default:
        return 0;
    }
}

int dk_ioctl(dk_state* state, dev_t dev, ioctl_word cmd, void* data, int flags, lwp* l)
{
    TRY(check_request(state, cmd, flags));
    // EPASSON means that disk_ioctl() did not handle the request; any other result, success
    // included, is final.
    if (const int error = disk_ioctl(&state->disk, dev, cmd, data, flags, l); error != EPASSON)
        return error;

    switch (cmd) {
    case DIOCWLABEL:
        return switch_flag(state, DKST_WRITE_LABEL, *static_cast<int*>(data));
    case DIOCKEEPLABEL:
        return switch_flag(state, DKST_KEEP_LABEL, *static_cast<int*>(data));
    case DIOCGDEFAULTLABEL:
        dk_getdefaultlabel(state, static_cast<disklabel*>(data));
        return 0;
    case DIOCSDINFO:
    case DIOCWDINFO:
        // Both replace the label in memory; only DIOCWDINFO also writes it to the disk.
        return change_label(state, dev, static_cast<disklabel*>(data), cmd == DIOCWDINFO);
    case DIOCGQUEUESTRAT:
        return get_strategy(state, static_cast<disk_queue_strategy*>(data));
    case DIOCSQUEUESTRAT:
        return set_strategy(state, static_cast<disk_queue_strategy*>(data));
    default:
        return ENOTTY;
    }
}

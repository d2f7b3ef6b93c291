#pragma once

#include "abi/disk.h"
#include "abi/disklabel.h"
#include "check.h"
#include "runtime.h"

inline void set_checksum(disklabel* label)
{
    label->checksum = 0;
    uint16_t words[sizeof(*label) / 2];
    memcpy(words, label, sizeof(words));
    const size_t size = offsetof(disklabel, partitions) + label->partition_count * sizeof(disk_partition);
    for (size_t i = 0; i < size / 2; i++)
        label->checksum ^= words[i];
}

// While partition `in_use` of the disk behind `fd` is open elsewhere (mounted, say), a label that moves it,
// shrinks it or leaves it out is refused, and so is one that drops the old label; one that grows it, or
// changes another partition, is taken, and one that marks it unused keeps its old entry. The label is set
// only in memory and grows the partition last.
inline void check_partition_in_use_keeps_its_place(int fd, unsigned in_use)
{
    struct change {
        const char* what;
        void (*apply)(disklabel* label, unsigned partition);
        int error;
        uint32_t growth;
    };
    static const change changes[] = {
        {"moved", [](disklabel* l, unsigned p) { l->partitions[p].offset++, l->partitions[p].size--; }, EBUSY,
         0},
        {"shrunk", [](disklabel* l, unsigned p) { l->partitions[p].size--; }, EBUSY, 0},
        {"left out", [](disklabel* l, unsigned p) { l->partition_count = uint16_t(p); }, EBUSY, 0},
        {"moved by a label that drops the old one",
         [](disklabel* l, unsigned p) { l->magic = DISKLABEL_INVALID_MAGIC, l->partitions[p].offset++; },
         EBUSY, 0},
        {"marked unused", [](disklabel* l, unsigned p) { l->partitions[p].fstype = FSTYPE_UNUSED; }, 0, 0},
        {"another one changed",
         [](disklabel* l, unsigned p) { l->partitions[p == 0 ? 1 : 0] = {.size = 1, .fstype = FSTYPE_FFS}; },
         0, 0},
        {"grown", [](disklabel* l, unsigned p) { l->partitions[p].size++; }, 0, 1},
    };
    disklabel before{};
    CHECK_OK(ioctl(fd, DIOCGDINFO, &before));
    for (const change& c : changes) {
        check_context("partition %c %s", 'a' + in_use, c.what);
        disklabel wanted = before;
        c.apply(&wanted, in_use);
        set_checksum(&wanted);
        if (c.error)
            CHECK_ERROR(ioctl(fd, DIOCSDINFO, &wanted), c.error);
        else
            CHECK_OK(ioctl(fd, DIOCSDINFO, &wanted));
        disklabel now{};
        CHECK_OK(ioctl(fd, DIOCGDINFO, &now));
        const disk_partition &kept = before.partitions[in_use], &found = now.partitions[in_use];
        CHECK_EQ(found.offset, kept.offset);
        CHECK_EQ(found.size, kept.size + c.growth);
        CHECK_EQ(found.fstype, kept.fstype);
    }
}

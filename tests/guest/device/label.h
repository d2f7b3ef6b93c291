#pragma once

#include "abi/disklabel.h"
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

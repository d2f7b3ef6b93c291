// Asking the sysctl engine for its operations.
#pragma once

#include "abi/module.h"
#include "abi/sysctl.h"
#include "check.h"

inline sysctlnode node_record(uint32_t flags, const char* name, int number = SYSCTL_OP_CREATE)
{
    sysctlnode record = {.sysctl_flags = SYSCTL_VERSION | flags, .sysctl_number = number};
    strlcpy(record.sysctl_name, name, sizeof(record.sysctl_name));
    return record;
}

// The record goes in, and is replaced by the answer.
inline int operate(std::initializer_list<int> path, sysctlnode* record)
{
    size_t size = sizeof(*record);
    return sysctl(path.begin(), path.size(), record, &size, record, sizeof(*record));
}

inline int create_vendor_node(sysctlnode record) { return operate({CTL_VENDOR, SYSCTL_OP_CREATE}, &record); }

inline int destroy_vendor_node(int number)
{
    sysctlnode record = node_record(0, "", number);
    return operate({CTL_VENDOR, SYSCTL_OP_DESTROY}, &record);
}

inline int load_module(const char* name, int flags = 0, const char* properties = nullptr, uint32_t length = 0)
{
    modctl_load request = {name, flags, properties, length};
    return modctl(MODCTL_LOAD, &request);
}

inline int unload_module(const char* name) { return modctl(MODCTL_UNLOAD, const_cast<char*>(name)); }

// The snapshot device: a frozen, read-only image of a mounted file system.
#pragma once

#include "abi/ioctl.h"
#include "abi/time.h"

inline constexpr uint32_t FSS_U_CLEAR_ON_CLOSE = 0x1; // the last close deletes the snapshot
inline constexpr uint32_t FSS_U_UNLINK_STORE = 0x2;   // remove the backing store's name once it is open

inline constexpr size_t FSS_MOUNT_NAME_SIZE = 90;

// As earlier releases had it.
struct fss_create_request_50 {
    const char* mount_point;
    const char* backing_store;
    int32_t cluster_size;
};
static_assert(sizeof(fss_create_request_50) == 12);

struct fss_create_request {
    const char* mount_point;
    const char* backing_store; // a file or a character device; a file on that file system holds all of it
    int32_t cluster_size;      // in bytes; 0 for the default
    uint32_t flags;
};
static_assert(sizeof(fss_create_request) == 16);

// The last three are 0 for a snapshot that the file system keeps itself.
struct fss_status {
    char mount_point[FSS_MOUNT_NAME_SIZE];
    uint8_t reserved0[6];
    timeval time;
    uint32_t cluster_size;
    uint32_t reserved1;
    uint64_t clusters;       // of the file system
    uint64_t store_clusters; // in use
};
static_assert(sizeof(fss_status) == 136);

struct fss_status_50 {
    char mount_point[FSS_MOUNT_NAME_SIZE];
    uint8_t reserved[2];
    int32_t seconds;
    int32_t microseconds;
    uint32_t cluster_size;
    uint64_t clusters;
    uint64_t store_clusters;
};
static_assert(sizeof(fss_status_50) == 120);

inline constexpr auto FSSIOC_CREATE_50 = ioctl_in<fss_create_request_50>('F', 0);
inline constexpr auto FSSIOC_STATUS_50 = ioctl_out<fss_status_50>('F', 1);
inline constexpr auto FSSIOC_STATUS = ioctl_out<fss_status>('F', 1);
inline constexpr auto FSSIOC_DELETE = ioctl_void('F', 2);
inline constexpr auto FSSIOC_SETFLAGS = ioctl_in<uint32_t>('F', 3);
inline constexpr auto FSSIOC_GETFLAGS = ioctl_out<uint32_t>('F', 4);
inline constexpr auto FSSIOC_CREATE = ioctl_in<fss_create_request>('F', 5);

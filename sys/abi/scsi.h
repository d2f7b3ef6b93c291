// Requests to SCSI and ATAPI devices that bypass their drivers, and requests to a SCSI bus.
#pragma once

#include "abi/ioctl.h"
#include "abi/types.h"

inline constexpr uint32_t SCSI_REQUEST_READ = 0x01;
inline constexpr uint32_t SCSI_REQUEST_WRITE = 0x02;
inline constexpr uint32_t SCSI_REQUEST_ESCAPE = 0x10;
inline constexpr uint32_t SCSI_REQUEST_TARGET = 0x20;

enum scsi_request_result : uint8_t {
    SCSI_RESULT_OK,
    SCSI_RESULT_TIMEOUT,
    SCSI_RESULT_BUSY,
    SCSI_RESULT_SENSE,
    SCSI_RESULT_UNKNOWN,
};

struct scsi_request {
    uint32_t flags;
    uint32_t timeout; // milliseconds
    uint8_t command[16];
    uint8_t command_length;
    void* data;
    uint32_t data_length;
    uint32_t data_length_used;
    uint8_t sense[48];
    uint8_t sense_length;
    uint8_t sense_length_used;
    uint8_t status; // the device's status byte
    scsi_request_result result;
    int32_t error; // not touched
};

enum : int32_t { SCSI_ADDRESS_SCSI, SCSI_ADDRESS_ATAPI };

struct scsi_address_old {
    int32_t bus;
    int32_t target; // for ATAPI, the drive
    int32_t lun;
};
static_assert(sizeof(scsi_address_old) == 12);

struct scsi_address {
    int32_t type;
    scsi_address_old at;
};

inline constexpr auto SCSI_IOC_COMMAND = ioctl_inout<scsi_request>('Q', 1);
inline constexpr auto SCSI_IOC_DEBUG = ioctl_in<int>('Q', 2);
inline constexpr auto SCSI_IOC_IDENTIFY = ioctl_out<scsi_address>('Q', 4);
inline constexpr auto SCSI_IOC_IDENTIFY_OLD = ioctl_out<scsi_address_old>('Q', 4);
inline constexpr auto SCSI_IOC_DECONFIGURE = ioctl_void('Q', 5); // these two are refused
inline constexpr auto SCSI_IOC_RECONFIGURE = ioctl_void('Q', 6);
inline constexpr auto SCSI_IOC_RESET = ioctl_void('Q', 7);
static_assert(SCSI_IOC_COMMAND == 0xc0605101 && SCSI_IOC_IDENTIFY == 0x40105104);

inline constexpr int32_t SCSIBUS_ALL = -1;

struct scsibus_range {
    int32_t target; // either may be SCSIBUS_ALL
    int32_t lun;
};
static_assert(sizeof(scsibus_range) == 8);

inline constexpr auto SCSIBUS_IOC_SCAN = ioctl_in<scsibus_range>('U', 0);
inline constexpr auto SCSIBUS_IOC_RESET = ioctl_void('U', 1);
inline constexpr auto SCSIBUS_IOC_DETACH = ioctl_in<scsibus_range>('U', 2);
inline constexpr auto SCSIBUS_IOC_LLSCAN = ioctl_void('U', 3); // tells the adapter that a probe follows

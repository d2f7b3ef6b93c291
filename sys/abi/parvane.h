// Software RAID: the records and requests of the `raid` device, and the component label on the disks.
//
// Every record here is an interface format: its size and the offsets the control program relies on are
// asserted. User addresses are 32-bit words, as the machine's pointers are. The label is kept in the byte
// order of the machine that wrote it; only its version word tells which.
#pragma once

#include "abi/ioctl.h"

using rf_user_address = uint32_t;

inline constexpr int RF_MAXCOL = 40;         // slots of the configuration record; at most 39 are used
inline constexpr int RF_MAXROW = 10;         // rows of names in the record; only the first is read
inline constexpr int RF_MAXSPARE = 10;       // slots of spares; at most 9 are used
inline constexpr int RF_MAXDBGV = 75;        // debug strings
inline constexpr int RF_MAXDBGVLEN = 50;     // bytes of each
inline constexpr int RF_PATH_LEN = 50;       // bytes of a component's name in the configuration record
inline constexpr int RF_COMPONENT_NAME = 56; // bytes of a component's name everywhere else
inline constexpr int RF_QUEUE_NAME = 1024;   // bytes of the queue discipline's name
inline constexpr int RF_MAX_LAYOUT_SIZE = 10000;
inline constexpr int RF_MAX_DISKS = 128; // slots of the device information record

// Component statuses. 1 to 4 mean that the component holds no usable data.
inline constexpr int COMP_OPTIMAL = 0;
inline constexpr int COMP_FAILED = 1;
inline constexpr int COMP_RECONSTRUCTING = 2;
inline constexpr int COMP_DORMANT = 3; // never set
inline constexpr int COMP_SPARED = 4;
inline constexpr int COMP_SPARE = 5;
inline constexpr int COMP_USED_SPARE = 6;
inline constexpr int COMP_REBUILDING_SPARE = 7;

constexpr bool rf_dead_status(int status) { return status >= COMP_FAILED && status <= COMP_SPARED; }

inline constexpr int PARITY_DIRTY = 0;
inline constexpr int PARITY_CLEAN = 1;

// A configuration, as the configure request reads it.
struct rf_config {
    int32_t cfgColumns;
    int32_t cfgSpares;
    uint64_t cfgDevs[RF_MAXROW][RF_MAXCOL]; // not read
    char cfgNames[RF_MAXROW][RF_MAXCOL][RF_PATH_LEN];
    uint64_t cfgSpareDevs[RF_MAXSPARE]; // not read
    char cfgSpareNames[RF_MAXSPARE][RF_PATH_LEN];
    uint32_t padding0;
    int64_t cfgSectPerSU;
    int64_t cfgSUsPerPU;
    int64_t cfgSUsPerRU;
    char cfgParityConfig; // '0', '1', '4' or '5'
    char cfgQueueType[RF_QUEUE_NAME];
    int8_t cfgQueueDepth;
    char cfgDebugVars[RF_MAXDBGV][RF_MAXDBGVLEN];
    int32_t cfgLayoutSize;
    rf_user_address cfgLayoutData;
    int32_t cfgForce;
    uint32_t padding1;
};
static_assert(sizeof(rf_config) == 28608);
static_assert(offsetof(rf_config, cfgNames) == 3208 && offsetof(rf_config, cfgSpareNames) == 23288);
static_assert(offsetof(rf_config, cfgSectPerSU) == 23792 && offsetof(rf_config, cfgParityConfig) == 23816);
static_assert(offsetof(rf_config, cfgQueueType) == 23817 && offsetof(rf_config, cfgDebugVars) == 24842);
static_assert(offsetof(rf_config, cfgLayoutSize) == 28592 && offsetof(rf_config, cfgForce) == 28600);

// The component label: 98 words at byte 16384 of every component.
inline constexpr int32_t RF_LABEL_VERSION_1 = 1;
inline constexpr int32_t RF_LABEL_VERSION = 2;
inline constexpr int32_t RF_LABEL_VERSION_SWAPPED = 0x02000000; // version 2, written in the other order

struct rf_label {
    int32_t labelVersion;
    int32_t labelSerial;
    int32_t labelModCount;
    int32_t labelRow;
    int32_t labelColumn;
    int32_t labelRows;
    int32_t labelColumns;
    int32_t labelClean;
    int32_t labelStatus;
    int32_t labelSectPerSU;
    int32_t labelSUsPerPU;
    int32_t labelSUsPerRU;
    int32_t labelParityConfig;
    int32_t labelMaxOutstanding;
    int32_t blockSize;
    uint32_t numBlocks;
    uint32_t labelPartitionSize;
    int32_t pmModCount;
    int32_t pmFlags;
    int32_t pmTickMs;
    int32_t pmCooldown;
    int32_t pmRegions;
    int32_t reserved0[28];
    int32_t labelAutoconfigure;
    int32_t labelRootPartition;
    int32_t labelLastUnit;
    int32_t labelConfigOrder;
    uint32_t numBlocksHi;
    uint32_t partitionSizeHi;
    int32_t reserved1[42];
};
static_assert(sizeof(rf_label) == 392);
static_assert(offsetof(rf_label, labelAutoconfigure) == 200 && offsetof(rf_label, numBlocksHi) == 216);

inline constexpr uint32_t RF_LABEL_OFFSET = 16384;  // bytes into the component's partition
inline constexpr uint32_t RF_LABEL_AREA_MIN = 1024; // the label area is at least this long
inline constexpr uint32_t RF_PARITYMAP_AREA_MIN = 512;
inline constexpr int RF_PROTECTED_SECTORS = 64; // at the start of every component: never data

// The label's parity-map flags.
inline constexpr int32_t RF_PMLABEL_VALID = 1;   // the parameters are present
inline constexpr int32_t RF_PMLABEL_WASUSED = 2; // the map on disk is valid
inline constexpr int32_t RF_PMLABEL_DISABLE = 4;

// A column or a spare, as the information request reports it.
struct rf_component {
    char componentName[RF_COMPONENT_NAME];
    int32_t compStatus;
    int32_t spareColumn;
    uint32_t blockSize;
    int32_t autoConfigured;
    uint64_t numBlocks;
    uint64_t partitionSize;
    uint64_t componentDev;
};
static_assert(sizeof(rf_component) == 96 && offsetof(rf_component, compStatus) == 56 &&
              offsetof(rf_component, spareColumn) == 60 && offsetof(rf_component, blockSize) == 64 &&
              offsetof(rf_component, autoConfigured) == 68 && offsetof(rf_component, numBlocks) == 72 &&
              offsetof(rf_component, partitionSize) == 80 && offsetof(rf_component, componentDev) == 88);

struct rf_device_config {
    int32_t dcColumns;
    int32_t dcQueueDepth;
    int32_t dcDevices;
    uint32_t padding0;
    rf_component dcDevs[RF_MAX_DISKS];
    int32_t dcSpares;
    uint32_t padding1;
    rf_component dcSpareDevs[RF_MAX_DISKS];
};
static_assert(sizeof(rf_device_config) == 24600 && offsetof(rf_device_config, dcSpares) == 12304);

struct rf_single_component {
    int32_t scRow; // not used
    int32_t scColumn;
    char scName[RF_PATH_LEN];
    uint16_t padding;
};
static_assert(sizeof(rf_single_component) == 60);

inline constexpr int32_t FAIL_RECONSTRUCT = 0x1; // rebuild onto a spare after failing
inline constexpr int32_t FAIL_FORCE = 0x2;       // and go on past read errors

struct rf_fail_request {
    int32_t frColumn;
    int32_t frFlags;
};
static_assert(sizeof(rf_fail_request) == 8);

struct rf_progress {
    uint64_t remaining;
    uint64_t completed;
    uint64_t total;
};
static_assert(sizeof(rf_progress) == 24);

// The access statistics of an array.
inline constexpr int RF_HIST_BUCKETS = 201;

struct rf_acc_totals {
    uint64_t suspendTime, mapTime, lockTime, dagBuildTime, dagRetryTime, execTime, engineTime, cleanupTime;
    uint64_t userRecords;
    uint64_t reconFetchWait, reconReturnWait, reconSubmitWait, reconOverflows, reconPhysIoTime;
    uint64_t reconPhysIoCount, reconDiskWaitTime, reconRecords;
    uint64_t xorTime, qTime, plogTime, queueTime, diskWaitTime, totalTime, logEntries, physIoOverflows;
    uint64_t physIoCount, physIoTime, bigValues;
    uint32_t diskWaitHist[RF_HIST_BUCKETS];
    uint32_t totalHist[RF_HIST_BUCKETS];
};
static_assert(sizeof(rf_acc_totals) == 1832);

// The parity map.
inline constexpr int RF_PARITYMAP_NREG = 4096;
inline constexpr int RF_PARITYMAP_NBYTE = RF_PARITYMAP_NREG / 8;

struct rf_paritymap_params {
    int32_t cooldown; // ticks
    int32_t tickms;
    int32_t regions;
};
static_assert(sizeof(rf_paritymap_params) == 12);

struct rf_paritymap_stat {
    int32_t enabled;
    int32_t cooldown;
    int32_t tickms;
    int32_t regions;
    uint64_t region_size; // sectors
    uint8_t map[RF_PARITYMAP_NBYTE];
    uint64_t regionBegins;
    uint64_t cacheSyncs;
    uint64_t clearingWrites;
};
static_assert(sizeof(rf_paritymap_stat) == 560 && offsetof(rf_paritymap_stat, regionBegins) == 536);

// Requests of group 'r'. Configure and get information take the address of their record.
inline constexpr auto RFIOC_SHUTDOWN = ioctl_void('r', 2);
inline constexpr auto RFIOC_FAIL_DISK = ioctl_in<rf_fail_request>('r', 5);
inline constexpr auto RFIOC_RECON_PERCENT = ioctl_inout<int32_t>('r', 6);
inline constexpr auto RFIOC_REWRITE_PARITY = ioctl_void('r', 7);
inline constexpr auto RFIOC_COPYBACK = ioctl_void('r', 8);
inline constexpr auto RFIOC_GET_SIZE = ioctl_out<int32_t>('r', 14);
inline constexpr auto RFIOC_RESET_TOTALS = ioctl_void('r', 16);
inline constexpr auto RFIOC_GET_TOTALS = ioctl_out<rf_acc_totals>('r', 17);
inline constexpr auto RFIOC_KEEP_TOTALS = ioctl_in<int32_t>('r', 18);
inline constexpr auto RFIOC_GET_LABEL = ioctl_inout<rf_label>('r', 19);
inline constexpr auto RFIOC_INIT_LABELS = ioctl_in<rf_label>('r', 21);
inline constexpr auto RFIOC_ADD_SPARE = ioctl_in<rf_single_component>('r', 22);
inline constexpr auto RFIOC_REMOVE_SPARE = ioctl_in<rf_single_component>('r', 23);
inline constexpr auto RFIOC_REBUILD_IN_PLACE = ioctl_in<rf_single_component>('r', 24);
inline constexpr auto RFIOC_PARITY_STATUS = ioctl_inout<int32_t>('r', 25);
inline constexpr auto RFIOC_PARITY_PERCENT = ioctl_inout<int32_t>('r', 26);
inline constexpr auto RFIOC_COPYBACK_PERCENT = ioctl_inout<int32_t>('r', 27);
inline constexpr auto RFIOC_SET_AUTOCONFIG = ioctl_inout<int32_t>('r', 28);
inline constexpr auto RFIOC_SET_ROOT = ioctl_inout<int32_t>('r', 29);
inline constexpr auto RFIOC_DELETE_COMPONENT = ioctl_in<rf_single_component>('r', 30);
inline constexpr auto RFIOC_INCORPORATE_SPARE = ioctl_in<rf_single_component>('r', 31);
inline constexpr auto RFIOC_RECON_PROGRESS = ioctl_inout<rf_progress>('r', 32);
inline constexpr auto RFIOC_PARITY_PROGRESS = ioctl_inout<rf_progress>('r', 33);
inline constexpr auto RFIOC_COPYBACK_PROGRESS = ioctl_inout<rf_progress>('r', 34);
inline constexpr auto RFIOC_PARITYMAP_STATUS = ioctl_out<rf_paritymap_stat>('r', 37);
inline constexpr auto RFIOC_PARITYMAP_GET_DISABLE = ioctl_out<int32_t>('r', 38);
inline constexpr auto RFIOC_PARITYMAP_SET_DISABLE = ioctl_in<int32_t>('r', 39);
inline constexpr auto RFIOC_PARITYMAP_SET_PARAMS = ioctl_in<rf_paritymap_params>('r', 40);
inline constexpr auto RFIOC_SET_LAST_UNIT = ioctl_in<int32_t>('r', 41);
inline constexpr auto RFIOC_GET_INFO = ioctl_inout<rf_user_address>('r', 42);
inline constexpr auto RFIOC_CONFIGURE = ioctl_in<rf_user_address>('r', 43);
inline constexpr auto RFIOC_RESCAN = ioctl_void('r', 44);

static_assert(RFIOC_SHUTDOWN == 0x20007202 && RFIOC_FAIL_DISK == 0x80087205);
static_assert(RFIOC_GET_TOTALS == 0x47287211 && RFIOC_GET_LABEL == 0xC1887213);
static_assert(RFIOC_INIT_LABELS == 0x81887215 && RFIOC_ADD_SPARE == 0x803C7216);
static_assert(RFIOC_RECON_PROGRESS == 0xC0187220 && RFIOC_PARITYMAP_STATUS == 0x42307225);
static_assert(RFIOC_PARITYMAP_SET_PARAMS == 0x800C7228 && RFIOC_GET_INFO == 0xC004722A);
static_assert(RFIOC_CONFIGURE == 0x8004722B && RFIOC_RESCAN == 0x2000722C);

// The records of release 8.0: a row count in front, and components with a spare row.
struct rf_config80 {
    int32_t rows; // ignored
    int32_t columns;
    int32_t spares;
    uint32_t padding0;
    uint64_t devs[RF_MAXROW][RF_MAXCOL];
    char devnames[RF_MAXROW][RF_MAXCOL][RF_PATH_LEN];
    uint64_t spare_devs[RF_MAXSPARE];
    char spare_names[RF_MAXSPARE][RF_PATH_LEN];
    uint32_t padding1;
    int64_t sectPerSU;
    int64_t SUsPerPU;
    int64_t SUsPerRU;
    char parityConfig;
    char diskQueueType[RF_QUEUE_NAME];
    int8_t maxOutstandingDiskReqs;
    char debugVars[RF_MAXDBGV][RF_MAXDBGVLEN];
    int32_t layoutSpecificSize;
    rf_user_address layoutSpecific;
    int32_t force;
    uint32_t padding2;
};
static_assert(sizeof(rf_config80) == 28616 && offsetof(rf_config80, devnames) == 3216 &&
              offsetof(rf_config80, spare_names) == 23296 && offsetof(rf_config80, sectPerSU) == 23800 &&
              offsetof(rf_config80, parityConfig) == 23824 && offsetof(rf_config80, debugVars) == 24850 &&
              offsetof(rf_config80, layoutSpecificSize) == 28600 && offsetof(rf_config80, force) == 28608);

struct rf_component80 {
    char devname[RF_COMPONENT_NAME];
    int32_t status;
    int32_t spareRow;
    int32_t spareCol;
    uint32_t padding0;
    uint64_t numBlocks;
    int32_t blockSize;
    uint32_t padding1;
    uint64_t partitionSize;
    int32_t auto_configured;
    uint32_t padding2;
    uint64_t dev;
};
static_assert(sizeof(rf_component80) == 112 && offsetof(rf_component80, numBlocks) == 72 &&
              offsetof(rf_component80, partitionSize) == 88 && offsetof(rf_component80, dev) == 104);

struct rf_device_config80 {
    int32_t rows;
    int32_t cols;
    int32_t maxqdepth;
    int32_t ndevs;
    rf_component80 devs[RF_MAX_DISKS];
    int32_t nspares;
    uint32_t padding;
    rf_component80 spares[RF_MAX_DISKS];
};
static_assert(sizeof(rf_device_config80) == 28696 && offsetof(rf_device_config80, nspares) == 14352);

struct rf_fail_request80 {
    int32_t row;
    int32_t col;
    int32_t flags;
    int32_t unused[2];
};
static_assert(sizeof(rf_fail_request80) == 20);

inline constexpr auto RFIOC_FAIL_DISK80 = ioctl_in<rf_fail_request80>('r', 5);
inline constexpr auto RFIOC_GET_LABEL80 = ioctl_inout<rf_user_address>('r', 19);
inline constexpr auto RFIOC_RECON_PROGRESS80 = ioctl_inout<rf_user_address>('r', 32);
inline constexpr auto RFIOC_PARITY_PROGRESS80 = ioctl_inout<rf_user_address>('r', 33);
inline constexpr auto RFIOC_COPYBACK_PROGRESS80 = ioctl_inout<rf_user_address>('r', 34);
inline constexpr auto RFIOC_CONFIGURE80 = ioctl_in<rf_user_address>('r', 35);
inline constexpr auto RFIOC_GET_INFO80 = ioctl_inout<rf_user_address>('r', 36);
static_assert(RFIOC_FAIL_DISK80 == 0x80147205 && RFIOC_CONFIGURE80 == 0x80047223 &&
              RFIOC_GET_INFO80 == 0xC0047224 && RFIOC_GET_LABEL80 == 0xC0047213);

// The records of release 5.0: device numbers of 32 bits.
struct rf_config50 {
    int32_t rows; // ignored
    int32_t columns;
    int32_t spares;
    int32_t devs[RF_MAXROW][RF_MAXCOL];
    char devnames[RF_MAXROW][RF_MAXCOL][RF_PATH_LEN];
    int32_t spare_devs[RF_MAXSPARE];
    char spare_names[RF_MAXSPARE][RF_PATH_LEN];
    int64_t sectPerSU;
    int64_t SUsPerPU;
    int64_t SUsPerRU;
    char parityConfig;
    char diskQueueType[RF_QUEUE_NAME];
    int8_t maxOutstandingDiskReqs;
    char debugVars[RF_MAXDBGV][RF_MAXDBGVLEN];
    int32_t layoutSpecificSize;
    rf_user_address layoutSpecific;
    int32_t force;
    uint32_t padding;
};
static_assert(sizeof(rf_config50) == 26968 && offsetof(rf_config50, devnames) == 1612 &&
              offsetof(rf_config50, spare_names) == 21652 && offsetof(rf_config50, sectPerSU) == 22152 &&
              offsetof(rf_config50, parityConfig) == 22176 && offsetof(rf_config50, debugVars) == 23202 &&
              offsetof(rf_config50, layoutSpecificSize) == 26952 && offsetof(rf_config50, force) == 26960);

struct rf_component50 {
    char devname[RF_COMPONENT_NAME];
    int32_t status;
    int32_t spareRow;
    int32_t spareCol;
    uint32_t padding0;
    uint64_t numBlocks;
    int32_t blockSize;
    uint32_t padding1;
    uint64_t partitionSize;
    int32_t auto_configured;
    uint32_t dev;
};
static_assert(sizeof(rf_component50) == 104 && offsetof(rf_component50, dev) == 100);

struct rf_device_config50 {
    int32_t rows;
    int32_t cols;
    int32_t maxqdepth;
    int32_t ndevs;
    rf_component50 devs[RF_MAX_DISKS];
    int32_t nspares;
    uint32_t padding;
    rf_component50 spares[RF_MAX_DISKS];
};
static_assert(sizeof(rf_device_config50) == 26648 && offsetof(rf_device_config50, nspares) == 13328);

inline constexpr auto RFIOC_CONFIGURE50 = ioctl_in<rf_user_address>('r', 1);
inline constexpr auto RFIOC_GET_INFO50 = ioctl_inout<rf_user_address>('r', 15);
static_assert(RFIOC_CONFIGURE50 == 0x80047201 && RFIOC_GET_INFO50 == 0xC004720F);

// The partition type of a wedge that holds a component.
inline constexpr const char DKW_PTYPE_PARVANE[] = "parvane";

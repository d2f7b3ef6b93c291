// The packet filter's control device /dev/zfw: its request words, the records they carry, and the numbers
// that its configuration requests use. Configurations, saves, rule commands and lookups travel as packed
// name/value lists (abi/nvlist.h); docs/zfw.md lists their keys.
#pragma once

#include "abi/ioctl.h"
#include "abi/nvlist.h"
#include "abi/types.h"

// Requests and replies carry this as "version"; a request with another one is refused (EPROGMISMATCH).
inline constexpr int ZFW_VERSION = 22;

// Records as the machine sees them: host tools see pointers wider, so the words carry these sizes.
inline constexpr size_t ZFW_NVLIST_REF_SIZE = 12;    // nvlist_ioctl_ref
inline constexpr size_t ZFW_TABLE_REQUEST_SIZE = 32; // zfw_table_request
inline constexpr size_t ZFW_USER_POINTER_SIZE = 4;

inline constexpr uint8_t ZFW_IOC_GROUP = 'N';
inline constexpr ioctl_word IOC_ZFW_VERSION = ioctl_out<int32_t>(ZFW_IOC_GROUP, 100);
inline constexpr ioctl_word IOC_ZFW_SWITCH = ioctl_in<int32_t>(ZFW_IOC_GROUP, 101); // non-zero: filter on
inline constexpr ioctl_word IOC_ZFW_LOAD = ioctl_encode(IOC_INOUT, ZFW_IOC_GROUP, 102, ZFW_NVLIST_REF_SIZE);
inline constexpr ioctl_word IOC_ZFW_TABLE = ioctl_encode(IOC_IN, ZFW_IOC_GROUP, 103, ZFW_TABLE_REQUEST_SIZE);
// The argument is the address of a zfw_stats record to fill.
inline constexpr ioctl_word IOC_ZFW_STATS = ioctl_encode(IOC_IN, ZFW_IOC_GROUP, 104, ZFW_USER_POINTER_SIZE);
inline constexpr ioctl_word IOC_ZFW_SAVE = ioctl_encode(IOC_OUT, ZFW_IOC_GROUP, 105, ZFW_NVLIST_REF_SIZE);
inline constexpr ioctl_word IOC_ZFW_RULE = ioctl_encode(IOC_INOUT, ZFW_IOC_GROUP, 107, ZFW_NVLIST_REF_SIZE);
inline constexpr ioctl_word IOC_ZFW_CONN_LOOKUP =
    ioctl_encode(IOC_INOUT, ZFW_IOC_GROUP, 108, ZFW_NVLIST_REF_SIZE);
inline constexpr ioctl_word IOC_ZFW_TABLE_REPLACE =
    ioctl_encode(IOC_INOUT, ZFW_IOC_GROUP, 109, ZFW_NVLIST_REF_SIZE);
static_assert(IOC_ZFW_VERSION == 0x40044e64 && IOC_ZFW_SWITCH == 0x80044e65 && IOC_ZFW_LOAD == 0xc00c4e66);
static_assert(IOC_ZFW_TABLE == 0x80204e67 && IOC_ZFW_STATS == 0x80044e68 && IOC_ZFW_SAVE == 0x400c4e69);
static_assert(IOC_ZFW_RULE == 0xc00c4e6b && IOC_ZFW_CONN_LOOKUP == 0xc00c4e6c);
static_assert(IOC_ZFW_TABLE_REPLACE == 0xc00c4e6d);
static_assert(sizeof(void*) != 4 || sizeof(nvlist_ioctl_ref) == ZFW_NVLIST_REF_SIZE);

// Directions, as packets, connections and their saved keys ("di") carry them.
inline constexpr int ZFW_DIR_IN = 1;
inline constexpr int ZFW_DIR_OUT = 2;

// Statistics: one counter of each, summed over the processors.
enum zfw_stat_index : unsigned {
    ZFW_STAT_PASS_DEFAULT,
    ZFW_STAT_PASS_RULE,
    ZFW_STAT_PASS_CONN,
    ZFW_STAT_BLOCK_DEFAULT,
    ZFW_STAT_BLOCK_RULE,
    ZFW_STAT_CONN_CREATE,
    ZFW_STAT_CONN_DESTROY,
    ZFW_STAT_NAT_CREATE,
    ZFW_STAT_NAT_DESTROY,
    ZFW_STAT_INVALID_STATE,
    ZFW_STAT_INVALID_STATE_TCP1,
    ZFW_STAT_INVALID_STATE_TCP2,
    ZFW_STAT_INVALID_STATE_TCP3,
    ZFW_STAT_RACE_CONN,
    ZFW_STAT_RACE_NAT,
    ZFW_STAT_FRAG,
    ZFW_STAT_REASSEMBLY,
    ZFW_STAT_REASSFAIL,
    ZFW_STAT_RESERVED1, // the last three are never counted
    ZFW_STAT_RESERVED2,
    ZFW_STAT_RESERVED3,
    ZFW_STATS_COUNT,
};

struct zfw_stats {
    uint64_t counters[ZFW_STATS_COUNT];
};
static_assert(sizeof(zfw_stats) == 168);

// The table request: an entry to look up, add or remove, or a buffer that a listing fills with entries.
enum zfw_table_command : int32_t {
    ZFW_TABLE_LOOKUP = 1,
    ZFW_TABLE_ADD = 2,
    ZFW_TABLE_REMOVE = 3,
    ZFW_TABLE_LIST = 4,
    ZFW_TABLE_FLUSH = 5,
};

inline constexpr uint8_t ZFW_NO_NETMASK = 255;   // a prefix length that means the whole address
inline constexpr size_t ZFW_TABLE_NAME_MAX = 32; // with the NUL

struct zfw_table_entry {
    int32_t alen; // 4 or 16
    uint8_t addr[16];
    uint8_t mask; // a prefix length, or ZFW_NO_NETMASK
    uint8_t padding[3];
};
static_assert(sizeof(zfw_table_entry) == 24);

struct zfw_table_listing {
    void* buffer; // of zfw_table_entry records
    size_t length;
};
static_assert(sizeof(void*) != 4 || sizeof(zfw_table_listing) == 8); // host tools see it with wider pointers

struct zfw_table_request {
    zfw_table_command command;
    const char* name;
    union {
        zfw_table_entry entry;
        zfw_table_listing listing;
    };
};
static_assert(sizeof(void*) != 4 || sizeof(zfw_table_request) == ZFW_TABLE_REQUEST_SIZE);

enum zfw_table_type : int32_t {
    ZFW_TABLE_IPSET = 1,  // whole addresses
    ZFW_TABLE_LPM = 2,    // prefixes, longest match
    ZFW_TABLE_CONST = 3,  // a constant database written in user space
    ZFW_TABLE_IFADDR = 4, // an interface's addresses, kept by the kernel
};
inline constexpr int ZFW_MAX_TABLES = 128;
inline constexpr char ZFW_IFADDR_TABLE_PREFIX[] = ".ifnet-";

// Rule attributes ("attr").
inline constexpr uint32_t ZFW_RULE_PASS = 0x1;
inline constexpr uint32_t ZFW_RULE_GROUP = 0x2;
inline constexpr uint32_t ZFW_RULE_FINAL = 0x4;
inline constexpr uint32_t ZFW_RULE_STATEFUL = 0x8;
inline constexpr uint32_t ZFW_RULE_RETRST = 0x10;
inline constexpr uint32_t ZFW_RULE_RETICMP = 0x20;
inline constexpr uint32_t ZFW_RULE_DYNAMIC = 0x40;
inline constexpr uint32_t ZFW_RULE_GSTATEFUL = 0x80;      // the connection is not bound to the interface
inline constexpr uint32_t ZFW_RULE_PRIVMASK = 0x0f000000; // cleared on load
inline constexpr uint32_t ZFW_RULE_IN = 0x10000000;
inline constexpr uint32_t ZFW_RULE_OUT = 0x20000000;
inline constexpr uint32_t ZFW_RULE_DIMASK = ZFW_RULE_IN | ZFW_RULE_OUT;
inline constexpr uint32_t ZFW_RULE_RETURN = ZFW_RULE_RETRST | ZFW_RULE_RETICMP;

inline constexpr int ZFW_CODE_BPF = 1; // "code-type": classic filter byte code
inline constexpr size_t ZFW_RULE_NAME_MAX = 64;
inline constexpr size_t ZFW_RULE_KEY_MAX = 32;
inline constexpr size_t ZFW_IFNAME_MAX = 16; // with the NUL: names longer than 15 characters are cut
inline constexpr size_t ZFW_RPROC_NAME_MAX = 32;
inline constexpr int ZFW_MAX_RULES = 1 << 20;
inline constexpr int ZFW_MAX_RPROCS = 128;
inline constexpr size_t ZFW_MAX_REQUEST = 0x400000; // bytes of a packed request

// Dynamic priorities: a member with this one goes before all others.
inline constexpr int ZFW_PRIO_FIRST = -2;

// Rule commands ("command").
enum zfw_rule_command : int32_t {
    ZFW_CMD_RULE_ADD = 1,
    ZFW_CMD_RULE_REMOVE = 3,
    ZFW_CMD_RULE_REMKEY = 4,
    ZFW_CMD_RULE_LIST = 5,
    ZFW_CMD_RULE_FLUSH = 6,
};

// What a rule program sees: memory words that the filter fills, and its coprocessor calls.
inline constexpr unsigned ZFW_BPF_MW_IPVER = 0; // 4, 6, or 0
inline constexpr unsigned ZFW_BPF_MW_L4OFF = 1; // from the IP header to the layer-4 header
inline constexpr unsigned ZFW_BPF_MW_L4PROTO = 2;
inline constexpr unsigned ZFW_BPF_MEMWORDS = 3;
inline constexpr unsigned ZFW_BPFCOP_L3 = 0;        // refreshes the memory words, answers the IP version
inline constexpr unsigned ZFW_BPFCOP_TABLE = 1;     // the accumulator names a table; answers 1 on a match
inline constexpr uint32_t ZFW_BPF_SRC = 0x80000000; // with the table id: test the source address

// NAT rules ("type", "flags", "nat-algo").
inline constexpr int ZFW_NATIN = 1;  // translates the destination
inline constexpr int ZFW_NATOUT = 2; // translates the source
inline constexpr uint32_t ZFW_NAT_PORTS = 0x1;
inline constexpr uint32_t ZFW_NAT_PORTMAP = 0x2;
inline constexpr uint32_t ZFW_NAT_STATIC = 0x4;
enum zfw_nat_algorithm : int32_t {
    ZFW_ALGO_NONE = 0,
    ZFW_ALGO_NETMAP = 1,
    ZFW_ALGO_IPHASH = 2,
    ZFW_ALGO_RR = 3,
    ZFW_ALGO_NPT66 = 4,
};

// What the logging interfaces zfwlogN hand their listeners: this header, then the packet.
inline constexpr uint32_t ZFW_DLT_LOG = 117;
inline constexpr uint8_t ZFW_LOG_HEADER_LENGTH = 61; // what the length field says
inline constexpr uint8_t ZFW_LOG_AF_INET = 2;
inline constexpr uint8_t ZFW_LOG_AF_INET6 = 24;
inline constexpr uint8_t ZFW_LOG_PASS = 0;
inline constexpr uint8_t ZFW_LOG_BLOCK = 1;
inline constexpr uint32_t ZFW_LOG_NOBODY = 0x7fffffff;

struct zfw_log_header {
    uint8_t length;
    uint8_t family;
    uint8_t action;
    uint8_t reason;
    char ifname[16];
    char ruleset[16];
    uint8_t rulenr[4]; // big-endian, the low half of the rule id
    uint8_t subrulenr[4];
    uint8_t uid[4];
    uint8_t pid[4];
    uint8_t rule_uid[4];
    uint8_t rule_pid[4];
    uint8_t direction;
    uint8_t padding[3];
};
static_assert(sizeof(zfw_log_header) == 64);

// Quota control: the operations of __quotactl and the records they move.
#pragma once

#include "abi/types.h"

inline constexpr size_t QUOTA_NAMELEN = 32;

inline constexpr int QUOTA_IDTYPE_USER = 0;
inline constexpr int QUOTA_IDTYPE_GROUP = 1;
inline constexpr int QUOTA_OBJTYPE_BLOCKS = 0;
inline constexpr int QUOTA_OBJTYPE_FILES = 1;
inline constexpr int32_t QUOTA_DEFAULTID = -1; // names the default limits
inline constexpr int64_t QUOTA_NOLIMIT = -1;
inline constexpr int64_t QUOTA_NOTIME = -1;

// qs_restrictions
inline constexpr uint32_t QUOTA_RESTRICT_NEEDSQUOTACHECK = 0x1;
inline constexpr uint32_t QUOTA_RESTRICT_UNIFORMGRACE = 0x2;
inline constexpr uint32_t QUOTA_RESTRICT_32BIT = 0x4;

struct quota_stat_record {
    char qs_implname[QUOTA_NAMELEN];
    int32_t qs_numidtypes;
    int32_t qs_numobjtypes;
    uint32_t qs_restrictions;
};
static_assert(sizeof(quota_stat_record) == 44);

struct quota_idtype_record {
    char qis_name[QUOTA_NAMELEN];
};
static_assert(sizeof(quota_idtype_record) == 32);

struct quota_objtype_record {
    char qos_name[QUOTA_NAMELEN];
    int32_t qos_isbytes;
};
static_assert(sizeof(quota_objtype_record) == 36);

struct quota_key_record {
    int32_t qk_idtype;
    int32_t qk_id;
    int32_t qk_objtype;
};
static_assert(sizeof(quota_key_record) == 12);

struct quota_value_record {
    int64_t qv_hardlimit;
    int64_t qv_softlimit;
    int64_t qv_usage;
    int64_t qv_expiretime;
    int64_t qv_grace;
};
static_assert(sizeof(quota_value_record) == 40);

// Opaque to all but the file system that opened it.
struct quota_cursor_record {
    uint64_t space[8];
};
static_assert(sizeof(quota_cursor_record) == 64);

enum quotactl_op : int32_t {
    QUOTACTL_STAT,
    QUOTACTL_IDTYPESTAT,
    QUOTACTL_OBJTYPESTAT,
    QUOTACTL_GET,
    QUOTACTL_PUT,
    QUOTACTL_DEL,
    QUOTACTL_CURSOROPEN,
    QUOTACTL_CURSORCLOSE,
    QUOTACTL_CURSORSKIPIDTYPE,
    QUOTACTL_CURSORGET,
    QUOTACTL_CURSORATEND,
    QUOTACTL_CURSORREWIND,
    QUOTACTL_QUOTAON,
    QUOTACTL_QUOTAOFF,
};

// One request. Programs pass it with their own addresses, the kernel to a file system with kernel ones.
template <template <class> class Ptr>
struct basic_quotactl_request {
    quotactl_op op;
    union {
        struct {
            Ptr<quota_stat_record> info;
        } stat;
        struct {
            int idtype;
            Ptr<quota_idtype_record> info;
        } idtypestat;
        struct {
            int objtype;
            Ptr<quota_objtype_record> info;
        } objtypestat;
        struct {
            Ptr<const quota_key_record> key;
            Ptr<quota_value_record> value;
        } get;
        struct {
            Ptr<const quota_key_record> key;
            Ptr<const quota_value_record> value;
        } put;
        struct {
            Ptr<const quota_key_record> key;
        } del;
        struct {
            Ptr<quota_cursor_record> cursor;
        } cursoropen, cursorclose, cursorrewind;
        struct {
            Ptr<quota_cursor_record> cursor;
            int idtype;
        } cursorskipidtype;
        struct {
            Ptr<quota_cursor_record> cursor;
            Ptr<quota_key_record> keys;
            Ptr<quota_value_record> values;
            unsigned maxnum;
            Ptr<unsigned> count;
        } cursorget;
        struct {
            Ptr<quota_cursor_record> cursor;
            Ptr<int> at_end;
        } cursoratend;
        struct {
            int idtype;
            Ptr<const char> quotafile;
        } quotaon;
        struct {
            int idtype;
        } quotaoff;
    };
};

template <class T>
using quota_plain_ptr = T*;
using quotactl_request = basic_quotactl_request<quota_plain_ptr>;
static_assert(sizeof(quotactl_request) == 24);

// Access-control lists. One record carries both kinds, POSIX.1e and NFSv4.
#pragma once

#include "abi/types.h"

// This bound keeps acl_record within a 4096-byte page: 24 bytes of header and 254 entries of 16
// make 4088, and one more entry would make 4104.
inline constexpr unsigned ACL_MAX_ENTRIES = 254;
inline constexpr unsigned OLD_ACL_MAX_ENTRIES = 32;
inline constexpr uint32_t ACL_UNDEFINED_ID = 0xffffffff;

struct acl_entry {
    int32_t ae_tag;
    uint32_t ae_id;
    uint32_t ae_perm;
    uint16_t ae_entry_type; // NFSv4 only
    uint16_t ae_flags;      // NFSv4 only

    // Compares the NFSv4 fields too, so POSIX.1e entries with equal tag, id and permissions still
    // differ if anything was left in ae_entry_type or ae_flags.
    friend constexpr bool operator==(const acl_entry&, const acl_entry&) = default;
};
static_assert(sizeof(acl_entry) == 16);

struct acl_record {
    uint32_t acl_maxcnt; // always ACL_MAX_ENTRIES
    uint32_t acl_cnt;
    uint32_t acl_spare[4];
    acl_entry acl_entries[ACL_MAX_ENTRIES];
};
static_assert(sizeof(acl_record) == 4088);

// Has no room for an entry type or flags, so an NFSv4 entry cannot be carried in this form.
struct old_acl_entry {
    int32_t ae_tag;
    uint32_t ae_id;
    uint32_t ae_perm;
};
static_assert(sizeof(old_acl_entry) == 12);

struct old_acl_record {
    // Signed, unlike the count in acl_record: a check against the maximum alone lets a negative
    // count through.
    int32_t acl_cnt;
    old_acl_entry acl_entries[OLD_ACL_MAX_ENTRIES];
};
static_assert(sizeof(old_acl_record) == 388);

// ae_tag
inline constexpr int32_t ACL_USER_OBJ = 0x01; // the file's owner
// Each tag is a bit of its own, so the tags met in a list can be gathered in one mask: owner,
// group and other give 0x25.
inline constexpr int32_t ACL_USER = 0x02;
inline constexpr int32_t ACL_GROUP_OBJ = 0x04; // the file's group
inline constexpr int32_t ACL_GROUP = 0x08;
inline constexpr int32_t ACL_MASK = 0x10;
inline constexpr int32_t ACL_OTHER = 0x20;
inline constexpr int32_t ACL_EVERYONE = 0x40;

// The type argument of the calls. The first two travel as old_acl_record.
enum {
    ACL_TYPE_ACCESS_OLD = 0,
    ACL_TYPE_DEFAULT_OLD = 1,
    ACL_TYPE_ACCESS = 2,
    ACL_TYPE_DEFAULT = 3,
    ACL_TYPE_NFS4 = 4,
};

// ae_perm, POSIX.1e
inline constexpr uint32_t ACL_EXECUTE = 0x1; // NFSv4 as well
inline constexpr uint32_t ACL_WRITE = 0x2;
inline constexpr uint32_t ACL_READ = 0x4;
inline constexpr uint32_t ACL_POSIX1E_BITS = ACL_EXECUTE | ACL_WRITE | ACL_READ;

// ae_perm, NFSv4
inline constexpr uint32_t ACL_READ_DATA = 0x0008;
inline constexpr uint32_t ACL_WRITE_DATA = 0x0010;
inline constexpr uint32_t ACL_APPEND_DATA = 0x0020;
inline constexpr uint32_t ACL_READ_NAMED_ATTRS = 0x0040;
inline constexpr uint32_t ACL_WRITE_NAMED_ATTRS = 0x0080;
inline constexpr uint32_t ACL_DELETE_CHILD = 0x0100;
inline constexpr uint32_t ACL_READ_ATTRIBUTES = 0x0200;
inline constexpr uint32_t ACL_WRITE_ATTRIBUTES = 0x0400;
inline constexpr uint32_t ACL_DELETE = 0x0800;
inline constexpr uint32_t ACL_READ_ACL = 0x1000;
inline constexpr uint32_t ACL_WRITE_ACL = 0x2000;
inline constexpr uint32_t ACL_WRITE_OWNER = 0x4000;
inline constexpr uint32_t ACL_SYNCHRONIZE = 0x8000;
// Comes to 0xfff9: bit 0, execute, is shared by both kinds, while bits 1 and 2 mean write and read
// in POSIX.1e alone.
inline constexpr uint32_t ACL_NFS4_PERM_BITS = 0xffff & ~(ACL_WRITE | ACL_READ);

// ae_entry_type
inline constexpr uint16_t ACL_ENTRY_TYPE_ALLOW = 0x100;
// Neither type is 0, so a zeroed ae_entry_type is told apart from both allow and deny.
inline constexpr uint16_t ACL_ENTRY_TYPE_DENY = 0x200;

// ae_flags
inline constexpr uint16_t ACL_ENTRY_FILE_INHERIT = 0x01;
inline constexpr uint16_t ACL_ENTRY_DIRECTORY_INHERIT = 0x02;
inline constexpr uint16_t ACL_ENTRY_NO_PROPAGATE_INHERIT = 0x04;
inline constexpr uint16_t ACL_ENTRY_INHERIT_ONLY = 0x08;
inline constexpr uint16_t ACL_ENTRY_SUCCESSFUL_ACCESS = 0x10;
inline constexpr uint16_t ACL_ENTRY_FAILED_ACCESS = 0x20;
inline constexpr uint16_t ACL_ENTRY_GROUP_IDENTIFIER = 0x40;
inline constexpr uint16_t ACL_ENTRY_INHERITED = 0x80;

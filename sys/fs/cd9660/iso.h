// The ISO 9660 file system: read-only CD-ROM volumes, with the Rock Ridge and Joliet extensions.
//
// Records on the disc are byte arrays read without alignment. Numbers are stored in both byte orders and only
// the little-endian copy is read. A node's number is a byte address on the volume: of its first data block
// for a directory, of its directory record for anything else; the vnode cache keys nodes by it.
#pragma once

#include "abi/cd9660.h"
#include "kern/vfs/mount.h"
#include "kern/vfs/vnode_ops.h"
#include "lib/endian.h"
#include "lib/string.h"
#include "miscfs/genfs/genfs_node.h"

struct lockf;

struct both16 {
    le16 little;
    be16 big;
};
struct both32 {
    le32 little;
    be32 big;
};
static_assert(sizeof(both16) == 4 && sizeof(both32) == 8);

inline constexpr size_t ISO_SECTOR = 2048;
inline constexpr uint32_t ISO_FIRST_DESCRIPTOR = 16, ISO_LAST_DESCRIPTOR = 99;

enum : uint8_t { ISO_VD_PRIMARY = 1, ISO_VD_SUPPLEMENTARY = 2, ISO_VD_END = 255 };
inline constexpr char ISO_STANDARD_ID[] = "CD001";

struct iso_volume_descriptor {
    uint8_t type;
    char id[5];
    uint8_t version;
    uint8_t flags; // of a supplementary descriptor
    uint8_t system_id[32];
    uint8_t volume_id[32];
    uint8_t unused1[8];
    both32 volume_space_size;
    uint8_t escape_sequences[32];
    both16 volume_set_size;
    both16 volume_sequence_number;
    both16 logical_block_size;
    uint8_t path_tables[24];
    uint8_t root_directory_record[34];
    uint8_t rest[ISO_SECTOR - 190];
};
static_assert(sizeof(iso_volume_descriptor) == ISO_SECTOR);
static_assert(__builtin_offsetof(iso_volume_descriptor, volume_space_size) == 80);
static_assert(__builtin_offsetof(iso_volume_descriptor, logical_block_size) == 128);
static_assert(__builtin_offsetof(iso_volume_descriptor, root_directory_record) == 156);

inline constexpr uint8_t ISO_FLAG_DIRECTORY = 0x02, ISO_FLAG_ASSOCIATED = 0x04;
inline constexpr uint8_t ISO_NAME_DOT = 0x00, ISO_NAME_DOTDOT = 0x01;

struct iso_directory_record {
    uint8_t length;
    uint8_t ext_attr_length;
    both32 extent;
    both32 size;
    uint8_t date[7];
    uint8_t flags;
    uint8_t file_unit_size;
    uint8_t interleave;
    both16 volume_sequence_number;
    uint8_t name_len;
    char name[1]; // name_len bytes
};
inline constexpr size_t ISO_DIRECTORY_RECORD_MIN = 33;
static_assert(__builtin_offsetof(iso_directory_record, name) == ISO_DIRECTORY_RECORD_MIN);

struct iso_extended_attributes {
    both16 owner;
    both16 group;
    uint8_t permissions[2];
    uint8_t creation[17];
    uint8_t modification[17];
    uint8_t expiration[17];
    uint8_t effective[17];
    uint8_t unused[102];
    uint8_t version;
};
static_assert(__builtin_offsetof(iso_extended_attributes, version) == 180);

// A record copied out of its block, so that the block need not be held while continuation areas are read.
struct iso_record_copy {
    alignas(4) uint8_t bytes[256];
    explicit iso_record_copy(const iso_directory_record* ep) { memcpy(bytes, ep, ep->length); }
    const iso_directory_record* get() const { return reinterpret_cast<const iso_directory_record*>(bytes); }
};

// Where a record's system-use area begins: after the name and the padding that keeps it even.
inline size_t iso_system_use_start(const iso_directory_record* ep)
{
    return ISO_DIRECTORY_RECORD_MIN + ep->name_len + !(ep->name_len & 1);
}

// How names are shown.
enum cd9660_name_mode { ISO_FTYPE_DEFAULT, ISO_FTYPE_9660, ISO_FTYPE_RRIP };

inline constexpr int32_t CD9660MNT_STORED_FLAGS = 0x2f;

struct cd9660_mnt {
    int32_t im_flags; // CD9660MNT_
    int im_joliet_level;
    struct mount* im_mountp;
    dev_t im_dev;
    vnode* im_devvp;
    int logical_block_size;
    int im_bshift;
    int im_bmask;
    uint32_t volume_space_size; // in logical blocks
    uint8_t root[34];
    uint32_t root_extent;
    uint32_t root_size;
    cd9660_name_mode iso_ftype;
    int rr_skip;  // bytes before the Rock Ridge entries of every record
    int rr_skip0; // and of the root's "." record
};

inline cd9660_mnt* vfs_to_iso(const mount* mp) { return static_cast<cd9660_mnt*>(mp->data); }

inline constexpr unsigned ISO_NODE_ACCESSED = 0x20;

struct cd9660_node {
    genfs_node i_gnode; // first: the generic page I/O finds it through the vnode's data
    struct vnode* i_vnode;
    vnode* i_devvp;
    unsigned i_flag;
    dev_t i_dev;
    ino_t i_number; // the vnode cache's key
    cd9660_mnt* i_mnt;
    struct lockf* i_lockf;
    off_t i_endoff; // where the last lookup's name was found
    off_t i_diroff; // where the last lookup started
    ino_t i_ino;    // what the last lookup found
    uint32_t iso_extent;
    uint32_t i_size;
    uint32_t iso_start; // extent plus the extended attribute record
    struct {
        timespec atime, mtime, ctime;
        mode_t mode; // with the type
        uid_t uid;
        gid_t gid;
        uint16_t links;
        dev_t rdev;
    } inode;
};

inline cd9660_node* vnode_to_iso(const vnode* vp) { return static_cast<cd9660_node*>(vp->data); }

// Time stamps, names and numbers.
extern int cd9660_utf8_joliet;
bool cd9660_tstamp_conv7(const uint8_t* stamp, timespec* time);
bool cd9660_tstamp_conv17(const uint8_t* stamp, timespec* time);
int isochar(const char* position, const char* end, int joliet_level, uint16_t* character);
int isofncmp(const char* name, size_t length, const char* disc_name, size_t disc_length, int joliet_level);
void isofntrans(const char* disc_name, size_t disc_length, char* output, uint16_t* output_length,
                bool keep_versions, bool fold_case, bool associated, int joliet_level);
ino_t isodirino(const iso_directory_record* ep, const cd9660_mnt* imp);
// The record at `offset` of a block of `block_size` bytes, or null when it is malformed or crosses the block.
const iso_directory_record* iso_record_at(const uint8_t* block, size_t block_size, size_t offset);

// Rock Ridge.
inline constexpr size_t RRIP_NAME_MAX = 255, RRIP_LINK_MAX = 1024;
int cd9660_rrip_offset(const iso_directory_record* ep, size_t room, cd9660_mnt* imp);
unsigned cd9660_rrip_analyze(const iso_directory_record* ep, cd9660_node* ip, cd9660_mnt* imp);
void cd9660_rrip_getname(const iso_directory_record* ep, char* output, uint16_t* length, ino_t* number,
                         cd9660_mnt* imp);
bool cd9660_rrip_getsymname(const iso_directory_record* ep, char* output, uint16_t* length, cd9660_mnt* imp);

// Nodes.
void cd9660_defattr(const iso_directory_record* ep, cd9660_node* ip, const iso_extended_attributes* ap);
void cd9660_deftstamp(const iso_directory_record* ep, cd9660_node* ip, const iso_extended_attributes* ap);
[[nodiscard]] int cd9660_blkatoff(vnode* vp, off_t offset, char** data, buf** bpp);
int cd9660_lookup(vop_lookup_args* ap);

extern vnodeop_p cd9660_vnodeop_p, cd9660_specop_p, cd9660_fifoop_p;
extern const opv_desc* const cd9660_vnodeopv_descs[];
extern const genfsops cd9660_genfsops;

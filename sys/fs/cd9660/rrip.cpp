// Rock Ridge: POSIX attributes, long names, symbolic links, device numbers, times and relocated directories
// in the system-use area of each directory record.
//
// Each pass walks the entries of one record, and the continuation areas they name, through a table of
// handlers. The entries come from the disc: an entry never reaches beyond its area, one too short for the
// fields its handler reads is passed over, and the walk follows a bounded number of continuation areas.
#include "fs/cd9660/iso.h"
#include "kern/log/printf.h"
#include "kern/sysctl/identity.h"
#include "lib/string.h"
#include "ufs/ufs/buffer.h"

namespace {

// Result bits, and the fields a pass still wants.
enum : unsigned {
    // RR_PX to RR_TF have the values of the bits in an RR entry's flags byte, which
    // cd9660_rrip_idflag ANDs into fields as it stands, so they cannot be renumbered.
    RR_PX = 0x1,
    RR_PN = 0x2,
    RR_SL = 0x4,
    RR_NM = 0x8,
    RR_CL = 0x10,
    RR_PL = 0x20,
    RR_RE = 0x40,
    RR_TF = 0x80,
    RR_RR = 0x100,
    RR_ER = 0x200,
    RR_CE = 0x400,
    RR_ST = 0x1000,
};
constexpr unsigned RR_FLAGS_MASK = 0xff; // the entries that an RR entry lists
constexpr unsigned RR_HIDDEN = RR_NM | RR_CL | RR_PL | RR_RE;

// The entries, as they lie in a system-use area.
struct susp_header {
    char signature[2];
    uint8_t length;
    uint8_t version;
};
struct rrip_px {
    susp_header h;
    both32 mode, links, uid, gid;
};
struct rrip_pn {
    susp_header h;
    both32 high, low;
};
struct susp_ce {
    susp_header h;
    both32 block, offset, length;
};
struct rrip_link { // CL and PL
    susp_header h;
    both32 location;
};
struct rrip_flags { // RR, TF, NM and SL: a flags byte, then data
    susp_header h;
    uint8_t flags;
    uint8_t data[1];
};
struct susp_er {
    susp_header h;
    uint8_t id_length, descriptor_length, source_length, extension_version;
    char id[1];
};
static_assert(sizeof(susp_header) == 4 && sizeof(rrip_px) == 36 && sizeof(rrip_pn) == 20 &&
              sizeof(susp_ce) == 28);
static_assert(sizeof(rrip_link) == 12 && __builtin_offsetof(rrip_flags, data) == 5 &&
              __builtin_offsetof(susp_er, id) == 8);

template <typename Entry>
const Entry* as(const uint8_t* entry)
{
    return reinterpret_cast<const Entry*>(entry);
}

uint32_t value(const both32& field) { return load<le32>(&field.little); }

constexpr size_t ENTRY_HEADER = sizeof(susp_header);
constexpr size_t FLAGS_ENTRY = __builtin_offsetof(rrip_flags, data);
constexpr unsigned CONTINUATION_LIMIT = 16;
constexpr uint8_t SUSP_VERSION = 1;

// What one pass works on. fields loses a bit as each entry is found, and the walk ends when it is
// zero. A pass sets only the members that its own table's handlers use: cd9660_rrip_analyze leaves
// outbuf, outlen and inump null, the name passes leave inop null. A handler added to a table needs
// its members set as well.
struct rrip_state {
    cd9660_node* inop;
    unsigned fields;
    uint64_t cont_block, cont_offset;
    uint32_t cont_length;
    cd9660_mnt* imp;
    char* outbuf;
    uint16_t* outlen;
    uint16_t maxlen;
    ino_t* inump;
    bool cont; // the next link component extends the last
};

using handler_fn = unsigned (*)(const uint8_t* entry, size_t length, rrip_state* ana);
using default_fn = void (*)(const iso_directory_record* ep, rrip_state* ana);

// A row without func ends a table. An entry shorter than min_length is passed over as if it were
// absent; handlers of variable-length entries check the rest against `length` themselves.
struct rrip_table {
    char signature[2];
    handler_fn func;
    default_fn def;
    unsigned result;
    size_t min_length; // what the handler reads
};

// Appends a part of a name or link; false, with the output emptied, when it would not fit.
bool append(rrip_state* ana, const char* text, size_t length)
{
    // No NUL is written; *outlen alone marks the end. With maxlen 255, 250 bytes present and 6 to
    // add, the text is given up whole, not cut.
    if (*ana->outlen + length > ana->maxlen) {
        *ana->outlen = 0;
        return false;
    }
    memcpy(ana->outbuf + *ana->outlen, text, length);
    *ana->outlen += length;
    return true;
}

unsigned cd9660_rrip_attr(const uint8_t* entry, size_t, rrip_state* ana)
{
    cd9660_node* ip = ana->inop;
    const rrip_px* px = as<rrip_px>(entry);
    ip->inode.mode = value(px->mode) & 0xffff;
    ip->inode.links = value(px->links) & 0xffff;
    ip->inode.uid = value(px->uid);
    ip->inode.gid = value(px->gid);
    ana->fields &= ~RR_PX;
    return RR_PX;
}

void cd9660_rrip_defattr(const iso_directory_record* ep, rrip_state* ana)
{
    printf("RRIP without PX field?\n");
    cd9660_defattr(ep, ana->inop, nullptr);
}

unsigned cd9660_rrip_tstamp(const uint8_t* entry, size_t length, rrip_state* ana)
{
    static constexpr uint8_t CREATION = 0x01, MODIFY = 0x02, ACCESS = 0x04, ATTRIBUTES = 0x08,
                             LONG_FORM = 0x80;
    const rrip_flags* tf = as<rrip_flags>(entry);
    const uint8_t flags = tf->flags;
    const size_t size = flags & LONG_FORM ? 17 : 7;
    const size_t stamps = __builtin_popcount(flags & (CREATION | MODIFY | ACCESS | ATTRIBUTES));
    // Each of the four flags announces one stamp. Flags 0x0e in the short form mean 3 stamps of 7
    // bytes, so the entry needs 5 + 21 = 26 bytes. Returning 0 leaves RR_TF out of the result, and
    // unless a later TF entry succeeds the default stamps are used.
    if (length < __builtin_offsetof(rrip_flags, data) + stamps * size)
        return 0; // too short for what it claims
    const auto convert = [&](const uint8_t* stamp, timespec* time) {
        return size == 17 ? cd9660_tstamp_conv17(stamp, time) : cd9660_tstamp_conv7(stamp, time);
    };
    cd9660_node* ip = ana->inop;
    const uint8_t* stamp = tf->data;
    // The node keeps no creation time, but its stamp must be stepped over to reach the next.
    if (flags & CREATION)
        stamp += size;
    if (flags & MODIFY) {
        convert(stamp, &ip->inode.mtime);
        stamp += size;
    } else {
        ip->inode.mtime = {};
    }
    if (flags & ACCESS) {
        convert(stamp, &ip->inode.atime);
        stamp += size;
    } else {
        ip->inode.atime = ip->inode.mtime;
    }
    if (flags & ATTRIBUTES)
        convert(stamp, &ip->inode.ctime);
    else
        ip->inode.ctime = ip->inode.mtime;
    ana->fields &= ~RR_TF;
    return RR_TF;
}

void cd9660_rrip_deftstamp(const iso_directory_record* ep, rrip_state* ana)
{
    cd9660_deftstamp(ep, ana->inop, nullptr);
}

unsigned cd9660_rrip_device(const uint8_t* entry, size_t, rrip_state* ana)
{
    const rrip_pn* pn = as<rrip_pn>(entry);
    const uint32_t high = value(pn->high), low = value(pn->low);
    // The high part is the major number; the low part gives the minor bits around it.
    static constexpr uint32_t MAJOR_BITS = 0xfff00, MINOR_BITS = 0xfff000ff;
    // With high 0, low holds the whole device number. Otherwise high 8 and low 1 give 0x801, and
    // high 3 with low 0x100005 gives 0x100305.
    ana->inop->inode.rdev = high == 0 ? dev_t{low} : dev_t((high << 8) & MAJOR_BITS) | (low & MINOR_BITS);
    ana->fields &= ~RR_PN;
    return RR_PN;
}

// The entry of a relocated directory in its holding directory: it is reached through its child link instead.
unsigned cd9660_rrip_reldir(const uint8_t*, size_t, rrip_state* ana)
{
    if (ana->outlen)
        *ana->outlen = 0;
    // Zero fields stop the walk at once. The result includes RR_NM although no name was read, so
    // that cd9660_rrip_loop does not put the ISO name in place of the empty one.
    ana->fields = 0;
    return RR_HIDDEN;
}

unsigned cd9660_rrip_idflag(const uint8_t* entry, size_t length, rrip_state* ana)
{
    // What the RR entry does not list need not be waited for. The name pass starts with fields
    // 0x78; flags 0x89 leave 0x08, and the walk ends as soon as the NM entry is complete. Bits
    // above the mask are kept, as the byte has no room for them.
    ana->fields &= as<rrip_flags>(entry)->flags | ~RR_FLAGS_MASK;
    if (ana->fields & RR_RE)
        return cd9660_rrip_reldir(entry, length, ana);
    return RR_RR;
}

unsigned cd9660_rrip_cont(const uint8_t* entry, size_t, rrip_state* ana)
{
    const susp_ce* ce = as<susp_ce>(entry);
    // The area is only noted here; cd9660_rrip_loop goes there when the present one is done, so
    // entries after this one are still read. A second CE entry in the same area replaces the
    // first.
    ana->cont_block = value(ce->block);
    ana->cont_offset = value(ce->offset);
    ana->cont_length = value(ce->length);
    return RR_CE;
}

unsigned cd9660_rrip_stop(const uint8_t*, size_t, rrip_state*) { return RR_ST; }

// Overwrites the caller's number with that of the directory the link points to. The location is a
// logical block: block 100 with 2048-byte blocks gives 204800, a byte address like other directory
// numbers.
unsigned cd9660_rrip_pclink(const uint8_t* entry, size_t, rrip_state* ana)
{
    *ana->inump = ino_t{value(as<rrip_link>(entry)->location)} << ana->imp->im_bshift;
    ana->fields &= ~(RR_CL | RR_PL);
    return as<susp_header>(entry)->signature[0] == 'C' ? RR_CL : RR_PL;
}

bool is_rock_ridge_reference(const uint8_t* entry, size_t length)
{
    static constexpr const char* identifiers[] = {"IEEE_1282", "IEEE_P1282", "RRIP_1991A"};
    const susp_er* er = as<susp_er>(entry);
    const size_t id_length = er->id_length;
    // The length comes from the disc, so it is held against the entry before memcmp reads that
    // far.
    if (er->extension_version != 1 || __builtin_offsetof(susp_er, id) + id_length > length)
        return false;
    for (const char* id : identifiers)
        if (strlen(id) == id_length && memcmp(er->id, id, id_length) == 0)
            return true;
    return false;
}

unsigned cd9660_rrip_extref(const uint8_t* entry, size_t length, rrip_state* ana)
{
    if (!is_rock_ridge_reference(entry, length))
        return 0;
    ana->fields &= ~RR_ER;
    return RR_ER;
}

unsigned cd9660_rrip_altname(const uint8_t* entry, size_t length, rrip_state* ana)
{
    static constexpr uint8_t CONTINUE = 0x01, CURRENT = 0x02, PARENT = 0x04, HOST = 0x20;
    const rrip_flags* nm = as<rrip_flags>(entry);
    const uint8_t flags = nm->flags;
    const char* text;
    size_t size;
    switch (flags) {
    case 0:
    case CONTINUE:
        text = reinterpret_cast<const char*>(nm->data);
        size = length - __builtin_offsetof(rrip_flags, data);
        break;
    case CURRENT:
        text = ".";
        size = 1;
        break;
    case PARENT:
        text = "..";
        size = 2;
        break;
    case HOST:
        text = hostname;
        size = hostnamelen;
        break;
    default:
        printf("RRIP with incorrect NM flags?\n");
        text = nullptr;
        size = ana->maxlen + 1;
        break;
    }
    if (!text || !append(ana, text, size)) {
        ana->fields &= ~RR_NM;
        return 0; // the ISO name stands instead
    }
    // A name in pieces stays wanted: "abc" with CONTINUE and then "def" without it give "abcdef".
    // If the last piece never comes, RR_NM is missing from the result and the ISO name is used.
    if (flags & CONTINUE)
        return 0;
    ana->fields &= ~RR_NM;
    return RR_NM;
}

void cd9660_rrip_defname(const iso_directory_record* ep, rrip_state* ana)
{
    isofntrans(ep->name, ep->name_len, ana->outbuf, ana->outlen, true, false, ep->flags & ISO_FLAG_ASSOCIATED,
               ana->imp->im_joliet_level);
    if (*ana->outlen == 1 && ana->outbuf[0] == ISO_NAME_DOT) {
        ana->outbuf[0] = '.';
    } else if (*ana->outlen == 1 && ana->outbuf[0] == ISO_NAME_DOTDOT) {
        memcpy(ana->outbuf, "..", 2);
        *ana->outlen = 2;
    }
}

// Zero fields end the walk, and as RR_SL is not returned, cd9660_rrip_getsymname reports failure
// instead of handing out half a link.
unsigned give_up_link(rrip_state* ana)
{
    ana->cont = true;
    ana->fields = 0;
    *ana->outlen = 0;
    return 0;
}

unsigned cd9660_rrip_slink(const uint8_t* entry, size_t length, rrip_state* ana)
{
    static constexpr uint8_t CONTINUE = 0x01, CURRENT = 0x02, PARENT = 0x04, ROOT = 0x08, MOUNT_POINT = 0x10,
                             HOST = 0x20;
    const rrip_flags* sl = as<rrip_flags>(entry);
    const uint8_t* component = sl->data;
    const uint8_t* end = entry + length;
    while (end - component >= 2) {
        const uint8_t flags = component[0], size = component[1];
        if (component + 2 + size > end)
            return give_up_link(ana); // a component that runs past its entry
        // A slash goes before each component unless cont is set, as it is at the start, after the
        // root and after an unfinished component. "usr", "bin" give "usr/bin"; root, "usr" give
        // "/usr"; "lo" with CONTINUE, then "ng", give "long". cont is kept in rrip_state because a
        // component may go on in the next SL entry.
        if (!ana->cont && *ana->outlen < ana->maxlen)
            ana->outbuf[(*ana->outlen)++] = '/';
        ana->cont = false;

        const char* text = nullptr;
        size_t text_length = 0;
        switch (flags) {
        case 0:
        case CONTINUE:
            text = reinterpret_cast<const char*>(component + 2);
            text_length = size;
            ana->cont = flags == CONTINUE;
            break;
        case CURRENT:
            text = ".";
            text_length = 1;
            break;
        case PARENT:
            text = "..";
            text_length = 2;
            break;
        // The link starts afresh here: what was gathered, with the slash just added, is dropped.
        case ROOT:
            *ana->outlen = 0;
            text = "/";
            text_length = 1;
            ana->cont = true;
            break;
        case MOUNT_POINT:
            *ana->outlen = 0;
            text = ana->imp->im_mountp->stat.f_mntonname;
            text_length = strlen(text);
            break;
        case HOST:
            text = hostname;
            text_length = hostnamelen;
            break;
        default:
            printf("RRIP with incorrect flags?");
            return give_up_link(ana);
        }
        if (!append(ana, text, text_length))
            return give_up_link(ana);
        component += 2 + size;
    }
    if (sl->flags != 0)
        return 0; // continued in the next SL entry
    ana->fields &= ~RR_SL;
    return RR_SL;
}

// Rows with a default come first, because the loop that applies defaults stops at the first row
// without one. PN has none, so a record without it leaves rdev alone.
constexpr rrip_table rrip_table_analyze[] = {
    {{'P', 'X'}, cd9660_rrip_attr, cd9660_rrip_defattr, RR_PX, sizeof(rrip_px)},
    {{'T', 'F'}, cd9660_rrip_tstamp, cd9660_rrip_deftstamp, RR_TF, FLAGS_ENTRY},
    {{'P', 'N'}, cd9660_rrip_device, nullptr, RR_PN, sizeof(rrip_pn)},
    {{'R', 'R'}, cd9660_rrip_idflag, nullptr, RR_RR, FLAGS_ENTRY},
    {{'C', 'E'}, cd9660_rrip_cont, nullptr, RR_CE, sizeof(susp_ce)},
    {{'S', 'T'}, cd9660_rrip_stop, nullptr, RR_ST, ENTRY_HEADER},
    {},
};

// NM must stay the first row: cd9660_rrip_getname steps past it for "." and "..".
constexpr rrip_table rrip_table_getname[] = {
    {{'N', 'M'}, cd9660_rrip_altname, cd9660_rrip_defname, RR_NM, FLAGS_ENTRY},
    {{'C', 'L'}, cd9660_rrip_pclink, nullptr, RR_CL | RR_PL, sizeof(rrip_link)},
    {{'P', 'L'}, cd9660_rrip_pclink, nullptr, RR_CL | RR_PL, sizeof(rrip_link)},
    {{'R', 'E'}, cd9660_rrip_reldir, nullptr, RR_RE, ENTRY_HEADER},
    {{'R', 'R'}, cd9660_rrip_idflag, nullptr, RR_RR, FLAGS_ENTRY},
    {{'C', 'E'}, cd9660_rrip_cont, nullptr, RR_CE, sizeof(susp_ce)},
    {{'S', 'T'}, cd9660_rrip_stop, nullptr, RR_ST, ENTRY_HEADER},
    {},
};

// The lengths given as numbers equal FLAGS_ENTRY, sizeof(susp_ce) and ENTRY_HEADER.
constexpr rrip_table rrip_table_getsymname[] = {
    {{'S', 'L'}, cd9660_rrip_slink, nullptr, RR_SL, 5},
    {{'R', 'R'}, cd9660_rrip_idflag, nullptr, RR_RR, 5},
    {{'C', 'E'}, cd9660_rrip_cont, nullptr, RR_CE, 28},
    {{'S', 'T'}, cd9660_rrip_stop, nullptr, RR_ST, 4},
    {},
};

constexpr rrip_table rrip_table_extref[] = {
    {{'E', 'R'}, cd9660_rrip_extref, nullptr, RR_ER, __builtin_offsetof(susp_er, id)},
    {{'C', 'E'}, cd9660_rrip_cont, nullptr, RR_CE, sizeof(susp_ce)},
    {{'S', 'T'}, cd9660_rrip_stop, nullptr, RR_ST, ENTRY_HEADER},
    {},
};

// The entries of one area. An entry that claims more than the area holds ends it.
unsigned scan_area(const uint8_t* p, const uint8_t* end, rrip_state* ana, const rrip_table* table)
{
    unsigned result = 0;
    while (end - p >= ptrdiff_t(ENTRY_HEADER)) {
        const susp_header* h = as<susp_header>(p);
        const size_t length = h->length;
        // A length of zero would keep p where it is for ever, and one beyond the area would let a
        // handler read past its end.
        if (length < ENTRY_HEADER || length > size_t(end - p))
            break;
        if (h->version == SUSP_VERSION) {
            for (const rrip_table* t = table; t->func; t++) {
                if (t->signature[0] == h->signature[0] && t->signature[1] == h->signature[1]) {
                    if (length >= t->min_length)
                        result |= t->func(p, length, ana);
                    break;
                }
            }
        }
        if (!ana->fields)
            break;
        if (result & RR_ST) {
            // ST ends this area only; a continuation already noted is still followed. The bit is a
            // signal to this loop and stays out of the result.
            result &= ~RR_ST;
            break;
        }
        p += length;
    }
    return result;
}

bool is_root_dot(const iso_directory_record* ep, const cd9660_mnt* imp)
{
    return ep->name_len != 0 && ep->name[0] == ISO_NAME_DOT &&
           load<le32>(&ep->extent.little) == imp->root_extent;
}

// Scans the record's own area, then one continuation after another, until nothing more is wanted,
// no CE entry was met or the limit is reached. A bad address or a failed read also ends the walk,
// but what was found so far counts. Defaults then fill in for rows whose bits the result lacks.
unsigned cd9660_rrip_loop(const iso_directory_record* ep, rrip_state* ana, const rrip_table* table)
{
    cd9660_mnt* imp = ana->imp;
    const auto* record = reinterpret_cast<const uint8_t*>(ep);
    const size_t start = iso_system_use_start(ep) + (is_root_dot(ep, imp) ? imp->rr_skip0 : imp->rr_skip);
    const uint8_t *p = record + start, *end = record + ep->length;
    // The skip may lead past a short record. With length 40, a 4-byte name and a skip of 15, the
    // area would start at 38 + 15 = 53; it is made empty instead, and only defaults apply.
    if (p > end)
        p = end;

    unsigned result = 0;
    ana->cont_length = 0;
    held_buf continuation;
    for (unsigned followed = 0;; followed++) {
        result |= scan_area(p, end, ana, table);
        if (!ana->fields || ana->cont_length == 0 || followed == CONTINUATION_LIMIT)
            break;
        const uint64_t block = ana->cont_block, offset = ana->cont_offset, length = ana->cont_length;
        // Cleared before the next scan, so that an area without a CE entry ends the walk.
        ana->cont_length = 0;
        // A continuation must lie within one logical block, since only one is read: offset 2000
        // with length 100 is refused for 2048-byte blocks. In 64 bits the sum of two 32-bit values
        // cannot wrap.
        if (block >= imp->volume_space_size || offset + length > uint64_t(imp->logical_block_size))
            break;
        const daddr_t device_block = daddr_t(block) << (imp->im_bshift - DEV_BSHIFT);
        if (bread(imp->im_devvp, device_block, imp->logical_block_size, 0, continuation.out()) != 0)
            break;
        p = reinterpret_cast<const uint8_t*>(buf_bytes(continuation)) + offset;
        end = p + length;
    }
    // p and end point into this buffer, so it is held until the last scan is over.
    continuation.reset();

    for (const rrip_table* t = table; t->func && t->def; t++)
        if (!(result & t->result))
            t->def(ep, ana);
    return result;
}

} // namespace

int cd9660_rrip_offset(const iso_directory_record* ep, size_t room, cd9660_mnt* imp)
{
    static constexpr uint8_t SP_ENTRY[] = {'S', 'P', 7, 1, 0xbe, 0xef};
    static constexpr size_t ROOT_SYSTEM_USE = 34, CD_XA_DATA = 15, SP_LENGTH = 7, SP_SKIP = 6;
    const auto* record = reinterpret_cast<const uint8_t*>(ep);
    const auto matches = [&](size_t at) {
        return at + SP_LENGTH <= min<size_t>(room, ep->length) && memcmp(record + at, SP_ENTRY, 6) == 0;
    };
    imp->rr_skip0 = 0;
    // The root's "." record has a one-byte name, so its system-use area starts at 33 + 1 = 34. If
    // the SP entry is not there, it is tried behind 15 bytes of CD-XA data, at 49.
    size_t at = ROOT_SYSTEM_USE;
    if (!matches(at)) {
        at += CD_XA_DATA;
        if (!matches(at))
            return -1;
        imp->rr_skip0 = CD_XA_DATA;
    }
    rrip_state ana{};
    ana.imp = imp;
    ana.fields = RR_ER;
    // The loop uses rr_skip0 for this record, so it is set above; imp must already hold the root
    // extent, the volume and block sizes and the device. An SP entry without a known ER entry
    // still gives -1.
    if (!(cd9660_rrip_loop(ep, &ana, rrip_table_extref) & RR_ER))
        return -1;
    return record[at + SP_SKIP];
}

unsigned cd9660_rrip_analyze(const iso_directory_record* ep, cd9660_node* ip, cd9660_mnt* imp)
{
    rrip_state ana{};
    ana.inop = ip;
    ana.imp = imp;
    // Most files have no PN entry, so the scan runs to the end of the areas unless an RR entry
    // shows that none is coming.
    ana.fields = RR_PX | RR_PN | RR_TF;
    return cd9660_rrip_loop(ep, &ana, rrip_table_analyze);
}

// A damaged disc may give a record no name at all, and end its block with it: its first byte is then the
// next block's.
static bool names_dot_or_dotdot(const iso_directory_record* ep, int joliet_level)
{
    if (ep->name_len == 0)
        return false;
    uint16_t first;
    isochar(ep->name, ep->name + ep->name_len, joliet_level, &first);
    return first == ISO_NAME_DOT || first == ISO_NAME_DOTDOT;
}

void cd9660_rrip_getname(const iso_directory_record* ep, char* output, uint16_t* length, ino_t* number,
                         cd9660_mnt* imp)
{
    rrip_state ana{};
    ana.imp = imp;
    ana.outbuf = output;
    ana.outlen = length;
    ana.maxlen = RRIP_NAME_MAX;
    ana.inump = number;
    ana.fields = RR_NM | RR_CL | RR_PL | RR_RE;
    *length = 0;

    const rrip_table* table = rrip_table_getname;
    if (names_dot_or_dotdot(ep, imp->im_joliet_level)) {
        // "." and ".." take their names from the ISO record, and any NM entry is ignored. The walk
        // still runs for the links, which may change the number.
        cd9660_rrip_defname(ep, &ana);
        ana.fields &= ~RR_NM;
        table++;
    }
    cd9660_rrip_loop(ep, &ana, table);
}

bool cd9660_rrip_getsymname(const iso_directory_record* ep, char* output, uint16_t* length, cd9660_mnt* imp)
{
    rrip_state ana{};
    ana.imp = imp;
    ana.outbuf = output;
    ana.outlen = length;
    ana.maxlen = RRIP_LINK_MAX;
    ana.cont = true;
    ana.fields = RR_SL;
    *length = 0;
    // Also false when the last SL entry announced another that never came. *length may then be
    // nonzero with part of the link in output, so the result has to be tested first.
    return cd9660_rrip_loop(ep, &ana, rrip_table_getsymname) & RR_SL;
}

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

constexpr size_t ENTRY_HEADER = 4;
constexpr unsigned CONTINUATION_LIMIT = 16;
constexpr uint8_t SUSP_VERSION = 1;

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

struct rrip_table {
    char signature[2];
    handler_fn func;
    default_fn def;
    unsigned result;
    size_t min_length; // what the handler reads
};

uint32_t field32(const uint8_t* entry, size_t offset) { return load<le32>(entry + offset); }

// Appends a part of a name or link; false, with the output emptied, when it would not fit.
bool append(rrip_state* ana, const char* text, size_t length)
{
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
    ip->inode.mode = field32(entry, 4) & 0xffff;
    ip->inode.links = field32(entry, 12) & 0xffff;
    ip->inode.uid = field32(entry, 20);
    ip->inode.gid = field32(entry, 28);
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
    const uint8_t flags = entry[4];
    const size_t size = flags & LONG_FORM ? 17 : 7;
    const size_t stamps = __builtin_popcount(flags & (CREATION | MODIFY | ACCESS | ATTRIBUTES));
    if (length < 5 + stamps * size)
        return 0; // too short for what it claims
    const auto convert = [&](const uint8_t* stamp, timespec* time) {
        return size == 17 ? cd9660_tstamp_conv17(stamp, time) : cd9660_tstamp_conv7(stamp, time);
    };
    cd9660_node* ip = ana->inop;
    const uint8_t* stamp = entry + 5;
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
    const uint32_t high = field32(entry, 4), low = field32(entry, 12);
    ana->inop->inode.rdev = high == 0 ? dev_t{low} : dev_t((high << 8) & 0xfff00) | (low & 0xfff000ff);
    ana->fields &= ~RR_PN;
    return RR_PN;
}

// The entry of a relocated directory in its holding directory: it is reached through its child link instead.
unsigned cd9660_rrip_reldir(const uint8_t*, size_t, rrip_state* ana)
{
    if (ana->outlen)
        *ana->outlen = 0;
    ana->fields = 0;
    return RR_HIDDEN;
}

unsigned cd9660_rrip_idflag(const uint8_t* entry, size_t length, rrip_state* ana)
{
    ana->fields &= entry[4] | ~RR_FLAGS_MASK;
    if (ana->fields & RR_RE)
        return cd9660_rrip_reldir(entry, length, ana);
    return RR_RR;
}

unsigned cd9660_rrip_cont(const uint8_t* entry, size_t, rrip_state* ana)
{
    ana->cont_block = field32(entry, 4);
    ana->cont_offset = field32(entry, 12);
    ana->cont_length = field32(entry, 20);
    return RR_CE;
}

unsigned cd9660_rrip_stop(const uint8_t*, size_t, rrip_state*) { return RR_ST; }

unsigned cd9660_rrip_pclink(const uint8_t* entry, size_t, rrip_state* ana)
{
    *ana->inump = ino_t{field32(entry, 4)} << ana->imp->im_bshift;
    ana->fields &= ~(RR_CL | RR_PL);
    return entry[0] == 'C' ? RR_CL : RR_PL;
}

bool is_rock_ridge_reference(const uint8_t* entry, size_t length)
{
    static constexpr const char* identifiers[] = {"IEEE_1282", "IEEE_P1282", "RRIP_1991A"};
    const size_t id_length = entry[4];
    if (entry[7] != 1 || 8 + id_length > length)
        return false;
    for (const char* id : identifiers)
        if (strlen(id) == id_length && memcmp(entry + 8, id, id_length) == 0)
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
    const uint8_t flags = entry[4];
    const char* text;
    size_t size;
    switch (flags) {
    case 0:
    case CONTINUE:
        text = reinterpret_cast<const char*>(entry + 5);
        size = length - 5;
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
    const uint8_t* component = entry + 5;
    const uint8_t* end = entry + length;
    while (end - component >= 2) {
        const uint8_t flags = component[0], size = component[1];
        if (component + 2 + size > end)
            return give_up_link(ana); // a component that runs past its entry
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
    if (entry[4] != 0)
        return 0; // continued in the next SL entry
    ana->fields &= ~RR_SL;
    return RR_SL;
}

constexpr rrip_table rrip_table_analyze[] = {
    {{'P', 'X'}, cd9660_rrip_attr, cd9660_rrip_defattr, RR_PX, 36},
    {{'T', 'F'}, cd9660_rrip_tstamp, cd9660_rrip_deftstamp, RR_TF, 5},
    {{'P', 'N'}, cd9660_rrip_device, nullptr, RR_PN, 20},
    {{'R', 'R'}, cd9660_rrip_idflag, nullptr, RR_RR, 5},
    {{'C', 'E'}, cd9660_rrip_cont, nullptr, RR_CE, 28},
    {{'S', 'T'}, cd9660_rrip_stop, nullptr, RR_ST, 4},
    {},
};

constexpr rrip_table rrip_table_getname[] = {
    {{'N', 'M'}, cd9660_rrip_altname, cd9660_rrip_defname, RR_NM, 5},
    {{'C', 'L'}, cd9660_rrip_pclink, nullptr, RR_CL | RR_PL, 12},
    {{'P', 'L'}, cd9660_rrip_pclink, nullptr, RR_CL | RR_PL, 12},
    {{'R', 'E'}, cd9660_rrip_reldir, nullptr, RR_RE, 4},
    {{'R', 'R'}, cd9660_rrip_idflag, nullptr, RR_RR, 5},
    {{'C', 'E'}, cd9660_rrip_cont, nullptr, RR_CE, 28},
    {{'S', 'T'}, cd9660_rrip_stop, nullptr, RR_ST, 4},
    {},
};

constexpr rrip_table rrip_table_getsymname[] = {
    {{'S', 'L'}, cd9660_rrip_slink, nullptr, RR_SL, 5},
    {{'R', 'R'}, cd9660_rrip_idflag, nullptr, RR_RR, 5},
    {{'C', 'E'}, cd9660_rrip_cont, nullptr, RR_CE, 28},
    {{'S', 'T'}, cd9660_rrip_stop, nullptr, RR_ST, 4},
    {},
};

constexpr rrip_table rrip_table_extref[] = {
    {{'E', 'R'}, cd9660_rrip_extref, nullptr, RR_ER, 8},
    {{'C', 'E'}, cd9660_rrip_cont, nullptr, RR_CE, 28},
    {{'S', 'T'}, cd9660_rrip_stop, nullptr, RR_ST, 4},
    {},
};

// The entries of one area. An entry that claims more than the area holds ends it.
unsigned scan_area(const uint8_t* p, const uint8_t* end, rrip_state* ana, const rrip_table* table)
{
    unsigned result = 0;
    while (end - p >= ptrdiff_t(ENTRY_HEADER)) {
        const size_t length = p[2];
        if (length < ENTRY_HEADER || length > size_t(end - p))
            break;
        if (p[3] == SUSP_VERSION) {
            for (const rrip_table* t = table; t->func; t++) {
                if (t->signature[0] == char(p[0]) && t->signature[1] == char(p[1])) {
                    if (length >= t->min_length)
                        result |= t->func(p, length, ana);
                    break;
                }
            }
        }
        if (!ana->fields)
            break;
        if (result & RR_ST) {
            result &= ~RR_ST;
            break;
        }
        p += length;
    }
    return result;
}

bool is_root_dot(const iso_directory_record* ep, const cd9660_mnt* imp)
{
    return ep->name[0] == ISO_NAME_DOT && load<le32>(&ep->extent.little) == imp->root_extent;
}

unsigned cd9660_rrip_loop(const iso_directory_record* ep, rrip_state* ana, const rrip_table* table)
{
    cd9660_mnt* imp = ana->imp;
    const auto* record = reinterpret_cast<const uint8_t*>(ep);
    const size_t start = iso_system_use_start(ep) + (is_root_dot(ep, imp) ? imp->rr_skip0 : imp->rr_skip);
    const uint8_t *p = record + start, *end = record + ep->length;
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
        ana->cont_length = 0;
        if (block >= imp->volume_space_size || offset + length > uint64_t(imp->logical_block_size))
            break;
        const daddr_t device_block = daddr_t(block) << (imp->im_bshift - DEV_BSHIFT);
        if (bread(imp->im_devvp, device_block, imp->logical_block_size, 0, continuation.out()) != 0)
            break;
        p = reinterpret_cast<const uint8_t*>(buf_bytes(continuation)) + offset;
        end = p + length;
    }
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
    if (!(cd9660_rrip_loop(ep, &ana, rrip_table_extref) & RR_ER))
        return -1;
    return record[at + SP_SKIP];
}

unsigned cd9660_rrip_analyze(const iso_directory_record* ep, cd9660_node* ip, cd9660_mnt* imp)
{
    rrip_state ana{};
    ana.inop = ip;
    ana.imp = imp;
    ana.fields = RR_PX | RR_PN | RR_TF;
    return cd9660_rrip_loop(ep, &ana, rrip_table_analyze);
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
    uint16_t first;
    isochar(ep->name, ep->name + ep->name_len, imp->im_joliet_level, &first);
    if (first == ISO_NAME_DOT || first == ISO_NAME_DOTDOT) {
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
    return cd9660_rrip_loop(ep, &ana, rrip_table_getsymname) & RR_SL;
}

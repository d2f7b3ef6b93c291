// A file server that keeps its files in memory and answers the kernel's messages over /dev/putter. It knows
// the messages from their published layout only, and can be told to answer some requests wrongly.
#pragma once

#include "abi/dirent.h"
#include "abi/mount.h"
#include "abi/puffs.h"
#include "abi/statvfs.h"
#include "check.h"

namespace memory_server {

// The node types of the messages.
enum : uint32_t { T_REG = 1, T_DIR = 2, T_LNK = 5 };

constexpr uint32_t ROOT = 1;
constexpr uint32_t NODES = 256;
constexpr uint32_t UNSET = ~0u;

struct entry {
    char name[256];
    uint32_t cookie;
};

struct node {
    bool used;
    bool known; // handed to the kernel and not reclaimed since: its cookie is not given out again
    uint32_t type, mode, uid, gid, nlink;
    uint64_t size;
    uint8_t** chunks; // CHUNK bytes each, null where the file has a hole
    size_t nchunks;
    entry* entries;
    uint32_t count; // of entries
    uint32_t parent;
    char target[1024];
    char attribute_name[64]; // one extended attribute at most
    char attribute[64];
    uint32_t attribute_length;
    struct flock lock; // one record lock a file, over whatever range; l_type 0: none
    uint32_t lock_owner;
};

// What the server answers wrongly, for the tests of the kernel's checks.
struct faults {
    int getattr_result = 0;            // a result to give getattr instead of the attributes
    int rmdir_result = 0;              // likewise for rmdir
    uint32_t read_resid_extra = 0;     // added to a read reply's residual
    bool bad_dirent = false;           // a readdir record whose length runs past the reply
    uint32_t largest_read = 0;         // if not 0: the most bytes a read request may ask for
    uint32_t write_takes = 0;          // if not 0: the most bytes of a write request the server keeps
    bool hang_on_getattr = false;      // stop answering at the first getattr
    bool old_format = false;           // speak the earlier release's messages (not a fault)
    bool lookup_names_parent = false;  // a lookup answers with the directory's own cookie
    int64_t lookup_type = -1;          // if not negative: the type a lookup reports
    unsigned getattr_delay_ms = 0;     // before each getattr reply
    int64_t ttl_seconds = 0;           // how long the kernel may keep names and attributes (not a fault)
    bool size_counts_getattrs = false; // the size in attributes sent is the number of answers so far
    uint32_t getattrs = 0;
    bool direct_io = false; // opens ask the kernel to bypass its page cache (not a fault)
    // A chmod to 0600 makes the server change the file's first byte behind the kernel's back and ask it to
    // drop its cached pages; one to 0700 makes it ask the kernel to unmount (neither is a fault).
    bool changes_on_request = false;
    bool header_only_reads = false; // a read is answered with the header alone
    bool oversized_getattr = false; // a getattr reply longer than the kernel's buffer
    bool no_block_size = false;     // statvfs tells blocks of 0 bytes
    bool huge_block_size = false;   // attributes tell a file's block is the largest number that fits
    bool one_cookie = false;        // a listing gives the cookie of its first entry only
    bool no_cookies = false;        // a listing gives entries and no cookies, though cookies were asked
    // At the first getattr: wait for SIGUSR1, then close the device and exit (a signal may come meanwhile).
    bool closes_when_signalled = false;
    // If not 0: handles of up to so many bytes, each message telling its length (not a fault). The longest
    // handle a lookup by handle brought is kept at `longest_handle`, when given.
    uint32_t dynamic_handles = 0;
    uint32_t* longest_handle = nullptr;
    bool two_readers = false;     // a second process reads the device too, answering as the first
    bool ignores_unmount = false; // an unmount request is read and never answered
    // An unmount request is read as far as its header, and its rest never (a read half a second later
    // finds the device gone).
    bool reads_unmount_in_part = false;
};

constexpr uint32_t CHANGE_AND_FLUSH = 0600, ASK_UNMOUNT = 0700;

// The earlier release's attribute record and the places that differ in its messages.
struct old_attributes {
    uint32_t type, mode, nlink, uid, gid, fsid;
    uint64_t fileid, size;
    int32_t blocksize;
    int32_t times[8];
    uint32_t gen, flags, rdev;
    uint64_t bytes, filerev;
    uint32_t vaflags, spare;
};
static_assert(sizeof(old_attributes) == 112);
constexpr size_t OLD_ATTRIBUTES = 136, OLD_NEW_COOKIE = 1288, OLD_LINK = 1292;

constexpr size_t CHUNK = 4096;

inline node nodes[NODES + 1];

// Files are kept sparse, so that their holes take no memory.
inline void read_data(const node& n, uint64_t offset, size_t length, uint8_t* out)
{
    for (size_t done = 0; done < length;) {
        const uint64_t at = offset + done;
        const size_t index = at / CHUNK, within = at % CHUNK, piece = min(length - done, CHUNK - within);
        if (index < n.nchunks && n.chunks[index])
            memcpy(out + done, n.chunks[index] + within, piece);
        else
            memset(out + done, 0, piece);
        done += piece;
    }
}

inline void write_data(node& n, uint64_t offset, size_t length, const uint8_t* in)
{
    const size_t needed = (offset + length + CHUNK - 1) / CHUNK;
    if (needed > n.nchunks) {
        n.chunks = static_cast<uint8_t**>(realloc(n.chunks, needed * sizeof *n.chunks));
        memset(n.chunks + n.nchunks, 0, (needed - n.nchunks) * sizeof *n.chunks);
        n.nchunks = needed;
    }
    for (size_t done = 0; done < length;) {
        const uint64_t at = offset + done;
        const size_t index = at / CHUNK, within = at % CHUNK, piece = min(length - done, CHUNK - within);
        if (!n.chunks[index])
            n.chunks[index] = static_cast<uint8_t*>(calloc(1, CHUNK));
        memcpy(n.chunks[index] + within, in + done, piece);
        done += piece;
    }
    n.size = max<uint64_t>(n.size, offset + length);
}

inline void truncate_data(node& n, uint64_t size)
{
    for (size_t index = (size + CHUNK - 1) / CHUNK; index < n.nchunks; index++) {
        free(n.chunks[index]);
        n.chunks[index] = nullptr;
    }
    if (size % CHUNK && size / CHUNK < n.nchunks && n.chunks[size / CHUNK])
        memset(n.chunks[size / CHUNK] + size % CHUNK, 0, CHUNK - size % CHUNK);
    n.size = size;
}
inline faults fault;
inline int device = -1;
inline volatile bool signalled = false;
inline void note_signal(int) { signalled = true; }

inline uint32_t new_node(uint32_t type, uint32_t mode, uint32_t parent)
{
    for (uint32_t cookie = ROOT; cookie <= NODES; cookie++) {
        node& n = nodes[cookie];
        if (n.used)
            continue;
        n = {};
        n.used = true;
        n.type = type;
        n.mode = mode & 07777;
        n.nlink = type == T_DIR ? 2 : 1;
        n.parent = parent;
        return cookie;
    }
    return 0;
}

inline entry* find(node& dir, const char* name)
{
    for (uint32_t i = 0; i < dir.count; i++)
        if (strcmp(dir.entries[i].name, name) == 0)
            return &dir.entries[i];
    return nullptr;
}

inline void add(node& dir, const char* name, uint32_t cookie)
{
    dir.entries = static_cast<entry*>(realloc(dir.entries, (dir.count + 1) * sizeof(entry)));
    strlcpy(dir.entries[dir.count].name, name, sizeof dir.entries[0].name);
    dir.entries[dir.count++].cookie = cookie;
}

inline void drop(node& dir, const char* name)
{
    entry* e = find(dir, name);
    *e = dir.entries[--dir.count];
}

inline void forget(uint32_t cookie)
{
    node& n = nodes[cookie];
    if (n.nlink != 0 || n.known)
        return;
    truncate_data(n, 0);
    free(n.chunks);
    free(n.entries);
    n = {};
}

inline void release(uint32_t cookie)
{
    node& n = nodes[cookie];
    if (--n.nlink > (n.type == T_DIR ? 1u : 0u))
        return;
    n.nlink = 0;
    forget(cookie);
}

inline void attributes(uint32_t cookie, puffs_attributes* va)
{
    const node& n = nodes[cookie];
    *va = {};
    va->type = n.type;
    va->mode = n.mode;
    va->nlink = n.nlink;
    va->uid = n.uid;
    va->gid = n.gid;
    va->fileid = cookie;
    va->size = n.size;
    va->blocksize = fault.huge_block_size ? INT32_MAX : 512;
    va->bytes = n.size;
    va->fsid = UNSET;
}

inline void set_attributes(uint32_t cookie, const puffs_attributes& va)
{
    node& n = nodes[cookie];
    if (va.mode != UNSET)
        n.mode = va.mode & 07777;
    if (va.uid != UNSET)
        n.uid = va.uid;
    if (va.gid != UNSET)
        n.gid = va.gid;
    if (va.size != ~uint64_t{0} && n.type == T_REG) {
        truncate_data(n, min(va.size, n.size));
        n.size = va.size;
    }
}

inline uint32_t type_of(const puffs_attributes& va) { return va.type == T_DIR ? T_DIR : va.type; }

// Answers one request in place; the reply's length, or 0 for none.
inline size_t answer(uint8_t* frame)
{
    auto* h = reinterpret_cast<puffs_header*>(frame);
    const bool no_reply = h->op_class & PUFFS_CLASS_NO_REPLY;
    const uint16_t op_class = h->op_class & PUFFS_CLASS_MASK;
    h->result = 0;
    size_t length = h->frame_len;
    node& n = nodes[h->cookie];

    if (op_class == PUFFS_CLASS_VFS) {
        if (h->op_type == PUFFS_VFS_UNMOUNT && fault.ignores_unmount)
            return 0;
        // A node's handle is its cookie.
        if (h->op_type == PUFFS_VFS_VPTOFH) {
            auto* m = reinterpret_cast<puffs_vfs_vptofh*>(frame);
            if (fault.dynamic_handles && m->handle_length < sizeof m->cookie) {
                h->result = E2BIG; // the room the kernel gave: too little
                length = sizeof *m;
            } else {
                memcpy(m->handle, &m->cookie, sizeof m->cookie);
                length = sizeof *m + sizeof m->cookie;
            }
            m->handle_length = sizeof m->cookie;
        }
        if (h->op_type == PUFFS_VFS_FHTOVP) {
            auto* m = reinterpret_cast<puffs_vfs_fhtovp*>(frame);
            if (fault.longest_handle)
                *fault.longest_handle = max(*fault.longest_handle, m->handle_length);
            uint32_t cookie;
            memcpy(&cookie, m->handle, sizeof cookie);
            if (m->handle_length != sizeof cookie || cookie == 0 || cookie > NODES || !nodes[cookie].used ||
                nodes[cookie].nlink == 0) {
                h->result = ESTALE;
            } else {
                m->cookie = cookie;
                m->type = nodes[cookie].type;
                m->size = int64_t(nodes[cookie].size);
            }
        }
        if (h->op_type == PUFFS_VFS_STATVFS) {
            auto* m = reinterpret_cast<puffs_vfs_statvfs*>(frame);
            m->statistics.bsize = m->statistics.frsize = fault.no_block_size ? 0 : 512;
            m->statistics.blocks = 1000;
            m->statistics.bfree = m->statistics.bavail = 500;
            m->statistics.files = NODES;
            m->statistics.namemax = 255;
        }
        return no_reply ? 0 : length;
    }
    if (op_class != PUFFS_CLASS_VNODE)
        return 0; // error notices and the kernel's responses
    if (h->op_type == PUFFS_VN_RECLAIM && h->cookie <= NODES && h->cookie != ROOT) {
        nodes[h->cookie].known = false;
        forget(h->cookie);
        return 0;
    }

    switch (h->op_type) {
    case PUFFS_VN_LOOKUP: {
        auto* m = reinterpret_cast<puffs_vn_lookup*>(frame);
        uint32_t found = 0;
        if (strcmp(m->cn.name, "..") == 0)
            found = n.parent;
        else if (const entry* e = find(n, m->cn.name))
            found = e->cookie;
        if (!found) {
            h->result = ENOENT;
            break;
        }
        m->va_ttl.sec = m->cn_ttl.sec = fault.ttl_seconds;
        nodes[found].known = true;
        m->new_cookie = fault.lookup_names_parent ? h->cookie : found;
        m->vtype = fault.lookup_type >= 0 ? uint32_t(fault.lookup_type) : nodes[found].type;
        m->size = int64_t(nodes[found].size);
        attributes(found, &m->va);
        if (fault.size_counts_getattrs)
            m->va.size = ++fault.getattrs;
        break;
    }
    case PUFFS_VN_CREATE:
    case PUFFS_VN_MKDIR:
    case PUFFS_VN_SYMLINK: {
        auto* c = reinterpret_cast<puffs_vn_create*>(frame);
        auto* s = reinterpret_cast<puffs_vn_symlink*>(frame);
        const bool link = h->op_type == PUFFS_VN_SYMLINK;
        puffs_attributes va = link ? s->va : c->va;
        if (fault.old_format) {
            old_attributes old;
            memcpy(&old, frame + 1176, sizeof old);
            va.type = old.type;
            va.mode = old.mode;
        }
        const uint32_t type = link ? T_LNK : h->op_type == PUFFS_VN_MKDIR ? T_DIR : type_of(va);
        const uint32_t made = new_node(type, va.mode, h->cookie);
        if (!made) {
            h->result = ENOSPC;
            break;
        }
        nodes[made].known = true;
        nodes[made].uid = c->cn_cred.user.uid;
        nodes[made].gid = c->cn_cred.user.gid;
        if (link) {
            const char* target = fault.old_format ? reinterpret_cast<const char*>(frame + OLD_LINK) : s->link;
            strlcpy(nodes[made].target, target, sizeof nodes[made].target);
            nodes[made].size = strlen(nodes[made].target);
        }
        if (fault.old_format)
            memcpy(frame + OLD_NEW_COOKIE, &made, sizeof made);
        else if (link)
            s->new_cookie = made;
        else
            c->new_cookie = made;
        add(nodes[h->cookie], c->cn.name, made);
        if (type == T_DIR)
            nodes[h->cookie].nlink++;
        break;
    }
    case PUFFS_VN_GETATTR:
        while (fault.hang_on_getattr)
            sleep_ms(1000);
        if (fault.closes_when_signalled) {
            while (!signalled)
                sleep_ms(10);
            close(device);
            _exit(0);
        }
        if (fault.getattr_delay_ms)
            sleep_ms(fault.getattr_delay_ms);
        if (fault.getattr_result) {
            h->result = fault.getattr_result;
            break;
        }
        if (fault.old_format) {
            puffs_attributes va;
            attributes(h->cookie, &va);
            old_attributes old{};
            old.type = va.type;
            old.mode = va.mode;
            old.nlink = va.nlink;
            old.uid = va.uid;
            old.gid = va.gid;
            old.fileid = va.fileid;
            old.size = va.size;
            old.blocksize = va.blocksize;
            old.times[0] = 0x7fffffff; // the access time, as late as the old record can say
            memcpy(frame + OLD_ATTRIBUTES, &old, sizeof old);
            break;
        }
        attributes(h->cookie, &reinterpret_cast<puffs_vn_getattr*>(frame)->va);
        reinterpret_cast<puffs_vn_getattr*>(frame)->va_ttl.sec = fault.ttl_seconds;
        if (fault.oversized_getattr)
            length = h->buf_len + 8;
        if (fault.size_counts_getattrs)
            reinterpret_cast<puffs_vn_getattr*>(frame)->va.size = ++fault.getattrs;
        break;
    case PUFFS_VN_SETATTR: {
        auto* m = reinterpret_cast<puffs_vn_getattr*>(frame);
        if (fault.old_format) {
            old_attributes old;
            memcpy(&old, frame + OLD_ATTRIBUTES, sizeof old);
            puffs_attributes va;
            memset(&va, 0xff, sizeof va);
            va.mode = old.mode;
            va.uid = old.uid;
            va.gid = old.gid;
            va.size = old.size;
            set_attributes(h->cookie, va);
            break;
        }
        set_attributes(h->cookie, m->va);
        attributes(h->cookie, &m->va);
        break;
    }
    case PUFFS_VN_READ: {
        auto* m = reinterpret_cast<puffs_vn_read*>(frame);
        if (fault.header_only_reads) {
            length = sizeof(puffs_header);
            break;
        }
        if (fault.largest_read)
            CHECK(m->resid <= fault.largest_read);
        const uint64_t offset = uint64_t(m->offset);
        const uint64_t have = offset < n.size ? n.size - offset : 0;
        const uint32_t moved = uint32_t(min<uint64_t>(have, m->resid));
        read_data(n, offset, moved, m->data);
        m->resid = m->resid - moved + fault.read_resid_extra;
        length = sizeof(puffs_vn_read) + moved;
        break;
    }
    case PUFFS_VN_WRITE: {
        auto* m = reinterpret_cast<puffs_vn_read*>(frame);
        const uint32_t taken = fault.write_takes ? min(fault.write_takes, m->resid) : m->resid;
        write_data(n, uint64_t(m->offset), taken, m->data);
        m->resid -= taken;
        length = sizeof(puffs_vn_read);
        break;
    }
    case PUFFS_VN_REMOVE:
    case PUFFS_VN_RMDIR: {
        auto* m = reinterpret_cast<puffs_vn_remove*>(frame);
        node& target = nodes[m->target_cookie];
        if (h->op_type == PUFFS_VN_RMDIR && fault.rmdir_result) {
            h->result = fault.rmdir_result;
            break;
        }
        if (h->op_type == PUFFS_VN_RMDIR && target.count != 0) {
            h->result = ENOTEMPTY;
            break;
        }
        drop(n, m->cn.name);
        if (target.type == T_DIR) {
            n.nlink--;
            target.nlink = 1;
        }
        release(m->target_cookie);
        break;
    }
    case PUFFS_VN_LINK: {
        auto* m = reinterpret_cast<puffs_vn_remove*>(frame);
        add(n, m->cn.name, m->target_cookie);
        nodes[m->target_cookie].nlink++;
        break;
    }
    case PUFFS_VN_RENAME: {
        auto* m = reinterpret_cast<puffs_vn_rename*>(frame);
        node& to = nodes[m->target_directory];
        if (m->target_cookie) {
            drop(to, m->target_cn.name);
            release(m->target_cookie);
        }
        drop(n, m->source_cn.name);
        add(to, m->target_cn.name, m->source_cookie);
        nodes[m->source_cookie].parent = m->target_directory;
        break;
    }
    case PUFFS_VN_READDIR: {
        auto* m = reinterpret_cast<puffs_vn_readdir*>(frame);
        uint8_t* out = m->data + m->cookie_room;
        uint32_t used = 0, index = uint32_t(m->offset), given = 0;
        for (;; index++) {
            const char* name;
            uint32_t cookie;
            if (index == 0) {
                name = ".";
                cookie = h->cookie;
            } else if (index == 1) {
                name = "..";
                cookie = n.parent ? n.parent : h->cookie;
            } else if (index - 2 < n.count) {
                name = n.entries[index - 2].name;
                cookie = n.entries[index - 2].cookie;
            } else {
                m->eofflag = 1;
                break;
            }
            const size_t reclen = dirent_reclen(strlen(name));
            if (used + reclen > m->resid || (m->ncookies != 0 && given == m->ncookies))
                break;
            if (m->ncookies != 0 && !fault.no_cookies && !(fault.one_cookie && given == 1)) {
                // Each entry's cookie is where the listing goes on after it.
                const int64_t next = index + 1;
                memcpy(m->data + given++ * sizeof next, &next, sizeof next);
            }
            dirent record{};
            record.d_fileno = cookie;
            record.d_reclen = uint16_t(fault.bad_dirent ? 4096 : reclen);
            record.d_namlen = uint16_t(strlen(name));
            record.d_type = nodes[cookie].type == T_DIR   ? DT_DIR
                            : nodes[cookie].type == T_LNK ? DT_LNK
                                                          : DT_REG;
            strlcpy(record.d_name, name, sizeof record.d_name);
            memcpy(out + used, &record, reclen);
            used += uint32_t(reclen);
        }
        m->resid -= used;
        m->ncookies = given;
        m->offset = index;
        length = sizeof(puffs_vn_readdir) + m->cookie_room + used;
        break;
    }
    case PUFFS_VN_READLINK: {
        auto* m = reinterpret_cast<puffs_vn_readlink*>(frame);
        m->linklen = uint32_t(strlen(n.target));
        memcpy(m->link, n.target, m->linklen);
        break;
    }
    case PUFFS_VN_SETEXTATTR: {
        auto* m = reinterpret_cast<puffs_vn_getextattr*>(frame);
        strlcpy(n.attribute_name, m->name, sizeof n.attribute_name);
        n.attribute_length = min<uint32_t>(m->resid, sizeof n.attribute);
        memcpy(n.attribute, m->data, n.attribute_length);
        m->resid = 0;
        length = sizeof(puffs_vn_getextattr);
        break;
    }
    case PUFFS_VN_GETEXTATTR: {
        auto* m = reinterpret_cast<puffs_vn_getextattr*>(frame);
        if (!n.attribute_name[0] || strcmp(n.attribute_name, m->name) != 0) {
            h->result = ENOATTR;
            break;
        }
        const uint32_t moved = min(m->resid, n.attribute_length);
        memcpy(m->data, n.attribute, moved);
        m->size = n.attribute_length;
        m->resid -= moved;
        length = sizeof(puffs_vn_getextattr) + moved;
        break;
    }
    case PUFFS_VN_DELETEEXTATTR:
        if (!n.attribute_name[0])
            h->result = ENOATTR;
        n.attribute_name[0] = '\0';
        break;
    case PUFFS_VN_OPEN:
        if (fault.direct_io)
            reinterpret_cast<puffs_vn_open*>(frame)->result_flags = PUFFS_OPEN_DIRECT_IO;
        break;
    case PUFFS_VN_PATHCONF:
        reinterpret_cast<puffs_vn_pathconf*>(frame)->value = 255;
        break;
    case PUFFS_VN_ADVLOCK: {
        auto* m = reinterpret_cast<puffs_vn_advlock*>(frame);
        const bool other_holds = n.lock.l_type != 0 && n.lock_owner != m->id;
        if (m->op == F_GETLK) {
            if (other_holds)
                m->lock = n.lock;
            else
                m->lock.l_type = F_UNLCK;
        } else if (other_holds) {
            h->result = m->op == F_UNLCK ? 0 : EAGAIN;
        } else if (m->op == F_SETLK) {
            n.lock = m->lock;
            n.lock_owner = m->id;
        } else {
            n.lock = {};
        }
        break;
    }
    default:
        break; // open, access, inactive, fsync, seek and the rest succeed as they are
    }
    return no_reply ? 0 : length;
}

// Reads and answers the kernel's requests until the file system goes away.
inline void answer_all(int fd)
{
    auto* frame = static_cast<uint8_t*>(malloc(PUFFS_MESSAGE_MAX));
    for (;;) {
        const size_t first = fault.reads_unmount_in_part ? sizeof(puffs_header) : PUFFS_MESSAGE_MAX;
        if (read(fd, frame, first) < 0) {
            // The file system went away: while this read waited, or before it, when the instance was let go.
            CHECK(errno == ENXIO || errno == ENOENT);
            break;
        }
        const auto* header = reinterpret_cast<const puffs_header*>(frame);
        if (fault.reads_unmount_in_part) {
            if ((header->op_class & PUFFS_CLASS_MASK) == PUFFS_CLASS_VFS &&
                header->op_type == PUFFS_VFS_UNMOUNT) {
                sleep_ms(500);
                continue;
            }
            if (header->frame_len > first)
                CHECK_EQ(read(fd, frame + first, PUFFS_MESSAGE_MAX - first),
                         ssize_t(header->frame_len - first));
        }
        const bool setattr =
            (header->op_class & PUFFS_CLASS_MASK) == PUFFS_CLASS_VNODE && header->op_type == PUFFS_VN_SETATTR;
        const uint32_t cookie = header->cookie;
        if (const size_t length = answer(frame)) {
            reinterpret_cast<puffs_header*>(frame)->frame_len = length;
            CHECK_EQ(write(fd, frame, length), ssize_t(length));
        }
        if (setattr && fault.changes_on_request && nodes[cookie].mode == CHANGE_AND_FLUSH) {
            const uint8_t changed = 'X';
            write_data(nodes[cookie], 0, 1, &changed);
            puffs_flush flush{};
            flush.header.frame_len = sizeof flush;
            flush.header.op_class = PUFFS_CLASS_FLUSH;
            flush.cookie = cookie;
            flush.type = PUFFS_FLUSH_DISCARD_PAGES;
            CHECK_EQ(write(fd, &flush, sizeof flush), ssize_t(sizeof flush));
        }
        if (setattr && fault.changes_on_request && nodes[cookie].mode == ASK_UNMOUNT) {
            puffs_header request{};
            request.frame_len = sizeof request;
            request.op_class = PUFFS_CLASS_UNMOUNT;
            CHECK_EQ(write(fd, &request, sizeof request), ssize_t(sizeof request));
        }
    }
    free(frame);
}

// Mounts at `at` with `flags` and answers, wrongly as `faults` say, until the file system goes away.
inline void serve(const char* at, uint32_t flags, const faults& faults = {}, uint32_t max_message = 0)
{
    const int fd = device = CHECK_OK(open("/dev/putter", O_RDWR));
    for (node& n : nodes)
        n = {};
    fault = faults;
    if (faults.closes_when_signalled)
        CHECK_OK(signal(SIGUSR1, note_signal));
    new_node(T_DIR, 0777, 0);
    auto* args = static_cast<puffs_mount_args*>(calloc(1, sizeof(puffs_mount_args)));
    args->version = PUFFS_VERSION;
    args->fd = fd;
    args->flags = flags | PUFFS_MOUNT_ALL_OPERATIONS;
    args->max_message = max_message;
    strlcpy(args->type_name, "memory", sizeof args->type_name);
    strlcpy(args->mounted_from, "memory", sizeof args->mounted_from);
    args->root_cookie = ROOT;
    args->root_type = T_DIR;
    args->statistics.namemax = 255;
    args->old_format = faults.old_format;
    args->handle_size = faults.dynamic_handles ? faults.dynamic_handles : sizeof(uint32_t);
    args->handle_flags = faults.dynamic_handles ? PUFFS_HANDLE_DYNAMIC : 0;
    CHECK_OK(mount(MOUNT_PUFFS, at, 0, args, sizeof *args));
    free(args);

    const pid_t second = faults.two_readers ? spawn([fd] { answer_all(fd); }) : 0;
    answer_all(fd);
    if (second)
        CHECK_CHILD(second);
    close(fd);
}

// A server in a child for the directory `at`, which exists; ready once its file system shows.
inline pid_t serve_in_child(const char* at, uint32_t flags, const faults& faults = {},
                            uint32_t max_message = 0)
{
    const pid_t server = spawn([=] { serve(at, flags, faults, max_message); });
    for (int tries = 0;; tries++) {
        struct statvfs fs;
        if (statvfs1(at, &fs, ST_NOWAIT) == 0 && strncmp(fs.f_fstypename, "puffs|", 6) == 0)
            break;
        CHECK(tries < 1000);
        sleep_ms(10);
    }
    return server;
}

// A server for the directory `at`, made here, in a child; ready once its file system shows.
inline pid_t start(const char* at, uint32_t flags, const faults& faults = {}, uint32_t max_message = 0)
{
    CHECK_OK(mkdir(at, 0777));
    return serve_in_child(at, flags, faults, max_message);
}

} // namespace memory_server

// Directories: their entries, the link counts and parents that entries carry, and the position cookies that
// let a read resume at any entry whatever else was removed meanwhile.
//
// A cookie names its entry for as long as the entry stays in the directory. Numbers are counted up once per
// life of a directory; when that range is used up they come from an arena, which is dropped, and the count
// started again, when the directory next becomes empty.
#include "abi/dirent.h"
#include "arch/mips/intr.h"
#include "fs/tmpfs/tmpfs.h"
#include "kern/alloc/vmem.h"
#include "kern/vfs/namei.h"
#include "lib/atomic.h"
#include "uvm/pager.h"

static constexpr size_t DIRENT_SIZE = sizeof(tmpfs_dirent);

int tmpfs_alloc_dirent(tmpfs_mnt* mnt, const char* name, uint16_t length, tmpfs_dirent** dep)
{
    tmpfs_dirent* de = tmpfs_dirent_get(mnt);
    if (!de)
        return ENOSPC;
    char* storage = tmpfs_strname_alloc(mnt, length);
    if (!storage) {
        tmpfs_dirent_put(mnt, de);
        return ENOSPC;
    }
    memcpy(storage, name, length);
    *de = {.link = {}, .node = nullptr, .seq = TMPFS_DIRSEQ_NONE, .name = storage, .namelen = length};
    *dep = de;
    return 0;
}

void tmpfs_free_dirent(tmpfs_mnt* mnt, tmpfs_dirent* de)
{
    KASSERT(de->node == nullptr && de->seq == TMPFS_DIRSEQ_NONE);
    tmpfs_strname_free(mnt, de->name, de->namelen);
    tmpfs_dirent_put(mnt, de);
}

static uint32_t next_number(tmpfs_node* dnode)
{
    if (dnode->dir.next_seq < TMPFS_DIRSEQ_ARENA)
        return dnode->dir.next_seq++;
    if (!dnode->dir.seq_arena)
        dnode->dir.seq_arena = vmem_create("tmpfscoo", 0, TMPFS_DIRSEQ_END - TMPFS_DIRSEQ_ARENA, 1, nullptr,
                                           nullptr, nullptr, 0, VM_SLEEP, IPL_NONE);
    vmem_addr_t offset;
    if (vmem_alloc(dnode->dir.seq_arena, 1, VM_SLEEP | VM_BESTFIT, &offset) != 0)
        panic("tmpfs: directory cookies exhausted");
    return uint32_t(offset) | TMPFS_DIRSEQ_ARENA;
}

static void set_vnode_size(tmpfs_node* dnode)
{
    if (dnode->vnode)
        uvm_vnp_setsize(dnode->vnode, dnode->size);
}

void tmpfs_dir_attach(tmpfs_node* dnode, tmpfs_dirent* de, tmpfs_node* node)
{
    KASSERT(dnode->type == VDIR);
    if (de->seq == TMPFS_DIRSEQ_NONE)
        de->seq = next_number(dnode);
    de->node = node;
    if (node != tmpfs_whiteout_marker()) {
        node->links++;
        node->dirent_hint = de;
    } else if (!(dnode->gen & TMPFS_WHITEOUT_BIT)) {
        atomic_or_32(&dnode->gen, TMPFS_WHITEOUT_BIT);
    }
    dnode->dir.entries.push_back(de);
    dnode->size += DIRENT_SIZE;
    set_vnode_size(dnode);
    if (node != tmpfs_whiteout_marker() && node->type == VDIR) {
        node->dir.parent = dnode;
        dnode->links++;
    }
}

void tmpfs_dir_detach(tmpfs_node* dnode, tmpfs_dirent* de)
{
    tmpfs_node* node = de->node;
    if (node != tmpfs_whiteout_marker()) {
        KASSERT(node->links > 0);
        node->links--;
        node->dirent_hint = nullptr;
        if (node->type == VDIR) {
            node->dir.parent = nullptr;
            KASSERT(dnode->links > 1);
            dnode->links--;
        }
    }
    de->node = nullptr;
    if (dnode->dir.readdir_last == de)
        dnode->dir.readdir_last = nullptr;
    dnode->dir.entries.remove(de);
    dnode->size -= DIRENT_SIZE;

    if (de->seq >= TMPFS_DIRSEQ_ARENA)
        vmem_free(dnode->dir.seq_arena, de->seq & ~TMPFS_DIRSEQ_ARENA, 1);
    de->seq = TMPFS_DIRSEQ_NONE;
    if (dnode->dir.seq_arena && dnode->size == 0) {
        vmem_destroy(std::exchange(dnode->dir.seq_arena, nullptr));
        dnode->dir.next_seq = TMPFS_DIRSEQ_START;
    }
    set_vnode_size(dnode);
}

tmpfs_dirent* tmpfs_dir_lookup(tmpfs_node* dnode, const lookup_component* cnp)
{
    KASSERT(dnode->type == VDIR);
    return dnode->dir.entries.find([cnp](const tmpfs_dirent* de) {
        return de->namelen == cnp->namelen && memcmp(de->name, cnp->name, cnp->namelen) == 0;
    });
}

// Takes away a whiteout of the name, which a new entry of it replaces, so that a name never has two entries.
bool tmpfs_dir_take_whiteout(tmpfs_mnt* mnt, tmpfs_node* dnode, const lookup_component* cnp)
{
    tmpfs_dirent* whiteout = tmpfs_dir_lookup(dnode, cnp);
    if (!whiteout || !tmpfs_is_whiteout(whiteout))
        return false;
    tmpfs_dir_detach(dnode, whiteout);
    tmpfs_free_dirent(mnt, whiteout);
    return true;
}

// A file with several links may have been attached last under another name.
tmpfs_dirent* tmpfs_dir_cached(tmpfs_node* node)
{
    return node->type != VDIR && node->links > 1 ? nullptr : node->dirent_hint;
}

uint32_t tmpfs_dir_getseq(tmpfs_node*, tmpfs_dirent* de)
{
    KASSERT(de->seq != TMPFS_DIRSEQ_NONE); // every attached entry has its number
    return de->seq;
}

tmpfs_dirent* tmpfs_dir_lookupbyseq(tmpfs_node* dnode, off_t cookie)
{
    if (cookie < 0 || cookie >= (off_t{1} << 32))
        return nullptr;
    const uint32_t seq = uint32_t(cookie);
    if (tmpfs_dirent* de = dnode->dir.readdir_last; de && de->seq == seq)
        return de;
    return dnode->dir.entries.find([seq](const tmpfs_dirent* de) { return de->seq == seq; });
}

static off_t cookie_after(tmpfs_node* dnode, tmpfs_dirent* de)
{
    tmpfs_dirent* next = de ? de->link.next : dnode->dir.entries.first();
    return next ? off_t{tmpfs_dir_getseq(dnode, next)} : TMPFS_DIRCOOKIE_EOF;
}

namespace {

// One record as programs read it. Too large for a record that does not fit is NO_ROOM, which is no error.
constexpr int NO_ROOM = -1;

int put_record(uio* io, ino_t fileno, uint8_t type, const char* name, size_t length)
{
    alignas(dirent) char storage[dirent_reclen(MAXNAMLEN)];
    auto* record = reinterpret_cast<dirent*>(storage);
    const size_t reclen = dirent_reclen(length);
    if (reclen > io->resid)
        return NO_ROOM;
    memset(storage, 0, reclen);
    record->d_fileno = fileno;
    record->d_reclen = reclen;
    record->d_namlen = length;
    record->d_type = type;
    memcpy(record->d_name, name, length);
    return uiomove(storage, reclen, io);
}

} // namespace

// "." or "..": the offset is 0 or 1.
static int tmpfs_dir_getdotents(tmpfs_node* dnode, uio* io)
{
    const bool dot = io->offset == TMPFS_DIRCOOKIE_DOT;
    const tmpfs_node* named = dot ? dnode : dnode->dir.parent;
    if (!named)
        named = dnode; // removed meanwhile; readers never come here then
    const off_t next = dot ? TMPFS_DIRCOOKIE_DOTDOT : cookie_after(dnode, nullptr);
    TRY(put_record(io, named->id, DT_DIR, "..", dot ? 1 : 2));
    io->offset = next;
    return 0;
}

static uint8_t entry_type(const tmpfs_dirent* de)
{
    return tmpfs_is_whiteout(de) ? uint8_t{DT_WHT} : vtype2dt(de->node->type);
}

static ino_t entry_fileno(const tmpfs_dirent* de)
{
    static constexpr ino_t WHITEOUT_FILENO = 1;
    return tmpfs_is_whiteout(de) ? WHITEOUT_FILENO : de->node->id;
}

static int getdents(tmpfs_node* dnode, uio* io, uint64_t* count)
{
    while (io->offset == TMPFS_DIRCOOKIE_DOT || io->offset == TMPFS_DIRCOOKIE_DOTDOT) {
        TRY(tmpfs_dir_getdotents(dnode, io));
        ++*count;
    }
    if (io->offset == TMPFS_DIRCOOKIE_EOF)
        return 0;

    tmpfs_dirent* de = tmpfs_dir_lookupbyseq(dnode, io->offset);
    if (!de)
        return EINVAL;
    int error = 0;
    for (; de && io->resid > 0; de = de->link.next) {
        error = put_record(io, entry_fileno(de), entry_type(de), de->name, de->namelen);
        if (error != 0)
            break;
        ++*count;
    }
    io->offset = de ? off_t{tmpfs_dir_getseq(dnode, de)} : TMPFS_DIRCOOKIE_EOF;
    dnode->dir.readdir_last = de;
    return error;
}

int tmpfs_dir_getdents(tmpfs_node* dnode, uio* io, uint64_t* count)
{
    KASSERT(dnode->type == VDIR);
    const int error = getdents(dnode, io, count);
    {
        mutex_guard held(dnode->timelock);
        tmpfs_update_locked(dnode->vnode, TMPFS_UPDATE_ATIME);
    }
    return error == NO_ROOM ? 0 : error;
}

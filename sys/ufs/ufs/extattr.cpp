// Extended attributes on UFS1.
#include "ufs/ufs/extattr.h"
#include "abi/dirent.h"
#include "abi/reboot.h"
#include "abi/ufs.h"
#include "kern/alloc/kmem.h"
#include "kern/fd/file.h"
#include "kern/log/printf.h"
#include "kern/proc/lwp.h"
#include "kern/security/kauth.h"
#include "kern/vfs/extattr.h"
#include "kern/vfs/fstrans.h"
#include "kern/vfs/namei.h"
#include "kern/vfs/vnode_file.h"
#include "lib/string.h"
#include "ufs/ufs/dir.h"
#include "ufs/ufs/ufs.h"

static constexpr char ATTRIBUTE_ROOT[] = ".attribute";
static constexpr int NO_ATTRIBUTE = ENODATA;
// Files are opened and closed with the same mode, so that vn_close() takes back the write count
// that opening added.
static constexpr int OPEN_MODE = FREAD | FWRITE;

// How a backing file begins. A slot for each inode number follows: a slot_header and room for a value.
struct backing_header {
    // Both headers go to disk as they lie in memory, 12 bytes each in the machine's byte order.
    // Changing a field changes the format of existing files.
    static constexpr uint32_t MAGIC = 0x00b5d5ec, VERSION = 3;

    uint32_t magic;
    uint32_t version;
    uint32_t value_size;
};

struct slot_header {
    static constexpr uint32_t IN_USE = 0x1;

    uint32_t flags;
    uint32_t length;
    int32_t generation; // of the inode, so that the next file of this number does not inherit the value
};

// An attribute that is enabled on a mount. Namespace and name together are unique in the mount's
// list, and the backing file stays open from enabling to disabling.
struct ufs_extattr_entry {
    hlist_link<ufs_extattr_entry> link;
    backing_header header;
    int attrnamespace;
    char name[UFS_MAXNAMLEN + 1];
    vnode* backing;
};

hlist_link<ufs_extattr_entry>& ufs_extattr_entry_link(ufs_extattr_entry* entry) { return entry->link; }

// The room for a value, in bytes, in each slot of a backing file that is created on demand.
int ufs_extattr_autocreate = 1024;
// Makes writes to the slots synchronous.
static bool ufs_extattr_sync = true;

namespace {

// The mount's attribute lock. Releasing a vnode under it can come back for it.
class attribute_lock : noncopyable {
public:
    explicit attribute_lock(ufs_extattr_state& state) : state_(state) { enter(); }
    ~attribute_lock() { exit(); }

    void enter()
    {
        // A thread that already owns the mutex only raises the count. The count changes only while
        // the mutex is owned, and the exit that brings it to 0 releases the mutex.
        if (!mutex_owned(&state_.lock))
            mutex_enter(&state_.lock);
        state_.lockcount++;
    }

    void exit()
    {
        if (--state_.lockcount == 0)
            mutex_exit(&state_.lock);
    }

private:
    ufs_extattr_state& state_;
};

// One inode's slot in one backing file, which is locked meanwhile unless it is that inode's own.
class attribute_slot : noncopyable {
public:
    // With a value_size of 1024, the slot of inode 3 begins at 12 + 3 * (12 + 1024) = 3120. The
    // 64-bit operand keeps the product from wrapping at 32 bits.
    attribute_slot(inode* ip, const ufs_extattr_entry* entry, int lock_type)
        : ip_(ip), backing_(entry->backing), value_size_(entry->header.value_size),
          offset_(sizeof(backing_header) + ip->number * (sizeof(slot_header) + uint64_t{value_size_}))
    {
        // The inode's own vnode is already locked by the caller, so locking it again here would
        // deadlock when a backing file is itself the file with the attribute.
        if (backing_ != ip->vnode)
            vn_lock(backing_, lock_type | VL_RETRY);
    }

    ~attribute_slot()
    {
        if (backing_ != ip_->vnode)
            VOP_UNLOCK(backing_);
    }

    int read_length(size_t* length) const
    {
        slot_header header;
        TRY(read_header(&header));
        if (!(header.flags & slot_header::IN_USE))
            return NO_ATTRIBUTE;
        // The slot still holds the value of an earlier file with this inode number, which counts
        // as no attribute.
        if (header.generation != ip_->generation) {
            printf("%s: %s: inode gen inconsistency (%u, %jd)\n", "ufs_extattr_get_header", ip_->ump->name(),
                   header.generation, intmax_t{ip_->generation});
            return NO_ATTRIBUTE;
        }
        *length = header.length;
        // A length beyond the slot's room would reach into the next inode's slot, so the header is
        // taken as corrupt.
        return header.length > value_size_ ? ENXIO : 0;
    }

    int write_header(uint32_t flags, size_t length) const
    {
        // Stamping the current generation is what makes the value belong to this file and not to a
        // former one of the same number.
        slot_header header = {flags, length, ip_->generation};
        single_uio io(UIO_WRITE, &header, sizeof header, offset_);
        TRY(transfer(&io));
        return io.resid == 0 ? 0 : ENXIO;
    }

    // A longer value takes its space before it overwrites the old one, so that a full disk or quota leaves
    // the old value whole: the bytes behind the old value are unused until then.
    int make_room(size_t length) const
    {
        // The unused bytes are cleared a piece at a time, each piece written from this one block.
        static constexpr size_t ZERO_PIECE_SIZE = 4096;
        // Serves only as a source for writes, so it stays zero and can be shared by all callers.
        static char zero_piece[ZERO_PIECE_SIZE];
        slot_header header;
        // Without a valid shorter value there is nothing to protect, or no further space to take
        // before the overwrite. A header that cannot be read is treated alike, and the write that
        // follows meets its own error.
        if (read_header(&header) != 0 || !(header.flags & slot_header::IN_USE) ||
            header.generation != ip_->generation || header.length >= length)
            return 0;
        // Going from 100 bytes to 5000 writes two pieces behind the old value, of 4096 and 804
        // bytes. The header still says 100, so readers do not see them.
        for (size_t done = header.length; done < length;) {
            const size_t piece = min(length - done, ZERO_PIECE_SIZE);
            single_uio io(UIO_WRITE, zero_piece, piece, offset_ + sizeof(slot_header) + done);
            TRY(transfer(&io));
            if (io.resid != 0)
                return ENXIO;
            done += piece;
        }
        return 0;
    }

    // The caller must have checked the length against value_size, or the write would run into the
    // next inode's slot. The cast is harmless, as a UIO_WRITE transfer only reads the buffer.
    int write_value(const void* value, size_t length) const
    {
        single_uio io(UIO_WRITE, const_cast<void*>(value), length, offset_ + sizeof(slot_header));
        TRY(transfer(&io));
        return io.resid == 0 ? 0 : ENXIO;
    }

    int read_value(uio* io, size_t length) const
    {
        // Hides the part of the buffer that exceeds the value, so that the read stops at its end.
        // For a 50-byte value and a 200-byte buffer 150 bytes are set aside and added back
        // afterwards; a 20-byte buffer gets the first 20 bytes.
        const size_t unused = io->resid - min(io->resid, length);
        io->resid -= unused;
        io->offset = offset_ + sizeof(slot_header);
        const int error = transfer(io);
        io->resid += unused;
        // The caller's offset was 0, and the position in the backing file is of no meaning to it.
        io->offset = 0;
        return error;
    }

    int clear() const
    {
        size_t length;
        // A slot without a value is left unwritten and gives NO_ATTRIBUTE, so clearing does not
        // make a backing file grow.
        TRY(read_length(&length));
        // The value's bytes stay on disk, but without IN_USE nothing reads them.
        return write_header(0, 0);
    }

private:
    int read_header(slot_header* header) const
    {
        *header = {};
        // A read beyond the end of the file transfers nothing and leaves the zeroed header, which
        // says not in use. Inodes whose slots were never reached thus need no special case.
        single_uio io(UIO_READ, header, sizeof *header, offset_);
        return transfer(&io);
    }

    int transfer(uio* io) const
    {
        // The credentials are those kept when attributes were started, not the caller's, whose
        // rights with_attributes() has checked. The backing file is already locked, by the
        // constructor or as the inode's own vnode.
        kauth_cred* cred = ip_->ump->extattr.cred;
        if (io->rw == UIO_READ)
            return VOP_READ(backing_, io, VIO_NODELOCKED, cred);
        return VOP_WRITE(backing_, io, VIO_NODELOCKED | (ufs_extattr_sync ? UFS_IO_SYNC : 0), cred);
    }

    inode* ip_;
    vnode* backing_;
    uint32_t value_size_;
    off_t offset_;
};

} // namespace

// The attribute lock must be held, for the search and for as long as the entry is used.
static ufs_extattr_entry* find_entry(const ufs_extattr_state& state, int attrnamespace, const char* name)
{
    return state.list.find([=](const ufs_extattr_entry* entry) {
        return entry->attrnamespace == attrnamespace && strcmp(entry->name, name) == 0;
    });
}

// Null for a namespace that has no directory.
static const char* namespace_directory(int attrnamespace)
{
    if (attrnamespace == EXTATTR_NAMESPACE_USER)
        return "user";
    return attrnamespace == EXTATTR_NAMESPACE_SYSTEM ? "system" : nullptr;
}

void ufs_extattr_uepm_init(ufs_extattr_state* state)
{
    mutex_init(&state->lock, MUTEX_DEFAULT, IPL_NONE);
    state->initialised = true;
}

void ufs_extattr_uepm_destroy(ufs_extattr_state* state)
{
    if (!state->initialised)
        panic("ufs_extattr_uepm_destroy: not initialized");
    // ufs_extattr_stop() must come first, as it closes the backing files and drops the credentials
    // under the lock destroyed here.
    if (state->started)
        panic("ufs_extattr_uepm_destroy: called while still started");
    state->initialised = false;
    mutex_destroy(&state->lock);
}

int ufs_extattr_start(mount* mp, lwp* l)
{
    ufs_extattr_state& state = mount_to_ufs(mp)->extattr;
    // The lock exists only once the state is initialised, so this comes before taking it.
    if (!state.initialised)
        ufs_extattr_uepm_init(&state);
    attribute_lock held(state);
    if (state.started)
        return EBUSY;
    // This reference lasts until ufs_extattr_stop(); transfers to the backing files use it.
    kauth_cred_hold(state.cred = l->cred);
    state.started = true;
    return 0;
}

static void ufs_extattr_disable(ufs_extattr_state& state, ufs_extattr_entry* entry, lwp* l)
{
    // Off the list before closing: releasing the vnode can lead to ufs_extattr_vnode_inactive(),
    // which walks the list and must not meet an entry whose file is going away.
    state.list.remove(entry);
    vn_close(entry->backing, OPEN_MODE, l->cred);
    kmem_delete(entry);
}

int ufs_extattr_stop(mount* mp, lwp* l)
{
    ufs_extattr_state& state = mount_to_ufs(mp)->extattr;
    if (!state.initialised)
        return EOPNOTSUPP;
    attribute_lock held(state);
    if (!state.started)
        return EOPNOTSUPP;
    // Starts from the head each time, since disabling frees the entry.
    while (ufs_extattr_entry* entry = state.list.first())
        ufs_extattr_disable(state, entry, l);
    state.started = false;
    // Dropped after the last file is closed, because closing one can still clear slots in the
    // others with these credentials.
    kauth_cred_free(std::exchange(state.cred, nullptr));
    return 0;
}

static int read_backing_header(vnode* backing, kauth_cred* cred, backing_header* header)
{
    constexpr const char* caller = "ufs_extattr_enable";
    size_t missing;
    // The file must be unlocked, as no VIO_NODELOCKED is passed. A file shorter than the header
    // leaves `missing` above 0 and is refused; an I/O error is returned as it is.
    TRY(vn_rdwr(UIO_READ, backing, header, sizeof *header, 0, UIO_SYSSPACE, 0, cred, &missing, nullptr));
    if (missing != 0)
        printf("%s: malformed attribute header\n", caller);
    else if (header->magic != header->MAGIC)
        printf("%s: invalid attribute header magic\n", caller);
    else if (header->version != header->VERSION)
        printf("%s: incorrect attribute header version %d != %d\n", caller, header->version, header->VERSION);
    else
        return 0;
    return EINVAL;
}

// Takes over an open, unlocked file, and closes it on failure.
static int ufs_extattr_enable(ufs_extattr_state& state, int attrnamespace, const char* name, vnode* backing,
                              lwp* l)
{
    // Declared before the attribute lock, so on a failure the lock is released first and the file
    // closed after it.
    scope_exit close([=] { vn_close(backing, OPEN_MODE, l->cred); });
    if (name[0] == '\0' || strlen(name) > UFS_MAXNAMLEN || backing->type != VREG)
        return EINVAL;
    if (!state.initialised)
        return EOPNOTSUPP;
    attribute_lock held(state);
    if (!state.started)
        return EOPNOTSUPP;
    if (find_entry(state, attrnamespace, name))
        return EEXIST;

    kmem_ptr<ufs_extattr_entry> entry;
    // state.cred is set only while attributes are started, so the header is read after that check.
    TRY(read_backing_header(backing, state.cred, &entry->header));
    entry->attrnamespace = attrnamespace;
    strlcpy(entry->name, name, sizeof entry->name);
    entry->backing = backing;
    state.list.push_front(entry.release());
    close.dismiss();
    return 0;
}

// The file is locked, and comes back unlocked.
static int ufs_extattr_enable_with_open(ufs_extattr_state& state, int attrnamespace, const char* name,
                                        vnode* vp, lwp* l)
{
    const int error = vp->type == VREG ? VOP_OPEN(vp, OPEN_MODE, l->cred) : EINVAL;
    if (error == 0) {
        // VOP_OPEN() alone takes no reference and counts no writer, but vn_close() gives both
        // back. The caller's own reference remains its own.
        vref(vp);
        mutex_guard held(vp->interlock);
        vp->writecount++;
    } else if (vp->type == VREG) {
        printf("%s: VOP_OPEN(): failed (%d)\n", __func__, error);
    }
    // Unlocked whether or not the open succeeded, since ufs_extattr_enable() expects an unlocked
    // file and the caller expects one back.
    VOP_UNLOCK(vp);
    return error ?: ufs_extattr_enable(state, attrnamespace, name, vp, l);
}

// One name in one directory: no links are followed and no mount points crossed.
static int ufs_extattr_lookup(vnode* dvp, const char* name, lwp* l, vnode_ref& found)
{
    lookup_component component = {NAMEI_LOOKUP, NF_LASTCOMP, l->cred, name, strlen(name)};
    // The directory is locked just for the lookup, so it must come in unlocked. The vnode found is
    // referenced but not locked.
    vnode_lock_guard locked(dvp, VL_EXCLUSIVE);
    return VOP_LOOKUP(dvp, found.out(), &component);
}

static bool is_dots(const char* name) { return strcmp(name, ".") == 0 || strcmp(name, "..") == 0; }

static void enable_directory_entry(vnode* dvp, int attrnamespace, const char* name, lwp* l)
{
    constexpr const char* caller = "ufs_extattr_iterate_directory";
    vnode_ref file;
    if (const int error = ufs_extattr_lookup(dvp, name, l, file)) {
        // The directory is not locked between reading and looking up, so a name may have vanished,
        // which is not worth a message. Other failures are printed and the remaining files still
        // get their turn.
        if (error != ENOENT)
            printf("%s: lookup `%s' (%d)\n", caller, name, error);
        return;
    }
    if (file->type != VREG)
        return;
    vn_lock(file, VL_EXCLUSIVE | VL_RETRY);
    if (const int error =
            ufs_extattr_enable_with_open(mount_to_ufs(dvp->mount)->extattr, attrnamespace, name, file, l))
        printf("%s: enable `%s' (%d)\n", caller, name, error);
    else if (boothowto & RB_VERBOSE)
        printf("%s: EA %s loaded\n", caller, name);
}

static int ufs_extattr_iterate_directory(vnode* dvp, int attrnamespace, lwp* l)
{
    if (dvp->type != VDIR)
        return ENOTDIR;
    const kmem_buffer chunk(DEV_BSIZE);
    off_t offset = 0;
    for (int at_end = false; !at_end;) {
        single_uio io(UIO_READ, chunk.data(), chunk.size(), offset);
        {
            // Released before the entries are handled, because each lookup locks the same
            // directory exclusively.
            vnode_lock_guard locked(dvp, VL_SHARED);
            if (const int error = VOP_READDIR(dvp, &io, l->cred, &at_end, nullptr, nullptr)) {
                printf("%s: ufs_readdir (%d)\n", __func__, error);
                return error;
            }
        }
        // An offset that did not advance also ends the loop, which would otherwise read the same
        // place forever.
        at_end |= std::exchange(offset, io.offset) == io.offset;

        for (size_t done = 0; done < chunk.size() - io.resid;) {
            const auto* entry = reinterpret_cast<const dirent*>(chunk.data() + done);
            // A record of length 0 would never move `done` forward.
            if (entry->d_reclen == 0)
                break;
            // A file number of 0 marks an unused entry.
            if (entry->d_fileno != 0 && !is_dots(entry->d_name))
                enable_directory_entry(dvp, attrnamespace, entry->d_name, l);
            done += entry->d_reclen;
        }
    }
    return 0;
}

// Problems are printed and not returned, so a missing directory for one namespace does not keep
// the other from loading.
static void ufs_extattr_subdir(vnode* top, int attrnamespace, lwp* l)
{
    const char *where = top->mount->stat.f_mntonname, *name = namespace_directory(attrnamespace);
    vnode_ref directory;
    if (int error = ufs_extattr_lookup(top, name, l, directory))
        printf("%s: Can't find `%s/%s/%s' (%d)\n", __func__, where, ATTRIBUTE_ROOT, name, error);
    else if ((error = ufs_extattr_iterate_directory(directory, attrnamespace, l)) != 0)
        printf("%s: ufs_extattr_iterate_directory `%s/%s/%s' (%d)\n", __func__, where, ATTRIBUTE_ROOT, name,
               error);
}

int ufs_extattr_autostart(mount* mp, lwp* l)
{
    const char* where = mp->stat.f_mntonname;
    vnode_ref root, top;
    if (const int error = VFS_ROOT(mp, VL_NONE, root.out())) {
        printf("%s: VFS_ROOT() (%d)\n", __func__, error);
        return error;
    }
    if (const int error = ufs_extattr_lookup(root, ATTRIBUTE_ROOT, l, top)) {
        printf("%s: lookup `%s/%s' (%d)\n", __func__, where, ATTRIBUTE_ROOT, error);
        return error;
    }
    if (top.get() == root.get()) {
        printf("%s: `/' == `%s/%s' (%d)\n", __func__, where, ATTRIBUTE_ROOT, EINVAL);
        return EINVAL;
    }
    if (top->type != VDIR) {
        printf("%s: `%s/%s' is not a directory\n", __func__, where, ATTRIBUTE_ROOT);
        // Returns success, but attributes remain stopped.
        return 0;
    }
    // Starting comes before the directories are read, as ufs_extattr_enable() refuses while
    // attributes are stopped.
    if (const int error = ufs_extattr_start(mp, l)) {
        printf("%s: ufs_extattr_start failed (%d)\n", __func__, error);
        return error;
    }
    ufs_extattr_subdir(top, EXTATTR_NAMESPACE_SYSTEM, l);
    ufs_extattr_subdir(top, EXTATTR_NAMESPACE_USER, l);
    return 0;
}

static int disable_by_name(ufs_extattr_state& state, int attrnamespace, const char* name, lwp* l)
{
    if (!state.initialised)
        return EOPNOTSUPP;
    attribute_lock held(state);
    ufs_extattr_entry* entry = find_entry(state, attrnamespace, name);
    if (!entry)
        return NO_ATTRIBUTE;
    ufs_extattr_disable(state, entry, l);
    return 0;
}

int ufs_extattrctl(mount* mp, int command, vnode* vp, int attrnamespace, const char* name)
{
    ufs_extattr_state& state = mount_to_ufs(mp)->extattr;
    const int refusal = kauth_authorize_system(curlwp->cred, KAUTH_SYSTEM_FS_EXTATTR, {}, mp);
    // A vnode handed in is locked. This path unlocks it in ufs_extattr_enable_with_open(), the
    // others just below, which is why a refusal is not returned until then.
    if (refusal == 0 && command == UFS_EXTATTR_CMD_ENABLE && vp && name)
        return ufs_extattr_enable_with_open(state, attrnamespace, name, vp, curlwp);
    if (vp)
        VOP_UNLOCK(vp);
    TRY(refusal);

    if (command == EXTATTR_CMD_START && !vp && !name)
        return ufs_extattr_autostart(mp, curlwp);
    if (command == EXTATTR_CMD_STOP && !vp && !name)
        return ufs_extattr_stop(mp, curlwp);
    if (command == UFS_EXTATTR_CMD_DISABLE && !vp && name)
        return disable_by_name(state, attrnamespace, name, curlwp);
    return EINVAL;
}

// Runs `action(inode, state, lock)` under the attribute lock if the caller has the right asked for.
template <typename Args, typename Action>
static int with_attributes(Args* ap, accmode_t access, Action action)
{
    inode* ip = vnode_to_inode(ap->vp);
    ufs_extattr_state& state = ip->ump->extattr;
    // Tested without the lock, because before initialisation there is no lock to take.
    if (!state.initialised)
        return EOPNOTSUPP;
    attribute_lock held(state);
    if (!state.started)
        return EOPNOTSUPP;
    if (access == AM_WRITE && !ip->ump->is_writable())
        return EROFS;
    // The arguments for listing carry no name, so the check is compiled only for those that do.
    if constexpr (requires { ap->name; })
        if (ap->name[0] == '\0')
            return EINVAL;
    TRY(extattr_check_cred(ap->vp, ap->attrnamespace, ap->cred, access));
    return action(ip, state, held);
}

int ufs_getextattr(vop_getextattr_args* ap)
{
    return with_attributes(ap, AM_READ, [ap](inode* ip, ufs_extattr_state& state, attribute_lock&) -> int {
        const ufs_extattr_entry* entry = find_entry(state, ap->attrnamespace, ap->name);
        if (!entry)
            return NO_ATTRIBUTE;
        // A value is read from its beginning or not at all.
        if (ap->uio && ap->uio->offset != 0)
            return ENXIO;
        const attribute_slot slot(ip, entry, VL_SHARED);
        size_t length;
        TRY(slot.read_length(&length));
        // The full length, even if the buffer is smaller or absent, so a caller can ask for the
        // size first.
        if (ap->size)
            *ap->size = length;
        return ap->uio ? slot.read_value(ap->uio, length) : 0;
    });
}

int ufs_list_attribute(vop_listextattr_args* ap, const char* name, uint8_t length)
{
    // Both formats take one byte more than the name: "abc" is a 3 followed by the letters, or the
    // letters followed by a NUL, 4 bytes either way. The size grows even without a buffer.
    if (ap->size)
        *ap->size += length + 1;
    if (!ap->uio)
        return 0;
    const bool prefixed = ap->flags & EXTATTR_LIST_LENPREFIX;
    if (prefixed)
        TRY(uiomove(&length, 1, ap->uio));
    TRY(uiomove(const_cast<char*>(name), length, ap->uio));
    char end = '\0';
    return prefixed ? 0 : uiomove(&end, 1, ap->uio);
}

int ufs_listextattr(vop_listextattr_args* ap)
{
    return with_attributes(ap, AM_READ, [ap](inode* ip, ufs_extattr_state& state, attribute_lock&) -> int {
        // ufs_list_attribute() adds to it name by name.
        if (ap->size)
            *ap->size = 0;
        for (const ufs_extattr_entry* entry : state.list) {
            if (entry->attrnamespace != ap->attrnamespace)
                continue;
            size_t length;
            // The slot is a temporary, so the backing file is unlocked again at the end of this
            // statement, before the name is copied out.
            const int error = attribute_slot(ip, entry, VL_SHARED).read_length(&length);
            // An attribute this inode lacks is skipped; another error ends the listing.
            if (error != NO_ATTRIBUTE)
                TRY(error ?: ufs_list_attribute(ap, entry->name, strlen(entry->name)));
        }
        return 0;
    });
}

// The path starts at the file system's root, which holds for a caller in a changed root too.
static int create_backing_file(mount* mp, const char* directory, const char* name, vnode** vpp)
{
    vnode_ref root;
    TRY(VFS_ROOT(mp, VL_NONE, root.out()));
    const path_buffer text;
    // For the user namespace and the name "comment" this gives "./.attribute/user/comment",
    // relative to the root vnode passed to vn_open().
    snprintf(text, MAXPATHLEN, "%s/%s/%s/%s", ".", ATTRIBUTE_ROOT, directory, name);
    const pathbuf_ref path(pathbuf_assimilate(text));
    // O_EXCL lets just one of several simultaneous creators succeed; the file comes back open and
    // locked.
    return vn_open(root, path, 0, OPEN_MODE | O_CREAT | O_EXCL, S_IRUSR | S_IWUSR, vpp, nullptr, nullptr);
}

// Called without the vnode lock and the attribute lock. EEXIST: somebody else was quicker.
static int ufs_extattr_autocreate_attr(ufs_mountdata* ump, int attrnamespace, const char* name, lwp* l)
{
    const char* directory = namespace_directory(attrnamespace);
    if (!directory)
        return NO_ATTRIBUTE;
    vnode* backing;
    TRY(create_backing_file(ump->mount, directory, name, &backing));
    // Only the header is written. Slots that were never written read as zeros or lie beyond the
    // end, and so count as not in use.
    backing_header header = {header.MAGIC, header.VERSION, uint32_t(ufs_extattr_autocreate)};
    int error = vn_rdwr(UIO_WRITE, backing, &header, sizeof header, 0, UIO_SYSSPACE, VIO_NODELOCKED, l->cred,
                        nullptr, l);
    VOP_UNLOCK(backing);

    if (error != 0) {
        printf("%s: write uef header failed for `%s' (%d)\n", __func__, name, error);
        // Closed here only, because ufs_extattr_enable() closes the file itself when it fails.
        vn_close(backing, OPEN_MODE, l->cred);
    } else if ((error = ufs_extattr_enable(ump->extattr, attrnamespace, name, backing, l)) != 0) {
        printf("%s: enable `%s' failed (%d)\n", __func__, name, error);
    }
    return error;
}

static int find_or_create_entry(vop_setextattr_args* ap, attribute_lock& held, ufs_extattr_entry** entry)
{
    ufs_mountdata* ump = vnode_to_inode(ap->vp)->ump;
    if ((*entry = find_entry(ump->extattr, ap->attrnamespace, ap->name)))
        return 0;
    // The name becomes the last component of a path, where a slash or dots would lead away from
    // the namespace's directory.
    if (strchr(ap->name, '/') || is_dots(ap->name))
        return EINVAL;

    int error;
    {
        fstrans_guard stay_mounted(ump->mount);
        // The attribute lock goes first and the vnode lock after it; they come back in the
        // opposite order, so that the vnode is again locked before the attributes.
        held.exit();
        vnode_unlock_guard unlocked(ap->vp, VL_EXCLUSIVE);
        error = ufs_extattr_autocreate_attr(ump, ap->attrnamespace, ap->name, curlwp);
    }
    // The list may have changed while unlocked, so it is searched again. An entry that somebody
    // else made serves as well, even after EEXIST; a stop in between has emptied the list and
    // gives NO_ATTRIBUTE.
    held.enter();
    *entry = find_entry(ump->extattr, ap->attrnamespace, ap->name);
    if (error == 0 && *entry)
        printf("%s: EA backing store autocreated for %s\n", ump->name(), ap->name);
    else if (error == 0)
        printf("%s: atttribute `%s' created but not found!\n", __func__, ap->name);
    return *entry ? 0 : NO_ATTRIBUTE;
}

// The value is taken from the caller before anything is written, so that a bad buffer leaves the old one
// whole. It goes into the slot first: if that fails, the header does not promise what is not there. A large
// value that memory cannot hold at once is refused rather than waited for.
int ufs_setextattr(vop_setextattr_args* ap)
{
    return with_attributes(ap, AM_WRITE, [ap](inode* ip, ufs_extattr_state&, attribute_lock& held) -> int {
        if (!ap->uio)
            return EINVAL;
        ufs_extattr_entry* entry;
        // Comes before the length check, since the limit is in the entry's header. Both locks may
        // be dropped and retaken in here.
        TRY(find_or_create_entry(ap, held, &entry));
        const size_t length = ap->uio->resid;
        if (ap->uio->offset != 0 || length > entry->header.value_size)
            return ENXIO;
        const kmem_array<char> value(length, length <= PAGE_SIZE ? KM_SLEEP : KM_NOSLEEP);
        // The size falls short of the length when the allocation failed.
        if (value.size() != length)
            return ENOMEM;
        TRY(uiomove(value.data(), length, ap->uio));
        ap->uio->offset = 0;
        // The backing file is locked only after the caller's data has been copied in. The header
        // goes last, as it is what gives the new length its effect.
        const attribute_slot slot(ip, entry, VL_EXCLUSIVE);
        TRY(slot.make_room(length));
        TRY(slot.write_value(value.data(), length));
        return slot.write_header(slot_header::IN_USE, length);
    });
}

int ufs_deleteextattr(vop_deleteextattr_args* ap)
{
    return with_attributes(ap, AM_WRITE, [ap](inode* ip, ufs_extattr_state& state, attribute_lock&) {
        const ufs_extattr_entry* entry = find_entry(state, ap->attrnamespace, ap->name);
        // Deleting an attribute that the inode does not have gives NO_ATTRIBUTE from clear(), the
        // same as for an unknown name.
        return entry ? attribute_slot(ip, entry, VL_EXCLUSIVE).clear() : NO_ATTRIBUTE;
    });
}

void ufs_extattr_vnode_inactive(vnode* vp, lwp*)
{
    inode* ip = vnode_to_inode(vp);
    ufs_extattr_state& state = ip->ump->extattr;
    // A first look without the lock, which may not have been initialised; `started` is set only
    // after it was.
    if (!state.started)
        return;
    attribute_lock held(state);
    // Results are ignored: most often there is simply no value, and a slot that could not be
    // cleared is still refused to a file of another generation.
    for (const ufs_extattr_entry* entry : state.list)
        attribute_slot(ip, entry, VL_EXCLUSIVE).clear();
}

// The kernel information file system: kernel variables as small text files, the root device as device
// nodes, and whatever files and directories other parts of the kernel add.
//
// A vnode is keyed by the address of its directory entry. Each node also takes a cookie, the smallest not in
// use on its mount, from which the file numbers of all but the fixed root entries are made.
#include "miscfs/kernfs/kernfs.h"
#include "abi/dirent.h"
#include "abi/kernfs.h"
#include "abi/sched.h"
#include "abi/syslog.h"
#include "abi/unistd.h"
#include "arch/mips/cpu.h"
#include "kern/alloc/kmem.h"
#include "kern/device/devsw.h"
#include "kern/device/root.h"
#include "kern/log/msgbuf.h"
#include "kern/log/printf.h"
#include "kern/module/module.h"
#include "kern/sched/sched.h"
#include "kern/sync/mutex.h"
#include "kern/sysctl/identity.h"
#include "kern/sysctl/sysctl.h"
#include "kern/time/time.h"
#include "kern/vfs/extattr.h"
#include "kern/vfs/mount.h"
#include "kern/vfs/namei.h"
#include "kern/vfs/vfs_module.h"
#include "lib/default_ops.h"
#include "lib/string.h"
#include "miscfs/genfs/genfs.h"
#include "miscfs/genfs/genfs_listing.h"
#include "miscfs/specfs/specfs.h"
#include "uvm/pager.h"
#include "uvm/uvm.h"

namespace {

// Holds one generated text with its closing NUL. Strings and the message buffer aren't bound by
// it, as kernfs_xread() points straight at them instead of copying.
constexpr size_t TEXT_BUFFER = 256;
// Space that must be left in the caller's buffer before another directory entry is tried.
constexpr size_t RECORD_LENGTH = 32;
constexpr off_t DIRECTORY_SIZE = 512;
constexpr int BLOCK_SIZE = 512;
// With the newline and the NUL added by kernfs_xread() this makes 255 bytes, which still fits in
// TEXT_BUFFER.
constexpr size_t LONGEST_HOSTNAME = 253;
// Leaves the low six bits of a file number for the type. The first number made from a cookie is
// thus at least 64, above the 2 to 15 of the fixed root entries.
constexpr int FILENO_SHIFT = 6;
constexpr uint32_t STATIC_FILENO_BASE = 2;
// Load averages are fixed-point numbers: at this scale a load of 1.5 reads as 3072. The scale is
// printed after them so that a reader can divide.
constexpr int32_t LOAD_SCALE = 2048;
constexpr int ROOT_DIRECTORIES = 2;

constexpr mode_t DIR_MODE = 0555, READ_MODE = 0444, HOSTNAME_MODE = 0644, DEVICE_MODE = 0400;

// Builds a table entry at compile time, taking the length from the name so that the two can't
// disagree. `data` points to the variable or text behind the file, or is null if the type alone
// says where the content comes from.
constexpr kernfs_target target(uint8_t dtype, const char* name, kfstype type, vtype vt, mode_t mode,
                               void* data = nullptr)
{
    return {dtype, uint8_t(__builtin_strlen(name)), name, data, type, vt, mode};
}

// The table below holds this variable's address, not its value, so a device number found at the
// first mount is seen when the vnode is loaded.
dev_t rrootdev = DEV_NONE;

} // namespace

// A KFSint file copies exactly one int from the address in its entry, so these variables must have
// that size.
static_assert(sizeof(physmem) == sizeof(int) && sizeof(uvmexp.pagesize) == sizeof(int));

// The root's fixed entries. The version's text is known only once the kernel runs.
static constinit kernfs_target kern_targets[] = {
    target(DT_DIR, ".", KFSkern, VDIR, DIR_MODE),
    target(DT_DIR, "..", KFSroot, VDIR, DIR_MODE),
    target(DT_REG, "boottime", KFSboottime, VREG, READ_MODE),
    target(DT_REG, "copyright", KFSstring, VREG, READ_MODE, const_cast<char*>(copyright)),
    target(DT_REG, "hostname", KFShostname, VREG, HOSTNAME_MODE),
    target(DT_REG, "hz", KFSint, VREG, READ_MODE, &hz),
    target(DT_REG, "loadavg", KFSavenrun, VREG, READ_MODE),
    target(DT_REG, "msgbuf", KFSmsgbuf, VREG, READ_MODE),
    target(DT_REG, "pagesize", KFSint, VREG, READ_MODE, &uvmexp.pagesize),
    target(DT_REG, "physmem", KFSint, VREG, READ_MODE, &physmem),
    target(DT_BLK, "rootdev", KFSdevice, VBLK, DEVICE_MODE, &rootdev),
    target(DT_CHR, "rrootdev", KFSdevice, VCHR, DEVICE_MODE, &rrootdev),
    target(DT_REG, "time", KFStime, VREG, READ_MODE),
    target(DT_REG, "version", KFSstring, VREG, READ_MODE),
};
static constexpr unsigned static_nkern_targets = countof(kern_targets);
static_assert(static_nkern_targets == 14);
// The place of "version" in the table above, through which kernfs_init() fills in its text. It
// must move with the entry, and the count asserted above is a reminder when entries are added.
static constexpr unsigned VERSION_TARGET = 13;

// Used only for listing a subdirectory, for the names "." and "..". Their file numbers come from
// the directory itself and its parent, not from these entries.
static constinit kernfs_target subdir_targets[] = {
    target(DT_DIR, ".", KFSsubdir, VDIR, DIR_MODE),
    target(DT_DIR, "..", KFSkern, VDIR, DIR_MODE),
};

static kernfs_dynentry *dyn_kern_targets, *dyn_kern_targets_tail;
// Counts the fixed entries as well, as it is also the listing offset at which the root ends.
// `nkern_dirs` starts with "." and ".." and is the root's link count.
static unsigned nkern_targets = static_nkern_targets;
static unsigned nkern_dirs = ROOT_DIRECTORIES;

// One per mount, freed at unmount. Both fields are guarded by `kfs_lock`.
struct kernfs_mount_data {
    list<kernfs_vnode_data, &kernfs_vnode_data::link> nodes; // in increasing cookie order
    // Where the next search for a cookie starts. A cookie given back below it isn't handed out
    // again at once.
    uint32_t next_cookie;
};

static mutex kfs_lock;

static kernfs_vnode_data* vnode_to_kernfs(const vnode* vp)
{
    return static_cast<kernfs_vnode_data*>(vp->data);
}
static kernfs_mount_data* mount_data(const mount* mp) { return static_cast<kernfs_mount_data*>(mp->data); }

static bool is_static_root_target(const kernfs_target* kt)
{
    // Compares addresses, not names: a provider's entry that shares a fixed entry's name is still
    // not one of these.
    return kt >= kern_targets && kt < kern_targets + static_nkern_targets;
}

// The operations that providers register, in a splay tree ordered by (type, code). Every search splays, so
// readers change the tree too, and all of them hold the tree's lock. Entries are never freed while the
// kernel runs, so a function found may be called after the lock is dropped.

namespace {

// One operation of one dynamic type. The code tells which member of the union counts: `xread` for
// KERNFS_XREAD, `xwrite` for KERNFS_XWRITE and `fileop` for the rest. A null function means that
// the type doesn't have the operation.
struct kernfs_fileop_entry {
    uint32_t type;
    uint32_t code;
    union {
        kfs_fileop_fn fileop;
        kfs_xread_fn xread;
        kfs_xwrite_fn xwrite;
    };
    kernfs_fileop_entry* left;
    kernfs_fileop_entry* right;
};

// Negative if the entry comes before the key, positive if after. Type decides first, so all
// operations of one type lie next to each other in the order.
int compare(const kernfs_fileop_entry* a, uint32_t type, uint32_t code)
{
    if (a->type != type)
        return a->type < type ? -1 : 1;
    if (a->code != code)
        return a->code < code ? -1 : 1;
    return 0;
}

// Links the entries through their own pointers and neither allocates nor frees them. It takes no
// lock itself, so callers hold `kfs_fileop_lock` around each call.
class fileop_tree {
public:
    // Brings the entry of the key, or the last one on the way to it, to the root.
    void splay(uint32_t type, uint32_t code)
    {
        if (!root_)
            return;
        // The header stands in for the roots of two side trees: entries below the key hang off its
        // right pointer and those above off its left. Both ends start at the header, so the first
        // link on either side needs no special case.
        kernfs_fileop_entry header{};
        kernfs_fileop_entry *left = &header, *right = &header, *t = root_;
        for (;;) {
            const int order = compare(t, type, code);
            if (order > 0) { // the key lies to the left
                if (!t->left)
                    break;
                // Two steps in the same direction are turned into a rotation first. This halves
                // long chains on the way down and is what keeps the average cost of a search
                // logarithmic.
                if (compare(t->left, type, code) > 0) { // rotate right
                    kernfs_fileop_entry* y = t->left;
                    t->left = y->right;
                    y->right = t;
                    t = y;
                    if (!t->left)
                        break;
                }
                right->left = t; // link right
                right = t;
                t = t->left;
            } else if (order < 0) {
                if (!t->right)
                    break;
                // The mirror image: both the entry and its right child lie below the key.
                if (compare(t->right, type, code) < 0) { // rotate left
                    kernfs_fileop_entry* y = t->right;
                    t->right = y->left;
                    y->left = t;
                    t = y;
                    if (!t->right)
                        break;
                }
                left->right = t; // link left
                left = t;
                t = t->right;
            } else {
                break;
            }
        }
        // The children of the final entry go to the inner ends of the side trees, and the side
        // trees then become its children. The inner ends must come first, since the last two steps
        // overwrite the children.
        left->right = t->left; // assemble
        right->left = t->right;
        t->left = header.right;
        t->right = header.left;
        root_ = t;
    }

    kernfs_fileop_entry* find(uint32_t type, uint32_t code)
    {
        // After a miss a neighbour of the key is at the root, so the root must still be compared.
        splay(type, code);
        return root_ && compare(root_, type, code) == 0 ? root_ : nullptr;
    }

    // Returns the entry already holding the key, if there is one, and inserts nothing then.
    kernfs_fileop_entry* insert(kernfs_fileop_entry* entry)
    {
        if (!root_) {
            entry->left = entry->right = nullptr;
            root_ = entry;
            return nullptr;
        }
        // The splay leaves a neighbour of the new key at the root, so the tree splits there
        // cleanly. Inserting 4 into 1, 3, 5 with 5 at the root puts 1 and 3 to the left of 4 and 5
        // to its right.
        splay(entry->type, entry->code);
        const int order = compare(root_, entry->type, entry->code);
        if (order == 0)
            return root_;
        if (order > 0) {
            entry->left = root_->left;
            entry->right = root_;
            root_->left = nullptr;
        } else {
            entry->right = root_->right;
            entry->left = root_;
            root_->right = nullptr;
        }
        root_ = entry;
        return nullptr;
    }

    kernfs_fileop_entry* remove(kernfs_fileop_entry* entry)
    {
        if (!root_)
            return nullptr;
        splay(entry->type, entry->code);
        if (compare(root_, entry->type, entry->code) != 0)
            return nullptr;
        if (!root_->left) {
            root_ = root_->right;
        } else {
            kernfs_fileop_entry* right = root_->right;
            root_ = root_->left;
            splay(entry->type, entry->code); // the largest of the left side comes up, with no right child
            root_->right = right;
        }
        return entry;
    }

    // The smallest (or largest) entry, brought to the root.
    kernfs_fileop_entry* minmax(bool largest)
    {
        if (!root_)
            return nullptr;
        splay(largest ? UINT32_MAX : 0, largest ? UINT32_MAX : 0);
        return root_;
    }

private:
    kernfs_fileop_entry* root_ = nullptr;
};

constinit fileop_tree kfsfileoptree;
constinit mutex kfs_fileop_lock;
// The next type to hand out, guarded by `kfs_fileop_lock`. Types below KFSdynamic are built in and
// have no entries in the tree.
constinit uint8_t nextfreetype = KFSdynamic;

} // namespace

static int kernfs_default_fileop_getattr(void* args);
static int kernfs_default_xread(void* args);
static int kernfs_default_xwrite(void* args);

// What every dynamic type starts with, in this order.
static constexpr kfsfileop kernfs_default_fileops[] = {
    KERNFS_XREAD,        KERNFS_XWRITE,       KERNFS_FILEOP_OPEN, KERNFS_FILEOP_GETATTR,
    KERNFS_FILEOP_IOCTL, KERNFS_FILEOP_CLOSE, KERNFS_FILEOP_READ, KERNFS_FILEOP_WRITE,
};

// The functions that a new type has until its provider replaces them. The read and write defaults
// call back into the provider's `xread` and `xwrite`, so a provider of plain text files needs to
// give no more than those.
static kfs_fileop_fn template_function(kfsfileop code)
{
    switch (code) {
    case KERNFS_FILEOP_GETATTR:
        return kernfs_default_fileop_getattr;
    case KERNFS_FILEOP_READ:
        return kernfs_default_xread;
    case KERNFS_FILEOP_WRITE:
        return kernfs_default_xwrite;
    default:
        return nullptr;
    }
}

// Makes a new file type: registers all the default operations under it, then puts the provider's
// functions over them. Everything happens under one hold of the lock, so no search sees a type
// half set up.
kfstype kernfs_alloctype(int count, const kernfs_fileop* operations)
{
    // Allocated before the lock is taken, as this may sleep. One block holds the entries of the
    // whole type, so they can't be freed singly.
    auto* entries = static_cast<kernfs_fileop_entry*>(
        kmem_zalloc(sizeof(kernfs_fileop_entry) * countof(kernfs_default_fileops), KM_SLEEP));
    mutex_guard held(kfs_fileop_lock);
    const kfstype type = kfstype(nextfreetype++);
    for (size_t i = 0; i < countof(kernfs_default_fileops); i++) {
        entries[i].type = type;
        entries[i].code = kernfs_default_fileops[i];
        entries[i].fileop = template_function(kernfs_default_fileops[i]);
        kfsfileoptree.insert(&entries[i]);
    }
    // An operation whose code isn't among the defaults finds no entry and is passed over without
    // an error.
    for (int i = 0; i < count; i++) {
        kernfs_fileop_entry* entry = kfsfileoptree.find(type, operations[i].code);
        if (!entry)
            continue;
        switch (operations[i].code) {
        case KERNFS_XREAD:
            entry->xread = operations[i].xread;
            break;
        case KERNFS_XWRITE:
            entry->xwrite = operations[i].xwrite;
            break;
        default:
            entry->fileop = operations[i].fileop;
            break;
        }
    }
    return type;
}

static kernfs_fileop_entry* find_fileop(uint32_t type, kfsfileop code)
{
    mutex_guard held(kfs_fileop_lock);
    return kfsfileoptree.find(type, code);
}

// Calls the type's function, or returns `otherwise` if there is none. Built-in types always take
// that way out, which lets callers such as kernfs_open() pass any node's type. The function runs
// without the tree's lock, so it may sleep or search the tree again.
int kernfs_try_fileop(kfstype type, kfsfileop code, void* args, int otherwise)
{
    const kernfs_fileop_entry* entry = find_fileop(type, code);
    return entry && entry->fileop ? entry->fileop(args) : otherwise;
}

int kernfs_try_xread(kfstype type, const kernfs_vnode_data* node, char** buffer, size_t length,
                     size_t* written, int otherwise)
{
    const kernfs_fileop_entry* entry = find_fileop(type, KERNFS_XREAD);
    return entry && entry->xread ? entry->xread(node, buffer, length, written) : otherwise;
}

int kernfs_try_xwrite(kfstype type, const kernfs_vnode_data* node, char* text, size_t length, int otherwise)
{
    const kernfs_fileop_entry* entry = find_fileop(type, KERNFS_XWRITE);
    return entry && entry->xwrite ? entry->xwrite(node, text, length) : otherwise;
}

// Adds a provider's entry to a directory, or to the root if `directory` is null. The entry is
// linked in, not copied, and the address of its target becomes the vnode key, so it must stay
// where it is for as long as it can be looked up.
int kernfs_addentry(kernfs_target* directory, kernfs_dynentry* entry)
{
    entry->next = nullptr;
    kernfs_target* kt = &entry->target;
    const bool is_directory = kt->vnode_type == VDIR;
    if (is_directory && !kt->data) {
        // A new directory starts with two entries and two links, for "." and "..". An empty one
        // thus lists two names, and each subdirectory adds one to both counts.
        auto* sub = kmem_new<kernfs_subdir_data>();
        sub->nentries = 2;
        sub->ndirs = 2;
        sub->parent = directory ? directory : &kern_targets[0];
        kt->data = sub;
    }
    kernfs_dynentry **head, **tail;
    if (directory) {
        auto* sub = static_cast<kernfs_subdir_data*>(directory->data);
        head = &sub->head;
        tail = &sub->tail;
        sub->nentries++;
        if (is_directory)
            sub->ndirs++;
    } else {
        head = &dyn_kern_targets;
        tail = &dyn_kern_targets_tail;
        nkern_targets++;
        if (is_directory)
            nkern_dirs++;
    }
    // New entries go to the end, so that an offset a reader already has from a listing still names
    // the same entry.
    if (*tail)
        (*tail)->next = entry;
    else
        *head = entry;
    *tail = entry;
    return 0;
}

// The raw root device, worked out at the first mount.
static void kernfs_get_rrootdev()
{
    static bool tried;
    if (tried)
        return;
    // Set before the work, so that a failure isn't tried again, or reported again, at each later
    // mount.
    tried = true;
    if (rootdev == DEV_NONE)
        return;
    rrootdev = devsw_blk2chr(rootdev);
    if (rrootdev == DEV_NONE)
        printf("kernfs_get_rrootdev: no raw root device\n");
}

// Nodes.

vnodeop_p kernfs_vnodeop_p, kernfs_specop_p;

// The smallest cookie from the mount's next one on that no node holds; the list stays in cookie order.
static void take_cookie(kernfs_mount_data* kmp, kernfs_vnode_data* node)
{
    uint32_t cookie = kmp->next_cookie;
    kernfs_vnode_data* before = nullptr;
    // As the list is in order, one pass will do: each cookie met that equals the candidate moves
    // it up by one, and the first larger one ends the search. With 0, 1 and 3 in use and a start
    // at 1, the candidate becomes 2 and the node goes in before 3.
    for (kernfs_vnode_data* other : kmp->nodes) {
        if (other->cookie < cookie)
            continue;
        if (other->cookie != cookie) {
            before = other;
            break;
        }
        cookie++;
    }
    node->cookie = cookie;
    kmp->next_cookie = cookie + 1;
    // Without a larger cookie in the list the node belongs at its end.
    if (before)
        kmp->nodes.insert_before(before, node);
    else
        kmp->nodes.push_back(node);
}

// Called when no vnode exists yet for an entry. The key's bytes are the entry's address itself.
// The caller's copy of it is a variable of get_target(), so the key handed back points into the
// node, which lasts as long as the vnode does.
static int kernfs_loadvnode(mount* mp, vnode* vp, const void* key, size_t key_length, const void** new_key)
{
    const kernfs_target* kt;
    KASSERT(key_length == sizeof kt);
    memcpy(&kt, key, sizeof kt);

    // Allocated before the lock is taken. The block below then picks the cookie and links the node
    // in one step, so two loads can't get the same cookie.
    auto* node = kmem_new<kernfs_vnode_data>();
    {
        mutex_guard held(kfs_lock);
        take_cookie(mount_data(mp), node);
        node->vp = vp;
        node->type = kt->type;
        node->mode = kt->mode;
        node->target = kt;
        // A fixed entry has the same number on each mount and after each reload: "version", at
        // index 13, is always 15. Others depend on the cookie; cookie 0 gives 64 combined with the
        // type.
        if (is_static_root_target(kt))
            node->fileno = uint32_t(kt - kern_targets) + STATIC_FILENO_BASE;
        else
            node->fileno = ((node->cookie + 1) << FILENO_SHIFT) | kt->type;
        vp->tag = VT_KERNFS;
        vp->op = kernfs_vnodeop_p;
        vp->data = node;
        vp->type = kt->vnode_type;
        if (kt->type == KFSkern)
            vp->vflag |= VF_ROOT;
    }
    // Device nodes use the second operations table, which sends reads and writes to the device.
    // The number is read through the entry now, so it is the one known by this time.
    if (kt->type == KFSdevice) {
        vp->op = kernfs_specop_p;
        dev_t dev;
        memcpy(&dev, kt->data, sizeof dev);
        spec_node_init(vp, dev);
    }
    uvm_vnp_setsize(vp, 0);
    *new_key = &node->target;
    return 0;
}

static int get_target(mount* mp, const kernfs_target* kt, vnode** vpp)
{
    // Returns the vnode with a reference but unlocked. The address of the parameter is passed, as
    // the key is the pointer and not the entry it points to.
    return vcache_get(mp, &kt, sizeof kt, vpp);
}

// File-system operations.

static int kernfs_mount(mount* mp, user_ptr<const char> path, void*, size_t* data_length)
{
    // There are no mount arguments to report, so a query gets a length of zero.
    if (mp->flag & MNT_GETARGS) {
        *data_length = 0;
        return 0;
    }
    if (mp->flag & MNT_UPDATE)
        return EOPNOTSUPP;

    auto* kmp = kmem_new<kernfs_mount_data>();
    mp->data = kmp;
    mp->flag |= MNT_LOCAL;
    mp->stat.f_namemax = NAME_MAX;
    vfs_getnewfsid(mp);
    // On failure the mount's data is taken back, so that nothing is left pointing at freed memory.
    if (const int error = set_statvfs_info(path.for_user(), UIO_USERSPACE, MOUNT_KERNFS, UIO_SYSSPACE,
                                           mp->op->name, mp, curlwp)) {
        mp->data = nullptr;
        kmem_delete(kmp);
        return error;
    }
    kernfs_get_rrootdev();
    return 0;
}

static int kernfs_start(mount*, int) { return 0; }

static int kernfs_unmount(mount* mp, int flags)
{
    // All vnodes must go first: kernfs_reclaim() takes each node off the list in the mount's data,
    // which is freed next. If one is still busy, the error leaves the mount as it was.
    TRY(vflush(mp, nullptr, (flags & MNT_FORCE) ? VFLUSH_FORCE : 0));
    kmem_delete(mount_data(mp));
    mp->data = nullptr;
    return 0;
}

// Gives the root with a reference, locked if asked. If the lock fails the reference is dropped
// again, and `*vpp` is not set.
static int kernfs_root(mount* mp, int lock_type, vnode** vpp)
{
    vnode* vp;
    TRY(get_target(mp, &kern_targets[0], &vp));
    if (lock_type != VL_NONE) {
        if (const int error = vn_lock(vp, lock_type)) {
            vrele(vp);
            return error;
        }
    }
    *vpp = vp;
    return 0;
}

static int kernfs_sync(mount*, int, kauth_cred*) { return 0; }
static int kernfs_vget(mount*, ino_t, int, vnode**) { return EOPNOTSUPP; }

static void kernfs_init()
{
    mutex_init(&kfs_lock, MUTEX_DEFAULT, IPL_NONE);
    mutex_init(&kfs_fileop_lock, MUTEX_DEFAULT, IPL_NONE);
    // The table is built at compile time, so the version's text has to be put in here, before a
    // mount can make the file readable.
    kern_targets[VERSION_TARGET].data = const_cast<char*>(kernel_version());
}

static void kernfs_reinit() {}
static void kernfs_done() { mutex_destroy(&kfs_lock); }

// Names.

static bool names(const kernfs_target* kt, const lookup_component* cnp)
{
    // The lengths are compared first, so a name that only begins like an entry doesn't match, and
    // memcmp() stays within both names.
    return kt->namlen == cnp->namelen && memcmp(kt->name, cnp->name, cnp->namelen) == 0;
}

static const kernfs_target* find_entry(const kernfs_dynentry* first, const lookup_component* cnp)
{
    for (const kernfs_dynentry* entry = first; entry; entry = entry->next)
        if (names(&entry->target, cnp))
            return &entry->target;
    return nullptr;
}

// Finds a name in the root or in a subdirectory and returns its vnode referenced and unlocked.
// Entries come only from the kernel, so names can't be removed, renamed or created.
static int kernfs_lookup(vop_lookup_args* ap)
{
    vnode* dvp = ap->dvp;
    const lookup_component* cnp = ap->cnp;
    *ap->vpp = nullptr;
    if (cnp->nameiop == NAMEI_DELETE || cnp->nameiop == NAMEI_RENAME)
        return EROFS;
    if (cnp->namelen == 1 && cnp->name[0] == '.') {
        // The directory itself is the answer and needs a reference of its own, just as
        // get_target() would give one.
        vref(dvp);
        *ap->vpp = dvp;
        return 0;
    }

    const kernfs_vnode_data* node = vnode_to_kernfs(dvp);
    const kernfs_target* found = nullptr;
    switch (node->type) {
    case KFSkern:
        if (cnp->flags & NF_DOTDOT)
            return EIO;
        for (const kernfs_target& kt : kern_targets)
            if (names(&kt, cnp)) {
                found = &kt;
                break;
            }
        // The fixed entries are searched first, so one of them hides a provider's entry of the
        // same name.
        if (!found)
            found = find_entry(dyn_kern_targets, cnp);
        break;
    case KFSsubdir: {
        const auto* sub = static_cast<const kernfs_subdir_data*>(node->target->data);
        // Each subdirectory remembers the entry it was added to, so going up needs no search.
        if (cnp->flags & NF_DOTDOT)
            return get_target(dvp->mount, sub->parent, ap->vpp);
        found = find_entry(sub->head, cnp);
        break;
    }
    default:
        return ENOTDIR;
    }
    // A missing name is ENOENT to a plain lookup, but a caller that means to create it learns that
    // the file system is read-only.
    if (!found)
        return cnp->nameiop == NAMEI_LOOKUP ? ENOENT : EROFS;
    return get_target(dvp->mount, found, ap->vpp);
}

// The texts of the files.

// The message buffer from `offset`, as a ring that starts at its write index: up to its end or to the
// point where the ring wraps, whichever comes first.
static int read_msgbuf(off_t offset, char** buffer, size_t* written)
{
    if (!msgbuf_usable())
        return ENXIO;
    const uint64_t size = uint64_t(msgbufp->text_size);
    if (uint64_t(offset) >= size) {
        *written = 0;
        return 0;
    }
    // With 100 bytes and the write index at 30, offset 0 gives the 70 bytes from 30 to the end.
    // Offset 70 then wraps to position 0 and gives the remaining 30, and offset 100 is the end.
    const uint64_t start = (uint64_t(msgbufp->write_index) + uint64_t(offset)) % size;
    *buffer = &msgbufp->text[start];
    *written = size_t(min(size - uint64_t(offset), size - start));
    return 0;
}

// Makes a file's text and returns the part from `offset` on. On entry `*buffer` is scratch space
// of `length` bytes; on return it may point elsewhere, so the caller must keep its own pointer to
// free. Zero bytes written mean the end of the file. The text is made anew at each call, so a file
// read in pieces can change between them.
static int kernfs_xread(const kernfs_vnode_data* node, off_t offset, char** buffer, size_t length,
                        size_t* written)
{
    const kernfs_target* kt = node->target;
    char* text = *buffer;
    switch (node->type) {
    case KFStime: {
        timeval now;
        microtime(&now);
        snprintf(text, length, "%lld %ld\n", static_cast<long long>(now.tv_sec), long(now.tv_usec));
        break;
    }
    case KFSboottime: {
        timeval boot;
        getmicroboottime(&boot);
        snprintf(text, length, "%lld\n", static_cast<long long>(boot.tv_sec));
        break;
    }
    case KFSint: {
        int value;
        memcpy(&value, kt->data, sizeof value);
        snprintf(text, length, "%d\n", value);
        break;
    }
    case KFSstring:
        text = static_cast<char*>(kt->data);
        break;
    case KFShostname: {
        const size_t name_length = size_t(hostnamelen);
        if (name_length > LONGEST_HOSTNAME)
            return EINVAL;
        // The stored name is copied by its length, so the newline and the NUL are added here.
        memcpy(text, hostname, name_length);
        text[name_length] = '\n';
        text[name_length + 1] = '\0';
        break;
    }
    case KFSavenrun:
        averunnable.fscale = LOAD_SCALE;
        snprintf(text, length, "%d %d %d %ld\n", int(averunnable.ldavg[0]), int(averunnable.ldavg[1]),
                 int(averunnable.ldavg[2]), long(averunnable.fscale));
        break;
    case KFSmsgbuf:
        return read_msgbuf(offset, buffer, written);
    default: {
        size_t produced = 0;
        // The provider may fill the buffer or point `text` at memory of its own. The count it
        // reports isn't used: the length is taken with strlen() below, so its text must end in a
        // NUL.
        TRY(kernfs_try_xread(node->type, node, &text, length, &produced, EOPNOTSUPP));
        break;
    }
    }
    // Common to all but the message buffer, which returns its own piece. For "100\n", offset 0
    // gives 4 bytes, offset 3 only the newline, and offset 4 nothing.
    const size_t total = strlen(text);
    if (uint64_t(offset) >= total) {
        *written = 0;
        return 0;
    }
    *buffer = text + offset;
    *written = total - size_t(offset);
    return 0;
}

// Reads built-in files, and those of dynamic types that keep the default read. It takes an untyped
// argument so that it can also stand in the tree of operations.
static int kernfs_default_xread(void* args)
{
    auto* ap = static_cast<vop_read_args*>(args);
    uio* io = ap->uio;
    if (ap->vp->type == VDIR)
        return EISDIR;
    if (io->offset < 0)
        return EINVAL;
    char* storage = static_cast<char*>(kmem_zalloc(TEXT_BUFFER, KM_SLEEP));
    // Frees by the first pointer, as `text` may have moved on within the buffer or away from it.
    // It runs on each way out, after the copy to the user is done.
    scope_exit free_storage([storage] { kmem_free(storage, TEXT_BUFFER); });
    char* text = storage;
    size_t length = 0;
    TRY(kernfs_xread(vnode_to_kernfs(ap->vp), io->offset, &text, TEXT_BUFFER, &length));
    // Copies one piece at most. For the message buffer a read across the wrap therefore comes back
    // short, and the next one goes on from there.
    return uiomove(text, min(length, io->resid), io);
}

static int kernfs_read(vop_read_args* ap)
{
    const kernfs_vnode_data* node = vnode_to_kernfs(ap->vp);
    // Built-in types skip the tree. A dynamic type finds there its provider's function or the
    // default, which leads back to kernfs_default_xread().
    if (node->type < KFSdynamic)
        return kernfs_default_xread(ap);
    return kernfs_try_fileop(node->type, KERNFS_FILEOP_READ, ap, EOPNOTSUPP);
}

static int kernfs_xwrite(const kernfs_vnode_data* node, char* text, size_t length)
{
    // The host name is the only built-in file that takes writes. Other built-in types have no
    // entry in the tree and so end in EIO, while dynamic ones reach their provider's `xwrite`.
    if (node->type != KFShostname)
        return kernfs_try_xwrite(node->type, node, text, length, EIO);
    // Drops one trailing newline, so that writing "host\n" sets a name of 4 characters. The NUL
    // below goes where the newline was.
    if (length > 0 && text[length - 1] == '\n')
        length--;
    memcpy(hostname, text, length);
    hostname[length] = '\0';
    hostnamelen = int(length);
    return 0;
}

// Takes a whole new text in a single write: it must start at offset 0 and can't be continued by a
// second write further on.
static int kernfs_default_xwrite(void* args)
{
    auto* ap = static_cast<vop_write_args*>(args);
    uio* io = ap->uio;
    if (io->offset != 0)
        return EINVAL;
    char* text = static_cast<char*>(kmem_zalloc(TEXT_BUFFER, KM_SLEEP));
    scope_exit free_text([text] { kmem_free(text, TEXT_BUFFER); });
    // One byte less than the buffer, which was zeroed, so the text always ends in a NUL.
    const size_t taken = min(io->resid, TEXT_BUFFER - 1);
    TRY(uiomove(text, taken, io));
    // More than 255 bytes are refused rather than cut, and the file's content stays as it was.
    if (io->resid != 0)
        return EIO;
    // The length is that of the string, so a NUL byte within the data ends the text there.
    return kernfs_xwrite(vnode_to_kernfs(ap->vp), text, strlen(text));
}

static int kernfs_write(vop_write_args* ap)
{
    const kernfs_vnode_data* node = vnode_to_kernfs(ap->vp);
    if (node->type < KFSdynamic)
        return kernfs_default_xwrite(ap);
    return kernfs_try_fileop(node->type, KERNFS_FILEOP_WRITE, ap, EOPNOTSUPP);
}

static int kernfs_open(vop_open_args* ap)
{
    // Types with no open function, among them all built-in ones, simply succeed.
    return kernfs_try_fileop(vnode_to_kernfs(ap->vp)->type, KERNFS_FILEOP_OPEN, ap, 0);
}

static int kernfs_close(vop_close_args* ap)
{
    return kernfs_try_fileop(vnode_to_kernfs(ap->vp)->type, KERNFS_FILEOP_CLOSE, ap, 0);
}

static int kernfs_ioctl(vop_ioctl_args* ap)
{
    // The default says that the command wasn't recognised, as against one that was tried and
    // failed.
    return kernfs_try_fileop(vnode_to_kernfs(ap->vp)->type, KERNFS_FILEOP_IOCTL, ap, EPASSON);
}

// Attributes.

static int kernfs_default_fileop_getattr(void* args)
{
    // Fills in only the link count and size; kernfs_getattr() has set the other attributes before
    // it calls here. A provider that wants a real size gives its own function.
    vattr* vap = static_cast<vop_getattr_args*>(args)->vap;
    vap->nlink = 1;
    vap->bytes = vap->size = 0;
    return 0;
}

// Sets what all nodes share, then leaves link count and size to the type. Serves device nodes too,
// as both operations tables name it.
static int kernfs_getattr(vop_getattr_args* ap)
{
    vnode* vp = ap->vp;
    const kernfs_vnode_data* node = vnode_to_kernfs(vp);
    const kernfs_target* kt = node->target;
    vattr* vap = ap->vap;

    vattr_null(vap);
    vap->type = vp->type;
    vap->uid = vap->gid = 0;
    vap->mode = node->mode;
    // The number goes through a signed 32-bit value, so one with its top bit set is extended with
    // ones when widened.
    vap->fileid = ino_t(int64_t(int32_t(node->fileno)));
    vap->flags = vap->gen = 0;
    vap->fsid = dev_t(int64_t{vp->mount->stat.f_fsidx.val[0]});
    vap->rdev = 0;
    vap->bytes = 0;
    vap->blocksize = BLOCK_SIZE;
    timespec when;
    // Chosen by name, not by type. All other files carry the time of the call, as their text is
    // made when it is read.
    if (strcmp(kt->name, "boottime") == 0)
        getnanoboottime(&when);
    else
        nanotime(&when);
    vap->atime = vap->mtime = vap->ctime = when;

    switch (node->type) {
    case KFSkern:
        // Grows only with directories added to the root, not with files.
        vap->nlink = nkern_dirs;
        vap->size = DIRECTORY_SIZE;
        return 0;
    case KFSroot:
        vap->nlink = 1;
        vap->size = DIRECTORY_SIZE;
        return 0;
    case KFSdevice:
        vap->nlink = 1;
        vap->rdev = vnode_rdev(vp);
        return 0;
    case KFSsubdir:
        vap->nlink = static_cast<const kernfs_subdir_data*>(kt->data)->ndirs;
        vap->size = vap->bytes = DIRECTORY_SIZE;
        return 0;
    default:
        break;
    }
    // Comes after the common fields are set, so a provider's function can override any of them.
    if (node->type >= KFSdynamic)
        return kernfs_try_fileop(node->type, KERNFS_FILEOP_GETATTR, ap, EINVAL);

    vap->nlink = 1;
    char* storage = static_cast<char*>(kmem_zalloc(TEXT_BUFFER, KM_SLEEP));
    scope_exit free_storage([storage] { kmem_free(storage, TEXT_BUFFER); });
    uint64_t total = 0;
    // The size of a built-in file is found by reading it to its end. A generated text takes one
    // pass and a second that finds nothing more; the message buffer may need another where it
    // wraps. The buffer pointer is reset for each pass because kernfs_xread() moves it.
    for (;;) {
        char* text = storage;
        size_t length = 0;
        TRY(kernfs_xread(node, off_t(total), &text, TEXT_BUFFER, &length));
        if (length == 0)
            break;
        total += length;
    }
    vap->size = total;
    return 0;
}

// Reports success but changes nothing: mode, owner and times stay as kernfs_getattr() gives them.
static int kernfs_setattr(vop_setattr_args*) { return 0; }

// Directories.

// The file number of the entry at `offset` of directory `dvp`, whose ".." is `parent`.
static int kernfs_setdirentfileno(vnode* dvp, const kernfs_target* kt, off_t offset,
                                  const kernfs_target* parent, uint32_t* fileno)
{
    const kernfs_vnode_data* dir = vnode_to_kernfs(dvp);
    // The entry listed for ".." is only a name, so the real parent takes its place. For the root
    // that is the root itself, and the test below then gives its own number.
    if (offset == 1)
        kt = parent;
    if (offset == 0 || kt == dir->target) {
        *fileno = dir->fileno;
        return 0;
    }
    vnode* vp;
    // A number belongs to a node and not to an entry, so the vnode is brought in, and made if need
    // be, just to read it. It is used before the reference is dropped, as the node may go after
    // that.
    TRY(get_target(dvp->mount, kt, &vp));
    *fileno = vnode_to_kernfs(vp)->fileno;
    vrele(vp);
    return 0;
}

static int put_record(genfs_listing* out, off_t offset, const kernfs_target* kt, uint32_t fileno)
{
    // The offset stored with a record is that of the next one, where a later read goes on.
    return genfs_listing_put(out, offset + 1, fileno, kt->dtype, kt->name, kt->namlen);
}

static bool msgbuf_shown() { return msgbufenabled && msgbufp->magic == MSGBUF_MAGIC; }

// Offsets count entries, not bytes: the fixed ones first, then the providers' in the order they
// were added.
static int read_root(vnode* dvp, genfs_listing* out)
{
    uio* io = out->io;
    const kernfs_dynentry* dynamic = dyn_kern_targets;
    // Finds the list entry for the starting offset. With 14 fixed entries and an offset of 16, two
    // are skipped and the third comes next.
    for (off_t at = static_nkern_targets; at < io->offset && dynamic; at++)
        dynamic = dynamic->next;
    for (off_t at = io->offset; at < off_t(nkern_targets) && io->resid >= RECORD_LENGTH; at++) {
        const kernfs_target* kt;
        if (at < off_t(static_nkern_targets)) {
            kt = &kern_targets[at];
        } else {
            if (!dynamic)
                break;
            kt = &dynamic->target;
            dynamic = dynamic->next;
        }
        // A message buffer that isn't usable is left out, but the offset below still moves past
        // it. Later entries thus keep their offsets whether it is shown or not.
        if (kt->type != KFSmsgbuf || msgbuf_shown()) {
            uint32_t fileno;
            TRY(kernfs_setdirentfileno(dvp, kt, at, &kern_targets[0], &fileno));
            TRY(put_record(out, at, kt, fileno));
        }
        io->offset = at + 1;
    }
    return 0;
}

// The same scheme as for the root, but only offsets 0 and 1 are fixed and the subdirectory's own
// list follows.
static int read_subdir(vnode* dvp, genfs_listing* out)
{
    uio* io = out->io;
    const auto* sub = static_cast<const kernfs_subdir_data*>(vnode_to_kernfs(dvp)->target->data);
    const kernfs_dynentry* entry = sub->head;
    for (off_t at = 2; at < io->offset && entry; at++)
        entry = entry->next;
    for (off_t at = io->offset; at < off_t(sub->nentries) && io->resid >= RECORD_LENGTH; at++) {
        const kernfs_target* kt;
        if (at < 2) {
            kt = &subdir_targets[at];
        } else {
            if (!entry)
                break;
            kt = &entry->target;
            entry = entry->next;
        }
        uint32_t fileno;
        TRY(kernfs_setdirentfileno(dvp, kt, at, sub->parent, &fileno));
        TRY(put_record(out, at, kt, fileno));
        io->offset = at + 1;
    }
    return 0;
}

// The root's "..": only "." and "..", with their fixed numbers.
static int read_parent(genfs_listing* out)
{
    uio* io = out->io;
    // The numbers are worked out from the index and so need no vnode: 2 for "." and 3 for "..".
    for (off_t at = io->offset; at < 2 && io->resid >= RECORD_LENGTH; at++) {
        TRY(put_record(out, at, &kern_targets[at], uint32_t(at) + STATIC_FILENO_BASE));
        io->offset = at + 1;
    }
    return 0;
}

static int kernfs_readdir(vop_readdir_args* ap)
{
    uio* io = ap->uio;
    vnode* vp = ap->vp;
    const kernfs_vnode_data* node = vnode_to_kernfs(vp);
    // A buffer too small for one record is an error, since an empty result would look like the end
    // of the directory.
    if (io->resid < RECORD_LENGTH || io->offset < 0)
        return EINVAL;

    off_t end;
    switch (node->type) {
    case KFSkern:
        end = nkern_targets;
        break;
    case KFSroot:
        end = 2;
        break;
    case KFSsubdir:
        end = static_cast<const kernfs_subdir_data*>(node->target->data)->nentries;
        break;
    default:
        return ENOTDIR;
    }
    // The remaining count is held at zero, because a caller may ask for an offset beyond the end.
    genfs_listing out = genfs_listing_begin(ap, RECORD_LENGTH, max<off_t>(end - io->offset, 0));
    int error;
    switch (node->type) {
    case KFSkern:
        error = read_root(vp, &out);
        break;
    case KFSroot:
        error = read_parent(&out);
        break;
    default:
        error = read_subdir(vp, &out);
        break;
    }
    // Ends the listing on failure as well, with the error passed along.
    return genfs_listing_end(ap, &out, error);
}

// The end of a vnode.

static int kernfs_inactive(vop_inactive_args* ap)
{
    *ap->recycle = false;
    return 0;
}

static int kernfs_reclaim(vop_reclaim_args* ap)
{
    vnode* vp = ap->vp;
    kernfs_vnode_data* node = vnode_to_kernfs(vp);
    // The vnode comes in locked, and the lock is given back here before the node is taken apart.
    VOP_UNLOCK(vp);
    vp->data = nullptr;
    {
        // The node must leave the list before it is freed, as take_cookie() walks that list under
        // the same lock. From then on its cookie is free for another node.
        mutex_guard held(kfs_lock);
        mount_data(vp->mount)->nodes.remove(node);
    }
    kmem_delete(node);
    return 0;
}

static int kernfs_print(vop_print_args*)
{
    printf("tag VT_KERNFS, kernfs vnode\n");
    return 0;
}

static constexpr vnodeops kernfs_vnodeop_entries = {
    .fallback = vn_default_error,
    .bwrite = genfs_eopnotsupp,
    .parsepath = genfs_parsepath,
    .lookup = kernfs_lookup,
    .create = genfs_eopnotsupp,
    .mknod = genfs_eopnotsupp,
    .open = kernfs_open,
    .close = kernfs_close,
    .access = genfs_pseudo_access,
    .accessx = genfs_accessx,
    .getattr = kernfs_getattr,
    .setattr = kernfs_setattr,
    .read = kernfs_read,
    .write = kernfs_write,
    .fallocate = genfs_eopnotsupp,
    .fdiscard = genfs_eopnotsupp,
    .ioctl = kernfs_ioctl,
    .fcntl = genfs_fcntl,
    .poll = genfs_poll,
    .kqfilter = genfs_kqfilter,
    .revoke = genfs_revoke,
    .fsync = genfs_nullop,
    .seek = genfs_nullop,
    .remove = genfs_eopnotsupp,
    .link = genfs_erofs_link,
    .rename = genfs_eopnotsupp,
    .mkdir = genfs_eopnotsupp,
    .rmdir = genfs_eopnotsupp,
    .symlink = genfs_erofs_symlink,
    .readdir = kernfs_readdir,
    .readlink = genfs_eopnotsupp,
    .abortop = genfs_abortop,
    .inactive = kernfs_inactive,
    .reclaim = kernfs_reclaim,
    .lock = genfs_lock,
    .unlock = genfs_unlock,
    .bmap = genfs_eopnotsupp,
    .strategy = genfs_eopnotsupp,
    .print = kernfs_print,
    .islocked = genfs_islocked,
    .pathconf = genfs_pseudo_pathconf,
    .advlock = genfs_einval,
    .getpages = genfs_efault_getpages,
    .putpages = genfs_putpages,
};

// Starts from the table for device nodes and replaces what concerns the node rather than the
// device: access, attributes and the end of its life.
static constexpr vnodeops kernfs_specop_entries = [] {
    vnodeops ops = spec_node_vnodeop_entries;
    ops.access = genfs_pseudo_access;
    ops.accessx = genfs_accessx;
    ops.getattr = kernfs_getattr;
    ops.setattr = kernfs_setattr;
    ops.inactive = kernfs_inactive;
    // A device's node is on the mount's list like any other, so it must be taken off and freed the
    // same way.
    ops.reclaim = kernfs_reclaim;
    ops.print = kernfs_print;
    return ops;
}();

// Ties each table to the pointer that kernfs_loadvnode() stores in a vnode: the first for ordinary
// nodes, the second for devices.
static constexpr opv_desc kernfs_vnodeop_opv_desc = {&kernfs_vnodeop_p, &kernfs_vnodeop_entries};
static constexpr opv_desc kernfs_specop_opv_desc = {&kernfs_specop_p, &kernfs_specop_entries};
static const opv_desc* const kernfs_vnodeopv_descs[] = {&kernfs_vnodeop_opv_desc, &kernfs_specop_opv_desc,
                                                        nullptr};

constinit vfsops kernfs_vfsops = {
    .name = MOUNT_KERNFS,
    .min_mount_data = 0,
    .mount = kernfs_mount,
    .start = kernfs_start,
    .unmount = kernfs_unmount,
    .root = kernfs_root,
    .quotactl = eopnotsupp,
    .statvfs = genfs_statvfs,
    .sync = kernfs_sync,
    .vget = kernfs_vget,
    .loadvnode = kernfs_loadvnode,
    .newvnode = nullptr,
    .fhtovp = eopnotsupp,
    .vptofh = eopnotsupp,
    .init = kernfs_init,
    .reinit = kernfs_reinit,
    .done = kernfs_done,
    .mountroot = nullptr,
    .snapshot = eopnotsupp,
    .extattrctl = vfs_stdextattrctl,
    .suspendctl = genfs_suspendctl,
    .renamelock_enter = genfs_renamelock_enter,
    .renamelock_exit = genfs_renamelock_exit,
    .fsync = eopnotsupp,
    .opv_descs = kernfs_vnodeopv_descs,
};

MODULE(MODULE_CLASS_VFS, kernfs, nullptr);

static int kernfs_modcmd(module_cmd command, void* arg)
{
    return vfs_module_command<&kernfs_vfsops>(command, arg);
}

SYSCTL_SETUP(kernfs_sysctl_setup)
{
    sysctl_dir(log, {CTL_VFS}).node("kernfs", "/kern file system", {.number = VFS_KERNFS});
}

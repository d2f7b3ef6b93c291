// Blocks allocated for pages, without a buffer: a regular file keeps them in a splay tree ordered by logical
// block number until the segment writer or truncation takes them. Meanwhile each counts as a block of room
// committed in the log (lfs::regavail) and as a block's worth of dirty pages.
//
// The trees, their counts and the counters are guarded by lfs_lock. Registration may sleep, for room in
// the log and for an entry; removal never waits for room.
#include "kern/alloc/pool.h"
#include "ufs/lfs/segment.h"
#include "uvm/page.h"

constinit uint64_t locked_fakequeue_count = 0;
static object_cache<lfs_lbnentry> lfs_lbnentry_pool{};

void lfs_lbnentry_init() { lfs_lbnentry_pool.init("lfslbnpool"); }
void lfs_lbnentry_done() { pool_cache_bootstrap_destroy(&lfs_lbnentry_pool); }

// The order compares the low 32 bits of the numbers, and two entries with the same low bits are one block.
static int32_t compare(int64_t a, int64_t b)
{
    return int32_t(uint32_t(uint64_t(a)) - uint32_t(uint64_t(b)));
}

// Top-down splay: the entry nearest lbn becomes the root, which is returned.
static lfs_lbnentry* lfs_splay_SPLAY(lfs_lbnentry* root, int64_t lbn)
{
    if (!root)
        return nullptr;
    lfs_lbnentry header{};
    lfs_lbnentry* left = &header;
    lfs_lbnentry* right = &header;
    lfs_lbnentry* t = root;
    for (;;) {
        const int32_t c = compare(lbn, t->lbn);
        if (c < 0) {
            if (!t->left)
                break;
            if (compare(lbn, t->left->lbn) < 0) {
                lfs_lbnentry* y = t->left;
                t->left = y->right;
                y->right = t;
                t = y;
                if (!t->left)
                    break;
            }
            right->left = t;
            right = t;
            t = t->left;
        } else if (c > 0) {
            if (!t->right)
                break;
            if (compare(lbn, t->right->lbn) > 0) {
                lfs_lbnentry* y = t->right;
                t->right = y->left;
                y->left = t;
                t = y;
                if (!t->right)
                    break;
            }
            left->right = t;
            left = t;
            t = t->right;
        } else {
            break;
        }
    }
    left->right = t->left;
    right->left = t->right;
    t->left = header.right;
    t->right = header.left;
    return t;
}

// Adds the entry, or answers the one already there for its block and leaves the tree's members as they were.
static lfs_lbnentry* lfs_splay_SPLAY_INSERT(lfs_lbnentry** tree, lfs_lbnentry* entry)
{
    if (!*tree) {
        entry->left = entry->right = nullptr;
        *tree = entry;
        return nullptr;
    }
    lfs_lbnentry* root = *tree = lfs_splay_SPLAY(*tree, entry->lbn);
    const int32_t c = compare(entry->lbn, root->lbn);
    if (c == 0)
        return root;
    if (c < 0) {
        entry->left = root->left;
        entry->right = root;
        root->left = nullptr;
    } else {
        entry->right = root->right;
        entry->left = root;
        root->right = nullptr;
    }
    *tree = entry;
    return nullptr;
}

// Takes out the entry of the block, and answers it, or null when the block is not there.
static lfs_lbnentry* lfs_splay_SPLAY_REMOVE(lfs_lbnentry** tree, int64_t lbn)
{
    if (!*tree)
        return nullptr;
    lfs_lbnentry* root = *tree = lfs_splay_SPLAY(*tree, lbn);
    if (compare(lbn, root->lbn) != 0)
        return nullptr;
    if (!root->left) {
        *tree = root->right;
    } else {
        lfs_lbnentry* right = root->right;
        *tree = lfs_splay_SPLAY(root->left, lbn);
        (*tree)->right = right;
    }
    root->left = root->right = nullptr;
    return root;
}

// Brings the smallest entry (or the largest) to the root and answers it.
static lfs_lbnentry* lfs_splay_SPLAY_MINMAX(lfs_lbnentry** tree, bool smallest)
{
    lfs_lbnentry* t = *tree;
    if (!t)
        return nullptr;
    while (smallest ? t->left : t->right)
        t = smallest ? t->left : t->right;
    return *tree = lfs_splay_SPLAY(*tree, t->lbn);
}

static int block_pages(const lfs* fs) { return int(fs->bsize() / PAGE_SIZE); }

static bool is_registrable(vnode* vp, int64_t lbn)
{
    return lbn >= 0 && vp->type == VREG && vnode_to_ulfs(vp)->i_number != LFS_IFILE_INUM;
}

// lfs_lock held; dropped while the entry goes back to its pool.
static void lfs_do_deregister(ulfs_inode* ip, lfs_lbnentry* entry)
{
    lfs* fs = ip->i_lfs;
    ip->i_ext->lfs_nbtree--;
    // Down to 0: room still counted without a block behind it would stay out of the cleaner information.
    fs->lfs_regavail = max<int64_t>(0, fs->lfs_regavail - int64_t(fs->lfs_ulfs_seqinc));
    fs->lfs_dirtypages -= block_pages(fs);
    lfs_subsys_pages -= block_pages(fs);
    if (locked_fakequeue_count > 0)
        locked_fakequeue_count--;
    mutex_released unlocked(lfs_lock);
    lfs_lbnentry_pool.put(entry);
}

void lfs_register_block(vnode* vp, int64_t lbn)
{
    if (!is_registrable(vp, lbn))
        return;
    ulfs_inode* ip = vnode_to_ulfs(vp);
    lfs* fs = ip->i_lfs;
    // The block is registered after an interrupted wait too: its page is dirty whatever the wait gave.
    (void)lfs_availwait(fs, fs->lfs_ulfs_seqinc);
    lfs_lbnentry* entry = lfs_lbnentry_pool.create();
    entry->lbn = lbn;
    {
        mutex_guard held(lfs_lock);
        if (!lfs_splay_SPLAY_INSERT(&ip->i_ext->lfs_lbtree, entry)) {
            ip->i_ext->lfs_nbtree++;
            fs->lfs_regavail += fs->lfs_ulfs_seqinc;
            fs->lfs_dirtypages += block_pages(fs);
            lfs_subsys_pages += block_pages(fs);
            locked_fakequeue_count++;
            return;
        }
    }
    lfs_lbnentry_pool.put(entry);
}

void lfs_deregister_block(vnode* vp, int64_t lbn)
{
    if (!is_registrable(vp, lbn))
        return;
    ulfs_inode* ip = vnode_to_ulfs(vp);
    mutex_guard held(lfs_lock);
    if (lfs_lbnentry* entry = lfs_splay_SPLAY_REMOVE(&ip->i_ext->lfs_lbtree, lbn))
        lfs_do_deregister(ip, entry);
}

void lfs_deregister_all(vnode* vp)
{
    ulfs_inode* ip = vnode_to_ulfs(vp);
    mutex_guard held(lfs_lock);
    while (lfs_lbnentry* smallest = lfs_splay_SPLAY_MINMAX(&ip->i_ext->lfs_lbtree, true)) {
        lfs_splay_SPLAY_REMOVE(&ip->i_ext->lfs_lbtree, smallest->lbn);
        lfs_do_deregister(ip, smallest);
    }
}

// fsck [-n | -y] disk: checks a Fast File System on a partition, such as sd1a, and mends what it can.
//
// Every inode's blocks are followed, so that each fragment has at most one owner and lies inside the file
// system; every directory's entries must name inodes in use, and each directory but the root is named by
// one entry, in its parent; link counts must match the entries that name them; and each group's maps and
// counts, the summary area and the superblock's totals must agree with what the inodes hold. A journal or
// quota file kept inside counts as named by the superblock. Link counts, maps and counts are mended;
// entries naming free inodes, entries without a name or with a slash in it, and a directory's entries
// outside its parent, are cleared. Without -n or -y each mend is asked for. The exit status is 0 when
// nothing is left wrong, and the volume is then marked clean; while anything is, it is marked as wanting a
// check.
#include "abi/device.h"
#include "abi/mount.h"
#include "abi/statvfs.h"
#include "runtime.h"
#include "ufs/ffs/cg_record.h"

namespace {

constexpr char ARGUMENTS[] = "[-n | -y] disk";
constexpr int DIRECTORY_BLOCK = 512;
constexpr uint16_t TYPE_MASK = 0170000, DIRECTORY = 0040000, SYMLINK = 0120000, REGULAR = 0100000;

// A directory entry's fixed part; its name follows, ended by a NUL and padded to ENTRY_ALIGN.
struct entry_header {
    uint32_t number; // of its inode; 0 for a free entry
    uint16_t length; // to the next entry
    uint8_t type, name_length;
};
static_assert(sizeof(entry_header) == 8);
constexpr int ENTRY_ALIGN = 4;
constexpr int entry_size(int name_length)
{
    return int(sizeof(entry_header)) + (name_length + ENTRY_ALIGN) / ENTRY_ALIGN * ENTRY_ALIGN;
}
constexpr int SMALLEST_ENTRY = entry_size(1);

char answer = 0; // 'n', 'y', or 0 to ask
unsigned problems = 0, mended = 0;

[[gnu::format(printf, 1, 2)]] void report(const char* format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    vdprintf(STDOUT, format, arguments);
    va_end(arguments);
    problems++;
}

// Whether to mend the problem just reported.
bool mend(const char* what)
{
    bool yes = answer == 'y' || (answer == 0 && ask("%s? ", what));
    if (answer)
        printf("%s? %s\n", what, yes ? "yes" : "no");
    mended += yes;
    return yes;
}

[[noreturn]] void give_up(const char* what)
{
    dprintf(STDERR, "%s: %s\n", program_name(), what);
    exit(2);
}

// Zeroed memory for the check's tables, or the end of the check: it cannot go on without them.
void* allocate(size_t bytes)
{
    void* block = calloc(1, bytes);
    if (!block)
        give_up("not enough memory");
    return block;
}

struct volume {
    int fd;
    const char* device;
    fs sb;

    void read(int64_t offset, void* data, size_t bytes) const
    {
        if (pread(fd, data, bytes, offset) != ssize_t(bytes))
            die(device);
    }
    void write(int64_t offset, const void* data, size_t bytes) const
    {
        if (answer == 'n')
            return;
        if (pwrite(fd, data, bytes, offset) != ssize_t(bytes))
            die(device);
    }
    int64_t frag_bytes(int64_t frag) const { return frag * sb.fs_fsize; }
};

// What the superblock says of its own size, the summary area and the number of inodes must fit what is
// read, marked and held for them here.
bool sizes_fit(const fs& sb)
{
    const int64_t summary_frags = (int64_t{sb.fs_cssize} + sb.fs_fsize - 1) / sb.fs_fsize;
    return sb.fs_sbsize >= int32_t{sizeof(fs)} && sb.fs_sbsize <= SBLOCK_SIZE &&
           uint64_t{sb.fs_ncg} * sb.fs_ipg <= UINT32_MAX && sb.fs_cssize <= INT32_MAX / 2 &&
           sb.fs_csaddr >= 0 && sb.fs_csaddr <= sb.fs_size && summary_frags <= sb.fs_size - sb.fs_csaddr;
}

// A group's superblock copy, record, inodes and data lie in that order, as the format lays them out: the
// metadata marked and read for a group is then its own. Where each group starts is judged as it is marked.
// Every group's inodes lie inside the file system, even a short last group's: so an inode count that no
// disk of this size could hold is refused before its tables are made.
bool groups_fit(const fs& sb)
{
    const int64_t record_frags = (int64_t{sb.fs_cgsize} + sb.fs_fsize - 1) / sb.fs_fsize;
    const int64_t inode_frags = int64_t{sb.fs_ipg} / sb.fs_inopb * sb.fs_frag;
    return sb.fs_cgsize >= int32_t{sizeof(cg)} && sb.fs_sblkno >= 0 && sb.fs_cblkno >= sb.fs_sblkno &&
           sb.fs_iblkno >= sb.fs_cblkno + record_frags && sb.fs_dblkno >= sb.fs_iblkno + inode_frags &&
           sb.group_start(sb.fs_ncg - 1) + sb.fs_iblkno + inode_frags <= sb.fs_size;
}

// The bytes of a table of `count` records of `each` bytes, or the end of the check where no address space
// could hold it.
size_t table_bytes(uint64_t count, uint64_t each)
{
    if (count > SIZE_MAX / each)
        give_up("not enough memory");
    return size_t(count * each);
}

// The tables made for the check grow with the size and the inode count the superblock claims, which the
// geometry checks only bound by that same size: a disk's partition bounds it from outside. Where the device
// tells no partition, the reads past its end will fail instead.
bool fits_partition(const fs& sb, int fd)
{
    uint64_t sectors;
    uint32_t sector_size;
    if (!partition_extent(fd, &sectors, &sector_size) || sectors == 0)
        return true;
    return uint64_t(sb.fs_size) <= sectors * sector_size / uint64_t(sb.fs_fsize);
}

bool load_superblock(volume* v)
{
    for (int location : {SBLOCK_UFS2, SBLOCK_UFS1}) {
        alignas(8) static uint8_t block[SBLOCK_SIZE];
        if (pread(v->fd, block, SBLOCK_SIZE, location) != SBLOCK_SIZE)
            continue;
        memcpy(&v->sb, block, sizeof v->sb);
        const fs& sb = v->sb;
        if (sb.fs_magic != FS_UFS1_MAGIC && sb.fs_magic != FS_UFS2_MAGIC)
            continue;
        if (sb.has_old_layout() || sb.fs_sblockloc != location)
            continue;
        const int inode_size = int(sb.inode_size());
        if (sb.fs_bsize < FS_MIN_BSIZE || sb.fs_bsize > FS_MAX_BSIZE || sb.fs_fsize < DEV_BSIZE ||
            sb.fs_frag != sb.fs_bsize / sb.fs_fsize || sb.fs_frag > FS_MAX_FRAG || sb.fs_fpg <= 0 ||
            sb.fs_fpg % sb.fs_frag || !sb.fs_ipg || int(sb.fs_inopb) != sb.fs_bsize / inode_size ||
            sb.fs_ipg % sb.fs_inopb || sb.fs_ncg == 0 || sb.fs_size <= sb.group_base(sb.fs_ncg - 1) ||
            sb.fs_size > sb.group_base(sb.fs_ncg) || sb.fs_cgsize > sb.fs_bsize ||
            sb.fs_dblkno >= sb.fs_fpg || sb.fs_cssize < int64_t(sb.fs_ncg * sizeof(csum)) || !sizes_fit(sb) ||
            !groups_fit(sb))
            give_up("the superblock's geometry is inconsistent");
        if (!fits_partition(sb, v->fd))
            give_up("the file system is larger than its partition");
        return true;
    }
    return false;
}

// What is known of every inode.
struct inode_state {
    uint16_t mode = 0;
    int16_t links = 0;    // as stored
    int32_t named = 0;    // entries that name it
    uint32_t parent = 0;  // for a directory, what its ".." names
    uint32_t entries = 0; // of those naming a directory, not "." or ".."; and of these, those in its parent
    uint32_t in_parent = 0;
    bool changed = false;
};

// An entry other than "." and ".." that names a directory: a directory has one, in the directory that its
// ".." names, and the root has none.
struct directory_name {
    uint32_t directory, holder; // named, and holding the entry
    int64_t place;              // of the entry, in bytes from the start of the partition
    int offset;                 // of the entry within the holder, for the report
};

struct checker {
    volume& v;
    const fs& sb;
    uint32_t inode_count;
    uint8_t* inodes; // all of them, as on the disk
    inode_state* state;
    uint8_t* owned; // a bit for each fragment that a file or the metadata holds

    void* inode(uint32_t n) const { return inodes + size_t{n} * sb.inode_size(); }
    bool owned_bit(int64_t f) const { return owned[f / 8] >> f % 8 & 1; }
    void own(int64_t f) { owned[f / 8] |= uint8_t(1u << f % 8); }

    int64_t address(const void* table, int index) const
    {
        return sb.is_ufs2() ? static_cast<const int64_t*>(table)[index]
                            : static_cast<const uint32_t*>(table)[index];
    }

    // Claims `count` fragments from `first` for inode `n`; false if they are not its to claim.
    bool claim(uint32_t n, int64_t first, int count)
    {
        if (first < 0 || first + count > sb.fs_size) {
            if (!rereading)
                report("inode %u: block %lld lies outside the file system\n", n,
                       static_cast<long long>(first));
            return false;
        }
        // While rereading, a fragment the file holds twice is refused as it was the first time, only not
        // reported again: else an indirect block that names itself is followed over and over.
        bool fine = true;
        for (int64_t f = first; f < first + count; f++) {
            if (owned_bit(f)) {
                if (!rereading)
                    report("inode %u: fragment %lld has another owner\n", n, static_cast<long long>(f));
                fine = false;
            }
            own(f);
        }
        return fine;
    }

    // The data of a file, in order of its logical blocks: `visit(frag, bytes)` for each allocated one.
    template <typename Visit>
    int64_t walk_indirect(uint32_t n, int64_t block, int level, Visit& visit)
    {
        if (!claim(n, block, sb.fs_frag))
            return 0;
        auto* table = static_cast<uint8_t*>(allocate(sb.fs_bsize));
        v.read(v.frag_bytes(block), table, sb.fs_bsize);
        int64_t frags = sb.fs_frag;
        for (int i = 0; i < sb.fs_nindir; i++) {
            const int64_t entry = address(table, i);
            if (!entry)
                continue;
            if (level)
                frags += walk_indirect(n, entry, level - 1, visit);
            else if (claim(n, entry, sb.fs_frag)) {
                frags += sb.fs_frag;
                visit(entry, sb.fs_bsize);
            }
        }
        free(table);
        return frags;
    }

    template <typename Visit>
    int64_t walk(uint32_t n, Visit visit)
    {
        const void* raw = inode(n);
        const bool ufs2 = sb.is_ufs2();
        const auto* one = static_cast<const ufs1_dinode*>(raw);
        const auto* two = static_cast<const ufs2_dinode*>(raw);
        const uint64_t size = ufs2 ? two->di_size : one->di_size;
        const uint16_t mode = one->di_mode;
        // A device keeps its number where the addresses would be, and a short symbolic link its text.
        const uint16_t type = mode & TYPE_MASK;
        if ((type != REGULAR && type != DIRECTORY && type != SYMLINK) ||
            (type == SYMLINK && size < uint64_t(sb.fs_maxsymlinklen)))
            return 0;
        const void* direct = ufs2 ? static_cast<const void*>(two->di_db) : one->di_db;
        const void* indirect = ufs2 ? static_cast<const void*>(two->di_ib) : one->di_ib;
        int64_t frags = 0;
        for (int i = 0; i < UFS_NDADDR; i++) {
            const int64_t block = address(direct, i);
            if (!block)
                continue;
            const int bytes = sb.lbn_size(i, off_t(size));
            const int count = bytes ? bytes / sb.fs_fsize : sb.fs_frag;
            if (claim(n, block, count)) {
                frags += count;
                visit(block, count * sb.fs_fsize);
            }
        }
        for (int level = 0; level < UFS_NIADDR; level++)
            if (const int64_t block = address(indirect, level))
                frags += walk_indirect(n, block, level, visit);
        return frags;
    }

    void read_inodes()
    {
        const size_t group_bytes = size_t{sb.fs_ipg} * sb.inode_size();
        auto* record = static_cast<uint8_t*>(allocate(sb.fs_cgsize));
        for (uint32_t g = 0; g < sb.fs_ncg; g++) {
            v.read(v.frag_bytes(sb.group_record(g)), record, sb.fs_cgsize);
            const auto* header = reinterpret_cast<const cg*>(record);
            if (header->cg_magic != CG_MAGIC || header->cg_index != g)
                give_up("a group's record is damaged");
            // UFS2 writes inode blocks only as they are first needed; the rest hold nothing.
            uint32_t written = sb.fs_ipg;
            if (sb.is_ufs2() && header->cg_initinodes < written)
                written = header->cg_initinodes;
            uint8_t* into = inodes + g * group_bytes;
            memset(into, 0, group_bytes);
            v.read(v.frag_bytes(sb.group_start(g) + sb.fs_iblkno), into, written * sb.inode_size());
        }
        free(record);
    }

    void check_inodes()
    {
        for (uint32_t n = UFS_ROOT_INO; n < inode_count; n++) {
            const auto* one = static_cast<const ufs1_dinode*>(inode(n));
            state[n].mode = one->di_mode;
            state[n].links = one->di_nlink;
            if (!one->di_mode)
                continue;
            const int64_t frags = walk(n, [](int64_t, int) {});
            const uint64_t stored =
                sb.is_ufs2() ? static_cast<const ufs2_dinode*>(inode(n))->di_blocks : one->di_blocks;
            const uint64_t counted = uint64_t(frags) * (sb.fs_fsize / DEV_BSIZE);
            if (stored != counted) {
                report("inode %u: %llu sectors counted, %llu held\n", n,
                       static_cast<unsigned long long>(counted), static_cast<unsigned long long>(stored));
                if (mend("set the count")) {
                    if (sb.is_ufs2())
                        static_cast<ufs2_dinode*>(inode(n))->di_blocks = counted;
                    else
                        static_cast<ufs1_dinode*>(inode(n))->di_blocks = uint32_t(counted);
                    state[n].changed = true;
                }
            }
        }
    }

    bool in_use(uint32_t n) const { return n >= UFS_ROOT_INO && n < inode_count && state[n].mode; }

    // Without entry types (the oldest directories), the name's length lies where the type is.
    int name_length_of(const entry_header& header) const
    {
        return sb.fs_maxsymlinklen > 0 ? header.name_length : header.type;
    }

    // Whether an entry is one the kernel reads: else it calls the directory damaged, and so must fsck.
    bool entry_sound(const uint8_t* at, int room) const
    {
        if (room < SMALLEST_ENTRY)
            return false;
        entry_header header;
        memcpy(&header, at, sizeof header);
        const int name_length = name_length_of(header);
        if (header.length % ENTRY_ALIGN || header.length > room || header.length < entry_size(name_length))
            return false;
        const auto* name = reinterpret_cast<const char*>(at + sizeof header);
        return !header.number ||
               (strnlen(name, name_length) == size_t(name_length) && name[name_length] == '\0');
    }

    directory_name* names = nullptr;
    size_t name_count = 0, name_room = 0;

    void note_name(const directory_name& name)
    {
        if (name_count == name_room) {
            name_room = name_room ? 2 * name_room : 64;
            names = static_cast<directory_name*>(realloc(names, name_room * sizeof *names));
            if (!names)
                give_up("not enough memory");
        }
        names[name_count++] = name;
    }

    // A directory named by a second entry lies inside its own tree (only damage links a directory twice),
    // and walkers go round it. Where the entry in its parent is found, the others are cleared; else which one
    // is its own is not known, and it is only reported.
    void check_directory_names()
    {
        for (size_t i = 0; i < name_count; i++) {
            inode_state& named = state[names[i].directory];
            named.entries++;
            named.in_parent += names[i].holder == named.parent;
        }
        const auto own_known = [&](uint32_t n) { return n == UFS_ROOT_INO || state[n].in_parent == 1; };
        for (size_t i = 0; i < name_count; i++) {
            const uint32_t n = names[i].directory;
            if (!own_known(n) || (n != UFS_ROOT_INO && names[i].holder == state[n].parent))
                continue;
            report("directory %u: the entry at %d names directory %u, whose parent is %u\n", names[i].holder,
                   names[i].offset, n, state[n].parent);
            if (mend("clear the entry")) {
                clear_entry(names[i].place);
                state[n].named--;
            }
        }
        for (uint32_t n = UFS_ROOT_INO; n < inode_count; n++)
            if (state[n].entries > 1 && !own_known(n))
                report("directory %u is named by %d entries, and which is its own is not known\n", n,
                       state[n].entries);
        free(names);
    }

    // The entry's inode number, in its sector, as a raw device writes whole sectors.
    void clear_entry(int64_t place)
    {
        const int64_t sector = place & -DEV_BSIZE;
        uint8_t buffer[DEV_BSIZE];
        v.read(sector, buffer, sizeof buffer);
        memset(buffer + (place - sector), 0, sizeof(entry_header::number));
        v.write(sector, buffer, sizeof buffer);
    }

    void check_directory(uint32_t n)
    {
        auto* block = static_cast<uint8_t*>(allocate(sb.fs_bsize));
        // The fragments were claimed already: only the entries are read here.
        memset(owned_copy, 0, owned_bytes());
        std::swap(owned, owned_copy);
        rereading = true;
        const auto* one = static_cast<const ufs1_dinode*>(inode(n));
        int64_t left =
            int64_t(sb.is_ufs2() ? static_cast<const ufs2_dinode*>(inode(n))->di_size : one->di_size);
        walk(n, [&](int64_t frag, int whole) {
            const int bytes = int(min<int64_t>(whole, max<int64_t>(left, 0)));
            left -= whole;
            if (bytes <= 0)
                return;
            v.read(v.frag_bytes(frag), block, whole);
            bool changed = false;
            for (int offset = 0; offset < bytes;) {
                const int room = DIRECTORY_BLOCK - offset % DIRECTORY_BLOCK;
                if (!entry_sound(block + offset, room)) {
                    report("directory %u: a damaged entry at %d\n", n, offset);
                    offset += room;
                    continue;
                }
                entry_header header;
                memcpy(&header, block + offset, sizeof header);
                const uint32_t number = header.number;
                const int length = header.length;
                const auto clear = [&] {
                    if (mend("clear the entry")) {
                        memset(block + offset, 0, sizeof number);
                        changed = true;
                    }
                };
                if (number && number != UFS_WHITEOUT_INO) {
                    // The kernel lists an entry without a name, and one with a slash in its name: in a path
                    // the one names the directory itself, and the other another file ("/.." the parent).
                    const auto* name = reinterpret_cast<const char*>(block + offset + sizeof header);
                    if (name_length_of(header) == 0) {
                        report("directory %u: the entry at %d has no name\n", n, offset);
                        clear();
                    } else if (memchr(name, '/', name_length_of(header))) {
                        report("directory %u: the entry at %d has a slash in its name\n", n, offset);
                        clear();
                    } else if (!in_use(number)) {
                        report("directory %u: an entry names free inode %u\n", n, number);
                        clear();
                    } else {
                        state[number].named++;
                        const bool dot = strcmp(name, ".") == 0, dot_dot = strcmp(name, "..") == 0;
                        if (dot_dot)
                            state[n].parent = number;
                        else if (!dot && (state[number].mode & TYPE_MASK) == DIRECTORY)
                            note_name({number, n, v.frag_bytes(frag) + offset, offset});
                    }
                }
                offset += length;
            }
            if (changed)
                v.write(v.frag_bytes(frag), block, whole);
        });
        std::swap(owned, owned_copy);
        rereading = false;
        free(block);
    }

    // A journal kept inside the file system and the quota files kept there are files that no directory
    // names: the superblock does, as the kernel finds them, and their link count of one stands for that.
    void count_superblock_names()
    {
        const auto named = [&](uint64_t n) {
            if (n <= UINT32_MAX && in_use(uint32_t(n)))
                state[n].named++;
        };
        if (sb.fs_journal_version == FS_JOURNAL_VERSION && sb.fs_journal_location == FS_JOURNAL_IN_FILE)
            named(sb.fs_journallocs.inode);
        // A bit of fs_quota_flags for each type, in the order of fs_quotafile.
        if (sb.fs_flags & FS_QUOTA2)
            for (unsigned type = 0; const uint64_t file : sb.fs_quotafile)
                if (sb.fs_quota_flags >> type++ & 1)
                    named(file);
    }

    void check_directories()
    {
        if (!in_use(UFS_ROOT_INO) || (state[UFS_ROOT_INO].mode & TYPE_MASK) != DIRECTORY)
            give_up("the root directory is missing");
        count_superblock_names();
        for (uint32_t n = UFS_ROOT_INO; n < inode_count; n++)
            if (in_use(n) && (state[n].mode & TYPE_MASK) == DIRECTORY)
                check_directory(n);
        check_directory_names();
        for (uint32_t n = UFS_ROOT_INO; n < inode_count; n++) {
            if (!in_use(n) || state[n].named == state[n].links)
                continue;
            if (!state[n].named) {
                report("inode %u is named by no directory\n", n);
                continue;
            }
            // A count that does not fit would be stored cut short, and the inode freed while names remain.
            if (state[n].named > LINK_MAX) {
                report("inode %u: link count %d, named %d times, more than a link count holds\n", n,
                       state[n].links, state[n].named);
                continue;
            }
            report("inode %u: link count %d, named %d times\n", n, state[n].links, state[n].named);
            if (mend("set the link count")) {
                static_cast<ufs1_dinode*>(inode(n))->di_nlink = int16_t(state[n].named);
                state[n].changed = true;
            }
        }
    }

    void write_inodes()
    {
        const size_t size = sb.inode_size();
        for (uint32_t n = 0; n < inode_count; n++) {
            if (!state[n].changed)
                continue;
            // The inode's sector, as a raw device writes whole sectors.
            const int64_t offset = v.frag_bytes(sb.ino_block(n)) + int64_t(sb.ino_offset(n));
            const int64_t sector = offset & -DEV_BSIZE;
            uint8_t buffer[DEV_BSIZE];
            v.read(sector, buffer, sizeof buffer);
            memcpy(buffer + (offset - sector), inode(n), size);
            v.write(sector, buffer, sizeof buffer);
        }
    }

    // Fragments that no file may hold: the boot area and superblocks, records and inodes, and the summary.
    void own_metadata()
    {
        for (uint32_t g = 0; g < sb.fs_ncg; g++) {
            const int64_t start = sb.group_start(g);
            // An old superblock moves the metadata within the group, never past its end.
            if (start + sb.fs_dblkno > sb.group_base(g) + sb.fs_fpg)
                give_up("the superblock's geometry is inconsistent");
            // A short last group's metadata may reach past the end, where no file can be either.
            for (int64_t f = g ? start + sb.fs_sblkno : 0; f < min(start + sb.fs_dblkno, sb.fs_size); f++)
                own(f);
        }
        const int64_t summary = sb.fs_cssize / sb.fs_fsize + (sb.fs_cssize % sb.fs_fsize != 0);
        for (int64_t f = sb.fs_csaddr; f < sb.fs_csaddr + summary; f++)
            own(f);
    }

    size_t owned_bytes() const { return table_bytes((uint64_t(sb.fs_size) + 7) / 8, 1); }
    uint8_t* owned_copy = nullptr;
    bool rereading = false; // the blocks were claimed, and their faults reported, already

    // Whether `bytes` from `offset` lie within a group's record; both come from the disk.
    bool inside_record(uint64_t offset, uint64_t bytes) const
    {
        return offset <= uint64_t(sb.fs_cgsize) && bytes <= uint64_t(sb.fs_cgsize) - offset;
    }

    template <typename T>
    void expect(const char* place, const char* what, T& stored, T counted, bool* changed)
    {
        if (stored == counted)
            return;
        report("%s: %s is %lld, should be %lld\n", place, what, static_cast<long long>(stored),
               static_cast<long long>(counted));
        if (mend("fix it")) {
            stored = counted;
            *changed = true;
        }
    }

    void check_groups()
    {
        auto* record = static_cast<uint8_t*>(allocate(sb.fs_cgsize));
        auto* summary = static_cast<csum*>(allocate(sb.fs_cssize));
        v.read(v.frag_bytes(sb.fs_csaddr), summary, sb.fs_cssize);
        bool summary_changed = false;
        csum_total total{};
        for (uint32_t g = 0; g < sb.fs_ncg; g++) {
            char place[32];
            snprintf(place, sizeof place, "group %u", g);
            v.read(v.frag_bytes(sb.group_record(g)), record, sb.fs_cgsize);
            auto* header = reinterpret_cast<cg*>(record);
            const uint32_t frags =
                g == sb.fs_ncg - 1 ? uint32_t(sb.fs_size - sb.group_base(g)) : uint32_t(sb.fs_fpg);
            const uint64_t cluster_summary_bytes = (uint64_t(sb.fs_contigsumsize) + 1) * sizeof(int32_t);
            const bool clusters_inside =
                sb.fs_contigsumsize <= 0 ||
                (inside_record(header->cg_clsumoff, cluster_summary_bytes) &&
                 inside_record(header->cg_clmapoff, (uint32_t(sb.fs_fpg / sb.fs_frag) + 7) / 8));
            if (!inside_record(header->cg_inomapoff, (sb.fs_ipg + 7) / 8) ||
                !inside_record(header->cg_fragmapoff, (uint32_t(sb.fs_fpg) + 7) / 8) || !clusters_inside)
                give_up("a group's maps lie outside its record");
            uint8_t* inode_map = record + header->cg_inomapoff;
            uint8_t* free_map = record + header->cg_fragmapoff;
            bool changed = false;
            csum counted{};
            for (uint32_t i = 0; i < sb.fs_ipg; i++) {
                const uint32_t n = g * sb.fs_ipg + i;
                const bool used = n < UFS_ROOT_INO || state[n].mode;
                counted.cs_nifree += !used;
                counted.cs_ndir += used && n >= UFS_ROOT_INO && (state[n].mode & TYPE_MASK) == DIRECTORY;
                if (bool(inode_map[i / 8] >> i % 8 & 1) != used) {
                    report("%s: inode %u is %s\n", place, n,
                           used ? "in use but marked free" : "free but marked in use");
                    if (mend("fix the map")) {
                        inode_map[i / 8] ^= uint8_t(1u << i % 8);
                        changed = true;
                    }
                }
            }
            const int64_t base = sb.group_base(g);
            bool map_wrong = false;
            for (uint32_t f = 0; f < frags; f++)
                map_wrong |= bool(free_map[f / 8] >> f % 8 & 1) == owned_bit(base + f);
            if (map_wrong) {
                report("%s: the map of free fragments is wrong\n", place);
                if (mend("rebuild the map")) {
                    for (uint32_t f = 0; f < frags; f++)
                        if (bool(free_map[f / 8] >> f % 8 & 1) == owned_bit(base + f))
                            free_map[f / 8] ^= uint8_t(1u << f % 8);
                    changed = true;
                }
            }
            int32_t runs[FS_MAX_FRAG] = {};
            const uint32_t blocks = frags / sb.fs_frag;
            const auto block_free = [&](uint32_t b) {
                for (int i = 0; i < sb.fs_frag; i++)
                    if (owned_bit(base + b * sb.fs_frag + i))
                        return false;
                return true;
            };
            int32_t* clusters = nullptr;
            if (sb.fs_contigsumsize > 0) {
                const size_t lengths = size_t(sb.fs_contigsumsize) + 1;
                clusters = static_cast<int32_t*>(allocate(lengths * sizeof(int32_t)));
            }
            uint8_t* cluster_map = record + header->cg_clmapoff;
            bool cluster_map_wrong = false;
            int cluster = 0;
            for (uint32_t b = 0; b <= blocks; b++) {
                const bool whole = b < blocks && block_free(b);
                if (b < blocks && whole) {
                    counted.cs_nbfree++;
                } else if (b < blocks) {
                    for (int i = 0, run = 0; i <= sb.fs_frag; i++) {
                        if (i < sb.fs_frag && !owned_bit(base + b * sb.fs_frag + i)) {
                            run++;
                            counted.cs_nffree++;
                        } else if (run) {
                            runs[run]++;
                            run = 0;
                        }
                    }
                }
                if (!clusters)
                    continue;
                cluster_map_wrong |= b < blocks && bool(cluster_map[b / 8] >> b % 8 & 1) != whole;
                if (whole) {
                    cluster++;
                } else if (cluster) {
                    clusters[cluster < sb.fs_contigsumsize ? cluster : sb.fs_contigsumsize]++;
                    cluster = 0;
                }
            }
            if (cluster_map_wrong) {
                report("%s: the map of free clusters is wrong\n", place);
                if (mend("rebuild the map")) {
                    for (uint32_t b = 0; b < blocks; b++)
                        if (bool(cluster_map[b / 8] >> b % 8 & 1) != block_free(b))
                            cluster_map[b / 8] ^= uint8_t(1u << b % 8);
                    changed = true;
                }
            }
            for (int length = 1; length < sb.fs_frag; length++)
                expect(place, "a count of free runs", header->cg_fragruns[length], runs[length], &changed);
            if (clusters) {
                auto* stored = reinterpret_cast<int32_t*>(record + header->cg_clsumoff);
                for (int length = 1; length <= sb.fs_contigsumsize; length++) {
                    int32_t value;
                    memcpy(&value, stored + length, sizeof value);
                    expect(place, "a count of free clusters", value, clusters[length], &changed);
                    memcpy(stored + length, &value, sizeof value);
                }
                free(clusters);
            }
            expect(place, "the count of directories", header->cg_counts.cs_ndir, counted.cs_ndir, &changed);
            expect(place, "the count of free blocks", header->cg_counts.cs_nbfree, counted.cs_nbfree,
                   &changed);
            expect(place, "the count of free inodes", header->cg_counts.cs_nifree, counted.cs_nifree,
                   &changed);
            expect(place, "the count of free fragments", header->cg_counts.cs_nffree, counted.cs_nffree,
                   &changed);
            snprintf(place, sizeof place, "summary of group %u", g);
            csum& kept = summary[g];
            expect(place, "the count of directories", kept.cs_ndir, counted.cs_ndir, &summary_changed);
            expect(place, "the count of free blocks", kept.cs_nbfree, counted.cs_nbfree, &summary_changed);
            expect(place, "the count of free inodes", kept.cs_nifree, counted.cs_nifree, &summary_changed);
            expect(place, "the count of free fragments", kept.cs_nffree, counted.cs_nffree, &summary_changed);
            if (changed)
                v.write(v.frag_bytes(sb.group_record(g)), record, sb.fs_cgsize);
            total.cs_ndir += counted.cs_ndir;
            total.cs_nbfree += counted.cs_nbfree;
            total.cs_nifree += counted.cs_nifree;
            total.cs_nffree += counted.cs_nffree;
        }
        if (summary_changed)
            v.write(v.frag_bytes(sb.fs_csaddr), summary, sb.fs_cssize);
        free(summary);
        free(record);

        bool changed = false;
        csum_total& kept = v.sb.fs_cstotal;
        expect("superblock", "the count of directories", kept.cs_ndir, total.cs_ndir, &changed);
        expect("superblock", "the count of free blocks", kept.cs_nbfree, total.cs_nbfree, &changed);
        expect("superblock", "the count of free inodes", kept.cs_nifree, total.cs_nifree, &changed);
        expect("superblock", "the count of free fragments", kept.cs_nffree, total.cs_nffree, &changed);
        if (!sb.is_ufs2())
            v.sb.fs_old_cstotal = {int32_t(kept.cs_ndir), int32_t(kept.cs_nbfree), int32_t(kept.cs_nifree),
                                   int32_t(kept.cs_nffree)};
        superblock_changed |= changed;
    }

    bool superblock_changed = false;
};

// Whether the volume is mounted for writing: the kernel then keeps the flag itself, and the disk must go on
// saying that it is in use.
bool mounted_writable(const char* device)
{
    int count;
    struct statvfs* mounts = mounted_file_systems(&count);
    scope_exit release([&] { free(mounts); });
    for (int i = 0; i < count; i++) {
        // The raw device /dev/rX is the block device /dev/X.
        static constexpr char DEVICES[] = "/dev/", RAW_DEVICES[] = "/dev/r";
        constexpr size_t block = sizeof DEVICES - 1, raw = sizeof RAW_DEVICES - 1;
        const char* from = mounts[i].f_mntfromname;
        const bool same = strcmp(from, device) == 0 ||
                          (strncmp(device, RAW_DEVICES, raw) == 0 && strncmp(from, DEVICES, block) == 0 &&
                           strcmp(from + block, device + raw) == 0);
        if (same && !(mounts[i].f_flag & MNT_RDONLY))
            return true;
    }
    return false;
}

} // namespace

int main(int argc, char** argv)
{
    for (int option; (option = getopt(argc, argv, "ny")) != -1;) {
        if ((option != 'n' && option != 'y') || answer)
            usage(ARGUMENTS);
        answer = char(option);
    }
    if (argc - optind != 1)
        usage(ARGUMENTS);
    const char* device = raw_device_path(argv[optind]);
    volume v{open(device, answer == 'n' ? O_RDONLY : O_RDWR), device, {}};
    if (v.fd < 0)
        die(device);
    if (!load_superblock(&v))
        give_up("no file system of a known format");
    const fs& sb = v.sb;

    checker check{v, sb, sb.inode_count(), nullptr, nullptr, nullptr};
    check.inodes = static_cast<uint8_t*>(malloc(table_bytes(check.inode_count, sb.inode_size())));
    check.state = static_cast<inode_state*>(calloc(check.inode_count, sizeof(inode_state)));
    check.owned = static_cast<uint8_t*>(calloc(1, check.owned_bytes()));
    check.owned_copy = static_cast<uint8_t*>(calloc(1, check.owned_bytes()));
    if (!check.inodes || !check.state || !check.owned || !check.owned_copy)
        give_up("not enough memory");

    check.own_metadata();
    check.read_inodes();
    check.check_inodes();
    check.check_directories();
    check.write_inodes();
    check.check_groups();

    const bool fixed_all = problems == mended;
    // The flag tells the kernel whether the volume wants checking: while anything is left wrong it does, and
    // once a check has found it sound (after a crash, say) it does not.
    const uint8_t state = mounted_writable(device) ? sb.fs_clean : fixed_all ? FS_IS_CLEAN : FS_NOT_CLEAN;
    if (check.superblock_changed || sb.fs_clean != state) {
        v.sb.fs_clean = state;
        alignas(8) static uint8_t block[SBLOCK_SIZE];
        v.read(sb.fs_sblockloc, block, sb.fs_sbsize);
        memcpy(block, &v.sb, sizeof v.sb);
        v.write(sb.fs_sblockloc, block, sb.fs_sbsize);
    }
    printf("%s: %u problem%s found, %u mended\n", device, problems, problems == 1 ? "" : "s", mended);
    return fixed_all ? 0 : 1;
}

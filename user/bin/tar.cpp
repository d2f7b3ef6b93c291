// tar -c|-t|-x [-v] [-f archive] [file...]: ustar archives. -c writes the files and trees named, -t lists,
// -x extracts (everything, or the names given and what lies below them). Without -f the archive is the
// standard input or output. A member that would land outside the folder is skipped with a message, the
// rest is still extracted, and the exit status is then 1. Owners are not restored, so a set-user-id or
// set-group-id bit is kept only where the file's owner or group is the member's.
#include "abi/device.h"
#include "directory.h"

namespace {

constexpr size_t BLOCK = 512;
constexpr size_t RECORD = 20 * BLOCK; // archives are written in records of twenty blocks
constexpr char REGULAR = '0', HARD_LINK = '1', SYMBOLIC_LINK = '2', CHARACTER = '3', BLOCK_DEVICE = '4',
               DIRECTORY = '5', FIFO = '6';
// Extended headers, for this member or for all that follow: their records are not used here.
constexpr char EXTENDED = 'x', GLOBAL_EXTENDED = 'g';
constexpr char MAGIC[6] = {'u', 's', 't', 'a', 'r', '\0'};
constexpr char VERSION[2] = {'0', '0'};
constexpr size_t NAME_SIZE = 100, PREFIX_SIZE = 155;

struct header {
    char name[100];
    char mode[8];
    char uid[8];
    char gid[8];
    char size[12];
    char mtime[12];
    char checksum[8];
    char type;
    char linkname[100];
    char magic[6];
    char version[2];
    char uname[32];
    char gname[32];
    char devmajor[8];
    char devminor[8];
    char prefix[155];
    char padding[12];
};
static_assert(sizeof(header) == BLOCK);

bool verbose;
bool skipped_unsafe; // some member was left out, so the extraction as a whole failed
int archive;
char record[RECORD];
size_t record_used;

// Writing.

void write_block(const void* block)
{
    memcpy(record + record_used, block, BLOCK);
    record_used += BLOCK;
    if (record_used == RECORD) {
        if (!write_all(archive, record, RECORD))
            die("archive");
        record_used = 0;
    }
}

void octal(char* field, size_t size, unsigned long long value)
{
    // size - 1 digits and a NUL.
    for (size_t i = size - 1; i-- > 0; value >>= 3)
        field[i] = static_cast<char>('0' + (value & 7));
    field[size - 1] = '\0';
}

unsigned checksum_of(const header& h)
{
    const auto* bytes = reinterpret_cast<const unsigned char*>(&h);
    unsigned sum = 0;
    for (size_t i = 0; i < BLOCK; ++i)
        sum += i >= offsetof(header, checksum) && i < offsetof(header, checksum) + sizeof(h.checksum)
                   ? ' '
                   : bytes[i];
    return sum;
}

// Splits a long name into prefix and name at a slash; false if it cannot be stored.
bool store_name(header& h, const char* path)
{
    const size_t length = strlen(path);
    if (length <= NAME_SIZE) {
        memcpy(h.name, path, length);
        return true;
    }
    for (size_t split = length - 1; split > 0; --split) {
        if (path[split] == '/' && split <= PREFIX_SIZE && length - split - 1 <= NAME_SIZE &&
            length - split - 1 > 0) {
            memcpy(h.prefix, path, split);
            memcpy(h.name, path + split + 1, length - split - 1);
            return true;
        }
    }
    return false;
}

struct linked {
    dev_t device;
    ino_t inode;
    char* path;
};
linked* links;
size_t link_count, link_capacity;

const char* earlier_link(const struct stat& st, const char* path)
{
    for (size_t i = 0; i < link_count; ++i)
        if (links[i].device == st.st_dev && links[i].inode == st.st_ino)
            return links[i].path;
    if (link_count == link_capacity) {
        link_capacity = link_capacity ? 2 * link_capacity : 32;
        links = static_cast<linked*>(realloc(links, link_capacity * sizeof(linked)));
    }
    links[link_count++] = {st.st_dev, st.st_ino, strcpy(static_cast<char*>(malloc(strlen(path) + 1)), path)};
    return nullptr;
}

void add(const char* path, const walk_step* above = nullptr)
{
    struct stat st;
    if (lstat(path, &st) != 0)
        return warn(path);
    header h{};
    char name[PATH_MAX + 1];
    snprintf(name, sizeof(name), S_ISDIR(st.st_mode) && path[strlen(path) - 1] != '/' ? "%s/" : "%s", path);
    const char* stored = name[0] == '/' ? name + 1 : name; // names are kept relative
    if (!*stored)
        stored = "./";
    if (!store_name(h, stored))
        return complain(path, "name too long");
    octal(h.mode, sizeof(h.mode), st.st_mode & 07777);
    octal(h.uid, sizeof(h.uid), st.st_uid);
    octal(h.gid, sizeof(h.gid), st.st_gid);
    octal(h.mtime, sizeof(h.mtime), static_cast<unsigned long long>(st.st_mtim.tv_sec));
    memcpy(h.magic, MAGIC, sizeof(MAGIC));
    memcpy(h.version, VERSION, sizeof(VERSION));
    if (const char* user = user_name(st.st_uid))
        strlcpy(h.uname, user, sizeof(h.uname));
    if (const char* group = group_name(st.st_gid))
        strlcpy(h.gname, group, sizeof(h.gname));
    unsigned long long size = 0;
    const char* earlier = !S_ISDIR(st.st_mode) && st.st_nlink > 1 ? earlier_link(st, stored) : nullptr;
    // A link to a name the header cannot hold is stored whole again: cut, the name could be another member's.
    if (earlier && strlen(earlier) > sizeof(h.linkname))
        earlier = nullptr;
    if (earlier) {
        h.type = HARD_LINK;
        strncpy(h.linkname, earlier, sizeof(h.linkname));
    } else if (S_ISREG(st.st_mode)) {
        h.type = REGULAR;
        size = static_cast<unsigned long long>(st.st_size);
    } else if (S_ISDIR(st.st_mode)) {
        h.type = DIRECTORY;
    } else if (S_ISLNK(st.st_mode)) {
        h.type = SYMBOLIC_LINK;
        char target[PATH_MAX];
        const ssize_t length = readlink(path, target, sizeof(target));
        if (length < 0)
            return warn(path);
        // Cut, the link would lead somewhere else.
        if (static_cast<size_t>(length) > sizeof(h.linkname))
            return complain(path, "link target too long");
        memcpy(h.linkname, target, length);
    } else if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) {
        h.type = S_ISCHR(st.st_mode) ? CHARACTER : BLOCK_DEVICE;
        octal(h.devmajor, sizeof(h.devmajor), major(st.st_rdev));
        octal(h.devminor, sizeof(h.devminor), minor(st.st_rdev));
    } else if (S_ISFIFO(st.st_mode)) {
        h.type = FIFO;
    } else {
        dprintf(STDERR, "tar: %s: a socket is not archived\n", path);
        return;
    }
    octal(h.size, sizeof(h.size), size);
    octal(h.checksum, sizeof(h.checksum) - 1, checksum_of(h));
    h.checksum[7] = ' ';
    write_block(&h);
    if (verbose)
        dprintf(STDERR, "a %s\n", stored);

    if (h.type == REGULAR) {
        const int fd = open(path, O_RDONLY);
        if (fd < 0)
            die(path);
        char block[BLOCK];
        for (unsigned long long left = size; left > 0;) {
            memset(block, 0, sizeof(block));
            const size_t wanted = left < BLOCK ? left : BLOCK;
            size_t got = 0;
            while (got < wanted) {
                const ssize_t count = read(fd, block + got, wanted - got);
                if (count <= 0)
                    die(path); // the file shrank: the archive would be wrong
                got += count;
            }
            write_block(block);
            left -= wanted;
        }
        close(fd);
    } else if (h.type == DIRECTORY && !walks_round(above, path, st)) {
        const walk_step here{st.st_dev, st.st_ino, above};
        char** names = nullptr;
        size_t count = 0;
        if (!for_each_entry(path, [&](const dirent& entry) {
                if (is_dot_or_dot_dot(entry.d_name))
                    return;
                char child[PATH_MAX];
                if (!child_path(child, path, entry.d_name))
                    return;
                names = static_cast<char**>(realloc(names, (count + 1) * sizeof(char*)));
                names[count++] = strcpy(static_cast<char*>(malloc(strlen(child) + 1)), child);
            }))
            warn(path);
        char* scratch;
        kheapsort(
            names, count, sizeof(char*),
            [](const void* x, const void* y) {
                return strcmp(*static_cast<char* const*>(x), *static_cast<char* const*>(y));
            },
            &scratch);
        for (size_t i = 0; i < count; ++i) {
            add(names[i], &here);
            free(names[i]);
        }
        free(names);
    }
}

void finish_archive()
{
    const char zeros[BLOCK] = {};
    write_block(zeros);
    write_block(zeros);
    while (record_used)
        write_block(zeros);
}

// Reading.

[[noreturn]] void ends_early(const char* name)
{
    dprintf(STDERR, "tar: %s: the archive ends early\n", name);
    exit(1);
}

// False where the archive ends between blocks; an end inside one is a cut archive.
bool read_block(char* block)
{
    size_t got = 0;
    while (got < BLOCK) {
        const ssize_t count = read(archive, block + got, BLOCK - got);
        if (count < 0)
            die("archive");
        if (count == 0 && got > 0)
            ends_early("archive");
        if (count == 0)
            return false;
        got += count;
    }
    return true;
}

unsigned long long from_octal(const char* field, size_t size)
{
    unsigned long long value = 0;
    size_t i = 0;
    while (i < size && field[i] == ' ')
        ++i;
    for (; i < size && field[i] >= '0' && field[i] <= '7'; ++i)
        value = value * 8 + (field[i] - '0');
    return value;
}

// The member's whole name, from its prefix and name fields.
void full_name(const header& h, char* out, size_t size)
{
    const size_t prefix = strnlen(h.prefix, sizeof(h.prefix));
    const size_t name = strnlen(h.name, sizeof(h.name));
    if (memcmp(h.magic, MAGIC, 5) == 0 && prefix)
        snprintf(out, size, "%.*s/%.*s", static_cast<int>(prefix), h.prefix, static_cast<int>(name), h.name);
    else
        snprintf(out, size, "%.*s", static_cast<int>(name), h.name);
}

bool wanted(const char* name, int count, char** names)
{
    if (count == 0)
        return true;
    for (int i = 0; i < count; ++i) {
        const size_t length = strlen(names[i]);
        if (strncmp(name, names[i], length) == 0 && (name[length] == '\0' || name[length] == '/'))
            return true;
    }
    return false;
}

// A member's path may not leave the folder it is extracted into: not by its words, nor through a symbolic
// link on the way (which an earlier member may have made).
bool safe_path(const char* name)
{
    if (name[0] == '/')
        return false;
    for (const char* at = name; *at;) {
        const char* slash = strchr(at, '/');
        const size_t length = slash ? size_t(slash - at) : strlen(at);
        if (length == 2 && at[0] == '.' && at[1] == '.')
            return false;
        if (!slash)
            break;
        char parent[PATH_MAX];
        snprintf(parent, sizeof(parent), "%.*s", static_cast<int>(slash - name), name);
        struct stat st;
        if (lstat(parent, &st) == 0 && S_ISLNK(st.st_mode))
            return false;
        at = slash + 1;
    }
    return true;
}

void make_parents(char* path)
{
    for (char* slash = path; (slash = strchr(slash + 1, '/'));) {
        *slash = '\0';
        mkdir(path, ACCESSPERMS);
        *slash = '/';
    }
}

void extract(const header& h, char* name, unsigned long long size)
{
    const mode_t mode = static_cast<mode_t>(from_octal(h.mode, sizeof(h.mode)) & 07777);
    const timespec times[2] = {{static_cast<time_t>(from_octal(h.mtime, sizeof(h.mtime))), 0},
                               {static_cast<time_t>(from_octal(h.mtime, sizeof(h.mtime))), 0}};
    char link_target[NAME_SIZE + 1];
    snprintf(link_target, sizeof(link_target), "%.*s",
             static_cast<int>(strnlen(h.linkname, sizeof(h.linkname))), h.linkname);
    size_t length = strlen(name);
    while (length > 1 && name[length - 1] == '/')
        name[--length] = '\0';
    make_parents(name);
    bool made = true;
    switch (h.type) {
    case DIRECTORY:
        if (mkdir(name, mode | S_IRWXU) != 0) {
            // What is there already must be a folder itself, not a link to one elsewhere.
            struct stat st;
            made = errno == EEXIST && lstat(name, &st) == 0 && S_ISDIR(st.st_mode);
            if (!made)
                errno = EEXIST;
        }
        break;
    case SYMBOLIC_LINK:
        unlink(name);
        made = symlink(link_target, name) == 0;
        break;
    case HARD_LINK:
        if (!safe_path(link_target)) {
            dprintf(STDERR, "tar: %s: link outside the archive's folder\n", name);
            skipped_unsafe = true;
            return;
        }
        unlink(name);
        // The target itself may be a symbolic link: the new name is a second name of that link.
        made = linkat(AT_FDCWD, link_target, AT_FDCWD, name, 0) == 0;
        break;
    case CHARACTER:
    case BLOCK_DEVICE:
        made = mknod(name, mode | (h.type == CHARACTER ? S_IFCHR : S_IFBLK),
                     makedev(static_cast<unsigned>(from_octal(h.devmajor, sizeof(h.devmajor))),
                             static_cast<unsigned>(from_octal(h.devminor, sizeof(h.devminor))))) == 0;
        break;
    case FIFO:
        made = mkfifo(name, mode) == 0;
        break;
    default: {
        unlink(name);
        const int fd = open(name, O_WRONLY | O_CREAT | O_TRUNC, mode);
        if (fd < 0)
            warn(name);
        char block[BLOCK];
        for (unsigned long long left = size; left > 0;) {
            if (!read_block(block))
                ends_early(name);
            const size_t used = left < BLOCK ? left : BLOCK;
            if (fd >= 0 && !write_all(fd, block, used))
                die(name);
            left -= used;
        }
        // A file system may only report a write it had deferred when the file is closed.
        if (fd >= 0 && close(fd) != 0)
            warn(name);
        size = 0;
        made = fd >= 0;
    }
    }
    if (!made)
        return warn(name);
    // Neither a symbolic link nor a hard link to one is followed to what it leads to.
    struct stat st;
    if (h.type == SYMBOLIC_LINK || lstat(name, &st) != 0 || S_ISLNK(st.st_mode))
        return;
    // Owners are not restored: a set-id bit for one other than the member's would hand out the rights of
    // whoever extracts.
    mode_t kept = mode;
    if (st.st_uid != from_octal(h.uid, sizeof(h.uid)))
        kept &= ~S_ISUID;
    if (st.st_gid != from_octal(h.gid, sizeof(h.gid)))
        kept &= ~S_ISGID;
    chmod(name, kept);
    utimensat(AT_FDCWD, name, times, 0);
}

void print_listing(const header& h, const char* name, unsigned long long size)
{
    if (!verbose) {
        put_format("%s\n", name);
        return;
    }
    static constexpr const char types[] = "-hlcbdp";
    const char type = h.type >= REGULAR && h.type <= FIFO ? types[h.type - REGULAR] : '-';
    const mode_t mode = static_cast<mode_t>(from_octal(h.mode, sizeof(h.mode)));
    char text[] = "?rwxrwxrwx";
    text[0] = type == 'h' ? '-' : type;
    for (int i = 1; text[i]; ++i)
        if (!(mode & (S_IRUSR >> (i - 1))))
            text[i] = '-';
    put_format("%s %llu/%llu %9llu %s %s", text, from_octal(h.uid, sizeof(h.uid)),
               from_octal(h.gid, sizeof(h.gid)), size,
               format_time(static_cast<time_t>(from_octal(h.mtime, sizeof(h.mtime)))), name);
    if (h.type == SYMBOLIC_LINK || h.type == HARD_LINK)
        put_format(" %s %.*s", h.type == HARD_LINK ? "link to" : "->",
                   static_cast<int>(strnlen(h.linkname, sizeof(h.linkname))), h.linkname);
    put('\n');
}

void read_archive(bool extracting, int count, char** names)
{
    for (;;) {
        header h;
        if (!read_block(reinterpret_cast<char*>(&h)))
            break;
        const auto* bytes = reinterpret_cast<const unsigned char*>(&h);
        bool zero = true;
        for (size_t i = 0; i < BLOCK && zero; ++i)
            zero = bytes[i] == 0;
        if (zero)
            break;
        if (from_octal(h.checksum, sizeof(h.checksum)) != checksum_of(h)) {
            dprintf(STDERR, "tar: a header's checksum is wrong: this is not an archive, or a damaged one\n");
            exit(1);
        }
        char name[PATH_MAX];
        full_name(h, name, sizeof(name));
        unsigned long long size = from_octal(h.size, sizeof(h.size));
        // Only links, devices, folders and fifos have no data; regular files (of type REGULAR or the older
        // NUL) and any type not known here, which is taken for a regular file, have.
        const bool has_data = h.type < HARD_LINK || h.type > FIFO;
        const bool chosen = h.type != EXTENDED && h.type != GLOBAL_EXTENDED && wanted(name, count, names);
        if (chosen && !extracting)
            print_listing(h, name, size);
        if (chosen && extracting) {
            if (!safe_path(name)) {
                dprintf(STDERR, "tar: %s: skipped, since it would land outside this folder\n", name);
                skipped_unsafe = true;
            } else {
                if (verbose)
                    dprintf(STDERR, "x %s\n", name);
                extract(h, name, has_data ? size : 0);
                size = has_data ? 0 : size;
                continue;
            }
        }
        char block[BLOCK];
        for (unsigned long long blocks = has_data ? (size + BLOCK - 1) / BLOCK : 0; blocks > 0; --blocks)
            if (!read_block(block))
                ends_early(name);
    }
}

} // namespace

int main(int argc, char** argv)
{
    constexpr char USAGE[] = "-c|-t|-x [-v] [-f archive] [file...]";
    char mode = 0;
    const char* file = nullptr;
    // The first word may carry the letters without a dash, as in "tar cvf out.tar dir".
    if (argc > 1 && argv[1][0] != '-') {
        static char dashed[64];
        snprintf(dashed, sizeof(dashed), "-%s", argv[1]);
        argv[1] = dashed;
    }
    for (int option; (option = getopt(argc, argv, "ctxvf:")) != -1;) {
        switch (option) {
        case 'c':
        case 't':
        case 'x':
            if (mode && mode != option)
                usage(USAGE);
            mode = static_cast<char>(option);
            break;
        case 'v':
            verbose = true;
            break;
        case 'f':
            file = optarg;
            break;
        default:
            usage(USAGE);
        }
    }
    if (!mode || (mode == 'c' && optind == argc))
        usage(USAGE);
    const bool to_standard = !file || strcmp(file, "-") == 0;
    if (mode == 'c') {
        archive = to_standard ? STDOUT : open(file, O_WRONLY | O_CREAT | O_TRUNC, 0666);
        if (archive < 0)
            die(file);
        for (int i = optind; i < argc; ++i)
            add(argv[i]);
        finish_archive();
        if (!to_standard && close(archive) != 0)
            die(file);
    } else {
        archive = to_standard ? STDIN : open(file, O_RDONLY);
        if (archive < 0)
            die(file);
        read_archive(mode == 'x', argc - optind, argv + optind);
    }
    return flush_output() && !skipped_unsafe ? exit_status() : 1;
}

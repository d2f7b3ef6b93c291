// model OPTIONS SEED STEPS: changes the volume at random, and compares it with a model in memory. With the
// options "tmpfs" the volume is a memory file system, which must give back all it took once emptied; with
// "puffs", "puffs-uncached" or "puffs-direct" it is served by a program that keeps it in memory, through the
// page cache, without it, or with the direct I/O that the server asks for at each open.
#include "abi/mman.h"
#include "abi/tmpfs.h"
#include "puffs/server.h"
#include "volume.h"

namespace {

// A file has data in two windows, with a hole between them. With 4096-byte blocks the second straddles the
// start of the double indirect blocks of UFS1.
constexpr size_t NEAR = 120 * 1024, FAR = 40 * 1024;
constexpr off_t FAR_START = (12 + 1024) * 4096 - FAR / 2;
constexpr int DIRECTORIES = 3, NAMES = 24;

struct file_model {
    int links;
    off_t size;
    char bytes[NEAR + FAR];

    static size_t index(off_t offset) { return offset < FAR_START ? offset : offset - FAR_START + NEAR; }
};

file_model* names[NAMES];
char buffer[NEAR];
constinit test_random chance(0);
bool mapping = true; // whether files may be written through a mapping

struct path_of {
    char text[128];
    explicit path_of(int name)
    {
        snprintf(text, sizeof text, "d%d/%0*d", name % DIRECTORIES, 1 + 4 * name, name);
    }
    operator const char*() const { return text; }
};

void rebind(int name, file_model* file)
{
    if (file)
        file->links++;
    if (file_model* old = std::exchange(names[name], file); old && --old->links == 0)
        free(old);
}

// Small numbers are the likelier, so that files often end in fragments.
size_t skewed(size_t limit) { return chance.below(limit) >> chance.below(6); }

off_t pick_offset(size_t* room)
{
    const bool far = chance.below(12) == 0;
    const size_t offset = far ? chance.below(FAR) : skewed(NEAR);
    *room = (far ? FAR : NEAR) - offset;
    return far ? FAR_START + offset : offset;
}

void compare_range(int fd, const file_model* file, off_t start, size_t length)
{
    const size_t expected = clamp<off_t>(file->size - start, 0, length);
    CHECK_EQ(pread(fd, buffer, length, start), expected);
    CHECK(memcmp(buffer, file->bytes + file->index(start), expected) == 0);
}

void compare(int name)
{
    const file_model* file = names[name];
    struct stat status;
    if (!file)
        return CHECK_ERROR(stat(path_of(name), &status), ENOENT);
    const int fd = CHECK_OK(open(path_of(name), O_RDONLY));
    CHECK_OK(fstat(fd, &status));
    CHECK_EQ(status.st_size, file->size);
    CHECK_EQ(status.st_nlink, file->links);
    compare_range(fd, file, 0, NEAR);
    compare_range(fd, file, FAR_START, FAR);
    close(fd);
}

void write_somewhere(int fd, file_model* file, bool mapped)
{
    size_t room;
    const off_t offset = chance.below(3) == 0 && file->size < NEAR ? (room = NEAR - file->size, file->size)
                                                                   : pick_offset(&room);
    const size_t length = 1 + skewed(min<size_t>(room, 40000));
    char* bytes = file->bytes + file->index(offset);
    fill_pattern(bytes, length, chance.next());
    file->size = max<off_t>(file->size, offset + length);
    if (!mapped)
        return CHECK_EQ(pwrite(fd, bytes, length, offset), length);

    CHECK_OK(ftruncate(fd, file->size));
    const size_t skipped = offset % 4096;
    void* map =
        CHECK_OK(mmap(nullptr, skipped + length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, offset - skipped));
    memcpy(static_cast<char*>(map) + skipped, bytes, length);
    CHECK_OK(munmap(map, skipped + length));
}

void change_contents(int name)
{
    if (!names[name])
        rebind(name, static_cast<file_model*>(calloc(1, sizeof(file_model))));
    file_model* file = names[name];
    const int fd = CHECK_OK(open(path_of(name), O_CREAT | O_RDWR, 0644));
    if (const int how = chance.below(8); how < 6) {
        write_somewhere(fd, file, how == 0 && mapping);
    } else {
        size_t room;
        file->size = pick_offset(&room);
        CHECK_OK(ftruncate(fd, file->size));
        memset(file->bytes + file->index(file->size), 0, sizeof file->bytes - file->index(file->size));
    }
    if (chance.below(10) == 0)
        CHECK_OK(fsync(fd));
    close(fd);
}

void expect(int result, int error) { error ? CHECK_ERROR(result, error) : CHECK_EQ(result, 0); }

// A directory with a file and a link in it moves about.
void move_directory(bool remove)
{
    static int home = -1;
    char from[16], to[16];
    snprintf(from, sizeof from, "d%d/box", home);
    snprintf(to, sizeof to, "d%d/box", chance.below(DIRECTORIES));
    if (home < 0) {
        CHECK_OK(mkdir(to, 0755));
        CHECK_OK(symlink(numbered("%0150d", 1) + chance.below(150), numbered("d%c/box/link", to[1])));
    } else if (remove) {
        CHECK_ERROR(rmdir(from), ENOTEMPTY);
        CHECK_OK(unlink(numbered("d%d/box/link", home)));
        CHECK_OK(rmdir(from));
    } else {
        CHECK_OK(rename(from, to));
    }
    home = home >= 0 && remove ? -1 : to[1] - '0';
}

void step()
{
    const int name = chance.below(NAMES), other = chance.below(NAMES), what = chance.below(20);
    file_model* file = names[name];
    if (what < 11) {
        change_contents(name);
    } else if (what < 13) {
        expect(unlink(path_of(name)), file ? 0 : ENOENT);
        rebind(name, nullptr);
    } else if (what < 14) {
        expect(link(path_of(name), path_of(other)), !file ? ENOENT : names[other] ? EEXIST : 0);
        if (!names[other])
            rebind(other, file);
    } else if (what < 16 && (!file || file != names[other])) {
        expect(rename(path_of(name), path_of(other)), file ? 0 : ENOENT);
        if (file) {
            rebind(other, file);
            rebind(name, nullptr);
        }
    } else if (what < 18) {
        move_directory(chance.below(3) == 0);
    } else {
        compare(name);
    }
}

// Limited below the machine's memory, so that its free counts do not follow the page cache. Files are charged
// by their length, holes included, so the limit leaves room for every name to reach the far window.
void enter_memory_volume()
{
    constexpr int64_t LIMIT = 104 << 20;
    tmpfs_args args{};
    args.ta_version = TMPFS_ARGS_VERSION;
    args.ta_size_max = LIMIT;
    args.ta_root_mode = 0755;
    CHECK_OK(mount(MOUNT_TMPFS, VOLUME, 0, &args, sizeof args));
    CHECK_OK(chdir(VOLUME));
}

pid_t server;

void enter_served_volume(const char* options)
{
    memory_server::faults behaviour;
    behaviour.direct_io = strcmp(options, "puffs-direct") == 0;
    const uint32_t flags = strcmp(options, "puffs-uncached") == 0 ? PUFFS_MOUNT_NO_PAGE_CACHE : 0;
    mapping = !(flags & PUFFS_MOUNT_NO_PAGE_CACHE);
    server = memory_server::serve_in_child(VOLUME, flags, behaviour);
    CHECK_OK(chdir(VOLUME));
}

void empty_volume()
{
    for (int name = 0; name < NAMES; name++) {
        expect(unlink(path_of(name)), names[name] ? 0 : ENOENT);
        rebind(name, nullptr);
    }
    for (int i = 0; i < DIRECTORIES; i++) {
        unlink(numbered("d%d/box/link", i));
        rmdir(numbered("d%d/box", i));
        CHECK_OK(rmdir(numbered("d%d", i)));
    }
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 4)
        usage("options seed steps");
    chance = test_random(number_argument(argv[2]));
    const bool served = strncmp(argv[1], "puffs", 5) == 0;
    const bool in_memory = served || strcmp(argv[1], MOUNT_TMPFS) == 0; // no remount keeps what these hold
    if (served)
        enter_served_volume(argv[1]);
    else if (in_memory)
        enter_memory_volume();
    else if (strcmp(argv[1], MOUNT_LFS) == 0)
        log_structured_volume = true, enter_volume();
    else
        enter_volume(mount_flags(argv[1]));
    const struct statvfs before = volume_counts();
    for (int i = 0; i < DIRECTORIES; i++)
        CHECK_OK(mkdir(numbered("d%d", i), 0755));

    for (int i = 1, steps = number_argument(argv[3]); i <= steps; i++) {
        check_context("step %d", i);
        step();
        if (i % 200 == 0 || i == steps) {
            if (!in_memory)
                remount_volume();
            for (int name = 0; name < NAMES; name++)
                compare(name);
        }
    }
    if (in_memory) {
        check_context("emptied");
        empty_volume();
        const struct statvfs after = volume_counts();
        CHECK_EQ(after.f_bfree, before.f_bfree);
        CHECK_EQ(after.f_ffree, before.f_ffree);
        CHECK_EQ(after.f_files, before.f_files);
    }
    leave_volume();
    if (served)
        CHECK_CHILD(server);
    return 0;
}

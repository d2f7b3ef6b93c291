// snapshots COMMAND...: snapshots of a volume that is mounted already. Each command has one number.
//
//     write N    brings the files to generation N, by overwriting, replacing and removing
//     take N     makes the file snapshotN a snapshot, while a file without a name is open
//     verify N   mounts that snapshot, which must show generation N
//     export N   copies its image to /imageN
//     crowd N    tries to take one on a full disk, with a little more room each time
//     flood N    overwrites N MB under a snapshot without a name, by one write and through a mapping
#include "abi/fss.h"
#include "abi/mman.h"
#include "volume.h"

// Tests snapshots of a live volume whose whole contents follow by arithmetic from a generation
// number, so a later run can judge a snapshot without any record of what was written.
// write_generation changes the live files, while the other commands tie a snapshot file to the
// /dev/rfss0 descriptor through attach or an ioctl of their own. While that descriptor is
// attached, the old state can be mounted from /dev/fss0 or read raw, and detach ends it. main goes
// to the volume first, because the relative names need it, then runs the commands in the order
// given.
static constexpr unsigned FILES = 12;
static constexpr char VIEW[] = "/tmp/view";

// Multiples of three keep their size; the others halve when generation + file is odd: file 2 has
// 10300 bytes in generation 0 and 5150 in generation 1.
static size_t size_of(unsigned file, unsigned generation)
{
    return (file * file * 2500 + 300) / (file % 3 == 0 ? 1 : 1 + (generation + file) % 2);
}

static bool exists(unsigned file, unsigned generation) { return (file + generation) % 5 != 0; }
// Files 3, 7 and 11 keep their seed in each generation, so 7 and 11 change only in length.
static uint32_t seed_of(unsigned file, unsigned generation) { return file % 4 == 3 ? file : generation; }

static void write_generation(unsigned generation)
{
    for (unsigned file = 0; file < FILES; file++) {
        const char* path = numbered("file%u", file);
        // Files 1, 4, 7 and 10 are made anew each time, the rest overwritten in place. A name that
        // does not exist yet is no error here.
        if (!exists(file, generation) || file % 3 == 1)
            unlink(path);
        if (!exists(file, generation))
            continue;
        const size_t size = size_of(file, generation);
        void* bytes = malloc(size);
        fill_pattern(bytes, size, seed_of(file, generation));
        const int fd = CHECK_OK(open(path, O_CREAT | O_WRONLY, 0644));
        CHECK_EQ(write(fd, bytes, size), size);
        // The open does not truncate, so a file that shrinks would keep its old tail.
        CHECK_OK(ftruncate(fd, size));
        close(fd);
        free(bytes);
    }
}

// The same request turns an ordinary file into a snapshot, as in take, and attaches an existing
// one, as in verify.
static int attach(unsigned number)
{
    const int device = CHECK_OK(open("/dev/rfss0", O_RDWR));
    fss_create_request request = {VOLUME, numbered("/mnt/snapshot%u", number), 0, 0};
    CHECK_OK(ioctl(device, FSSIOC_CREATE, &request));
    return device;
}

static void detach(int device)
{
    CHECK_OK(ioctl(device, FSSIOC_DELETE, nullptr));
    close(device);
}

static void take(unsigned number)
{
    write_pattern("short", 20500, 1);
    write_pattern("long", 150000, 1);
    const int nameless[] = {CHECK_OK(open("short", O_RDONLY)), CHECK_OK(open("long", O_RDONLY))};
    CHECK_OK(unlink("short"));
    CHECK_OK(unlink("long"));

    write_text(numbered("snapshot%u", number), "to be discarded");
    detach(attach(number));
    // The file stays protected after the detach.
    CHECK_ERROR(open(numbered("snapshot%u", number), O_WRONLY), EPERM);
    for (int fd : nameless)
        close(fd);
}

static void verify(unsigned generation)
{
    const int device = attach(generation);
    // The directory may be left from an earlier command, so the result is ignored.
    mkdir(VIEW, 0755);
    CHECK_OK(mount_ffs("/dev/fss0", VIEW, MNT_RDONLY));
    for (unsigned file = 0; file < FILES; file++) {
        check_context("file %u of generation %u", file, generation);
        const char* path = numbered("/tmp/view/file%u", file);
        if (exists(file, generation))
            CHECK(holds_pattern(path, size_of(file, generation), seed_of(file, generation)));
        else
            CHECK_ERROR(access(path, F_OK), ENOENT);
    }
    CHECK_OK(unmount(VIEW, 0));
    detach(device);
}

static void export_image(unsigned number)
{
    const int device = attach(number);
    CHECK(copy_stream(device, CHECK_OK(open(numbered("/image%u", number), O_CREAT | O_WRONLY, 0644))));
    detach(device);
}

static void crowd(unsigned number)
{
    // This points into the static text of numbered, and the request below keeps it, so numbered
    // must not be called again before the unlink.
    const char* path = numbered("/mnt/snapshot%u", number);
    write_text(path, "");
    static char block[8192];
    const int ballast = CHECK_OK(open("ballast", O_WRONLY | O_APPEND));
    while (write(ballast, block, sizeof block) > 0) {
    }

    const int device = CHECK_OK(open("/dev/rfss0", O_RDWR));
    fss_create_request request = {VOLUME, path, 0, 0};
    int failures = 0;
    // Each refusal must leave the file empty, without blocks or flags; then 8192 bytes of ballast
    // are given back for the next try.
    for (; ioctl(device, FSSIOC_CREATE, &request) != 0; failures++) {
        CHECK_EQ(errno, ENOSPC);
        struct stat status;
        CHECK_OK(stat(path, &status));
        CHECK(status.st_size == 0 && status.st_blocks == 0 && status.st_flags == 0);
        CHECK_OK(ftruncate(ballast, lseek(ballast, 0, SEEK_END) - sizeof block));
    }
    // So even the sixth try, with 40960 bytes given back, must fail.
    CHECK(failures > 5);
    detach(device);
    CHECK_OK(unlink(path));
}

static void flood(unsigned megabytes)
{
    const size_t size = megabytes << 20, half = size / 2;
    const int fd = CHECK_OK(open("large", O_CREAT | O_RDWR, 0644));
    CHECK_OK(ftruncate(fd, size));
    char* map = static_cast<char*>(CHECK_OK(mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0)));
    fill_pattern(map, size, 1);

    write_text("snapshot0", "");
    const int device = attach(0);
    CHECK_OK(unlink("snapshot0"));
    fill_pattern(map, half, 2);
    // The source is the mapping of the very file being written. It starts at the pattern's
    // beginning, so the second half is checked from offset 0 too.
    CHECK_EQ(pwrite(fd, map, half, half), half);
    CHECK_OK(fsync(fd));
    CHECK(has_pattern(map + half, half, 2));

    mkdir(VIEW, 0755);
    CHECK_OK(mount_ffs("/dev/fss0", VIEW, MNT_RDONLY));
    const int old = CHECK_OK(open("/tmp/view/large", O_RDONLY));
    static char piece[65536];
    for (size_t offset = 0; offset < size; offset += sizeof piece) {
        CHECK_EQ(CHECK_OK(read(old, piece, sizeof piece)), sizeof piece);
        // The snapshot must still show seed 1 throughout, in both halves.
        CHECK(has_pattern(piece, sizeof piece, 1, offset));
    }
    close(old);
    CHECK_OK(unmount(VIEW, 0));
    detach(device);
}

int main(int argc, char** argv)
{
    static constexpr struct {
        const char* name;
        void (*run)(unsigned);
    } commands[] = {{"write", write_generation}, {"take", take},   {"verify", verify},
                    {"export", export_image},    {"crowd", crowd}, {"flood", flood}};

    CHECK_OK(chdir(VOLUME));
    for (int i = 1; i + 1 < argc; i += 2) {
        const auto* command = commands;
        // The check comes before the next comparison, so an unknown name stops here and not beyond
        // the table.
        while (strcmp(command->name, argv[i]) != 0)
            CHECK(++command != commands + countof(commands));
        command->run(number_argument(argv[i + 1]));
    }
    return 0;
}

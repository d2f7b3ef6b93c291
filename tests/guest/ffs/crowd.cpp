// crowd SEED STEPS [snapshots]: several processes change the same few names of a mounted volume at once.
// What a step answers depends on the others, but it must not be an error of the disk, and nothing may hang.
#include "abi/fss.h"
#include "abi/mman.h"
#include "directory.h"
#include "volume.h"

static constexpr int WORKERS = 5;
static char buffer[70000];

struct random_path {
    char text[16] = ".";

    explicit random_path(test_random& chance)
    {
        for (int depth = 1 + chance.below(3), at = 1; depth > 0; depth--) {
            text[at++] = '/';
            text[at++] = depth > 1 ? 'a' + chance.below(2) : 'a' + chance.below(5);
        }
    }
    operator const char*() const { return text; }
};

static int use_file(test_random& chance, const char* path)
{
    const int fd = open(path, O_CREAT | O_RDWR, 0666);
    if (fd < 0)
        return -1;
    scope_exit close_it([fd] { close(fd); });
    const off_t offset = chance.below(400000) >> chance.below(8);
    const size_t length = 1 + (chance.below(sizeof buffer) >> chance.below(6));
    switch (chance.below(8)) {
    case 0:
        return ftruncate(fd, offset);
    case 1:
        return pread(fd, buffer, length, offset);
    case 2:
        return fsync(fd);
    case 3: { // through the kernel, so that a file cut short meanwhile gives an error and no signal
        void* map = CHECK_OK(mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, offset & -4096));
        const int zeros = CHECK_OK(open("/dev/zero", O_RDONLY));
        read(zeros, map, length);
        close(zeros);
        return munmap(map, length);
    }
    case 4:
        unlink(path);
        [[fallthrough]];
    default:
        return pwrite(fd, buffer, length, offset);
    }
}

static int step(test_random& chance)
{
    const random_path path(chance), other(chance);
    switch (chance.below(14)) {
    case 0:
    case 1:
        return mkdir(path, 0777);
    case 2:
        return rmdir(path);
    case 3:
        return unlink(path);
    case 4:
    case 5:
        return rename(path, other);
    case 6:
        return link(path, other);
    case 7:
        return for_each_entry(path, [](const dirent&) {}) ? 0 : -1;
    case 8:
        return chance.below(8) == 0 ? sync() : chown(path, chance.below(4), chance.below(4));
    default:
        return use_file(chance, path);
    }
}

// Keeps two at a time, and leaves them.
static void take_snapshots()
{
    const int device = CHECK_OK(open("/dev/rfss0", O_RDWR));
    for (unsigned i = 0; i < 5; i++) {
        sleep_ms(1500);
        fss_create_request request = {VOLUME, numbered("/mnt/snapshot%u", i % 2), 0, 0};
        unlink(request.backing_store);
        write_text(request.backing_store, "");
        CHECK_OK(ioctl(device, FSSIOC_CREATE, &request));
        CHECK_OK(ioctl(device, FSSIOC_DELETE, nullptr));
    }
}

int main(int argc, char** argv)
{
    if (argc < 3)
        usage("seed steps [snapshots]");
    CHECK_OK(chdir(VOLUME));
    umask(0);
    fill_pattern(buffer, sizeof buffer, 1);
    pid_t workers[WORKERS];
    for (int i = 0; i < WORKERS; i++) {
        workers[i] = spawn([=] {
            test_random chance(number_argument(argv[1]) * WORKERS + i);
            for (int left = number_argument(argv[2]); left > 0; left--)
                CHECK(step(chance) >= 0 || errno != EIO);
        });
    }
    if (argc > 3)
        take_snapshots();
    for (pid_t worker : workers)
        CHECK_CHILD(worker);
    return 0;
}

// setid_writes SEED COUNT: a user who may write a root-owned set-id file changes its contents or its size,
// each time in a way and with sizes that the seed chooses; afterwards the file must have lost both set-id
// bits. Root, who may keep them, makes the same changes and keeps them.
#include "abi/mman.h"
#include "abi/uio.h"
#include "check.h"

static constexpr uid_t WRITER = 1000;
static constexpr const char* FILE_NAME = "/tmp/setid-target";
static constexpr mode_t SET_IDS = S_ISUID | S_ISGID;
static constexpr size_t PAGE = 4096;

static test_random dice(0);
static char data[4 * PAGE];

// Never 0, since an empty write changes nothing and need not clear the bits. Three in four are up
// to 16384 bytes, the rest 1 to 8.
static size_t some_size() { return dice.below(4) ? dice.below(sizeof(data)) + 1 : dice.below(8) + 1; }

// Only the first letter of the way's name selects the case, so the names in WAYS must keep
// different initials; "mapping" takes the default.
static void change(const char* how, int fd)
{
    const size_t size = some_size();
    // With an offset up to 16383, a write may also run past the end and make the file grow.
    const off_t at = dice.below(2) ? 0 : dice.below(4 * PAGE);
    switch (*how) {
    case 'w':
        CHECK_EQ(pwrite(fd, data, size, at), size);
        return;
    case 'v': {
        // A size of 5 splits into 2 and 3; a size of 1 leaves the first piece empty.
        const iovec pieces[] = {{data, size / 2}, {data + size / 2, size - size / 2}};
        CHECK_EQ(lseek(fd, at, SEEK_SET), at);
        CHECK_EQ(writev(fd, pieces, 2), size);
        return;
    }
    case 't':
        CHECK_OK(ftruncate(fd, dice.below(3) == 0 ? 4 * PAGE : at)); // to the same size, more or less
        return;
    case 'o':
        CHECK_OK(close(CHECK_OK(open(FILE_NAME, O_WRONLY | O_TRUNC))));
        return;
    case 'a': {
        const int appender = CHECK_OK(open(FILE_NAME, O_WRONLY | O_APPEND));
        CHECK_EQ(write(appender, data, size), size);
        CHECK_OK(close(appender));
        return;
    }
    default: {
        char* page =
            static_cast<char*>(CHECK_OK(mmap(nullptr, PAGE, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0)));
        page[dice.below(PAGE)] = char(dice.next());
        // Half the time nothing asks for the page to be written back, and the bits must be gone
        // all the same.
        if (dice.below(2))
            CHECK_OK(msync(page, PAGE, MS_SYNC));
        CHECK_OK(munmap(page, PAGE));
        return;
    }
    }
}

static mode_t mode_of(const char* path)
{
    struct stat status;
    CHECK_OK(stat(path, &status));
    return status.st_mode;
}

int main(int, char** argv)
{
    static constexpr const char* WAYS[] = {"write",           "vector write", "truncate",
                                           "open truncating", "append",       "mapping"};
    dice = test_random(number_argument(argv[1]));
    const unsigned count = number_argument(argv[2]);
    fill_pattern(data, sizeof(data), 1);
    unsigned cleared = 0;
    for (unsigned i = 0; i < count; i++) {
        const char* how = WAYS[dice.below(countof(WAYS))];
        const bool as_root = dice.below(4) == 0;
        check_context("change %u, %s%s", i, how, as_root ? ", as root" : "");
        write_file(FILE_NAME, data, 4 * PAGE, 0600);
        // Done after the contents are written, so that writing cannot disturb the bits. The 0777
        // part is what lets WRITER open a file that root owns.
        CHECK_OK(chmod(FILE_NAME, 06777));
        // The child draws from its own copy of the dice. Without a new seed it would repeat the
        // draws that the parent makes for the next change.
        const uint32_t seed = dice.next();
        CHECK_CHILD(spawn([&] {
            dice = test_random(seed);
            if (!as_root)
                become_user(WRITER);
            const int fd = CHECK_OK(open(FILE_NAME, O_RDWR));
            change(how, fd);
            CHECK_OK(close(fd));
        }));
        const mode_t mode = mode_of(FILE_NAME);
        CHECK_EQ(mode & SET_IDS, as_root ? SET_IDS : 0);
        // Losing the set-id bits must not cost any ordinary permission.
        CHECK_EQ(mode & ACCESSPERMS, 0777);
        cleared += !as_root;
        CHECK_OK(unlink(FILE_NAME));
    }
    printf("%u changes, %u by the user\n", count, cleared);
    return 0;
}

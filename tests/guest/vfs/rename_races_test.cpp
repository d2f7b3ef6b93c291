// Processes rename, remove and make the same names at once. Any call may fail; the tree must stay a tree.
#include "abi/mount.h"
#include "abi/stat.h"
#include "abi/statvfs.h"
#include "abi/tmpfs.h"
#include "check.h"

constexpr unsigned STEPS = 1500, MOST_DEPTH = 32; // renames nest directories, but only so far

static void meddle(uint32_t seed)
{
    static const char* const names[] = {"a", "b", "d/a", "d/b", "e/a", "d", "e", "d/e", "e/d"};
    test_random random(seed);
    const auto any = [&] { return names[random.below(countof(names))]; };
    for (unsigned step = 0; step < STEPS; step++) {
        const char* name = any();
        switch (random.below(8)) {
        case 0 ... 2:
            rename(name, any());
            break;
        case 3:
            unlink(name);
            break;
        case 4:
            rmdir(name);
            break;
        case 5:
            mkdir(name, 0755);
            break;
        case 6:
            link(name, any());
            break;
        default:
            close(open(name, O_CREAT | O_WRONLY, 0644));
        }
    }
}

// Counts the directories below `path` (itself too), checking each one's link count and its way back up.
static unsigned walk(const char* path, const struct stat& parent, unsigned depth)
{
    check_context("%s", path);
    CHECK(depth < MOST_DEPTH);
    struct stat own, up;
    CHECK_OK(lstat(path, &own));
    char dots[PATH_MAX];
    snprintf(dots, sizeof(dots), "%s/..", path);
    CHECK_OK(lstat(dots, &up));
    CHECK_EQ(up.st_ino, parent.st_ino);

    unsigned directories = 1, below = 0;
    for (const char* child : {"a", "b", "d", "e"}) {
        char inner[PATH_MAX];
        snprintf(inner, sizeof(inner), "%s/%s", path, child);
        struct stat status;
        if (lstat(inner, &status) != 0)
            continue;
        if (S_ISDIR(status.st_mode)) {
            below++;
            directories += walk(inner, own, depth + 1);
        }
    }
    check_context("%s", path);
    CHECK_EQ(own.st_nlink, 2 + below);
    return directories;
}

// Only the names above are ever made, at any depth.
static void remove_tree(const char* path)
{
    for (const char* child : {"a", "b", "d", "e"}) {
        char inner[PATH_MAX];
        snprintf(inner, sizeof(inner), "%s/%s", path, child);
        if (unlink(inner) != 0 && errno == EPERM)
            remove_tree(inner);
    }
    check_context("%s", path);
    CHECK_OK(rmdir(path));
}

static uint64_t files_in_use()
{
    struct statvfs counts;
    CHECK_OK(statvfs1(".", &counts, ST_WAIT));
    return counts.f_files - counts.f_ffree;
}

// On the disk and in a memory file system.
TEST(renames_against_removals_keep_a_tree)
{
    constexpr unsigned PROCESSES = 3, SEEDS = 4;
    tmpfs_args memory{};
    memory.ta_version = TMPFS_ARGS_VERSION;
    memory.ta_root_mode = 0777;
    CHECK_OK(mkdir("memory", 0755));
    CHECK_OK(mount(MOUNT_TMPFS, "memory", 0, &memory, sizeof memory));

    for (const char* place : {".", "memory"}) {
        CHECK_OK(chdir(place));
        const uint64_t files_before = files_in_use();
        for (unsigned seed = 0; seed < SEEDS; seed++) {
            check_context("%s, seed %u", place, seed);
            CHECK_OK(mkdir("top", 0755));
            CHECK_OK(chdir("top"));
            pid_t children[PROCESSES];
            for (unsigned i = 0; i < PROCESSES; i++)
                children[i] = spawn([=] { meddle(seed * PROCESSES + i); });
            for (const pid_t child : children)
                CHECK_CHILD(child);
            CHECK_OK(chdir(".."));
            struct stat here;
            CHECK_OK(lstat(".", &here));
            walk("top", here, 0);
            remove_tree("top");
            // A file or directory renamed into a directory that was removed meanwhile would be lost here.
            check_context("%s, seed %u", place, seed);
            CHECK_EQ(files_in_use(), files_before);
        }
        CHECK_OK(chdir(strcmp(place, ".") == 0 ? "." : ".."));
    }
    CHECK_OK(unmount("memory", 0));
}

// Who may do what to a file.
#include "abi/acl.h"
#include "abi/mman.h"
#include "files.h"

// Sets up files with known owners and modes as root, then tries calls on them through as_user and
// compares the errors with what the mode, ownership or flags allow. The user numbers double as
// group numbers: the tests count on as_user putting a user in the group of the same number, which
// is why "member" gets the group's rights on a file from make_owned, and "stranger" those of
// others.
constexpr uid_t owner = 100, member = 101, stranger = 102;
constexpr gid_t group = member;
// As an owner or group this is all ones, which tells chown to leave that one as it is.
constexpr uid_t unchanged = -1;

// The owner is set before the mode because chown clears the set-user-id bit, which a mode such as
// 06777 would then lose. The text is 4 bytes long, which the truncation to the same size below
// relies on.
static void make_owned(const char* path, mode_t mode)
{
    write_text(path, "text");
    CHECK_OK(chown(path, owner, group));
    CHECK_OK(chmod(path, mode));
}

TEST(one_class_of_the_mode_decides)
{
    // Classes are not added up: with 0077 the owner gets nothing although everybody else gets
    // everything. Root reads and writes whatever the mode is, but may execute only if at least one
    // execute bit is set, hence the difference between 0000 and 0010.
    const struct {
        mode_t mode;
        uid_t who;
        int granted;
    } cases[] = {
        {0751, owner, R_OK | W_OK | X_OK},
        {0751, member, R_OK | X_OK},
        {0751, stranger, X_OK},
        {0077, owner, 0},
        {0707, member, 0},
        {0772, stranger, W_OK},
        {0000, 0, R_OK | W_OK},
        {0010, 0, R_OK | W_OK | X_OK},
    };
    for (const auto& row : cases) {
        check_context("mode %o, user %u", row.mode, row.who);
        make_owned("file", row.mode);
        as_user(row.who, [&] {
            for (int right : {R_OK, W_OK, X_OK})
                CHECK_EQ(outcome(access("file", right)), row.granted & right ? 0 : EACCES);
            CHECK_EQ(try_open("file", O_RDONLY), row.granted & R_OK ? 0 : EACCES);
            CHECK_EQ(try_open("file", O_WRONLY), row.granted & W_OK ? 0 : EACCES);
        });
    }
}

// The name is in the cache by then, which must not get around the check.
TEST(closing_a_directory_takes_effect_at_once)
{
    make_tree({"dir/", "dir/file"});
    as_user(stranger, [] { CHECK_EQ(try_open("dir/file", O_RDONLY), 0); });
    // Others keep the right to read the directory but lose the right to search it, and walking
    // through it needs the latter.
    CHECK_OK(chmod("dir", 0744));
    as_user(stranger, [] {
        CHECK_EQ(try_open("dir/file", O_RDONLY), EACCES);
        CHECK_ERROR(mkdir("dir/new", 0755), EACCES);
    });
}

TEST(sticky_directory)
{
    CHECK_OK(chmod(".", 01777));
    make_owned("file", 0666);
    as_user(stranger, [] {
        write_text("own", "");
        CHECK_ERROR(unlink("file"), EPERM);
        CHECK_ERROR(rename("file", "taken"), EPERM);
        // Replacing "file" would remove it, so the sticky bit protects the target of a rename as
        // well as its source.
        CHECK_ERROR(rename("own", "file"), EPERM);
        CHECK_OK(unlink("own"));
    });
    as_user(owner, [] { CHECK_OK(unlink("file")); });
}

TEST(changing_attributes)
{
    make_owned("file", 0666);
    static constexpr timeval long_ago[2] = {};
    as_user(member, [] {
        CHECK_ERROR(chmod("file", 0600), EPERM);
        CHECK_ERROR(chown("file", member, unchanged), EPERM);
        CHECK_ERROR(utimes("file", long_ago), EPERM);
        // Setting the times to now needs only write permission, which 0666 gives; choosing the
        // times, as above, takes the owner.
        CHECK_OK(utimes("file", nullptr));
    });
    as_user(owner, [] {
        CHECK_ERROR(chown("file", stranger, unchanged), EPERM);
        CHECK_ERROR(chown("file", unchanged, stranger), EPERM);
        CHECK_ERROR(chmod("file", 01644), EFTYPE);
        // Refused because the file's group is 101, to which the owner does not belong. Once the
        // file is given the owner's own group below, the set-group-id bit is accepted.
        CHECK_ERROR(chmod("file", 02644), EPERM);
        CHECK_ERROR(chflags("file", SF_IMMUTABLE), EPERM);
        CHECK_OK(chown("file", unchanged, owner));
        CHECK_OK(chmod("file", 06755));
        CHECK_OK(utimes("file", long_ago));
    });
    CHECK_EQ(status_of("file").st_mtim.tv_sec, 0);
    // Even root's change of owner drops the set-user-id bit, or the program would start to run as
    // its new owner.
    CHECK_OK(chown("file", stranger, unchanged));
    CHECK_EQ(status_of("file").st_mode & S_ISUID, 0);
}

TEST(a_mapping_gains_no_rights)
{
    make_tree({"file"});
    for (const char* path : {"file", "/dev/mem"}) {
        check_context("%s", path);
        const int fd = CHECK_OK(open(path, O_RDONLY));
        void* page = CHECK_OK(mmap(nullptr, 4096, PROT_READ, MAP_SHARED, fd, 0));
        CHECK_ERROR(mprotect(page, 4096, PROT_READ | PROT_WRITE), EACCES);
    }

    CHECK_OK(chflags("file", UF_APPEND));
    const int fd = CHECK_OK(open("file", O_RDWR | O_APPEND));
    const int shared = outcome(as_number(mmap(nullptr, 4096, PROT_WRITE, MAP_SHARED, fd, 0)));
    // The flag goes before the result is checked, since an append-only file cannot be removed and
    // a failed check would leave it behind.
    CHECK_OK(chflags("file", 0));
    CHECK_EQ(shared, EPERM);
}

// No file system here stores them, but a bad record is refused before it would get to one.
TEST(access_lists_are_checked_on_the_way_in)
{
    static acl_record acl;
    static old_acl_record old;
    acl.acl_maxcnt = 100;
    old.acl_cnt = OLD_ACL_MAX_ENTRIES + 1;
    CHECK_ERROR(__acl_set_file(".", ACL_TYPE_ACCESS, &acl), EINVAL);
    CHECK_ERROR(__acl_set_file(".", ACL_TYPE_ACCESS_OLD, &old), EINVAL);
    // With the right maximum the record passes the check and reaches the file system, whose
    // different error shows that the two refusals before came from the check.
    acl.acl_maxcnt = ACL_MAX_ENTRIES;
    CHECK_ERROR(__acl_set_file(".", ACL_TYPE_ACCESS, &acl), EOPNOTSUPP);
}

// Whoever may write a set-id program may not keep it set-id while changing it, whichever way the change goes.
TEST(changing_a_set_id_file_clears_its_set_id_bits)
{
    static const struct {
        const char* how;
        void (*change)(int fd);
    } changes[] = {
        {"write", [](int fd) { CHECK_EQ(pwrite(fd, "x", 1, 0), 1); }},
        {"truncate to the same size", [](int fd) { CHECK_OK(ftruncate(fd, 4)); }},
        {"truncate to more", [](int fd) { CHECK_OK(ftruncate(fd, 8192)); }},
        {"open with O_TRUNC", [](int) { CHECK_OK(close(CHECK_OK(open("file", O_WRONLY | O_TRUNC)))); }},
        {"store through a shared mapping",
         [](int fd) {
             char* page =
                 static_cast<char*>(CHECK_OK(mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0)));
             page[0] = 'x';
             CHECK_OK(msync(page, 4096, MS_SYNC));
             CHECK_OK(munmap(page, 4096));
         }},
    };
    for (const auto& change : changes) {
        check_context("%s", change.how);
        // Mode 06777 lets the stranger write, so the change itself succeeds and only the set-id
        // bits are at stake.
        make_owned("file", 06777);
        as_user(stranger, [&] {
            const int fd = CHECK_OK(open("file", O_RDWR));
            change.change(fd);
            CHECK_OK(close(fd));
        });
        CHECK_EQ(status_of("file").st_mode & (S_ISUID | S_ISGID), 0);
        CHECK_EQ(status_of("file").st_mode & ACCESSPERMS, 0777);

        // The privileged keep them.
        CHECK_OK(chmod("file", 06777));
        const int fd = CHECK_OK(open("file", O_RDWR));
        change.change(fd);
        CHECK_OK(close(fd));
        CHECK_EQ(status_of("file").st_mode & (S_ISUID | S_ISGID), S_ISUID | S_ISGID);
        // The changes leave different sizes behind, so each row starts with a new file of 4 bytes.
        CHECK_OK(unlink("file"));
    }
}

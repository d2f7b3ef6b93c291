// Calls that start from a descriptor, and the others that differ from a tested one only in how they find the
// file.
#include "abi/time.h"
#include "abi/uio.h"
#include "files.h"

// Runs calls that start from a directory descriptor, act on a symbolic link itself, read and write
// at a given offset, or open a name under /dev/fd. Changes made through a descriptor or a link are
// then looked at by path, stat or a second read, so a call that picked the wrong file shows up as
// a wrong value.
TEST(names_are_looked_up_from_the_given_directory)
{
    make_tree({"a/", "b/"});
    const int a = CHECK_OK(open("a", O_RDONLY)), b = CHECK_OK(open("b", O_RDONLY));
    const int file = CHECK_OK(openat(a, "file", O_CREAT | O_RDWR, 0644));
    CHECK(mkdirat(a, "folder", 0700) == 0 && mkfifoat(a, "fifo", 0600) == 0);
    CHECK(mknodat(a, "node", S_IFCHR | 0600, 5) == 0 && symlinkat("file", a, "link") == 0);
    // linkat follows the link here, so b/hard becomes a second name of a/file, whose link count is
    // therefore 2 below.
    CHECK(renameat(a, "folder", b, "moved") == 0 && linkat(a, "link", b, "hard", AT_SYMLINK_FOLLOW) == 0);
    CHECK(S_ISFIFO(status_of("a/fifo").st_mode) && status_of("a/node").st_rdev == 5);
    CHECK(S_ISDIR(status_of("b/moved").st_mode) && status_of("a/file").st_nlink == 2);

    char text[8] = {};
    CHECK_EQ(readlinkat(a, "link", text, sizeof(text)), 4);
    CHECK_ERROR(faccessat(a, "link", X_OK, 0), EACCES);
    CHECK_ERROR(mkdirat(file, "name", 0700), ENOTDIR);
    CHECK_ERROR(mkdirat(99, "name", 0700), EBADF);
    // An absolute path does not use the descriptor, so 99, which gave EBADF above, does no harm.
    CHECK_OK(faccessat(99, "/bin/sh", X_OK, 0));

    CHECK(fchdir(b) == 0 && exists("moved") && fchroot(a) == 0 && exists("/fifo"));
}

TEST(attributes_go_to_the_link_or_to_its_target)
{
    make_tree({"file"});
    CHECK_OK(symlink("file", "link"));
    const int fd = CHECK_OK(open("file", O_RDONLY));
    const timespec early[] = {{10}, {20}}, keeping[] = {{0, UTIME_OMIT}, {40}};
    const timeval late[] = {{50}, {60}};

    CHECK(lchown("link", 1, 2) == 0 && lchmod("link", 0701) == 0 && lchflags("link", UF_NODUMP) == 0 &&
          lutimes("link", late) == 0);
    CHECK(fchownat(AT_FDCWD, "link", 3, 4, 0) == 0 && fchmodat(AT_FDCWD, "link", 0602, 0) == 0);
    // Both calls reach the file: the first sets its times to 10 and 20, then UTIME_OMIT keeps the
    // 10 while 40 replaces the 20.
    CHECK(utimensat(AT_FDCWD, "link", early, 0) == 0 && futimens(fd, keeping) == 0);

    struct stat link, file;
    CHECK(fstatat(AT_FDCWD, "link", &link, AT_SYMLINK_NOFOLLOW) == 0 &&
          fstatat(AT_FDCWD, "link", &file, 0) == 0);
    CHECK(link.st_uid == 1 && link.st_mode == (S_IFLNK | 0701) && link.st_flags == UF_NODUMP &&
          link.st_mtim.tv_sec == 60);
    CHECK(file.st_gid == 4 && file.st_mode == (S_IFREG | 0602) && file.st_flags == 0);
    CHECK(file.st_atim.tv_sec == 10 && file.st_mtim.tv_sec == 40);
    CHECK_EQ(pathconf("link", _PC_NAME_MAX), 255);
    CHECK_EQ(pathconf("/dev/null", _PC_PIPE_BUF), PIPE_BUF);
}

TEST(vectors_at_an_offset_leave_the_position)
{
    char first[3] = {}, second[4] = {};
    const iovec out[] = {{const_cast<char*>("ab"), 2}, {const_cast<char*>("cde"), 3}},
                in[] = {{first, 2}, {second, 3}};
    const int fd = CHECK_OK(open("file", O_CREAT | O_RDWR, 0644));
    // The five bytes fill 8190 to 8194, so reading from 8191 finds four: two for each buffer, with
    // the spare zero bytes ending the text.
    CHECK(pwritev(fd, out, 2, 8190) == 5 && preadv(fd, in, 2, 8191) == 4 && lseek(fd, 0, SEEK_CUR) == 0);
    CHECK(strcmp(first, "bc") == 0 && strcmp(second, "de") == 0);
}

TEST(descriptors_have_names)
{
    char byte;
    write_text("file", "ab");
    const int fd = CHECK_OK(open("file", O_RDONLY)),
              again = CHECK_OK(open(numbered("/dev/fd/", fd), O_RDONLY));
    // The two descriptors share one position: the first read takes the a, so the second gets the
    // b.
    CHECK(read(fd, &byte, 1) == 1 && read(again, &byte, 1) == 1 && byte == 'b');
    CHECK_EQ(try_open(numbered("/dev/fd/", fd), O_RDWR), EACCES);
    CHECK_EQ(try_open("/dev/fd/15", O_RDONLY), EBADF);
}

// The library object build/daemon.o.
#include "check.h"

// Runs daemon in a spawned child, which sends its session, directory and descriptor findings back
// through a pipe for the test to compare with the flags.
extern "C" int daemon(int keep_directory, int keep_descriptors);

struct daemon_report {
    bool leads_session, in_root;
    int on_null_device;
};

static daemon_report become_daemon(bool keep)
{
    int channel[2];
    CHECK_OK(pipe(channel));
    // The process waited for here exits inside daemon once it has forked; the survivor fills in
    // the report, and the read below waits for it.
    CHECK_CHILD(spawn([&] {
        CHECK_OK(daemon(keep, keep));
        struct stat null, root, here, open_file;
        CHECK(stat("/dev/null", &null) == 0 && stat("/", &root) == 0 && stat(".", &here) == 0);
        daemon_report report = {getsid(0) == getpid(), here.st_ino == root.st_ino};
        for (int fd : {STDIN, STDOUT, STDERR})
            report.on_null_device += fstat(fd, &open_file) == 0 && open_file.st_rdev == null.st_rdev;
        write(channel[1], &report, sizeof(report));
    }));

    daemon_report report;
    // Without this close, a daemon that died before reporting would leave the read waiting instead
    // of at end of file.
    CHECK_OK(close(channel[1]));
    CHECK_EQ(read(channel[0], &report, sizeof(report)), sizeof(report));
    return report;
}

TEST(daemon_leaves_its_terminal)
{
    for (bool keep : {false, true}) {
        const daemon_report report = become_daemon(keep);
        CHECK(report.leads_session);
        CHECK_EQ(report.in_root, !keep);
        CHECK_EQ(report.on_null_device, keep ? 0 : 3);
    }
}

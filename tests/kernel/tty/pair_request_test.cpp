// The pair request's failure against the process's other threads: what it gives up is only what it made.
// No program can close and reopen a descriptor at the moment the request names the pair, so a node handler
// does it here in the middle of the request, as another thread of the process could.
#include "abi/fcntl.h"
#include "abi/tty_compat.h"
#include "kern/device/devsw.h"
#include "kern/fd/filedesc.h"
#include "kern/proc/lwp.h"
#include "kern/tty/pty.h"
#include "kern/vfs/syscalls.h"
#include "kernel_test.h"
#include "lib/string.h"

extern const cdevsw ptm_cdevsw;

namespace {

struct other_thread {
    int guess;     // the number it expects the pair's master to have
    int planted;   // the descriptor of its own file, once opened
    file* its_own; // that file
} other;

// Names too long for the old record. Before naming the pair the other thread closes the number it
// guesses for the master and opens a file of its own, which takes the lowest free number.
int meddling_makename(mount*, lwp*, char* buffer, size_t size, dev_t dev, pty_side side)
{
    if (side == PTY_MASTER && other.planted < 0) {
        (void)fd_close_number(unsigned(other.guess));
        if (fd_open("/dev/null", O_RDONLY, 0, &other.planted) == 0) {
            fd_ref fp(unsigned(other.planted));
            other.its_own = fp;
        }
    }
    snprintf(buffer, size, "/a/place/too/long/for/the/old/record/%c%d", char(side), int(minor(dev)));
    return 0;
}

} // namespace

KERNEL_TEST(a_failed_old_pair_request_closes_no_file_of_another_thread)
{
    pty_ops meddling = ptm_vrxpty;
    meddling.makename = meddling_makename;
    const pty_ops* before = pty_sethandler(&meddling);

    int lowest;
    CHECK_EQ(fd_open("/dev/null", O_RDONLY, 0, &lowest), 0);
    CHECK_EQ(fd_close_number(unsigned(lowest)), 0);
    other = {.guess = lowest, .planted = -1, .its_own = nullptr};

    const dev_t ptm = makedev(unsigned(cdevsw_lookup_major(&ptm_cdevsw)), 1);
    ptmget_60 pair;
    CHECK_EQ(ptm_cdevsw.ioctl(ptm, TIOCPTMGET_60, &pair, FREAD | FWRITE, curlwp), E2BIG);
    pty_sethandler(before);

    CHECK(other.planted >= 0 && other.its_own != nullptr);
    {
        fd_ref fp(unsigned(other.planted));
        CHECK(static_cast<file*>(fp) == other.its_own);
    }
    CHECK_EQ(fd_close_number(unsigned(other.planted)), 0);
    // Neither side of the pair is left open.
    int next;
    CHECK_EQ(fd_open("/dev/null", O_RDONLY, 0, &next), 0);
    CHECK_EQ(next, lowest);
    CHECK_EQ(fd_close_number(unsigned(next)), 0);
}

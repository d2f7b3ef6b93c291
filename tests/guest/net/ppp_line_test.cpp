// The PPP line discipline on a pseudo-terminal, as the daemon that drives it sees it.
#include "../tty/terminal.h"
#include "abi/fcntl.h"
#include "abi/if_ppp.h"
#include "abi/mman.h"
#include "abi/module.h"

static int slave;
static const void* frame;
static int write_error;

// The line's unit goes with its binding: a write whose copy slept while the line was given another discipline
// fails, instead of reaching the unit that went with it.
TEST(a_write_that_sleeps_across_a_change_of_discipline_fails)
{
    const terminal line;
    line.make_raw();
    CHECK_OK(ioctl_set(line.slave, TIOCSETD, int(PPPDISC)));

    // A frame in a page that has to be read from the disk again, so that the write sleeps in its copy.
    const int fd = CHECK_OK(open("frame", O_CREAT | O_RDWR, 0644));
    static uint8_t page[4096] = {0xff, 0x03, 0xc0, 0x21};
    CHECK_EQ(write(fd, page, sizeof page), sizeof page);
    CHECK_OK(fsync(fd));
    void* mapped = mmap(nullptr, sizeof page, PROT_READ, MAP_SHARED, fd, 0);
    CHECK(mapped != reinterpret_cast<void*>(-1));
    CHECK_OK(msync(mapped, sizeof page, MS_SYNC | MS_INVALIDATE));

    slave = line.slave;
    frame = mapped;
    const lwpid_t writer = start_thread([](void*) {
        CHECK_EQ(write(slave, frame, 100), -1);
        write_error = errno;
    });
    sched_yield();
    CHECK_OK(ioctl_set(line.slave, TIOCSETD, int(TTYDISC)));
    join_thread(writer);
    CHECK_EQ(write_error, EIO);
}

// A compressor whose state could not be made is given back with the unit: its module can go afterwards.
TEST(a_compressor_refused_its_options_is_not_held_by_the_unit)
{
    {
        const terminal line;
        line.make_raw();
        CHECK_OK(ioctl_set(line.slave, TIOCSETD, int(PPPDISC)));
        uint8_t eight_bits[] = {21, 3, 0x28}; // BSD-Compress takes 9 to 15
        for (const int transmit : {1, 0}) {
            ppp_option_data request = {.ptr = eight_bits, .length = sizeof eight_bits, .transmit = transmit};
            CHECK_EQ(ioctl(line.slave, PPPIOCSCOMPRESS, &request), -1);
            CHECK_EQ(errno, ENOBUFS);
        }
        CHECK_OK(ioctl_set(line.slave, TIOCSETD, int(TTYDISC)));
    }
    CHECK_OK(modctl(MODCTL_UNLOAD, const_cast<char*>("ppp_bsdcomp")));
    modctl_load again = {};
    again.name = "ppp_bsdcomp";
    again.flags = MODCTL_F_FORCE;
    CHECK_OK(modctl(MODCTL_LOAD, &again));
}

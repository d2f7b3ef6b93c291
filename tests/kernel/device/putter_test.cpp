// The transport device under a stand-in kernel user: frames go out in as many reads as the server likes and
// come in whole, one a write, and a length no message can have is refused before anything is allocated.
#include "abi/poll.h"
#include "abi/stat.h"
#include "kern/device/devsw.h"
#include "kern/device/putter.h"
#include "kern/fd/file.h"
#include "kern/fd/filedesc.h"
#include "kern/fd/uio.h"
#include "kern/proc/proc.h"
#include "kernel_test.h"
#include "lib/string.h"

extern const cdevsw putter_cdevsw;

namespace {

struct stand_in {
    putter_instance* instance = nullptr;
    uint8_t out[24] = {};
    bool queued = false;
    int released = -1; // the status of the last frame handed back
    int dispatched = 0;
    uint8_t in[32] = {};
    bool closed = false;
};

int getout(void* user, size_t, bool, uint8_t** frame, size_t* length, void** token)
{
    auto* s = static_cast<stand_in*>(user);
    if (!s->queued)
        return EWOULDBLOCK;
    s->queued = false;
    *frame = s->out;
    *length = sizeof s->out;
    *token = s;
    return 0;
}

void releaseout(void* user, void*, int status) { static_cast<stand_in*>(user)->released = status; }

size_t waitcount(void* user) { return static_cast<stand_in*>(user)->queued ? 1 : 0; }

void dispatch(void* user, putter_hdr* frame)
{
    auto* s = static_cast<stand_in*>(user);
    s->dispatched++;
    memcpy(s->in, frame, min<size_t>(uint32_t(frame->pth_framelen), sizeof s->in));
}

int close_user(void* user)
{
    auto* s = static_cast<stand_in*>(user);
    putter_detach(s->instance);
    s->closed = true;
    return 0;
}

constexpr putter_user_ops stand_in_ops = {getout, releaseout, waitcount, dispatch, close_user};

// A new instance's descriptor, as an open of /dev/putter gives a program; -1 on failure.
int open_instance()
{
    const dev_t dev = makedev(cdevsw_lookup_major(&putter_cdevsw), 0);
    return putter_cdevsw.open(dev, FREAD | FWRITE, S_IFCHR, curlwp) == EMOVEFD ? curlwp->dupfd : -1;
}

void close_instance(int fd)
{
    (void)fd_getfile(fd);
    (void)fd_close(fd);
}

int transfer(int fd, uio_rw direction, void* buffer, size_t length, size_t* moved = nullptr)
{
    file* fp = fd_getfile(fd);
    single_uio io(direction, buffer, length);
    off_t offset = 0;
    const int error = direction == UIO_READ ? fp->ops->read(fp, &offset, &io, fp->cred, 0)
                                            : fp->ops->write(fp, &offset, &io, fp->cred, 0);
    if (moved)
        *moved = length - io.resid;
    fd_putfile(fd);
    return error;
}

int poll_instance(int fd, int events)
{
    file* fp = fd_getfile(fd);
    const int revents = fp->ops->poll(fp, events);
    fd_putfile(fd);
    return revents;
}

unsigned index_of(int fd)
{
    file* fp = fd_getfile(fd);
    struct stat st;
    (void)fp->ops->stat(fp, &st);
    fd_putfile(fd);
    return minor(st.st_dev);
}

// A frame of `length` bytes as its header says, in a buffer of `size` bytes.
void make_frame(uint8_t* buffer, size_t size, uint64_t length)
{
    for (size_t i = 0; i < size; i++)
        buffer[i] = uint8_t(i);
    memcpy(buffer, &length, sizeof length);
}

} // namespace

KERNEL_TEST(putter_instances_take_the_lowest_free_index)
{
    const int first = open_instance(), second = open_instance(), third = open_instance();
    CHECK(first >= 0 && second >= 0 && third >= 0);
    const unsigned base = index_of(first);
    CHECK_EQ(index_of(second), base + 1);
    CHECK_EQ(index_of(third), base + 2);
    close_instance(second);
    const int again = open_instance();
    CHECK_EQ(index_of(again), base + 1);

    // Nobody attached it: nothing goes either way, and poll says so at once.
    uint8_t buffer[16];
    CHECK_EQ(transfer(again, UIO_READ, buffer, sizeof buffer), ENOENT);
    make_frame(buffer, sizeof buffer, sizeof buffer);
    CHECK_EQ(transfer(again, UIO_WRITE, buffer, sizeof buffer), ENOENT);
    CHECK_EQ(poll_instance(again, POLLIN | POLLOUT), POLLERR);
    for (int fd : {first, again, third})
        close_instance(fd);
}

KERNEL_TEST(putter_frames_go_out_in_pieces_and_come_in_whole)
{
    stand_in user;
    const int fd = open_instance();
    CHECK(fd >= 0);
    user.instance = putter_attach(curproc()->pid, fd, &user, &stand_in_ops);
    CHECK(user.instance != nullptr);

    CHECK_EQ(poll_instance(fd, POLLIN | POLLOUT), POLLOUT);
    make_frame(user.out, sizeof user.out, sizeof user.out);
    user.queued = true;
    CHECK_EQ(poll_instance(fd, POLLIN), POLLIN);

    // A frame read in two parts is handed back only after its last byte, and a read never takes more.
    uint8_t got[64] = {};
    size_t moved;
    CHECK_EQ(transfer(fd, UIO_READ, got, 10, &moved), 0);
    CHECK_EQ(moved, 10u);
    CHECK_EQ(user.released, -1);
    CHECK_EQ(transfer(fd, UIO_READ, got + 10, sizeof got - 10, &moved), 0);
    CHECK_EQ(moved, sizeof user.out - 10);
    CHECK_EQ(user.released, 0);
    CHECK(memcmp(got, user.out, sizeof user.out) == 0);
    CHECK_EQ(transfer(fd, UIO_READ, got, sizeof got), EWOULDBLOCK);

    // Lengths shorter than the header, longer than the write or than any message are refused.
    uint8_t frame[24];
    for (uint64_t length : {uint64_t{7}, uint64_t{64}, uint64_t{0xFFFFFFF0}}) {
        make_frame(frame, sizeof frame, length);
        CHECK_EQ(transfer(fd, UIO_WRITE, frame, sizeof frame), EINVAL);
    }
    CHECK_EQ(user.dispatched, 0);

    // A write longer than its frame gives only the frame.
    make_frame(frame, sizeof frame, 16);
    CHECK_EQ(transfer(fd, UIO_WRITE, frame, sizeof frame, &moved), 0);
    CHECK_EQ(moved, 16u);
    CHECK_EQ(user.dispatched, 1);
    CHECK(memcmp(user.in, frame, 16) == 0);

    // Closed with a frame half read: the user hears of that frame, then lets go of the instance.
    user.queued = true;
    CHECK_EQ(transfer(fd, UIO_READ, got, 5), 0);
    close_instance(fd);
    CHECK_EQ(user.released, ENXIO);
    CHECK(user.closed);
}

// relay LINE DIRECTORY [old]: mounts at DIRECTORY a file system whose server is at the other end of the
// serial line LINE, and passes the frames unchanged both ways until the file system goes away. With "old" the
// server speaks the earlier release's messages.
#include "abi/poll.h"
#include "abi/puffs.h"
#include "tty/terminal.h"

// Returns true once every byte is written, at once if size is 0. A short write advances the
// pointer and goes round again; any error but EAGAIN, or a write of nothing, gives false.
static bool write_whole(int fd, const uint8_t* bytes, size_t size)
{
    while (size > 0) {
        const ssize_t done = write(fd, bytes, size);
        if (done < 0 && errno == EAGAIN) {
            // The line is open with O_NONBLOCK, so a full output queue shows as EAGAIN. This waits
            // without a time limit, and nothing is read from either side meanwhile.
            pollfd room = {.fd = fd, .events = POLLOUT, .revents = 0};
            CHECK_OK(poll(&room, 1, -1));
            continue;
        }
        if (done <= 0)
            return false;
        bytes += done;
        size -= size_t(done);
    }
    return true;
}

int main(int argc, char** argv)
{
    CHECK(argc == 3 || argc == 4);
    const int line = CHECK_OK(open(argv[1], O_RDWR | O_NONBLOCK));
    // With these flags cleared the terminal neither echoes, edits nor translates bytes, which
    // binary frames would not survive. CLOCAL makes it ignore the modem's control lines.
    CHECK_OK(change_modes(line, [](termios& modes) {
        modes.iflag = modes.oflag = modes.lflag = 0;
        modes.cflag |= CLOCAL;
    }));
    const int putter = CHECK_OK(open("/dev/putter", O_RDWR));

    auto* args = static_cast<puffs_mount_args*>(calloc(1, sizeof(puffs_mount_args)));
    args->version = PUFFS_VERSION;
    args->fd = putter;
    args->flags = PUFFS_MOUNT_ALL_OPERATIONS | PUFFS_MOUNT_NO_PAGE_CACHE | PUFFS_MOUNT_NO_NAME_CACHE;
    strlcpy(args->type_name, "host", sizeof args->type_name);
    strlcpy(args->mounted_from, "host", sizeof args->mounted_from);
    args->root_cookie = 1;
    args->root_type = 2; // a directory
    args->statistics.namemax = 255;
    args->old_format = argc == 4 && strcmp(argv[3], "old") == 0;
    CHECK_OK(mount(MOUNT_PUFFS, argv[2], 0, args, sizeof *args));
    free(args);

    auto* out = static_cast<uint8_t*>(malloc(PUFFS_MESSAGE_MAX));
    auto* in = static_cast<uint8_t*>(malloc(PUFFS_MESSAGE_MAX));
    // Bytes at the front of `in` not yet passed on. It outlives each poll, as a frame may arrive
    // in pieces.
    size_t have = 0;
    for (;;) {
        pollfd fds[2] = {{.fd = putter, .events = POLLIN, .revents = 0},
                         {.fd = line, .events = POLLIN, .revents = 0}};
        CHECK_OK(poll(fds, 2, -1));
        if (fds[0].revents & (POLLERR | POLLHUP))
            break;
        if (fds[0].revents & POLLIN) {
            const ssize_t got = read(putter, out, PUFFS_MESSAGE_MAX);
            if (got < 0)
                break; // the file system went away
            CHECK(write_whole(line, out, size_t(got)));
        }
        if (fds[1].revents & POLLIN) {
            // There is room left here: the loop below stops only when `have` is less than a header
            // or than a frame that fits the buffer.
            const ssize_t got = read(line, in + have, PUFFS_MESSAGE_MAX - have);
            if (got > 0)
                have += size_t(got);
            // Passes on each complete frame. With 100 bytes held and a first frame of 64, 36 move
            // to the front; if the next header tells 80, they wait for 44 more.
            for (;;) {
                putter_hdr header;
                if (have < sizeof header)
                    break;
                memcpy(&header, in, sizeof header);
                const size_t length = uint32_t(header.pth_framelen);
                // A length of 0 would keep this loop from advancing, and one above the buffer's
                // size could never be completed.
                CHECK(length >= sizeof header && length <= PUFFS_MESSAGE_MAX);
                if (have < length)
                    break;
                CHECK_EQ(write(putter, in, length), ssize_t(length));
                memmove(in, in + length, have - length);
                have -= length;
            }
        }
    }
    return 0;
}

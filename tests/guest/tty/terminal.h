// A pseudo-terminal for a test to type at and to watch.
#pragma once

#include <initializer_list>

#include "abi/filio.h"
#include "abi/poll.h"
#include "abi/tty.h"
#include "check.h"

template <typename T = int>
T ioctl_get(int fd, ioctl_word request)
{
    T value{};
    CHECK_OK(ioctl(fd, request, &value));
    return value;
}

template <typename T>
int ioctl_set(int fd, ioctl_word request, T value)
{
    return ioctl(fd, request, &value);
}

template <typename Change>
int change_modes(int fd, Change change, ioctl_word request = TIOCSETA)
{
    termios modes = ioctl_get<termios>(fd, TIOCGETA);
    change(modes);
    return ioctl(fd, request, &modes);
}

inline int poll_now(int fd, short events)
{
    pollfd record = {.fd = fd, .events = events, .revents = 0};
    CHECK_OK(poll(&record, 1, 0));
    return record.revents;
}

inline void put(int fd, const char* text) { CHECK_EQ(write(fd, text, strlen(text)), strlen(text)); }

// One read, as a string that the next call reuses.
inline const char* get(int fd, size_t most = 255)
{
    static char text[256];
    text[CHECK_OK(read(fd, text, most))] = '\0';
    return text;
}

// The same if there is anything to read.
inline const char* waiting(int fd) { return poll_now(fd, POLLIN) ? get(fd) : ""; }

struct terminal : ptmget, noncopyable {
    terminal()
    {
        const int multiplexer = CHECK_OK(open("/dev/ptm", O_RDWR));
        CHECK_OK(ioctl(multiplexer, TIOCPTMGET, static_cast<ptmget*>(this)));
        close(multiplexer);
    }
    ~terminal()
    {
        close(master);
        close(slave);
    }

    void make_raw(uint8_t least = 1, uint8_t tenths = 0) const
    {
        CHECK_OK(change_modes(slave, [=](termios& modes) {
            modes.iflag = modes.oflag = modes.lflag = 0;
            modes.cc[VMIN] = least;
            modes.cc[VTIME] = tenths;
        }));
    }

    // Runs `body` as the leader of a new session that this terminal controls.
    template <typename Body>
    pid_t start_session(Body body) const
    {
        return spawn([&] {
            CHECK_OK(setsid());
            CHECK_OK(ioctl(slave, TIOCSCTTY, nullptr));
            body();
            // Else its exit would wait for somebody to read what it has written.
            signal(SIGTTOU, SIG_IGN);
            CHECK_OK(ioctl_set(slave, TIOCFLUSH, 0));
        });
    }
};

// Opens the master side of the pair `master` and `slave` (as in /dev/ptyp7, /dev/ttyp7), which lets `opener`
// out of its wait in an open of the slave, and checks that the slave was then left closed by all: a change
// of its modes does not outlive its last close.
inline void answer_and_check_left_closed(pid_t opener, const char* master, const char* slave)
{
    const int control = CHECK_OK(open(master, O_RDWR));
    CHECK_CHILD(opener);
    int fd = CHECK_OK(open(slave, O_RDWR | O_NONBLOCK));
    termios modes = ioctl_get<termios>(fd, TIOCGETA);
    modes.lflag &= ~ECHO;
    CHECK_OK(ioctl(fd, TIOCSETA, &modes));
    CHECK_OK(close(fd));
    CHECK_OK(close(control));
    fd = CHECK_OK(open(slave, O_RDWR | O_NONBLOCK));
    CHECK(ioctl_get<termios>(fd, TIOCGETA).lflag & ECHO);
    CHECK_OK(close(fd));
}

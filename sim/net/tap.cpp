// The tap back end: frames go to and come from a TAP interface of the host, without packet information.
#include "core/error.h"
#include "net/back_ends.h"
#include "net/real_time.h"

#include <cstring>
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace decsim {
namespace {

// A frame is one write() or one read() on the interface's descriptor, which the object owns from
// construction to destruction.
class tap_back_end : public real_time_back_end {
public:
    tap_back_end(machine& m, wire& cable, const std::string& name) : real_time_back_end(m, cable)
    {
        ifreq request = {};
        // The field has 16 bytes and needs a terminating zero, so 15 characters fit and 16 do not.
        // The zero comes from clearing `request`, since the memcpy below copies none.
        if (name.size() >= sizeof request.ifr_name)
            throw user_error("a TAP interface's name is at most 15 characters: " + name);
        // Without O_NONBLOCK the read loop in serve() would hang once the waiting frames are used
        // up.
        fd_ = open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
        if (fd_ < 0)
            throw user_error(std::string("/dev/net/tun: ") + std::strerror(errno));
        request.ifr_flags = IFF_TAP | IFF_NO_PI;
        std::memcpy(request.ifr_name, name.data(), name.size());
        if (ioctl(fd_, TUNSETIFF, &request) < 0) {
            // close() may change errno, so it is saved first. The descriptor is closed here
            // because a constructor that throws gets no destructor call.
            const int error = errno;
            close(fd_);
            throw user_error("TAP " + name + ": " + std::strerror(error));
        }
    }
    ~tap_back_end() override { close(fd_); }

    // A frame the host cannot take now is lost, as on a busy wire.
    void transmit(const ethernet_frame& frame) override
    {
        [[maybe_unused]] const ssize_t written = write(fd_, frame.bytes.data(), frame.bytes.size());
    }

private:
    void fill(std::vector<pollfd>& wanted, int&) override { wanted.push_back({fd_, POLLIN, 0}); }

    void serve(const std::vector<pollfd>& ready) override
    {
        // Entry 0 is the one descriptor that fill() added.
        if (!(ready[0].revents & POLLIN))
            return;
        uint8_t buffer[ethernet_max_frame * 64];
        for (ssize_t got; (got = read(fd_, buffer, sizeof buffer)) > 0;)
            arrive({{buffer, buffer + got}});
    }

    int fd_ = -1;
};

} // namespace

std::unique_ptr<wire_back_end> make_tap(machine& m, wire& cable, const std::string& name)
{
    return std::make_unique<tap_back_end>(m, cable, name);
}

} // namespace decsim

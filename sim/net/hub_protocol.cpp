/*
 * Moves whole messages over a stream socket and packs timed frames into their bodies. A sender
 * fills a body with append and append_frame, and send_message puts the header before it; the
 * receiver gets the type and body from receive_message and walks the body with take and
 * parse_frames. Nothing is kept between calls, so after a failure partway through a message the
 * stream's position is lost.
 */
#include "net/hub_protocol.h"

#include <cerrno>
#include <sys/socket.h>
#include <unistd.h>

namespace decsim::hub {
namespace {

// The largest body anybody sends: a grant full of frames.
constexpr uint32_t longest_body = 64 * 1024 * 1024;

// A member that has gone is noticed by the failed send, not by a signal.
bool write_all(int fd, const char* data, size_t size)
{
    while (size > 0) {
        const ssize_t done = send(fd, data, size, MSG_NOSIGNAL);
        if (done < 0 && errno == EINTR)
            continue;
        if (done <= 0)
            return false;
        data += done;
        size -= size_t(done);
    }
    return true;
}

bool read_all(int fd, char* data, size_t size)
{
    while (size > 0) {
        const ssize_t done = read(fd, data, size);
        if (done < 0 && errno == EINTR)
            continue;
        // A read of 0 is the end of the stream, so a message cut short fails too.
        if (done <= 0)
            return false;
        data += done;
        size -= size_t(done);
    }
    return true;
}

} // namespace

bool send_message(int fd, message type, const std::string& body)
{
    std::string whole;
    append(whole, header{type, uint32_t(body.size())});
    whole += body;
    return write_all(fd, whole.data(), whole.size());
}

std::optional<std::pair<message, std::string>> receive_message(int fd)
{
    header h;
    // The length is checked before the body is allocated, since it comes from the other end.
    if (!read_all(fd, reinterpret_cast<char*>(&h), sizeof h) || h.length > longest_body)
        return std::nullopt;
    std::string body(h.length, '\0');
    if (!read_all(fd, body.data(), body.size()))
        return std::nullopt;
    return std::pair{h.type, std::move(body)};
}

void append_frame(std::string& body, const timed_frame& f)
{
    append(body, frame_header{f.time, uint32_t(f.frame.bytes.size()), uint8_t(f.frame.damaged)});
    body.append(f.frame.bytes.begin(), f.frame.bytes.end());
}

std::optional<std::vector<timed_frame>> parse_frames(const std::string& body, size_t offset)
{
    std::vector<timed_frame> frames;
    while (offset < body.size()) {
        frame_header h;
        // take has moved offset past the header, so the subtraction cannot wrap. With 20 bytes
        // left and a length of 8, only 7 follow the 13-byte header, and the body is refused.
        if (!take(body, offset, h) || body.size() - offset < h.length)
            return std::nullopt;
        const auto* bytes = reinterpret_cast<const uint8_t*>(body.data() + offset);
        frames.push_back({h.time, {{bytes, bytes + h.length}, h.damaged != 0}});
        offset += h.length;
    }
    return frames;
}

} // namespace decsim::hub

// pcap: captures the frames of an interface through the capture device, or sends frames through it.
//
//     pcap -i NAME [-y LINKTYPE] [-f PROGRAM] [-w FILE] [-c COUNT] [-t SECONDS] [-s SNAPLEN] [-d
//     in|out|inout] [-p] pcap -i NAME -S FILE [-H]
//
// A program is a filter in the form "count" then one "code jt jf k" line per instruction, in decimal. The
// capture goes to FILE in the capture-file format (link type of the interface), or is summarised on the
// standard output; -y picks another of the interface's link types; -c stops after COUNT frames, -t after
// SECONDS without one; -p leaves the interface out of promiscuous mode. -S sends every frame of a capture
// file whose link type is the interface's; -H says that the frames' Ethernet source addresses are to be kept.
// Failures are reported by the error's name.
#include <limits>

#include "abi/bpf.h"
#include "abi/filio.h"
#include "abi/time.h"
#include "runtime.h"

namespace {

constexpr uint32_t CAPTURE_MAGIC = 0xa1b2c3d4;
constexpr uint16_t CAPTURE_MAJOR = 2, CAPTURE_MINOR = 4;
constexpr uint32_t DEFAULT_SNAPLEN = 262144;
constexpr size_t MOST_FRAME = 65536 + 64;
constexpr const char* USAGE = "-i name [-y linktype] [-f program] [-w file] [-c count] [-t seconds] "
                              "[-s snaplen] [-d in|out|inout] [-p] | -i name -S file [-H]";

struct capture_file_header {
    uint32_t magic;
    uint16_t version_major, version_minor;
    int32_t thiszone;
    uint32_t sigfigs;
    uint32_t snaplen;
    uint32_t linktype;
};
static_assert(sizeof(capture_file_header) == 24);

struct capture_record_header {
    uint32_t seconds, microseconds;
    uint32_t captured, length;
};
static_assert(sizeof(capture_record_header) == 16);

const char* error_name(int error)
{
    switch (error) {
#define ERROR_NAME(name, value, words)                                                                       \
    case name:                                                                                               \
        return #name;
        ERROR_NUMBERS(ERROR_NAME)
    default:
        return "unknown error";
    }
}

[[noreturn]] void fail(const char* subject)
{
    dprintf(STDERR, "pcap: %s: %s\n", subject, error_name(errno));
    exit(1);
}

void* allocate(size_t size, const char* subject)
{
    void* block = calloc(1, size);
    if (!block) {
        errno = ENOMEM;
        fail(subject);
    }
    return block;
}

void request(int fd, uint32_t command, const void* data, const char* subject)
{
    if (ioctl(fd, command, data) != 0)
        fail(subject);
}

// The whole of a small file.
char* read_file(const char* path, size_t* size)
{
    const int fd = open(path, O_RDONLY);
    if (fd < 0)
        fail(path);
    struct stat status;
    if (fstat(fd, &status) != 0)
        fail(path);
    // Cut to its low bits, the size of a file of 4 GB or more would read only a part of it, or overflow.
    if (status.st_size < 0 || uint64_t(status.st_size) >= std::numeric_limits<size_t>::max()) {
        errno = EFBIG;
        fail(path);
    }
    *size = size_t(status.st_size);
    char* bytes = static_cast<char*>(allocate(*size + 1, path));
    size_t done = 0;
    while (done < *size) {
        const ssize_t count = read(fd, bytes + done, *size - done);
        if (count <= 0)
            fail(path);
        done += size_t(count);
    }
    bytes[*size] = '\0';
    close(fd);
    return bytes;
}

bool next_number(const char** text, uint32_t* value)
{
    while (**text == ' ' || **text == '\n' || **text == '\t' || **text == '\r')
        (*text)++;
    if (!isdigit(**text))
        return false;
    uint64_t result = 0;
    while (isdigit(**text)) {
        result = result * 10 + uint64_t(*(*text)++ - '0');
        if (result > UINT32_MAX)
            return false;
    }
    *value = uint32_t(result);
    return true;
}

bpf_program read_program(const char* path)
{
    size_t size;
    const char* text = read_file(path, &size);
    uint32_t count;
    if (!next_number(&text, &count) || count == 0 || count > BPF_MAXINSNS) {
        errno = EINVAL;
        fail(path);
    }
    auto* code = static_cast<bpf_insn*>(allocate(count * sizeof(bpf_insn), path));
    for (uint32_t i = 0; i < count; i++) {
        uint32_t fields[4];
        for (uint32_t& field : fields)
            if (!next_number(&text, &field)) {
                errno = EINVAL;
                fail(path);
            }
        if (fields[0] > UINT16_MAX || fields[1] > UINT8_MAX || fields[2] > UINT8_MAX) {
            errno = EINVAL;
            fail(path);
        }
        code[i] = {uint16_t(fields[0]), uint8_t(fields[1]), uint8_t(fields[2]), fields[3]};
    }
    return {count, code};
}

int open_device(const char* interface)
{
    const int fd = open("/dev/bpf", O_RDWR);
    if (fd < 0)
        fail("/dev/bpf");
    ifreq ifr = {};
    strlcpy(ifr.ifr_name, interface, sizeof ifr.ifr_name);
    request(fd, BIOCSETIF, &ifr, interface);
    return fd;
}

void print_summary(const bpf_hdr* header, const uint8_t* bytes)
{
    printf("%lld.%06d %u/%u", static_cast<long long>(header->bh_tstamp.tv_sec), header->bh_tstamp.tv_usec,
           header->bh_caplen, header->bh_datalen);
    for (uint32_t i = 0; i < min(header->bh_caplen, 32u); i++)
        printf("%s%02x", i ? "" : " ", bytes[i]);
    printf("\n");
}

struct capture_options {
    const char* interface = nullptr;
    const char* program = nullptr;
    const char* output = nullptr;
    long long count = -1;
    long long idle_seconds = 0;
    uint32_t snaplen = DEFAULT_SNAPLEN;
    uint32_t direction = BPF_D_INOUT;
    bool promiscuous = true;
    long long link_type = -1; // the interface's first
};

int capture(const capture_options& options)
{
    const int fd = open_device(options.interface);
    if (options.link_type >= 0) {
        const uint32_t wanted = uint32_t(options.link_type);
        request(fd, BIOCSDLT, &wanted, "BIOCSDLT");
    }
    uint32_t on = 1, link_type, buffer_size;
    request(fd, BIOCIMMEDIATE, &on, "BIOCIMMEDIATE");
    request(fd, BIOCSDIRECTION, &options.direction, "BIOCSDIRECTION");
    if (options.program) {
        const bpf_program program = read_program(options.program);
        request(fd, BIOCSETF, &program, "BIOCSETF");
    }
    if (options.promiscuous && ioctl(fd, BIOCPROMISC, nullptr) != 0 && errno != EINVAL)
        fail("BIOCPROMISC");
    if (options.idle_seconds > 0) {
        timeval idle = {};
        idle.tv_sec = options.idle_seconds;
        request(fd, BIOCSRTIMEOUT, &idle, "BIOCSRTIMEOUT");
    }
    request(fd, BIOCGDLT, &link_type, "BIOCGDLT");
    request(fd, BIOCGBLEN, &buffer_size, "BIOCGBLEN");

    int out = -1;
    if (options.output) {
        out = open(options.output, O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (out < 0)
            fail(options.output);
        const capture_file_header header = {CAPTURE_MAGIC,   CAPTURE_MAJOR, CAPTURE_MINOR, 0, 0,
                                            options.snaplen, link_type};
        if (!write_all(out, &header, sizeof header))
            fail(options.output);
    }

    char* buffer = static_cast<char*>(allocate(buffer_size, "buffer"));
    long long seen = 0;
    while (options.count < 0 || seen < options.count) {
        const ssize_t length = read(fd, buffer, buffer_size);
        if (length < 0)
            fail("read");
        if (length == 0)
            break; // idle for the time given
        for (ssize_t offset = 0; offset < length && (options.count < 0 || seen < options.count);) {
            const auto* header = reinterpret_cast<const bpf_hdr*>(buffer + offset);
            const auto* bytes = reinterpret_cast<const uint8_t*>(buffer + offset + header->bh_hdrlen);
            const uint32_t kept = min(header->bh_caplen, options.snaplen);
            if (out >= 0) {
                const capture_record_header record = {uint32_t(header->bh_tstamp.tv_sec),
                                                      uint32_t(header->bh_tstamp.tv_usec), kept,
                                                      header->bh_datalen};
                if (!write_all(out, &record, sizeof record) || !write_all(out, bytes, kept))
                    fail(options.output);
            } else {
                print_summary(header, bytes);
            }
            seen++;
            offset += ssize_t(BPF_WORDALIGN(header->bh_hdrlen + header->bh_caplen));
        }
    }
    bpf_stat stats;
    request(fd, BIOCGSTATS, &stats, "BIOCGSTATS");
    dprintf(STDERR, "%lld frames, %llu received, %llu dropped\n", seen,
            static_cast<unsigned long long>(stats.bs_recv), static_cast<unsigned long long>(stats.bs_drop));
    return 0;
}

int send_frames(const char* interface, const char* path, bool header_complete)
{
    const int fd = open_device(interface);
    uint32_t on = header_complete, link_type;
    request(fd, BIOCSHDRCMPLT, &on, "BIOCSHDRCMPLT");
    request(fd, BIOCGDLT, &link_type, "BIOCGDLT");
    size_t size;
    const char* file = read_file(path, &size);
    capture_file_header header;
    if (size < sizeof header) {
        errno = EINVAL;
        fail(path);
    }
    memcpy(&header, file, sizeof header);
    if (header.magic != CAPTURE_MAGIC || header.linktype != link_type) {
        errno = EINVAL;
        fail(path);
    }
    int failures = 0;
    for (size_t offset = sizeof header; offset + sizeof(capture_record_header) <= size;) {
        capture_record_header record;
        memcpy(&record, file + offset, sizeof record);
        offset += sizeof record;
        if (record.captured > MOST_FRAME || record.captured > size - offset) {
            errno = EINVAL;
            fail(path);
        }
        // A frame the interface will not take is reported, and the others still go.
        if (write(fd, file + offset, record.captured) != ssize_t(record.captured)) {
            if (failures++ == 0)
                dprintf(STDERR, "pcap: write: %s\n", error_name(errno));
        }
        offset += record.captured;
    }
    return failures ? 1 : 0;
}

} // namespace

int main(int argc, char** argv)
{
    capture_options options;
    const char* send_file = nullptr;
    bool header_complete = false;
    for (int i = 1; i < argc; i++) {
        const char* word = argv[i];
        const auto value = [&]() -> const char* {
            if (i + 1 >= argc)
                usage(USAGE);
            return argv[++i];
        };
        if (strcmp(word, "-i") == 0)
            options.interface = value();
        else if (strcmp(word, "-f") == 0)
            options.program = value();
        else if (strcmp(word, "-y") == 0)
            options.link_type = number_argument(value(), 0, UINT32_MAX);
        else if (strcmp(word, "-w") == 0)
            options.output = value();
        else if (strcmp(word, "-c") == 0)
            options.count = number_argument(value());
        else if (strcmp(word, "-t") == 0)
            options.idle_seconds = number_argument(value());
        else if (strcmp(word, "-s") == 0)
            options.snaplen = uint32_t(number_argument(value(), 0, UINT32_MAX));
        else if (strcmp(word, "-p") == 0)
            options.promiscuous = false;
        else if (strcmp(word, "-S") == 0)
            send_file = value();
        else if (strcmp(word, "-H") == 0)
            header_complete = true;
        else if (strcmp(word, "-d") == 0) {
            const char* direction = value();
            if (strcmp(direction, "in") == 0)
                options.direction = BPF_D_IN;
            else if (strcmp(direction, "out") == 0)
                options.direction = BPF_D_OUT;
            else if (strcmp(direction, "inout") == 0)
                options.direction = BPF_D_INOUT;
            else
                usage(USAGE);
        } else
            usage("-i name ...");
    }
    if (options.interface == nullptr)
        usage("-i name ...");
    return send_file ? send_frames(options.interface, send_file, header_complete) : capture(options);
}

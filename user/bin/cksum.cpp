// cksum [file...]: each file's CRC, as POSIX defines it, and its size in bytes.
//
// The CRC is the remainder of the data, followed by its length in the fewest bytes that hold it (low byte
// first), by the generator of degree 32, taken most significant bit first and complemented at the end.
#include <array>

#include "runtime.h"

namespace {

constexpr uint32_t GENERATOR = 0x04c11db7;

constexpr std::array<uint32_t, 256> make_table()
{
    std::array<uint32_t, 256> table{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t remainder = i << 24;
        for (int bit = 0; bit < 8; ++bit)
            remainder = remainder & 0x80000000 ? remainder << 1 ^ GENERATOR : remainder << 1;
        table[i] = remainder;
    }
    return table;
}
constexpr auto table = make_table();

uint32_t step(uint32_t crc, uint8_t byte) { return crc << 8 ^ table[(crc >> 24 ^ byte) & 0xff]; }

bool sum(int fd, uint32_t* crc, unsigned long long* size)
{
    uint8_t buffer[8192];
    uint32_t c = 0;
    unsigned long long length = 0;
    for (ssize_t got; (got = read(fd, buffer, sizeof(buffer))) != 0;) {
        if (got < 0)
            return false;
        for (ssize_t i = 0; i < got; ++i)
            c = step(c, buffer[i]);
        length += got;
    }
    for (unsigned long long n = length; n; n >>= 8)
        c = step(c, uint8_t(n));
    *crc = ~c;
    *size = length;
    return true;
}

// Prints the line for one open file; `name` is null for the standard input.
void report(int fd, const char* name)
{
    uint32_t crc;
    unsigned long long size;
    if (!sum(fd, &crc, &size))
        warn(name ? name : "stdin");
    else if (name)
        put_format("%u %llu %s\n", crc, size, name);
    else
        put_format("%u %llu\n", crc, size);
}

} // namespace

int main(int argc, char** argv)
{
    for (int option; (option = getopt(argc, argv, "")) != -1;)
        usage("[file...]");
    if (optind == argc)
        report(STDIN, nullptr);
    for (int i = optind; i < argc; ++i) {
        const int fd = open_input(argv[i]);
        if (fd < 0)
            continue;
        report(fd, argv[i]);
        close_input(fd);
    }
    return flush_output() ? exit_status() : 1;
}

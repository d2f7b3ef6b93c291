// dd [if=file] [of=file] [bs=n] [ibs=n] [obs=n] [count=n] [skip=n] [seek=n] [conv=notrunc,sync]
// Sizes take the suffixes b (512), k (1024) and m, and x between two of them multiplies.
#include <limits>

#include "runtime.h"

namespace {

// Parses the name=value operands, opens and positions both files, then copies up to `count` input
// blocks. With equal block sizes each read is written at once as one record; otherwise the bytes
// are gathered in `pending` and leave in output blocks. Numbers pass through size_of, and a bad or
// overflowing one ends the program before any data is copied.
constexpr size_t DEFAULT_BLOCK = 512;

[[noreturn]] void bad(const char* operand)
{
    dprintf(STDERR, "dd: bad operand: %s\n", operand);
    exit(1);
}

// A size that does not fit is refused: wrapped, it would be some other size.
unsigned long long size_of(const char* text, const char* operand)
{
    char* end;
    // strtoull sets errno only on failure, so an old ERANGE has to be cleared first. A leading '-'
    // is refused because strtoull would accept it and wrap -1 to the largest value.
    errno = 0;
    unsigned long long value = strtoull(text, &end, 10);
    if (end == text || *text == '-' || errno == ERANGE)
        bad(operand);
    unsigned long long unit = 1;
    switch (*end) {
    case 'b':
        unit = 512, ++end;
        break;
    case 'k':
        unit = 1024, ++end;
        break;
    case 'm':
        unit = 1024 * 1024, ++end;
        break;
    case 'w':
        unit = 2, ++end;
        break;
    }
    if (__builtin_mul_overflow(value, unit, &value))
        bad(operand);
    // The rest after an x is a size of its own, with its own suffix: 2x3b is 2 * (3 * 512) = 3072.
    // A bare x at the end fails in the inner call, which finds no digits.
    if (*end == 'x' && __builtin_mul_overflow(value, size_of(end + 1, operand), &value))
        bad(operand);
    else if (*end && *end != 'x')
        bad(operand);
    return value;
}

size_t block_size(const char* text, const char* operand)
{
    const unsigned long long value = size_of(text, operand);
    // A block of 0 would make every read return 0, which the copy loop takes for the end of the
    // input. The upper bound keeps a full read within ssize_t.
    if (value == 0 || value > static_cast<unsigned long long>(std::numeric_limits<ssize_t>::max()))
        bad(operand);
    return static_cast<size_t>(value);
}

// Where `blocks` blocks of `size` bytes end, as a file offset.
off_t offset_of(unsigned long long blocks, size_t size, const char* operand)
{
    off_t offset;
    // The overflow check is made against off_t, so a product that fits only an unsigned type is
    // refused as well.
    if (__builtin_mul_overflow(blocks, size, &offset))
        bad(operand);
    return offset;
}

// Reads as much as a block holds, as one read does from a pipe or a device.
ssize_t read_block(int fd, char* block, size_t size)
{
    for (;;) {
        // A short read is returned as it is and later counted as a partial record; only an
        // interrupted one is tried again.
        const ssize_t got = read(fd, block, size);
        if (got >= 0 || errno != EINTR)
            return got;
    }
}

} // namespace

int main(int argc, char** argv)
{
    const char *input = nullptr, *output = nullptr;
    size_t input_block = DEFAULT_BLOCK, output_block = DEFAULT_BLOCK;
    // The largest value stands for no limit, so the copy loop needs no special case; count=0
    // copies nothing.
    unsigned long long count = ~0ULL, skip = 0, seek = 0;
    bool no_truncate = false, pad = false;
    for (int i = 1; i < argc; ++i) {
        char* operand = argv[i];
        char* equals = strchr(operand, '=');
        if (!equals)
            bad(operand);
        *equals = '\0';
        const char* value = equals + 1;
        if (strcmp(operand, "if") == 0) {
            input = value;
        } else if (strcmp(operand, "of") == 0) {
            output = value;
        } else if (strcmp(operand, "bs") == 0) {
            // Operands apply in order, so an ibs or obs after bs overrides one side, and a bs
            // after them overrides both.
            input_block = output_block = block_size(value, operand);
        } else if (strcmp(operand, "ibs") == 0) {
            input_block = block_size(value, operand);
        } else if (strcmp(operand, "obs") == 0) {
            output_block = block_size(value, operand);
        } else if (strcmp(operand, "count") == 0) {
            count = size_of(value, operand);
        } else if (strcmp(operand, "skip") == 0) {
            skip = size_of(value, operand);
        } else if (strcmp(operand, "seek") == 0) {
            seek = size_of(value, operand);
        } else if (strcmp(operand, "conv") == 0) {
            // The value lies in the argument strings, which a program may modify, so the commas
            // can be cut in place.
            char* list = const_cast<char*>(value);
            for (char* word = list; word && *word;) {
                char* comma = strchr(word, ',');
                if (comma)
                    *comma = '\0';
                if (strcmp(word, "notrunc") == 0)
                    no_truncate = true;
                else if (strcmp(word, "sync") == 0)
                    pad = true;
                else
                    bad(word);
                word = comma ? comma + 1 : nullptr;
            }
        } else {
            bad(operand);
        }
    }

    const int in = input ? open(input, O_RDONLY) : STDIN;
    if (in < 0)
        die(input);
    // With seek the file is not emptied on opening, as the data before the seek point has to stay.
    const int out =
        output ? open(output, O_WRONLY | O_CREAT | (no_truncate || seek ? 0 : O_TRUNC), 0666) : STDOUT;
    if (out < 0)
        die(output);
    // Drops what lies beyond the seek point instead: seek=2 with blocks of 512 keeps the first
    // 1024 bytes. With notrunc the old tail stays too.
    if (output && seek && !no_truncate && ftruncate(out, offset_of(seek, output_block, "seek")) != 0)
        warn(output);

    char* block = static_cast<char*>(malloc(input_block));
    // Skipped blocks are sought past where the input can seek, and read otherwise.
    if (skip && lseek(in, offset_of(skip, input_block, "skip"), SEEK_CUR) < 0) {
        for (unsigned long long i = 0; i < skip; ++i)
            if (read_block(in, block, input_block) <= 0)
                break;
    }
    // Relative to the current position, so a standard output that is already partway through a
    // file moves on from there.
    if (seek && lseek(out, offset_of(seek, output_block, "seek"), SEEK_CUR) < 0)
        die(output ? output : "stdout");

    unsigned long long full_in = 0, partial_in = 0, full_out = 0, partial_out = 0;
    char* pending = static_cast<char*>(malloc(output_block));
    // Below output_block whenever a new input block is read, so there is always room for at least
    // one more byte.
    size_t pending_used = 0;
    auto emit = [&](const char* bytes, size_t size) {
        if (!write_all(out, bytes, size))
            die(output ? output : "stdout");
        (size == output_block ? full_out : partial_out) += 1;
    };
    for (unsigned long long blocks = 0; blocks < count; ++blocks) {
        ssize_t got = read_block(in, block, input_block);
        if (got < 0)
            die(input ? input : "stdin");
        if (got == 0)
            break;
        (static_cast<size_t>(got) == input_block ? full_in : partial_in) += 1;
        // The record was counted before the padding, so a padded block still shows as partial in
        // the input count.
        if (pad && static_cast<size_t>(got) < input_block) {
            memset(block + got, 0, input_block - got);
            got = static_cast<ssize_t>(input_block);
        }
        if (input_block == output_block) {
            emit(block, got);
            continue;
        }
        // With ibs=1000 and obs=512, the first read writes 512 bytes and keeps 488. The second
        // adds 24 to fill that block, writes another 512 and keeps 464.
        for (ssize_t used = 0; used < got;) {
            const size_t taken = min(output_block - pending_used, static_cast<size_t>(got - used));
            memcpy(pending + pending_used, block + used, taken);
            pending_used += taken;
            used += taken;
            if (pending_used == output_block) {
                emit(pending, output_block);
                pending_used = 0;
            }
        }
    }
    // What is left is shorter than an output block and goes out as one partial record.
    if (pending_used)
        emit(pending, pending_used);
    // A file system may only report a write it had deferred when the file is closed.
    if (output && close(out) != 0)
        warn(output);
    // Goes to the standard error, since the standard output may be carrying the data.
    dprintf(STDERR, "%llu+%llu records in\n%llu+%llu records out\n", full_in, partial_in, full_out,
            partial_out);
    return exit_status();
}

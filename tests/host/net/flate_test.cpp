// The deflate library against Python's zlib, both ways, and against streams made to break it.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "net/flate/flate.h"

namespace {

using bytes = std::vector<uint8_t>;

// Memory hooks that count what the library holds.
struct accounting {
    size_t live = 0, peak = 0;
};

void* count_alloc(void* opaque, unsigned count, unsigned size)
{
    auto* a = static_cast<accounting*>(opaque);
    const size_t total = size_t(count) * size;
    auto* block = static_cast<size_t*>(malloc(total + sizeof(size_t)));
    *block = total;
    a->live += total;
    if (a->live > a->peak)
        a->peak = a->live;
    return block + 1;
}

void count_free(void* opaque, void* memory)
{
    auto* a = static_cast<accounting*>(opaque);
    size_t* block = static_cast<size_t*>(memory) - 1;
    a->live -= *block;
    free(block);
}

struct stream {
    flate_stream z{};
    accounting memory;
    stream()
    {
        z.zalloc = count_alloc;
        z.zfree = count_free;
        z.opaque = &memory;
    }
};

// Runs a Python function of zlib over each item; items travel length-prefixed through two files.
std::vector<bytes> python(const std::string& function, const std::vector<bytes>& items)
{
    char in_name[] = "/tmp/flate_inXXXXXX", out_name[] = "/tmp/flate_outXXXXXX";
    const int in_fd = mkstemp(in_name), out_fd = mkstemp(out_name);
    EXPECT_GE(in_fd, 0);
    EXPECT_GE(out_fd, 0);
    FILE* in = fdopen(in_fd, "wb");
    for (const bytes& item : items) {
        const uint32_t length = uint32_t(item.size());
        fwrite(&length, 4, 1, in);
        if (!item.empty())
            fwrite(item.data(), 1, item.size(), in);
    }
    fclose(in);
    close(out_fd);
    const std::string script = "import struct, sys, zlib\n"
                               "def f(data):\n" +
                               function +
                               "\nsource, out = open(sys.argv[1], 'rb').read(), open(sys.argv[2], 'wb')\n"
                               "at = 0\n"
                               "while at < len(source):\n"
                               "    (n,) = struct.unpack('<I', source[at:at + 4])\n"
                               "    r = f(source[at + 4:at + 4 + n])\n"
                               "    out.write(struct.pack('<I', len(r)) + r)\n"
                               "    at += 4 + n\n";
    char script_name[] = "/tmp/flate_pyXXXXXX";
    const int script_fd = mkstemp(script_name);
    EXPECT_EQ(write(script_fd, script.data(), script.size()), ssize_t(script.size()));
    close(script_fd);
    const std::string command =
        std::string("/usr/bin/python3 ") + script_name + " " + in_name + " " + out_name;
    EXPECT_EQ(system(command.c_str()), 0) << script;
    std::vector<bytes> results;
    FILE* out = fopen(out_name, "rb");
    uint32_t length;
    while (fread(&length, 4, 1, out) == 1) {
        bytes result(length);
        if (length != 0) {
            EXPECT_EQ(fread(result.data(), 1, length, out), length);
        }
        results.push_back(result);
    }
    fclose(out);
    unlink(in_name);
    unlink(out_name);
    unlink(script_name);
    return results;
}

bytes text_corpus(size_t size)
{
    static const char* const words[] = {"the ",     "packet ", "window ",   "of ",    "history ",
                                        "deflate ", "and ",    "a ",        "match ", "literal\n",
                                        "code ",    "tree ",   "Huffman, ", "42 "};
    std::string text;
    unsigned seed = 7;
    while (text.size() < size) {
        seed = seed * 1103515245 + 12345;
        text += words[(seed >> 16) % (sizeof words / sizeof *words)];
    }
    return bytes(text.begin(), text.begin() + long(size));
}

bytes random_bytes(size_t size, unsigned seed)
{
    bytes data(size);
    for (auto& byte : data) {
        seed = seed * 1103515245 + 12345;
        byte = uint8_t(seed >> 16);
    }
    return data;
}

// Few distinct bytes, long runs, matches from far back: the trees and the window all get exercised.
bytes mixed_corpus()
{
    bytes data = text_corpus(20000);
    const bytes noise = random_bytes(3000, 3);
    data.insert(data.end(), noise.begin(), noise.end());
    data.insert(data.end(), 5000, 'z');
    const bytes again = text_corpus(30000);
    data.insert(data.end(), again.begin(), again.end());
    for (int n = 0; n < 4000; n++)
        data.push_back(uint8_t(n % 3 == 0 ? n : 'a' + n % 5));
    return data;
}

// Compresses all of `data` with the given parameters, output taken `chunk` bytes at a time.
bytes compress(const bytes& data, int level, int window_bits, int strategy = FLATE_DEFAULT_STRATEGY,
               size_t chunk = 1 << 20, size_t* peak = nullptr)
{
    stream s;
    EXPECT_EQ(deflateInit2_(&s.z, level, FLATE_DEFLATED, window_bits, 8, strategy, FLATE_VERSION,
                            sizeof(flate_stream)),
              FLATE_OK);
    if (peak)
        *peak = s.memory.peak;
    bytes out;
    s.z.next_in = data.data();
    s.z.avail_in = uint32_t(data.size());
    int r;
    do {
        const size_t at = out.size();
        out.resize(at + chunk);
        s.z.next_out = out.data() + at;
        s.z.avail_out = uint32_t(chunk);
        r = deflate(&s.z, FLATE_FINISH);
        out.resize(at + chunk - s.z.avail_out);
    } while (r == FLATE_OK);
    EXPECT_EQ(r, FLATE_STREAM_END);
    EXPECT_EQ(s.z.total_out, out.size());
    deflateEnd(&s.z);
    EXPECT_EQ(s.memory.live, 0u);
    return out;
}

// Decompresses a whole stream, input and output `chunk` bytes at a time; the result code is returned too.
bytes decompress(const bytes& data, int window_bits, int* result, size_t chunk = 1 << 20,
                 const char** message = nullptr)
{
    stream s;
    EXPECT_EQ(inflateInit2_(&s.z, window_bits, FLATE_VERSION, sizeof(flate_stream)), FLATE_OK);
    bytes out;
    size_t fed = 0;
    s.z.next_in = data.data();
    int r = FLATE_OK;
    for (int stalls = 0; stalls < 3;) {
        if (s.z.avail_in == 0 && fed < data.size()) {
            s.z.next_in = data.data() + fed;
            s.z.avail_in = uint32_t(std::min(chunk, data.size() - fed));
            fed += s.z.avail_in;
        }
        const size_t at = out.size();
        out.resize(at + chunk);
        s.z.next_out = out.data() + at;
        s.z.avail_out = uint32_t(chunk);
        r = inflate(&s.z, FLATE_NO_FLUSH);
        out.resize(at + chunk - s.z.avail_out);
        if (r != FLATE_OK && r != FLATE_BUF_ERROR)
            break;
        stalls = r == FLATE_BUF_ERROR ? stalls + 1 : 0;
    }
    *result = r;
    if (message)
        *message = s.z.msg;
    inflateEnd(&s.z);
    EXPECT_EQ(s.memory.live, 0u);
    return out;
}

// The type of a stream's first block.
int first_block_type(const bytes& raw) { return (raw[0] >> 1) & 3; }

constexpr const char* PY_INFLATE_RAW = "    return zlib.decompress(data, -15)";

TEST(flate, python_reads_every_level_and_strategy)
{
    const std::vector<bytes> corpora = {mixed_corpus(), text_corpus(100), random_bytes(2000, 9), bytes{},
                                        bytes(70000, 0)};
    std::vector<bytes> compressed, expected;
    for (int level = 0; level <= 9; level++)
        for (int strategy : {FLATE_DEFAULT_STRATEGY, FLATE_FILTERED, FLATE_HUFFMAN_ONLY})
            for (const bytes& corpus : corpora) {
                compressed.push_back(compress(corpus, level, -15, strategy));
                expected.push_back(corpus);
            }
    const auto decoded = python(PY_INFLATE_RAW, compressed);
    ASSERT_EQ(decoded.size(), expected.size());
    for (size_t n = 0; n < expected.size(); n++)
        EXPECT_EQ(decoded[n], expected[n]) << "case " << n;

    // Text takes dynamic trees at every level but 0, and compresses better as the level rises.
    const bytes text = text_corpus(20000);
    size_t previous = text.size();
    for (int level = 1; level <= 9; level++) {
        const bytes raw = compress(text, level, -15);
        EXPECT_EQ(first_block_type(raw), 2) << "level " << level;
        if (level == 1 || level == 4 || level == 9) {
            EXPECT_LT(raw.size(), previous) << "level " << level;
            previous = raw.size();
        }
    }
    EXPECT_EQ(first_block_type(compress(text, 0, -15)), 0);
    // A small packet of text is cheaper with the fixed codes.
    EXPECT_EQ(first_block_type(compress(text_corpus(40), 6, -15)), 1);
}

TEST(flate, wrapped_streams_and_small_buffers)
{
    const bytes data = mixed_corpus();
    std::vector<bytes> compressed;
    for (int window_bits : {9, 12, 15})
        compressed.push_back(compress(data, 6, window_bits));
    compressed.push_back(compress(data, 9, 15, FLATE_DEFAULT_STRATEGY, 1)); // output a byte at a time
    const auto decoded = python("    return zlib.decompress(data)", compressed);
    for (const bytes& d : decoded)
        EXPECT_EQ(d, data);
    // Byte-at-a-time output makes the same stream.
    EXPECT_EQ(compressed[3], compress(data, 9, 15));
    // Header: method 8, window bits - 8, level flags, check.
    EXPECT_EQ(compressed[0][0], 0x18);
    EXPECT_EQ((compressed[0][0] << 8 | compressed[0][1]) % 31, 0);
}

TEST(flate, reads_python_streams)
{
    const bytes data = mixed_corpus();
    for (int level : {0, 1, 6, 9})
        for (int window_bits : {-15, 15, -9, 9}) {
            const auto made = python("    return zlib.compress(data, " + std::to_string(level) + ", " +
                                         std::to_string(window_bits) + ")",
                                     {data});
            for (size_t chunk : {size_t(1) << 20, size_t(1), size_t(7)}) {
                int r;
                const bytes out = decompress(made[0], window_bits, &r, chunk);
                EXPECT_EQ(r, FLATE_STREAM_END) << level << " " << window_bits << " " << chunk;
                EXPECT_EQ(out, data) << level << " " << window_bits << " " << chunk;
            }
        }
}

// One packet through a raw stream whose history carries on, as PPP uses it.
struct packet_compressor : stream {
    explicit packet_compressor(int level = FLATE_DEFAULT_LEVEL, int window_bits = -15)
    {
        EXPECT_EQ(deflateInit2_(&z, level, FLATE_DEFLATED, window_bits, 8, FLATE_DEFAULT_STRATEGY,
                                FLATE_VERSION, sizeof(flate_stream)),
                  FLATE_OK);
    }
    ~packet_compressor() { deflateEnd(&z); }
    bytes packet(const bytes& data, int flush = FLATE_PACKET_FLUSH)
    {
        bytes out(data.size() + 64);
        z.next_in = data.data();
        z.avail_in = uint32_t(data.size());
        z.next_out = out.data();
        z.avail_out = uint32_t(out.size());
        EXPECT_EQ(deflate(&z, flush), FLATE_OK);
        EXPECT_EQ(z.avail_in, 0u);
        EXPECT_NE(z.avail_out, 0u);
        out.resize(out.size() - z.avail_out);
        return out;
    }
};

struct packet_decompressor : stream {
    explicit packet_decompressor(int window_bits = -15)
    {
        EXPECT_EQ(inflateInit2_(&z, window_bits, FLATE_VERSION, sizeof(flate_stream)), FLATE_OK);
    }
    ~packet_decompressor() { inflateEnd(&z); }
    int packet(const bytes& data, bytes* out, size_t room = 70000)
    {
        out->assign(room, 0);
        static const uint8_t nothing = 0;
        z.next_in = data.empty() ? &nothing : data.data();
        z.avail_in = uint32_t(data.size());
        z.next_out = out->data();
        z.avail_out = uint32_t(room);
        const int r = inflate(&z, FLATE_PACKET_FLUSH);
        out->resize(room - z.avail_out);
        return r;
    }
    int history(const bytes& data)
    {
        z.next_in = data.data();
        z.avail_in = uint32_t(data.size());
        return inflateIncomp(&z);
    }
};

TEST(flate, packets_end_with_the_packet_flush)
{
    packet_compressor ours;
    std::vector<bytes> sent, framed;
    for (int n = 0; n < 40; n++) {
        bytes data = text_corpus(size_t(50 + n * 37));
        data.push_back(uint8_t(n));
        const bytes packet = ours.packet(data);
        // The packet flush: a stored block's three type bits, then padding, and no lengths.
        ASSERT_FALSE(packet.empty());
        EXPECT_FALSE(packet.size() >= 4 && packet[packet.size() - 2] == 0xff &&
                     packet[packet.size() - 1] == 0xff);
        sent.push_back(data);
        bytes with_lengths = packet;
        with_lengths.insert(with_lengths.end(), {0x00, 0x00, 0xff, 0xff});
        framed.push_back(with_lengths);
    }
    // Python reads each packet with the sync flush's four bytes put back, one decompressor for all.
    const auto decoded = python("    global d\n    d = globals().get('d') or zlib.decompressobj(-15)\n"
                                "    return d.decompress(data)",
                                framed);
    EXPECT_EQ(decoded, sent);

    // And so do we, without the four bytes, packet by packet.
    packet_compressor again;
    packet_decompressor theirs;
    for (const bytes& data : sent) {
        const bytes packet = again.packet(data);
        bytes out;
        ASSERT_EQ(theirs.packet(packet, &out), FLATE_OK) << (theirs.z.msg ? theirs.z.msg : "");
        EXPECT_EQ(out, data);
    }

    // The sync flush ends in an empty stored block with its lengths.
    packet_compressor sync;
    const bytes packet = sync.packet(text_corpus(300), FLATE_SYNC_FLUSH);
    EXPECT_EQ(bytes(packet.end() - 4, packet.end()), (bytes{0x00, 0x00, 0xff, 0xff}));
    // Nothing more to do with nothing more given is a buffer error.
    uint8_t room[16];
    sync.z.avail_in = 0;
    sync.z.next_out = room;
    sync.z.avail_out = sizeof room;
    EXPECT_EQ(deflate(&sync.z, FLATE_NO_FLUSH), FLATE_BUF_ERROR);
    EXPECT_STREQ(sync.z.msg, "buffer error");
}

TEST(flate, partial_and_full_flushes)
{
    // A partial flush leaves the stream off a byte boundary, with enough empty blocks after the data for a
    // decoder to give all of it; a full flush also forgets the history, so that decoding can start after it.
    const bytes first = text_corpus(3000), second = text_corpus(5000);
    packet_compressor ours;
    const bytes partial = ours.packet(first, FLATE_PARTIAL_FLUSH);
    const bytes full = ours.packet(second, FLATE_FULL_FLUSH);
    const bytes after = ours.packet(second, FLATE_SYNC_FLUSH);
    bytes all = partial;
    all.insert(all.end(), full.begin(), full.end());
    const auto decoded = python("    return zlib.decompressobj(-15).decompress(data)", {partial, all, after});
    EXPECT_EQ(decoded[0], first);
    bytes both = first;
    both.insert(both.end(), second.begin(), second.end());
    EXPECT_EQ(decoded[1], both);
    EXPECT_EQ(decoded[2], second); // nothing before the full flush is needed
}

TEST(flate, reads_python_packets_and_shared_history)
{
    // Python's sync-flushed packets less their last four bytes, some sent uncompressed into our history.
    std::vector<bytes> inputs;
    for (int n = 0; n < 30; n++)
        inputs.push_back(text_corpus(size_t(200 + 50 * n)));
    const auto packets =
        python("    global c\n    c = globals().get('c') or zlib.compressobj(6, zlib.DEFLATED, -15)\n"
               "    return c.compress(data) + c.flush(zlib.Z_SYNC_FLUSH)",
               inputs);
    packet_decompressor ours;
    for (size_t n = 0; n < inputs.size(); n++) {
        ASSERT_EQ(bytes(packets[n].end() - 4, packets[n].end()), (bytes{0x00, 0x00, 0xff, 0xff}));
        bytes out;
        if (n % 3 == 2) {
            // Sent as it is: the peer's history has it all the same.
            EXPECT_EQ(ours.history(inputs[n]), FLATE_OK);
            continue;
        }
        const bytes packet(packets[n].begin(), packets[n].end() - 4);
        ASSERT_EQ(ours.packet(packet, &out), FLATE_OK) << n << " " << (ours.z.msg ? ours.z.msg : "");
        EXPECT_EQ(out, inputs[n]);
    }

    // A packet cut one byte short is refused.
    packet_decompressor cut;
    bytes out;
    const bytes short_packet(packets[0].begin(), packets[0].end() - 5);
    EXPECT_EQ(cut.packet(short_packet, &out), FLATE_DATA_ERROR);
    EXPECT_STREQ(cut.z.msg, "need more for packet flush");
    EXPECT_EQ(cut.packet(packets[0], &out), FLATE_DATA_ERROR); // the stream stays bad until reset
    EXPECT_EQ(inflateReset(&cut.z), FLATE_OK);
    const bytes whole(packets[0].begin(), packets[0].end() - 4);
    EXPECT_EQ(cut.packet(whole, &out), FLATE_OK);
    EXPECT_EQ(out, inputs[0]);
}

TEST(flate, history_is_added_only_between_blocks)
{
    // A packet decoded into a buffer too small for it leaves output in the window.
    packet_compressor ours;
    const bytes data = random_bytes(600, 1);
    const bytes packet = ours.packet(data);
    packet_decompressor theirs;
    bytes out;
    EXPECT_EQ(theirs.packet(packet, &out, 100), FLATE_OK);
    EXPECT_EQ(out.size(), 100u);
    EXPECT_EQ(theirs.history(data), FLATE_STREAM_ERROR);

    // A stream in its header, or in the middle of a block, is not between blocks.
    packet_decompressor wrapped(15);
    EXPECT_EQ(wrapped.history(data), FLATE_DATA_ERROR);
    packet_decompressor middle;
    const bytes half(packet.begin(), packet.begin() + long(packet.size() / 2));
    middle.z.next_in = half.data();
    middle.z.avail_in = uint32_t(half.size());
    bytes room(1000);
    middle.z.next_out = room.data();
    middle.z.avail_out = uint32_t(room.size());
    EXPECT_EQ(inflate(&middle.z, FLATE_NO_FLUSH), FLATE_OK);
    EXPECT_EQ(middle.history(data), FLATE_DATA_ERROR);
}

// Bits in the order they travel: values least significant bit first, Huffman codes most significant first.
bytes pack(const std::string& bits)
{
    bytes out((bits.size() + 7) / 8);
    for (size_t n = 0; n < bits.size(); n++)
        if (bits[n] == '1')
            out[n / 8] |= uint8_t(1 << (n % 8));
    return out;
}

std::string value_bits(unsigned value, int count)
{
    std::string bits;
    for (int n = 0; n < count; n++)
        bits += (value >> n) & 1 ? '1' : '0';
    return bits;
}

TEST(flate, hostile_streams_are_refused)
{
    struct hostile {
        const char* name;
        bytes stream;
        int window_bits;
        const char* message;
    };
    const std::string fixed = "1" + value_bits(1, 2); // last block, fixed codes
    // A literal 'a' (0x61 → code 0x30 + 0x61 = 0x91, 8 bits) then length 3 (code 257, 7 bits 0000001) at
    // distance 2 (code 1, 5 bits 00001): one byte of history is not enough.
    const std::string far = fixed + "10010001" + "0000001" + "00001" + "0000000";
    // A dynamic header claiming 287 literal/length codes.
    const std::string too_many =
        "1" + value_bits(2, 2) + value_bits(30, 5) + value_bits(0, 5) + value_bits(0, 4);
    // Code-length code lengths: only symbol 16 (repeat) has a length, with 1 bit: incomplete.
    const std::string incomplete_bits = "1" + value_bits(2, 2) + value_bits(0, 5) + value_bits(0, 5) +
                                        value_bits(0, 4) + value_bits(1, 3) + value_bits(0, 3) +
                                        value_bits(0, 3) + value_bits(0, 3);
    // Three code-length codes of 1 bit: oversubscribed.
    const std::string over_bits = "1" + value_bits(2, 2) + value_bits(0, 5) + value_bits(0, 5) +
                                  value_bits(0, 4) + value_bits(1, 3) + value_bits(1, 3) + value_bits(1, 3) +
                                  value_bits(0, 3);
    // Code-length codes for 0 ("0") and the repeat 16 ("1"), 1 bit each: a repeat comes first.
    const std::string repeat_first = "1" + value_bits(2, 2) + value_bits(0, 5) + value_bits(0, 5) +
                                     value_bits(0, 4) + value_bits(1, 3) + value_bits(0, 3) +
                                     value_bits(0, 3) + value_bits(1, 3) + "1" + value_bits(0, 2);
    bytes bad_lengths = {0x01, 0x05, 0x00, 0x00, 0x00}; // stored, LEN 5, NLEN not its complement
    std::vector<hostile> cases = {
        {"distance beyond the history", pack(far), -15, "invalid distance too far back"},
        {"block type 3", pack("1" + value_bits(3, 2)), -15, "invalid block type"},
        {"stored lengths", bad_lengths, -15, "invalid stored block lengths"},
        {"too many codes", pack(too_many), -15, "too many length or distance symbols"},
        {"incomplete bit lengths", pack(incomplete_bits), -15, "incomplete dynamic bit lengths tree"},
        {"oversubscribed bit lengths", pack(over_bits), -15, "oversubscribed dynamic bit lengths tree"},
        {"repeat at the start", pack(repeat_first), -15, "invalid bit length repeat"},
        {"method", {0x19, 0x00}, 15, "unknown compression method"},
        {"window larger than ours", {0x78, 0x9c}, 14, "invalid window size"},
        {"header check", {0x78, 0x9d}, 15, "incorrect header check"},
        {"trailer", {0x78, 0x9c, 0x03, 0x00, 0x00, 0x00, 0x00, 0x02}, 15, "incorrect data check"},
    };
    // A match 300 back is fine in a 32 KB window, and too far in a 256-byte one.
    const bytes long_text = text_corpus(2000);
    const auto far_stream = python("    return zlib.compress(data, 9, -15)", {long_text});
    cases.push_back({"distance past a small window", far_stream[0], -8, "invalid distance too far back"});
    for (const hostile& h : cases) {
        int r;
        const char* message = nullptr;
        decompress(h.stream, h.window_bits, &r, 1 << 20, &message);
        EXPECT_EQ(r, FLATE_DATA_ERROR) << h.name;
        EXPECT_STREQ(message, h.message) << h.name;
    }
    int r;
    EXPECT_EQ(decompress(far_stream[0], -15, &r), long_text);
    // A valid stream with a check that holds, for contrast with the trailer case.
    EXPECT_EQ(decompress({0x78, 0x9c, 0x03, 0x00, 0x00, 0x00, 0x00, 0x01}, 15, &r), bytes{});
    EXPECT_EQ(r, FLATE_STREAM_END);

    // A stored block longer than the packet that carries it.
    packet_decompressor stored;
    bytes out;
    const bytes oversized = {0x00, 0x64, 0x00, 0x9b, 0xff, 'a', 'b', 'c'};
    EXPECT_EQ(stored.packet(oversized, &out), FLATE_DATA_ERROR);
    EXPECT_STREQ(stored.z.msg, "need more for packet flush");
    EXPECT_EQ(out, (bytes{'a', 'b', 'c'}));

    // A preset dictionary is asked for, and cannot be given.
    stream s;
    ASSERT_EQ(inflateInit2_(&s.z, 15, FLATE_VERSION, sizeof(flate_stream)), FLATE_OK);
    const uint8_t dictionary[] = {0x78, 0xbb, 0x12, 0x34, 0x56, 0x78, 0x00};
    uint8_t room[8];
    s.z.next_in = dictionary;
    s.z.avail_in = sizeof dictionary;
    s.z.next_out = room;
    s.z.avail_out = sizeof room;
    EXPECT_EQ(inflate(&s.z, FLATE_NO_FLUSH), FLATE_NEED_DICT);
    EXPECT_EQ(s.z.adler, 0x12345678u);
    EXPECT_EQ(inflate(&s.z, FLATE_NO_FLUSH), FLATE_STREAM_ERROR);
    EXPECT_STREQ(s.z.msg, "need dictionary");
    inflateEnd(&s.z);
}

TEST(flate, bombs_stop_at_the_output_given)
{
    const auto bomb = python("    return zlib.compress(bytes(10_000_000), 9, -15)", {bytes{}});
    EXPECT_LT(bomb[0].size(), 10000u);
    packet_decompressor ours;
    bytes out;
    ours.z.next_in = bomb[0].data();
    ours.z.avail_in = uint32_t(bomb[0].size());
    out.resize(1504);
    ours.z.next_out = out.data();
    ours.z.avail_out = uint32_t(out.size());
    EXPECT_EQ(inflate(&ours.z, FLATE_PACKET_FLUSH), FLATE_OK);
    EXPECT_EQ(ours.z.avail_out, 0u);
    EXPECT_GT(ours.z.avail_in, 0u); // the rest is left unread
}

TEST(flate, interface_rules)
{
    stream s;
    const auto init = [&](int level, int window_bits, int mem_level = 8, int strategy = 0,
                          const char* version = FLATE_VERSION, int size = sizeof(flate_stream)) {
        const int r =
            deflateInit2_(&s.z, level, FLATE_DEFLATED, window_bits, mem_level, strategy, version, size);
        if (r == FLATE_OK)
            deflateEnd(&s.z);
        return r;
    };
    EXPECT_EQ(init(6, 8), FLATE_STREAM_ERROR);
    EXPECT_EQ(init(6, -8), FLATE_STREAM_ERROR);
    EXPECT_EQ(init(10, 15), FLATE_STREAM_ERROR);
    EXPECT_EQ(init(6, 15, 10), FLATE_STREAM_ERROR);
    EXPECT_EQ(init(6, 15, 8, 3), FLATE_STREAM_ERROR);
    EXPECT_EQ(init(6, 15, 8, 0, "2.0"), FLATE_VERSION_ERROR);
    EXPECT_EQ(init(6, 15, 8, 0, "1.2.13"), FLATE_OK);
    EXPECT_EQ(init(6, 15, 8, 0, FLATE_VERSION, 12), FLATE_VERSION_ERROR);
    EXPECT_EQ(init(FLATE_DEFAULT_LEVEL, -15), FLATE_OK);
    EXPECT_EQ(s.memory.live, 0u);
    EXPECT_EQ(inflateInit2_(&s.z, -8, FLATE_VERSION, sizeof(flate_stream)), FLATE_OK);
    EXPECT_EQ(inflateEnd(&s.z), FLATE_OK);
    EXPECT_EQ(inflateInit2_(&s.z, 16, FLATE_VERSION, sizeof(flate_stream)), FLATE_STREAM_ERROR);
    EXPECT_EQ(s.memory.live, 0u);

    // The memory a stream takes, with window 15 and memory level 8.
    size_t deflate_peak = 0;
    compress(bytes{}, 6, -15, FLATE_DEFAULT_STRATEGY, 1 << 20, &deflate_peak);
    stream fresh;
    ASSERT_EQ(inflateInit2_(&fresh.z, -15, FLATE_VERSION, sizeof(flate_stream)), FLATE_OK);
    const size_t inflate_peak = fresh.memory.peak;
    inflateEnd(&fresh.z);
    printf("compressor %zu bytes, decompressor %zu bytes\n", deflate_peak, inflate_peak);
    EXPECT_LT(deflate_peak, 320u * 1024);
    EXPECT_LT(inflate_peak, 48u * 1024);

    // With no output buffer the compressor counts what it would write.
    const bytes data = mixed_corpus();
    const bytes real = compress(data, 6, -15);
    packet_compressor counting(6);
    counting.z.next_in = data.data();
    counting.z.avail_in = uint32_t(data.size());
    counting.z.next_out = nullptr;
    counting.z.avail_out = 1000000;
    EXPECT_EQ(deflate(&counting.z, FLATE_FINISH), FLATE_STREAM_END);
    EXPECT_EQ(counting.z.total_out, real.size());

    // Ending a stream with a block in hand loses data, and says so, but frees everything.
    stream busy;
    ASSERT_EQ(deflateInit2_(&busy.z, 6, FLATE_DEFLATED, 15, 8, 0, FLATE_VERSION, sizeof(flate_stream)),
              FLATE_OK);
    uint8_t out[64];
    busy.z.next_in = data.data();
    busy.z.avail_in = 1000;
    busy.z.next_out = out;
    busy.z.avail_out = sizeof out;
    EXPECT_EQ(deflate(&busy.z, FLATE_NO_FLUSH), FLATE_OK);
    EXPECT_EQ(deflateEnd(&busy.z), FLATE_DATA_ERROR);
    EXPECT_EQ(busy.memory.live, 0u);
    EXPECT_EQ(deflate(&busy.z, 6), FLATE_STREAM_ERROR);

    EXPECT_EQ(adler32(0, nullptr, 0), 1u);
    const uint8_t wikipedia[] = {'W', 'i', 'k', 'i', 'p', 'e', 'd', 'i', 'a'};
    EXPECT_EQ(adler32(1, wikipedia, sizeof wikipedia), 0x11e60398u);
    const bytes long_data = random_bytes(100000, 5);
    const auto python_adler = python("    return zlib.adler32(data).to_bytes(4, 'big')", {long_data});
    const uint32_t theirs = uint32_t(python_adler[0][0] << 24 | python_adler[0][1] << 16 |
                                     python_adler[0][2] << 8 | python_adler[0][3]);
    EXPECT_EQ(adler32(1, long_data.data(), long_data.size()), theirs);
}

} // namespace

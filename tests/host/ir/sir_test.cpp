// SIR framing and deframing, with the check sequence judged by crcmod's X.25 CRC, which is the IrDA one.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "abi/errno.h"
#include "dev/ir/sir.h"

namespace {

using bytes = std::vector<uint8_t>;

// The X.25 CRC of the data as crcmod computes it.
uint16_t x25(const bytes& data)
{
    std::string hex;
    char two[3];
    for (uint8_t b : data) {
        std::snprintf(two, sizeof two, "%02x", b);
        hex += two;
    }
    const std::string command = "/usr/bin/python3 -c \"import crcmod.predefined, sys; "
                                "print(crcmod.predefined.mkCrcFun('x-25')(bytes.fromhex(sys.argv[1])))\" '" +
                                hex + "'";
    FILE* pipe = popen(command.c_str(), "r");
    unsigned value = 0;
    EXPECT_EQ(fscanf(pipe, "%u", &value), 1);
    pclose(pipe);
    return uint16_t(value);
}

bytes frame(const bytes& data, int ebofs, size_t size = 4200)
{
    bytes out(size);
    sir_framer framer;
    sir_framer_begin(&framer, out.data(), out.size(), ebofs);
    // In two pieces, as a uio gives them.
    sir_framer_add(&framer, data.data(), data.size() / 2);
    sir_framer_add(&framer, data.data() + data.size() / 2, data.size() - data.size() / 2);
    const int length = sir_framer_end(&framer);
    out.resize(length < 0 ? 0 : size_t(length));
    return length < 0 ? bytes{} : out;
}

bytes escaped(uint8_t b)
{
    return b == 0xc0 || b == 0xc1 || b == 0x7d ? bytes{0x7d, uint8_t(b ^ 0x20)} : bytes{b};
}

const bytes HOSTILE = {0xc0, 0xc1, 0x7d, 0x00, 0x11, 0xc0};

TEST(sir, frames_escape_and_carry_the_x25_check)
{
    const uint16_t fcs = x25(HOSTILE);
    bytes wanted = {0xff, 0xff, 0xc0};
    for (uint8_t b : HOSTILE)
        for (uint8_t e : escaped(b))
            wanted.push_back(e);
    for (uint8_t b : {uint8_t(fcs), uint8_t(fcs >> 8)})
        for (uint8_t e : escaped(b))
            wanted.push_back(e);
    wanted.push_back(0xc1);
    EXPECT_EQ(frame(HOSTILE, 2), wanted);
    // An empty frame: the check of nothing.
    EXPECT_EQ(frame({}, 0), (bytes{0xc0, 0x00, 0x00, 0xc1}));
    // A wire form that would not stay below the buffer's size.
    const bytes four = {1, 2, 3, 4};
    EXPECT_EQ(frame(four, 0, 8), bytes{});
    EXPECT_EQ(frame(four, 0, 9).size(), 8u);
}

struct deframed {
    deframe_result result;
    int left;
};

deframed run(framestate* fs, const bytes& input)
{
    const uint8_t* data = input.data();
    int left = int(input.size());
    const deframe_result result = deframe_process(fs, &data, &left);
    return {result, left};
}

TEST(sir, deframes_across_chunks_and_finds_two_frames_in_one)
{
    const bytes wire = frame(HOSTILE, 3);
    for (size_t cut = 1; cut < wire.size(); cut++) {
        SCOPED_TRACE(cut);
        uint8_t buffer[64];
        framestate fs;
        deframe_init(&fs, buffer, sizeof buffer);
        const deframed first = run(&fs, bytes(wire.begin(), wire.begin() + long(cut)));
        EXPECT_EQ(first.left, -1);
        EXPECT_EQ(first.result, cut > 3 ? FR_INPROGRESS : FR_IDLE);
        const deframed second = run(&fs, bytes(wire.begin() + long(cut), wire.end()));
        EXPECT_EQ(second.result, FR_FRAMEOK);
        EXPECT_EQ(second.left, 0);
        EXPECT_EQ(bytes(buffer, buffer + fs.bufindex), HOSTILE);
    }
    // Two frames in one chunk: the first result leaves the count at the second frame.
    bytes both = frame({0x42}, 0);
    const bytes second = frame({0x43, 0x44}, 1);
    both.insert(both.end(), second.begin(), second.end());
    uint8_t buffer[64];
    framestate fs;
    deframe_init(&fs, buffer, sizeof buffer);
    deframed r = run(&fs, both);
    EXPECT_EQ(r.result, FR_FRAMEOK);
    EXPECT_EQ(r.left, int(second.size()));
    EXPECT_EQ(bytes(buffer, buffer + fs.bufindex), bytes{0x42});
    r = run(&fs, bytes(both.end() - r.left, both.end()));
    EXPECT_EQ(r.result, FR_FRAMEOK);
    EXPECT_EQ(bytes(buffer, buffer + fs.bufindex), (bytes{0x43, 0x44}));
}

TEST(sir, refuses_damaged_frames)
{
    uint8_t buffer[8];
    framestate fs;
    deframe_init(&fs, buffer, sizeof buffer);
    bytes damaged = frame({1, 2, 3}, 0);
    damaged[2] ^= 0x01;
    EXPECT_EQ(run(&fs, damaged).result, FR_FRAMEBADFCS);
    EXPECT_EQ(run(&fs, {0xc0, 0x11, 0xc1}).result, FR_FRAMEMALFORMED);
    // Exactly the check sequence: an empty frame.
    EXPECT_EQ(run(&fs, frame({}, 0)).result, FR_FRAMEOK);
    EXPECT_EQ(fs.bufindex, 0u);
    const deframed over = run(&fs, frame(bytes(20, 0x55), 0));
    EXPECT_EQ(over.result, FR_BUFFEROVERRUN);
    // An escaped BOF is data, not the start of a frame, and an escaped EOF does not end one.
    EXPECT_EQ(run(&fs, {0x7d, 0xe0, 0x11}).result, FR_IDLE);
    const bytes ends = frame({0xc1}, 0);
    EXPECT_EQ(run(&fs, ends).result, FR_FRAMEOK);
    EXPECT_EQ(fs.bufindex, 1u);
    EXPECT_EQ(buffer[0], 0xc1);
}

} // namespace

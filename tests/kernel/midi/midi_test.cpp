// The MIDI framing, and the MIDI device file over the stand-in port.
#include "abi/device.h"
#include "abi/filio.h"
#include "abi/stat.h"
#include "dev/midi/midi_if.h"
#include "kern/device/devsw.h"
#include "kern/fd/file.h"
#include "kern/fd/uio.h"
#include "kern/proc/proc.h"
#include "kern/sync/mutex.h"
#include "kern/time/time.h"
#include "kernel_test.h"
#include "lib/string.h"
#include "midisim.h"

extern const cdevsw midi_cdevsw;

namespace {

// Feeds bytes through a framer and collects what it queues, as the device's queues would.
struct framed {
    uint8_t bytes[64];
    int count = 0;
    int messages = 0;
    int refused = 0; // bytes discarded, or broken messages
};

framed frame(const uint8_t* input, int length, int form)
{
    midi_framer framer = {};
    midi_framer_reset(&framer);
    framed out;
    for (int i = 0; i < length; i++) {
        const midi_frame_result result = midi_fst(&framer, input[i], form);
        if (result == MIDI_FR_MORE)
            continue;
        if (result == MIDI_FR_DISCARD || result == MIDI_FR_BROKEN) {
            out.refused++;
            if (result == MIDI_FR_BROKEN)
                i--;
            continue;
        }
        for (uint8_t* p = framer.pos; p < framer.end; p++)
            out.bytes[out.count++] = *p;
        out.messages++;
        if (result == MIDI_FR_SYSEX_END)
            i--;
    }
    return out;
}

bool same(const framed& f, const uint8_t* wanted, int length)
{
    return f.count == length && memcmp(f.bytes, wanted, size_t(length)) == 0;
}

} // namespace

KERNEL_TEST(midi_framing)
{
    const uint8_t notes[] = {0x90, 0x3c, 0x40, 0x3c, 0x00};
    const uint8_t sent[] = {0x90, 0x3c, 0x40, 0x3c, 0x00};
    CHECK(same(frame(notes, 5, MIDI_FORM_STREAM), sent, 5));
    const uint8_t received[] = {0x90, 0x3c, 0x40, 0x80, 0x3c, 0x40};
    CHECK(same(frame(notes, 5, MIDI_FORM_CANONICAL), received, 6));

    const uint8_t sysex[] = {0xf0, 0x01, 0x02, 0x03, 0x04, 0xf7};
    const framed chunks = frame(sysex, 6, MIDI_FORM_CANONICAL);
    CHECK_EQ(chunks.messages, 2);
    CHECK(same(chunks, sysex, 6));

    const uint8_t cut[] = {0xf0, 0x01, 0x90, 0x3c, 0x40};
    const uint8_t cut_queued[] = {0xf0, 0x01, 0xf7, 0x90, 0x3c, 0x40};
    const framed ended = frame(cut, 5, MIDI_FORM_CANONICAL);
    CHECK_EQ(ended.messages, 2);
    CHECK(same(ended, cut_queued, 6));

    const uint8_t lone[] = {0x3c};
    CHECK_EQ(frame(lone, 1, MIDI_FORM_CANONICAL).refused, 1);
}

namespace {

int device_write(dev_t dev, const void* bytes, size_t length)
{
    single_uio transfer(UIO_WRITE, const_cast<void*>(bytes), length);
    return midi_cdevsw.write(dev, &transfer, 0);
}

int device_read(dev_t dev, void* bytes, size_t length, size_t* got)
{
    single_uio transfer(UIO_READ, bytes, length);
    const int error = midi_cdevsw.read(dev, &transfer, 0);
    *got = length - transfer.resid;
    return error;
}

} // namespace

KERNEL_TEST(midi_device_file_over_a_loopback_port)
{
    const dev_t dev = makedev(unsigned(cdevsw_lookup_major(&midi_cdevsw)), 0);
    midisim.loopback = true;
    CHECK_EQ(midi_cdevsw.open(dev, FREAD | FWRITE, S_IFCHR, curlwp), 0);
    CHECK_EQ(midi_cdevsw.open(dev, FREAD | FWRITE, S_IFCHR, curlwp), EBUSY);

    const uint8_t notes[] = {0x90, 0x3c, 0x40, 0x3c, 0x00};
    CHECK_EQ(device_write(dev, notes, sizeof notes), 0);
    CHECK_EQ(midisim.sent_count, 5);
    CHECK(memcmp(midisim.sent, notes, sizeof notes) == 0);

    uint8_t got[8];
    size_t count;
    CHECK_EQ(device_read(dev, got, 2, &count), 0); // a 3-byte message read 2 bytes at a time
    CHECK_EQ(count, 2);
    CHECK_EQ(device_read(dev, got + 2, 6, &count), 0);
    CHECK_EQ(count, 4);
    const uint8_t echoed[] = {0x90, 0x3c, 0x40, 0x80, 0x3c, 0x40};
    CHECK(memcmp(got, echoed, sizeof echoed) == 0);

    // A fresh open has no running status, so a data byte alone is refused.
    CHECK_EQ(midi_cdevsw.close(dev, FREAD | FWRITE, S_IFCHR, curlwp), 0);
    CHECK_EQ(midi_cdevsw.open(dev, FREAD | FWRITE, S_IFCHR, curlwp), 0);
    const uint8_t lone[] = {0x3c};
    CHECK_EQ(device_write(dev, lone, 1), EPROTO);
    CHECK_EQ(midisim.sent_count, 0);
    CHECK_EQ(midi_cdevsw.close(dev, FREAD | FWRITE, S_IFCHR, curlwp), 0);

    // A long system-exclusive message comes back whole.
    CHECK_EQ(midi_cdevsw.open(dev, FREAD | FWRITE, S_IFCHR, curlwp), 0);
    static uint8_t sysex[1000], back[1000];
    sysex[0] = 0xf0;
    for (size_t i = 1; i < sizeof sysex - 1; i++)
        sysex[i] = uint8_t(i % 128);
    sysex[sizeof sysex - 1] = 0xf7;
    // Read back as it goes, since one thread here is both the sender and the reader.
    constexpr size_t PIECE = 200;
    size_t total = 0;
    for (size_t at = 0; at < sizeof sysex; at += PIECE) {
        CHECK_EQ(device_write(dev, sysex + at, min(PIECE, sizeof sysex - at)), 0);
        int waiting = 0;
        CHECK_EQ(midi_cdevsw.ioctl(dev, FIONREAD, &waiting, FREAD, curlwp), 0);
        while (waiting > 0) {
            CHECK_EQ(device_read(dev, back + total, min(size_t(waiting), sizeof back - total), &count), 0);
            total += count;
            waiting -= int(count);
        }
    }
    CHECK_EQ(total, sizeof back);
    CHECK(memcmp(sysex, back, sizeof back) == 0);
    CHECK_EQ(midi_cdevsw.close(dev, FREAD | FWRITE, S_IFCHR, curlwp), 0);
    midisim.loopback = false;

    // A sender that has shown active sensing and then falls silent ends a blocked read.
    CHECK_EQ(midi_cdevsw.open(dev, FREAD, S_IFCHR, curlwp), 0);
    mutex_enter(midisim.lock);
    midisim.input(midisim.arg, 0xfe);
    mutex_exit(midisim.lock);
    const int64_t start = getticks();
    CHECK_EQ(device_read(dev, got, sizeof got, &count), 0);
    const int64_t waited_ms = (getticks() - start) * 1000 / hz;
    CHECK_EQ(count, 0);
    CHECK(waited_ms >= 300 && waited_ms <= 600);
    CHECK_EQ(midi_cdevsw.close(dev, FREAD, S_IFCHR, curlwp), 0);
}

// Bytes at random through both directions' forms: a complete message is one to three bytes inside the
// framer's buffer, and what is thrown away is counted.
KERNEL_TEST(midi_framing_of_random_bytes)
{
    test_random random(5);
    for (int form : {MIDI_FORM_CANONICAL, MIDI_FORM_STREAM, MIDI_FORM_MESSAGES}) {
        midi_framer framer = {};
        midi_framer_reset(&framer);
        for (int i = 0; i < 20000; i++) {
            const auto byte = uint8_t(random.below(4) == 0 ? 0xf0 | random.below(8) : random.next());
            if (byte >= 0xf8)
                continue;
            const midi_frame_result result = midi_fst(&framer, byte, form);
            if (result == MIDI_FR_BROKEN) {
                // The byte goes in again, and is then taken or thrown away, never broken twice.
                CHECK(midi_fst(&framer, byte, form) != MIDI_FR_BROKEN);
                continue;
            }
            if (result > MIDI_FR_SYSEX && result != MIDI_FR_SYSEX_END)
                continue;
            CHECK(framer.pos >= framer.msg && framer.end <= framer.msg + 3 && framer.pos <= framer.end);
        }
        CHECK(framer.discarded.count > 0);
    }
}

// The calls a sequencer would make, on the stand-in port (midi0, the only unit of the test image).
KERNEL_TEST(midi_sequencer_calls)
{
    const int major = cdevsw_lookup_major(&midi_cdevsw);
    const dev_t dev = makedev(unsigned(major), 0);
    CHECK_EQ(midi_unit_count(), 1);
    midi_info info = {};
    midi_getinfo(dev, &info);
    CHECK(info.name != nullptr && strcmp(info.name, "loopback port") == 0);
    midi_info none = {};
    midi_getinfo(makedev(unsigned(major), 9), &none);
    CHECK(none.name == nullptr);

    const uint8_t note[] = {0x90, 0x3c, 0x40};
    CHECK_EQ(midi_writebytes(0, note, sizeof note), EIO); // not open
    CHECK_EQ(midi_writebytes(9, note, sizeof note), EIO); // no such unit
    CHECK_EQ(midi_cdevsw.open(dev, FWRITE, S_IFCHR, curlwp), 0);
    CHECK_EQ(midi_writebytes(0, note, sizeof note), 0);
    CHECK_EQ(midisim.sent_count, 3);
    CHECK(memcmp(midisim.sent, note, sizeof note) == 0);
    CHECK_EQ(midi_cdevsw.close(dev, FWRITE, S_IFCHR, curlwp), 0);
}

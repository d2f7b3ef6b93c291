// SIR framing. The check sequence is the 16-bit CRC-CCITT of RFC 1662, complemented and sent low byte
// first; a frame whose data and check sequence run through it to IRDA_FCS_GOOD is good.
#include "dev/ir/sir.h"
#include "abi/errno.h"

#include <array>

namespace {

// Works out, for each possible low byte, what eight shift steps of the reflected polynomial 0x8408
// do to it, so that fcs_step can take a whole byte with one lookup. Being constexpr, the table is
// built at compile time and the static_assert below can check it.
constexpr std::array<uint16_t, 256> make_fcs_table()
{
    std::array<uint16_t, 256> table = {};
    for (unsigned i = 0; i < 256; i++) {
        uint16_t value = uint16_t(i);
        for (int bit = 0; bit < 8; bit++)
            value = value & 1 ? uint16_t((value >> 1) ^ 0x8408) : uint16_t(value >> 1);
        table[i] = value;
    }
    return table;
}

constexpr std::array<uint16_t, 256> irda_fcstab = make_fcs_table();
static_assert(irda_fcstab[1] == 0x1189 && irda_fcstab[255] == 0x0f78);

// The low byte of the sum mixed with the input picks the entry, and the high byte moves down. From
// 0xffff, a zero byte picks entry 0xff and gives 0x00ff ^ 0x0f78 = 0x0f87.
constexpr uint16_t fcs_step(uint16_t fcs, uint8_t byte)
{
    return uint16_t((fcs >> 8) ^ irda_fcstab[(fcs ^ byte) & 0xff]);
}

constexpr int STATE_HUNTING = 0, STATE_INSIDE = 2;

bool must_escape(uint8_t byte) { return byte == SIR_BOF || byte == SIR_EOF || byte == SIR_CE; }

} // namespace

uint16_t crc_ccitt_16(uint16_t fcs, const uint8_t* bytes, size_t length)
{
    for (size_t i = 0; i < length; i++)
        fcs = fcs_step(fcs, bytes[i]);
    return fcs;
}

namespace {

void put(sir_framer* f, uint8_t byte)
{
    // One byte of the buffer stays unused, so a size of 10 takes 9 bytes. Once fits is false it
    // stays so until the next begin, and later bytes are dropped without moving at.
    if (f->at + 1 >= f->size)
        f->fits = false;
    if (f->fits)
        f->out[f->at++] = byte;
}

void put_escaped(sir_framer* f, uint8_t byte)
{
    if (must_escape(byte)) {
        put(f, SIR_CE);
        // A data byte 0xc0 goes out as 0x7d 0xe0, so no raw BOF or EOF value appears between the
        // real ones.
        put(f, byte ^ SIR_ESC_BIT);
    } else {
        put(f, byte);
    }
}

} // namespace

void sir_framer_begin(sir_framer* f, uint8_t* out, size_t size, int ebofs)
{
    *f = {.out = out, .size = size, .at = 0, .fcs = IRDA_FCS_INIT, .fits = true};
    for (int i = 0; i < ebofs; i++)
        put(f, SIR_EXTRA_BOF);
    put(f, SIR_BOF);
}

void sir_framer_add(sir_framer* f, const uint8_t* bytes, size_t length)
{
    for (size_t i = 0; i < length; i++) {
        // The sum runs over the byte before escaping, because the receiver checks it after undoing
        // the escapes.
        f->fcs = fcs_step(f->fcs, bytes[i]);
        put_escaped(f, bytes[i]);
    }
}

int sir_framer_end(sir_framer* f)
{
    // An empty frame leaves the sum at 0xffff, so its check bytes are 00 00 and its wire form is
    // c0 00 00 c1 without extra BOFs. Check bytes may need escaping like data.
    const uint16_t fcs = uint16_t(~f->fcs);
    put_escaped(f, uint8_t(fcs));
    put_escaped(f, uint8_t(fcs >> 8));
    put(f, SIR_EOF);
    return f->fits ? int(f->at) : -EINVAL;
}

void deframe_init(framestate* fs, uint8_t* buffer, size_t length)
{
    // The buffer stays the caller's and must outlive the framestate. It also receives the two
    // check bytes, so 10 data bytes need a length of 12.
    fs->buffer = buffer;
    fs->buflen = length;
    deframe_clear(fs);
}

void deframe_clear(framestate* fs)
{
    fs->bufindex = 0;
    fs->state = STATE_HUNTING;
    fs->escaped = false;
}

deframe_result deframe_process(framestate* fs, const uint8_t** data, int* length)
{
    const uint8_t* input = *data;
    const int count = *length;
    for (int i = 0; i < count; i++) {
        uint8_t byte = input[i];
        bool plain = false; // an escaped byte is data, whatever its value
        // The flag lives in the framestate, so an escape at the end of one input still applies to
        // the first byte of the next.
        if (fs->escaped) {
            fs->escaped = false;
            byte ^= SIR_ESC_BIT;
            plain = true;
        } else if (byte == SIR_CE) {
            fs->escaped = true;
            continue;
        }
        if (fs->state == STATE_HUNTING) {
            if (!plain && byte == SIR_BOF) {
                fs->state = STATE_INSIDE;
                fs->bufindex = 0;
            }
            continue;
        }
        if (plain || byte != SIR_EOF) {
            // The byte that does not fit is consumed and lost. Going back to hunting makes the
            // next calls skip the rest of the frame up to a new BOF.
            if (fs->bufindex >= fs->buflen) {
                fs->state = STATE_HUNTING;
                *length = count - i - 1;
                return FR_BUFFEROVERRUN;
            }
            fs->buffer[fs->bufindex++] = byte;
            continue;
        }
        // The end of the frame.
        fs->state = STATE_HUNTING;
        *length = count - i - 1;
        // With fewer than two bytes stored, taking off the check sequence would wrap the unsigned
        // index around.
        if (fs->bufindex < 2)
            return FR_FRAMEMALFORMED;
        const uint16_t fcs = crc_ccitt_16(IRDA_FCS_INIT, fs->buffer, fs->bufindex);
        // The data length is left in bufindex, for a bad check sequence too. The caller must use
        // the buffer before passing in more input, as the next BOF starts filling it from the
        // beginning.
        fs->bufindex -= 2;
        return fcs == IRDA_FCS_GOOD ? FR_FRAMEOK : FR_FRAMEBADFCS;
    }
    *length = -1;
    return fs->state == STATE_INSIDE ? FR_INPROGRESS : FR_IDLE;
}

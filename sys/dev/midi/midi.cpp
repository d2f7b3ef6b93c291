// The MIDI device: one file per port of a MIDI driver. Both directions are cut into whole messages by the
// framing state machine and queued message by message; active sensing is sent while output is idle and
// watched on input, where a silent sender ends reads.
//
// All of a unit is guarded by the driver's lock, which is dropped only around copies and yields.
#include <array>

#include "abi/event.h"
#include "abi/filio.h"
#include "abi/poll.h"
#include "dev/audio/audio_if.h"
#include "dev/midi/midi_if.h"
#include "kern/device/device.h"
#include "kern/device/devsw.h"
#include "kern/device/pmf.h"
#include "kern/fd/event.h"
#include "kern/fd/file.h"
#include "kern/fd/select.h"
#include "kern/fd/uio.h"
#include "kern/log/printf.h"
#include "kern/module/module.h"
#include "kern/proc/proc.h"
#include "kern/sched/sched.h"
#include "kern/sched/softint.h"
#include "kern/signal/signal.h"
#include "kern/sync/condvar.h"
#include "kern/time/callout.h"
#include "kern/time/time.h"
#include "kern/vfs/vnode.h"
#include "lib/string.h"

// Input runs from the driver's call of midi_in through the framer midi_fst into the receive ring,
// from which midi_read_unit copies whole messages out. Output runs from midi_write_unit or
// midi_writebytes into real_writebytes, which frames the bytes, queues them and starts the driver;
// for an interrupt-driven port midi_out then keeps the queue moving. Two callouts handle active
// sensing, and out_busy decides whether a writer, the driver's callback or the sensing callout may
// hand bytes to the driver. A port must be opened before it carries data, and detaching marks it
// dying, wakes the sleepers and waits for the use count to drain before tearing anything down.
extern cfdriver midi_cd;

namespace {

// One index byte describes one message, and its bytes lie in the data ring. Each ring keeps one
// slot unused to tell full from empty, so a direction holds at most 340 messages and 682 bytes.
constexpr int INDEX_SIZE = 341, DATA_SIZE = 683; // 1024 bytes a direction
// The most that midi_write_unit copies in at once; the buffer is on its stack.
constexpr int CHUNK = 256;
constexpr int LONGEST_MESSAGE = 3;
constexpr uint8_t REALTIME_FIRST = 0xf8, ACTIVE_SENSE = 0xfe, UNDEFINED_F9 = 0xf9, UNDEFINED_FD = 0xfd;
constexpr uint8_t SYSEX_START = 0xf0, SYSEX_END = 0xf7, TUNE_REQUEST = 0xf6;
constexpr uint8_t NOTE_OFF = 0x80, NOTE_ON = 0x90, STATUS_MASK = 0xf0, CHANNEL_MASK = 0x0f,
                  NOTE_TOGGLE = 0x10;
constexpr uint8_t DEFAULT_VELOCITY = 64;
// The sending interval is the shorter of the two, so a receiver with the same limit hears from an
// idle port before giving it up.
constexpr int RECEIVE_SENSE_MS = 300, SEND_SENSE_MS = 275, DETACH_WAIT_SECONDS = 60;

// A queue of messages kept as two circular buffers that move together. The high four bits of an
// index byte are the message type (a midi_frame_result) and the low four the bytes it still has in
// the data ring, so neither may exceed 15. The lengths in the index must add up to data_used(), or
// later messages would be read from the wrong place.
struct midi_ring {
    int idx_put, idx_get, data_put, data_get;
    uint8_t idx[INDEX_SIZE];
    uint8_t data[DATA_SIZE];

    int index_used() const { return (idx_put - idx_get + INDEX_SIZE) % INDEX_SIZE; }
    // The extra 1 is the slot left unused. With both pointers at 0 this gives (0 - 1 - 0 + 341) %
    // 341 = 340; adding the size first keeps the remainder from going negative.
    int index_free() const { return (idx_get - 1 - idx_put + INDEX_SIZE) % INDEX_SIZE; }
    int data_used() const { return (data_put - data_get + DATA_SIZE) % DATA_SIZE; }
    int data_free() const { return (data_get - 1 - data_put + DATA_SIZE) % DATA_SIZE; }
    bool empty() const { return idx_put == idx_get; }
    void reset() { idx_put = idx_get = data_put = data_get = 0; }
    // Takes `count` bytes from the front of the oldest message, which leaves the queue with its last byte.
    void take(int count)
    {
        // The count must not exceed what the message has left, or the low four bits would wrap.
        // Taking 2 of a 3-byte message moves data_get on by 2 and leaves a length of 1 under the
        // same type; taking that last byte moves idx_get on too.
        data_get = (data_get + count) % DATA_SIZE;
        uint8_t& index = idx[idx_get];
        const int left = (index & 0xf) - count;
        index = uint8_t((index & 0xf0) | left);
        if (left == 0)
            idx_get = (idx_get + 1) % INDEX_SIZE;
    }
};
static_assert(INDEX_SIZE + DATA_SIZE == 1024);

} // namespace

// The state of one port, allocated with its device. The lock belongs to the driver, which supplies
// it at attachment, and it also covers the callbacks the driver makes.
struct midi_unit {
    device* dev;
    void* hw_cookie;
    const midi_hw_if* hw_if;
    const midi_hw_if_ext* hw_if_ext;
    // Open to one opener at a time. The driver's callbacks and both callouts check this and do
    // nothing while it is false.
    bool is_open;
    int open_flags;
    // Set once by deactivation or detachment and not cleared again; operations that find it set
    // fail instead of sleeping.
    bool dying;
    midi_ring xmt, rcv;
    uint32_t props;
    // Operations in progress. Detachment takes one away itself, so a negative value means that the
    // last user has left.
    int refcnt;
    condvar detach_cv, read_cv, write_cv;
    mutex* lock;
    // Output is in the driver's hands. While this is set, writers just add to the queue and the
    // sensing callout keeps quiet; whoever finds the queue empty or the driver failing clears it.
    bool out_busy;
    bool copying; // a writer's chunk is between its sizing and its queueing; guarded by `lock`
    // Receive sensing: the timer is running; a whole interval has begun with nothing heard since
    // the last tick; the sender is taken to be gone and reads return end of file.
    bool rcv_asense_armed, rcv_quiet, rcv_eof;
    selinfo wsel, rsel;
    proc_mark async_owner; // the process to receive SIGIO, or none
    softint_handler* sih;
    callout xmt_asense_co, rcv_asense_co;
    midi_framer rcv_state, xmt_state;
};

// The unit whose getinfo call is in progress during attachment, and null at other times. It is how
// midi_register_hw_if_ext knows which unit a driver means, so hwif_softc_lock lets one attachment
// use it at a time.
static midi_unit* hwif_softc;
static mutex hwif_softc_lock;
static bool hwif_softc_lock_made;

// The framing state machine.

namespace {

// What the framer holds between bytes. STATUS states have a status byte and wait for data; DATA1
// states have the first data byte as well. DONE states have delivered a message, and its status in
// msg[0] still serves as running status. REPEAT states saw that same status sent again. SYSEX_0, 1
// and 2 count the bytes of the current chunk. NOTE_SWAPPED means that the note was delivered under
// the opposite on or off status, and NOTE_TOGGLE that the sender has just changed between the two
// on one channel.
enum : int {
    MIDI_FS_IDLE = 0,
    MIDI_FS_S1_STATUS = 4,
    MIDI_FS_S1_DONE = 8,
    MIDI_FS_S2_STATUS = 12,
    MIDI_FS_S2_DATA1 = 16,
    MIDI_FS_S2_DONE = 20,
    MIDI_FS_COM1_STATUS = 24,
    MIDI_FS_COM2_STATUS = 28,
    MIDI_FS_COM2_DATA1 = 32,
    MIDI_FS_SYSEX_1 = 36,
    MIDI_FS_SYSEX_2 = 40,
    MIDI_FS_SYSEX_0 = 44,
    MIDI_FS_S1_REPEAT = 48,
    MIDI_FS_S2_REPEAT = 52,
    MIDI_FS_S2_RS_DATA1 = 56,
    MIDI_FS_S2_REPEAT_DATA1 = 60,
    MIDI_FS_NOTE_SWAPPED = 64,
    MIDI_FS_NOTE_TOGGLE = 68,
    MIDI_FS_NOTE_SWAPPED_DATA1 = 72,
    MIDI_FS_NOTE_TOGGLE_DATA1 = 76,
};

enum : int { CAT_DATA = 0, CAT_ONE = 1, CAT_TWO = 2, CAT_SYSTEM = 3 };
// Indexed by the high four bits of a byte: 0 to 7 are data, 0xc and 0xd take one data byte, 0x8 to
// 0xb and 0xe take two, and 0xf is a system byte whose length midi_fst works out itself.
constexpr int midi_cats[16] = {0, 0, 0, 0, 0, 0, 0, 0, 2, 2, 2, 2, 1, 1, 2, 3};

struct midi_form {
    int skip;
    midi_frame_result result;
};
// Indexed by the form the caller asked for, and used when the status byte equals the one delivered
// before. The first row gives the whole message, the second leaves out the status byte, and the
// third keeps the bytes but reports running status.
constexpr midi_form midi_forms[] = {{0, MIDI_FR_CHANNEL}, {1, MIDI_FR_CHANNEL}, {0, MIDI_FR_CHANNEL_RS}};

bool is_note_on(uint8_t status) { return (status & STATUS_MASK) == NOTE_ON; }
bool is_note_off(uint8_t status) { return (status & STATUS_MASK) == NOTE_OFF; }

} // namespace

// Drops a partly framed message and the running status. The two event counters are left alone, so
// they add up over successive opens.
void midi_framer_reset(midi_framer* f)
{
    f->state = MIDI_FS_IDLE;
    f->pos = f->end = f->msg;
}

// Takes one byte and says whether a message is finished, in which case pos and end bound it inside
// msg until the next call. Callers must keep real-time bytes (0xf8 and up) away from it, since
// those may fall in the middle of a message. After MIDI_FR_BROKEN or MIDI_FR_SYSEX_END the byte
// itself has not been used, and a caller who wants it must pass it in again.
midi_frame_result midi_fst(midi_framer* f, uint8_t byte, int form)
{
    uint8_t* msg = f->msg;
    // For a message whose status differs from the last one delivered, or has none before it: the
    // status byte must go out whatever the form.
    auto complete_full = [&](int n) {
        f->pos = msg;
        f->end = msg + n;
        return MIDI_FR_CHANNEL;
    };
    // For a message under the status already delivered, where the form decides whether the status
    // byte is given again.
    auto complete_form = [&](int n) {
        f->pos = msg + midi_forms[form].skip;
        f->end = msg + n;
        return midi_forms[form].result;
    };
    // System common messages end running status, hence the return to idle: a data byte straight
    // after one is discarded.
    auto common = [&](int n) {
        f->state = MIDI_FS_IDLE;
        f->pos = msg;
        f->end = msg + n;
        return MIDI_FR_COMMON;
    };
    auto more = [&](int state) {
        f->state = state;
        return MIDI_FR_MORE;
    };
    auto discard = [&] {
        f->state = MIDI_FS_IDLE;
        f->discarded.count++;
        return MIDI_FR_DISCARD;
    };
    // A byte arrived that cannot continue the message in hand. The counter grows by the bytes held
    // and not delivered: 1 for a lone status or a lone data byte under running status, 2 where a
    // status and a data byte were waiting. Going idle means that the same byte, passed in again,
    // starts afresh and cannot break a second time.
    auto broken = [&] {
        switch (f->state) {
        case MIDI_FS_S1_STATUS:
        case MIDI_FS_S2_STATUS:
        case MIDI_FS_COM1_STATUS:
        case MIDI_FS_COM2_STATUS:
        case MIDI_FS_S1_REPEAT:
        case MIDI_FS_S2_REPEAT:
        case MIDI_FS_S2_RS_DATA1:
        case MIDI_FS_NOTE_TOGGLE:
        case MIDI_FS_NOTE_SWAPPED_DATA1:
            f->discarded.count += 1;
            f->incomplete.count++;
            break;
        case MIDI_FS_S2_DATA1:
        case MIDI_FS_COM2_DATA1:
        case MIDI_FS_S2_REPEAT_DATA1:
        case MIDI_FS_NOTE_TOGGLE_DATA1:
            f->discarded.count += 2;
            f->incomplete.count++;
            break;
        default:
            break;
        }
        f->state = MIDI_FS_IDLE;
        return MIDI_FR_BROKEN;
    };
    const int state = f->state;
    const int cat = midi_cats[byte >> 4];
    // States with no message half received, where a new status byte may start without losing
    // anything.
    const bool resting = state == MIDI_FS_IDLE || state == MIDI_FS_S1_DONE || state == MIDI_FS_S2_DONE ||
                         state == MIDI_FS_NOTE_SWAPPED;
    const bool in_sysex = state == MIDI_FS_SYSEX_1 || state == MIDI_FS_SYSEX_2 || state == MIDI_FS_SYSEX_0;

    // Any status byte ends an exclusive message, not just 0xf7. For f0 01 90 the chunk becomes f0
    // 01 f7 and the result MIDI_FR_SYSEX_END tells the caller to offer 90 again; for f0 01 f7 the
    // closing byte was the one received, so the result is plain MIDI_FR_SYSEX.
    if (cat != CAT_DATA && in_sysex) {
        // The chunk is what is held, closed with an end of exclusive.
        const int held = state == MIDI_FS_SYSEX_1 ? 1 : state == MIDI_FS_SYSEX_2 ? 2 : 0;
        msg[held] = SYSEX_END;
        f->pos = msg;
        f->end = msg + held + 1;
        f->state = MIDI_FS_IDLE;
        return byte == SYSEX_END ? MIDI_FR_SYSEX : MIDI_FR_SYSEX_END;
    }
    switch (cat) {
    case CAT_SYSTEM:
        if (!resting)
            return broken();
        switch (byte) {
        case SYSEX_START:
            msg[0] = byte;
            return more(MIDI_FS_SYSEX_1);
        case 0xf1:
        case 0xf3:
            msg[0] = byte;
            return more(MIDI_FS_COM1_STATUS);
        case 0xf2:
            msg[0] = byte;
            return more(MIDI_FS_COM2_STATUS);
        case TUNE_REQUEST:
            msg[0] = byte;
            return common(1);
        case SYSEX_END:
            msg[0] = byte;
            // An end of exclusive with nothing to end gives a message of length 0. Callers queue
            // nothing for it, but it still clears the running status.
            return common(0);
        default: // 0xf4 and 0xf5 are undefined
            return discard();
        }
    case CAT_ONE:
        // The message is not finished by the repeated status alone; remembering the repeat lets
        // the next data byte complete in the requested form, as if the status had been left out.
        if (state == MIDI_FS_S1_DONE && byte == msg[0])
            return more(MIDI_FS_S1_REPEAT);
        if (resting) {
            msg[0] = byte;
            return more(MIDI_FS_S1_STATUS);
        }
        return broken();
    case CAT_TWO:
        if (state == MIDI_FS_IDLE || state == MIDI_FS_S1_DONE) {
            msg[0] = byte;
            return more(MIDI_FS_S2_STATUS);
        }
        if (state == MIDI_FS_S2_DONE || state == MIDI_FS_NOTE_SWAPPED) {
            if (byte == msg[0])
                return more(MIDI_FS_S2_REPEAT);
            // With 0x93 held and 0x83 arriving, the two differ by 0x10 alone: note on and note off
            // for channel 3. The range test is needed because other pairs, such as 0xa0 and 0xb0,
            // differ by that same bit.
            const bool toggles =
                (byte ^ msg[0]) == NOTE_TOGGLE && byte >= NOTE_OFF && byte <= (NOTE_ON | CHANNEL_MASK);
            msg[0] = byte;
            return more(toggles ? MIDI_FS_NOTE_TOGGLE : MIDI_FS_S2_STATUS);
        }
        return broken();
    default:
        break;
    }

    // A data byte.
    switch (state) {
    case MIDI_FS_S1_STATUS:
        msg[1] = byte;
        f->state = MIDI_FS_S1_DONE;
        return complete_full(2);
    case MIDI_FS_S1_DONE:
    case MIDI_FS_S1_REPEAT:
        msg[1] = byte;
        f->state = MIDI_FS_S1_DONE;
        return complete_form(2);
    case MIDI_FS_S2_STATUS:
        msg[1] = byte;
        return more(MIDI_FS_S2_DATA1);
    case MIDI_FS_S2_DATA1:
        // In canonical form a note on with velocity 0 is delivered as the note off it means: 90 3c
        // 00 becomes 80 3c 40. msg[0] now differs from the sender's running status, which the
        // swapped state records.
        if (form == MIDI_FORM_CANONICAL && byte == 0 && is_note_on(msg[0])) {
            msg[0] ^= NOTE_TOGGLE;
            msg[2] = DEFAULT_VELOCITY;
            f->state = MIDI_FS_NOTE_SWAPPED;
        } else {
            msg[2] = byte;
            f->state = MIDI_FS_S2_DONE;
        }
        return complete_full(3);
    // Data without a status byte: the message uses the running status still in msg[0].
    case MIDI_FS_S2_DONE:
        msg[1] = byte;
        return more(MIDI_FS_S2_RS_DATA1);
    case MIDI_FS_S2_REPEAT:
        msg[1] = byte;
        return more(MIDI_FS_S2_REPEAT_DATA1);
    case MIDI_FS_S2_RS_DATA1:
    case MIDI_FS_S2_REPEAT_DATA1:
        // The same swap under running status. The delivered status changes from on to off, so the
        // message must be given in full rather than in the requested form.
        if (form == MIDI_FORM_CANONICAL && byte == 0 && is_note_on(msg[0])) {
            msg[0] ^= NOTE_TOGGLE;
            msg[2] = DEFAULT_VELOCITY;
            f->state = MIDI_FS_NOTE_SWAPPED;
            return complete_full(3);
        }
        msg[2] = byte;
        f->state = MIDI_FS_S2_DONE;
        return complete_form(3);
    case MIDI_FS_NOTE_SWAPPED:
        msg[0] ^= NOTE_TOGGLE; // back to the sender's running status
        msg[1] = byte;
        return more(MIDI_FS_NOTE_SWAPPED_DATA1);
    case MIDI_FS_NOTE_TOGGLE:
        msg[1] = byte;
        return more(MIDI_FS_NOTE_TOGGLE_DATA1);
    case MIDI_FS_NOTE_SWAPPED_DATA1:
    case MIDI_FS_NOTE_TOGGLE_DATA1:
        // Here the message can be rewritten to carry the status of the one before it. After a
        // swapped 80 3c 40, the data 3e 00 is delivered as 80 3e 40. In the other forms, after 90
        // 3c 50, the bytes 80 3c 40 become 90 3c 00, which allows the status byte to be left out.
        if ((byte == 0 && is_note_on(msg[0])) ||
            (byte == DEFAULT_VELOCITY && is_note_off(msg[0]) && form != MIDI_FORM_CANONICAL)) {
            msg[0] ^= NOTE_TOGGLE;
            // Exchanges the two velocities: 0 gives 64, and 64 gives 0.
            msg[2] = uint8_t(DEFAULT_VELOCITY - byte);
            f->state = MIDI_FS_NOTE_SWAPPED;
            return complete_form(3);
        }
        // No rewrite is possible, so the status really changes and has to be sent with the
        // message.
        msg[2] = byte;
        f->state = MIDI_FS_S2_DONE;
        return complete_full(3);
    case MIDI_FS_COM1_STATUS:
        msg[1] = byte;
        return common(2);
    case MIDI_FS_COM2_STATUS:
        msg[1] = byte;
        return more(MIDI_FS_COM2_DATA1);
    case MIDI_FS_COM2_DATA1:
        msg[2] = byte;
        return common(3);
    case MIDI_FS_SYSEX_1:
        msg[1] = byte;
        return more(MIDI_FS_SYSEX_2);
    // Exclusive data is delivered in chunks of three, so its total length has no limit here. After
    // f0 01 02 the state is SYSEX_0, and the next chunk starts at msg[0] with a data byte.
    case MIDI_FS_SYSEX_2:
        msg[2] = byte;
        f->state = MIDI_FS_SYSEX_0;
        f->pos = msg;
        f->end = msg + 3;
        return MIDI_FR_SYSEX;
    case MIDI_FS_SYSEX_0:
        msg[0] = byte;
        return more(MIDI_FS_SYSEX_1);
    // A data byte with no status to give it meaning.
    case MIDI_FS_IDLE:
        return discard();
    default:
        return broken();
    }
}

// Queues.

static int transmit_form(const midi_unit* sc)
{
    // A driver without the extension takes a stream of single bytes. One with it takes messages,
    // with running status if it declares MIDI_EXT_COMPRESS and canonical ones if not.
    if (!sc->hw_if_ext)
        return MIDI_FORM_STREAM;
    return sc->hw_if_ext->flags & MIDI_EXT_COMPRESS ? MIDI_FORM_MESSAGES : MIDI_FORM_CANONICAL;
}

// Appends one message at the given put pointers; false when it does not fit.
static bool ring_put(midi_ring& ring, int& idx_put, int& data_put, int type, const uint8_t* bytes, int length)
{
    // Free space is worked out from the caller's own put pointers, not the ring's. A caller can
    // thus lay down several messages that nobody else sees until it stores the pointers back, or
    // drop them by not doing so. When this returns false, nothing has been written.
    const int index_free = (ring.idx_get - 1 - idx_put + INDEX_SIZE) % INDEX_SIZE;
    const int data_free = (ring.data_get - 1 - data_put + DATA_SIZE) % DATA_SIZE;
    if (index_free < 1 || data_free < length)
        return false;
    ring.idx[idx_put] = uint8_t(type << 4 | length);
    idx_put = (idx_put + 1) % INDEX_SIZE;
    for (int i = 0; i < length; i++) {
        ring.data[data_put] = bytes[i];
        data_put = (data_put + 1) % DATA_SIZE;
    }
    return true;
}

// The unit's lock must be held: the NOTE_SUBMIT hint tells the event filters not to take it again.
// The signal is left to midi_softint, which takes proc_lock.
static void wake_readers(midi_unit* sc)
{
    cv_broadcast(&sc->read_cv);
    selnotify(&sc->rsel, 0, NOTE_SUBMIT);
    if (sc->async_owner)
        softint_schedule(sc->sih);
}

static void wake_writers(midi_unit* sc)
{
    cv_broadcast(&sc->write_cv);
    selnotify(&sc->wsel, 0, NOTE_SUBMIT);
    if (sc->async_owner)
        softint_schedule(sc->sih);
}

// The driver calls this for each byte received. It takes no lock, and the wakeups it makes count
// on the unit's lock being held, so the driver must hold it.
static void midi_in(void* arg, int value)
{
    auto* sc = static_cast<midi_unit*>(arg);
    const auto byte = uint8_t(value);
    if (!sc->is_open || !(sc->open_flags & FREAD))
        return;
    // One byte may need two passes. A broken message returns the framer to idle and the byte is
    // tried again; an exclusive message cut off by another status byte is queued first, and then
    // that byte starts the next message.
    for (;;) {
        midi_frame_result result;
        uint8_t realtime[1] = {byte};
        const uint8_t* bytes;
        int length;
        // Real-time bytes bypass the framer, so they do not disturb a message in progress: for 90
        // 3c f8 50 the f8 is queued first and 90 3c 50 after it.
        if (byte < REALTIME_FIRST) {
            result = midi_fst(&sc->rcv_state, byte, MIDI_FORM_CANONICAL);
            if (result == MIDI_FR_MORE || result == MIDI_FR_DISCARD)
                return;
            if (result == MIDI_FR_BROKEN)
                continue;
            if (result > MIDI_FR_SYSEX && result != MIDI_FR_SYSEX_END) {
                printf("midi_in: midi_fst returned %d?!\n", result);
                return;
            }
            bytes = sc->rcv_state.pos;
            length = int(sc->rcv_state.end - sc->rcv_state.pos);
        } else if (byte == UNDEFINED_F9 || byte == UNDEFINED_FD) {
            sc->rcv_state.discarded.count++;
            return;
        } else if (byte == ACTIVE_SENSE) {
            // Silence is watched for only after the sender has sent active sensing once. The byte
            // itself is not passed to readers.
            if (!sc->rcv_asense_armed) {
                sc->rcv_asense_armed = true;
                callout_schedule(&sc->rcv_asense_co, hz * RECEIVE_SENSE_MS / 1000);
            }
            sc->rcv_quiet = sc->rcv_eof = false;
            return;
        } else {
            result = MIDI_FR_REALTIME;
            bytes = realtime;
            length = 1;
        }
        sc->rcv_quiet = sc->rcv_eof = false;
        if (length > 0) {
            midi_ring& ring = sc->rcv;
            int idx_put = ring.idx_put, data_put = ring.data_put;
            if (ring_put(ring, idx_put, data_put, result, bytes, length)) {
                ring.idx_put = idx_put;
                ring.data_put = data_put;
                wake_readers(sc);
            } else {
                // The queue is full: the new message is dropped whole and counted, and what
                // readers have yet to take stays intact.
                sc->rcv_state.discarded.count += uint64_t(length);
            }
        }
        if (result != MIDI_FR_SYSEX_END)
            return;
    }
}

// Runs every 300 ms while armed. One tick sets rcv_quiet, which a received message or active
// sensing clears; if the next tick finds it still set, the sender is gone. The end is thus
// declared between 300 and 600 ms after the last sign of life.
static void midi_rcv_asense(void* arg)
{
    auto* sc = static_cast<midi_unit*>(arg);
    mutex_guard held(sc->lock);
    if (sc->dying || !sc->is_open)
        return;
    if (sc->rcv_quiet) {
        sc->rcv_eof = true;
        // Disarmed, so the timer stays off until active sensing is heard again.
        sc->rcv_quiet = sc->rcv_asense_armed = false;
        wake_readers(sc);
        return;
    }
    sc->rcv_quiet = true;
    callout_schedule(&sc->rcv_asense_co, hz * RECEIVE_SENSE_MS / 1000);
}

static void start_sending_sense(midi_unit* sc)
{
    // The division rounds down, so the interval does not run over: at 100 ticks a second, 100 *
    // 275 / 1000 is 27 ticks, or 270 ms.
    callout_schedule(&sc->xmt_asense_co, hz * SEND_SENSE_MS / 1000);
}

// Sends the message at the head of the transmit queue through the extension; on success it leaves the queue.
static int midi_msg_out(midi_unit* sc)
{
    // The head is copied out without being removed, so a message that the driver refuses stays
    // queued for a later attempt.
    midi_ring& ring = sc->xmt;
    const uint8_t index = ring.idx[ring.idx_get];
    const int type = index >> 4, length = index & 0xf;
    uint8_t message[LONGEST_MESSAGE] = {};
    for (int i = 0; i < length && i < LONGEST_MESSAGE; i++)
        message[i] = ring.data[(ring.data_get + i) % DATA_SIZE];
    const midi_hw_if_ext* ext = sc->hw_if_ext;
    int error;
    switch (type) {
    case MIDI_FR_CHANNEL:
        error =
            ext->channel(sc->hw_cookie, message[0] & STATUS_MASK, message[0] & CHANNEL_MASK, message, length);
        break;
    case MIDI_FR_CHANNEL_RS:
        // The status byte went with an earlier message; the running status is the framer's.
        error = ext->channel(sc->hw_cookie, sc->xmt_state.msg[0] & STATUS_MASK,
                             sc->xmt_state.msg[0] & CHANNEL_MASK, message, length);
        break;
    case MIDI_FR_COMMON:
        error = ext->common(sc->hw_cookie, SYSEX_START, message, length);
        break;
    case MIDI_FR_SYSEX:
    case MIDI_FR_SYSEX_END:
        error = ext->sysex(sc->hw_cookie, message, length);
        break;
    case MIDI_FR_REALTIME:
        // A real-time message is a single byte and goes through the plain output call even when
        // there is an extension.
        error = sc->hw_if->output(sc->hw_cookie, message[0]);
        break;
    default:
        error = EIO;
    }
    if (error == 0)
        ring.take(length);
    return error;
}

// Moves the queue on, called with the lock held and out_busy set. After handing over something
// that the driver will call back about, it returns with out_busy still set, and that callback
// continues from there. When the queue is empty or the driver fails, output becomes idle and the
// sensing timer starts.
static void midi_intr_out(midi_unit* sc)
{
    midi_ring& ring = sc->xmt;
    bool failed = false;
    while (!ring.empty()) {
        if (sc->hw_if_ext) {
            failed = midi_msg_out(sc) != 0;
            if (!failed && !ring.empty()) {
                wake_writers(sc);
                return; // the driver calls back for the next one
            }
            break;
        }
        const int error = sc->hw_if->output(sc->hw_cookie, ring.data[ring.data_get]);
        // EINPROGRESS means that the byte was accepted and the driver can take another at once, so
        // the loop goes on. With 0 it was accepted and a callback will follow. Any other error
        // leaves the byte at the head of the queue.
        if (error != 0 && error != EINPROGRESS) {
            failed = true;
            break;
        }
        ring.take(1);
        if (error == 0) {
            wake_writers(sc);
            return; // taken; the driver calls back when it is ready
        }
    }
    if (ring.empty() || failed) {
        sc->out_busy = false;
        start_sending_sense(sc);
    }
    wake_writers(sc);
}

static void midi_out(void* arg)
{
    auto* sc = static_cast<midi_unit*>(arg);
    // A late callback after the port has closed must not start output again.
    if (sc->is_open)
        midi_intr_out(sc);
}

static void midi_xmt_asense(void* arg)
{
    auto* sc = static_cast<midi_unit*>(arg);
    mutex_guard held(sc->lock);
    if (sc->out_busy || sc->dying || !sc->is_open)
        return;
    // Claims output before calling the driver, so that a write meanwhile just queues its bytes. An
    // interrupt-driven port calls midi_out when done, and that clears the flag and restarts the
    // timer; for any other port, or on an error, no callback will do it and it is done here.
    sc->out_busy = true;
    const int error = sc->hw_if->output(sc->hw_cookie, ACTIVE_SENSE);
    if (!(sc->props & MIDI_INFO_OUT_INTR) || error != 0) {
        sc->out_busy = false;
        start_sending_sense(sc);
    }
}

// Queues bytes for output and starts sending them; with the lock held and the unit open.
[[nodiscard]] static int real_writebytes(midi_unit* sc, const uint8_t* bytes, int count)
{
    const int form = transmit_form(sc);
    midi_ring& ring = sc->xmt;
    // Messages are laid down under local put pointers and published together after the loop, so a
    // bad byte or a full queue returns with none of this call's messages queued.
    int idx_put = ring.idx_put, data_put = ring.data_put;
    for (int i = 0; i < count; i++) {
        const uint8_t byte = bytes[i];
        midi_frame_result result;
        const uint8_t* message;
        int length;
        uint8_t realtime[1] = {byte};
        if (byte < REALTIME_FIRST) {
            result = midi_fst(&sc->xmt_state, byte, form);
            // A message may be split between calls. Its first bytes wait in xmt_state until a
            // later write completes it.
            if (result == MIDI_FR_MORE)
                continue;
            if (result == MIDI_FR_DISCARD || result == MIDI_FR_BROKEN)
                return EPROTO;
            message = sc->xmt_state.pos;
            length = int(sc->xmt_state.end - sc->xmt_state.pos);
        } else if (byte == UNDEFINED_F9 || byte == UNDEFINED_FD) {
            sc->xmt_state.discarded.count++;
            return EPROTO;
        } else {
            result = MIDI_FR_REALTIME;
            message = realtime;
            length = 1;
        }
        if (length > 0 && !ring_put(ring, idx_put, data_put, result, message, length))
            return EWOULDBLOCK;
        if (result == MIDI_FR_SYSEX_END)
            i--; // the status byte that ended it starts the next message
    }
    ring.idx_put = idx_put;
    ring.data_put = data_put;

    // If output is busy, the driver's callback will reach the new messages. The ring can also be
    // empty, when the bytes given did not complete a message.
    if (sc->out_busy || ring.empty())
        return 0;
    sc->out_busy = true;
    // Real output makes active sensing needless; the timer is started again once output goes idle.
    callout_stop(&sc->xmt_asense_co);
    if (sc->dying)
        return EIO;
    if (sc->props & MIDI_INFO_OUT_INTR) {
        midi_intr_out(sc);
        return 0;
    }
    int error = 0;
    // The port has no output interrupt, so the whole queue is pushed out here with the lock held.
    // An error ends the loop and leaves the rest queued for the next write.
    while (!ring.empty() && error == 0) {
        if (sc->hw_if_ext) {
            error = midi_msg_out(sc);
            continue;
        }
        error = sc->hw_if->output(sc->hw_cookie, ring.data[ring.data_get]);
        if (error)
            break;
        ring.take(1);
    }
    sc->out_busy = false;
    start_sending_sense(sc);
    return error;
}

// The process that asked for SIGIO, while it lives; the caller holds proc_lock. An owner that exited gives
// the notice up: its pid may go to another process, and the port to another owner.
static proc* async_owner(const midi_unit* sc) { return proc_find_marked(sc->async_owner); }

// Posts SIGIO away from the driver's callback. The owner is looked up again here, since it may
// have exited or given up the notice after the softint was scheduled.
static void midi_softint(void* arg)
{
    auto* sc = static_cast<midi_unit*>(arg);
    mutex_guard held(proc_lock);
    if (proc* p = async_owner(sc))
        psignal(p, SIGIO);
}

// Attachment.

struct midi_attach_args {
    // midiprobe recognises a MIDI record by the type in here. Its own hw_if stays null, because
    // the MIDI table travels in the field below.
    audio_attach_info info;
    const midi_hw_if* hw_if;
};

// The attach record: what the audio framework's children see, and the MIDI driver's table.
static int midiprint(void* aux, const char* parent_name)
{
    (void)aux;
    if (parent_name)
        aprint_normal("midi at %s", parent_name);
    return PRINT_UNCONFIGURED;
}

device* midi_attach_mi(const midi_hw_if* hw_if, void* hdl, device* parent)
{
    if (!hw_if)
        panic("midi_attach_mi: NULL\n");
    // The record lives on this stack for the length of the call, so midiattach copies the table
    // and the handle out of it.
    midi_attach_args args = {.info = {.type = AUDIOPRINT_MIDI, .hw_if = nullptr, .hdl = hdl}, .hw_if = hw_if};
    return config_found(parent, &args, midiprint, {.iattr = "midibus"});
}

// Of use to a driver from inside its getinfo, during midi_attach, when hwif_softc names the unit
// being attached. At other times it is null, nothing is registered and null is returned.
midi_unit* midi_register_hw_if_ext(const midi_hw_if_ext* ext)
{
    if (hwif_softc)
        hwif_softc->hw_if_ext = ext;
    return hwif_softc;
}

static int midiprobe(device_t, cfdata*, void* aux)
{
    return static_cast<const midi_attach_args*>(aux)->info.type == AUDIOPRINT_MIDI;
}

static void midi_attach(midi_unit* sc);

static void midiattach(device_t, device_t self, void* aux)
{
    auto* sc = device_private<midi_unit>(self);
    const auto* args = static_cast<const midi_attach_args*>(aux);
    sc->dev = self;
    sc->hw_if = args->hw_if;
    sc->hw_cookie = args->info.hdl;
    aprint_naive("\n");
    midi_attach(sc);
}

static void midi_attach(midi_unit* sc)
{
    device* self = sc->dev;
    if (!hwif_softc_lock_made) {
        mutex_init(&hwif_softc_lock, MUTEX_DEFAULT, IPL_NONE);
        hwif_softc_lock_made = true;
    }
    mutex* thread_lock;
    // The lock has to be fetched first: everything after it, from the callouts to getinfo, relies
    // on sc->lock.
    sc->hw_if->get_locks(sc->hw_cookie, &sc->lock, &thread_lock);
    callout_init(&sc->xmt_asense_co, CALLOUT_MPSAFE);
    callout_setfunc(&sc->xmt_asense_co, midi_xmt_asense, sc);
    callout_init(&sc->rcv_asense_co, CALLOUT_MPSAFE);
    callout_setfunc(&sc->rcv_asense_co, midi_rcv_asense, sc);
    sc->sih = softint_establish(SOFTINT_CLOCK | SOFTINT_MPSAFE, midi_softint, sc);
    cv_init(&sc->detach_cv, "mididet");
    cv_init(&sc->read_cv, "midird");
    cv_init(&sc->write_cv, "midiwr");
    selinit(&sc->rsel);
    selinit(&sc->wsel);
    midi_framer_reset(&sc->rcv_state);
    midi_framer_reset(&sc->xmt_state);

    midi_info info = {};
    {
        // hwif_softc_lock is taken before the unit's lock and held while the global names this
        // unit, so two ports attaching together cannot receive each other's extension.
        mutex_guard serial(hwif_softc_lock);
        mutex_guard held(sc->lock);
        hwif_softc = sc;
        sc->hw_if->getinfo(sc->hw_cookie, &info);
        hwif_softc = nullptr;
    }
    sc->props = info.props;
    const char* group = device_xname(self);
    // Counters are attached just for the directions the port has. mididetach repeats the same
    // tests on the same props, so it detaches what was attached here.
    if (!(sc->props & MIDI_INFO_NO_OUTPUT)) {
        evcnt_attach_dynamic(&sc->xmt_state.discarded, EVCNT_TYPE_MISC, nullptr, group,
                             "xmt bytes discarded");
        evcnt_attach_dynamic(&sc->xmt_state.incomplete, EVCNT_TYPE_MISC, nullptr, group,
                             "xmt incomplete msgs");
    }
    if (sc->props & MIDI_INFO_CAN_INPUT) {
        evcnt_attach_dynamic(&sc->rcv_state.discarded, EVCNT_TYPE_MISC, nullptr, group,
                             "rcv bytes discarded");
        evcnt_attach_dynamic(&sc->rcv_state.incomplete, EVCNT_TYPE_MISC, nullptr, group,
                             "rcv incomplete msgs");
    }
    aprint_normal(": %s\n", info.name ? info.name : "");
    if (!pmf_device_register(self, nullptr, nullptr))
        aprint_error_dev(self, "couldn't establish power handler\n");
}

static int midiactivate(device_t self, int action)
{
    if (action != CFACT_DEACTIVATE)
        return EOPNOTSUPP;
    auto* sc = device_private<midi_unit>(self);
    mutex_guard held(sc->lock);
    sc->dying = true;
    return 0;
}

// Declared ahead of its definition because mididetach looks up the major number by this table.
extern const cdevsw midi_cdevsw;

static int mididetach(device_t self, int)
{
    auto* sc = device_private<midi_unit>(self);
    pmf_device_deregister(self);
    {
        // The lock is held from setting dying to the end of the wait. Operations that start later
        // see the flag, and those asleep find it set when they wake.
        mutex_guard held(sc->lock);
        sc->dying = true;
        cv_broadcast(&sc->read_cv);
        cv_broadcast(&sc->write_cv);
        // Pollers too, or they would sleep on: nothing wakes them once the unit has gone.
        selnotify(&sc->rsel, 0, NOTE_SUBMIT);
        selnotify(&sc->wsel, 0, NOTE_SUBMIT);
        // Every user has been woken. One still inside would use the unit after it is freed, so wait for the
        // last, however long it takes, and only say why the wait is long.
        sc->refcnt--;
        bool told = false;
        // With two users inside, the decrement above takes refcnt from 2 to 1, and their leaving
        // takes it through 0 to -1, which ends the wait. With none it is -1 already.
        while (sc->refcnt >= 0)
            if (cv_timedwait(&sc->detach_cv, sc->lock, hz * DETACH_WAIT_SECONDS) == EWOULDBLOCK &&
                !std::exchange(told, true))
                aprint_error_dev(self, "still in use, waiting for its users to leave\n");
    }
    const int unit = device_unit(self);
    // Revokes the device's vnodes before the teardown below, so that an open file is closed while
    // the callouts and locks it needs still exist.
    vdevgone(cdevsw_lookup_major(&midi_cdevsw), unit, unit, VCHR);
    if (!(sc->props & MIDI_INFO_NO_OUTPUT)) {
        evcnt_detach(&sc->xmt_state.discarded);
        evcnt_detach(&sc->xmt_state.incomplete);
    }
    if (sc->props & MIDI_INFO_CAN_INPUT) {
        evcnt_detach(&sc->rcv_state.discarded);
        evcnt_detach(&sc->rcv_state.incomplete);
    }
    softint_disestablish(sc->sih);
    // No lock is passed because none is held here. The handlers take the unit's lock, so holding
    // it while waiting for them would deadlock.
    callout_halt(&sc->xmt_asense_co, nullptr);
    callout_halt(&sc->rcv_asense_co, nullptr);
    callout_destroy(&sc->xmt_asense_co);
    callout_destroy(&sc->rcv_asense_co);
    seldestroy(&sc->rsel);
    seldestroy(&sc->wsel);
    return 0;
}

cfattach midi_ca = {
    .name = "midi",
    .private_size = sizeof(midi_unit),
    .match = midiprobe,
    .attach = midiattach,
    .detach = mididetach,
    .activate = midiactivate,
};

// The device file. Every operation counts itself in refcnt, which detach waits to drain.

static midi_unit* midi_lookup(dev_t dev)
{
    // The low eight bits of the minor number are the unit: minor 0x102 is unit 2.
    return device_lookup_private<midi_unit>(&midi_cd, int(minor(dev) & 0xff));
}

// Counts one operation as inside the unit for the life of the object. It must be declared after
// the guard on the unit's lock: destruction runs in reverse, so the count drops and the detacher
// is woken while the lock is still held.
class unit_use : noncopyable {
public:
    explicit unit_use(midi_unit* sc) : sc_(sc) { sc_->refcnt++; }
    ~unit_use()
    {
        if (--sc_->refcnt < 0)
            cv_broadcast(&sc_->detach_cv);
    }

private:
    midi_unit* sc_;
};

static int midiopen(dev_t dev, int flags, int, lwp*)
{
    midi_unit* sc = midi_lookup(dev);
    if (!sc || !sc->hw_if)
        return ENXIO;
    mutex_guard held(sc->lock);
    unit_use using_unit(sc);
    if (sc->dying)
        return EIO;
    // One opener at a time; both directions share that open.
    if (sc->is_open)
        return EBUSY;
    // Leftovers of an earlier open, such as undelivered input or half a message, must not reach
    // the new opener.
    sc->rcv.reset();
    sc->xmt.reset();
    midi_framer_reset(&sc->rcv_state);
    midi_framer_reset(&sc->xmt_state);
    sc->rcv_asense_armed = sc->rcv_quiet = sc->rcv_eof = false;
    sc->out_busy = false;
    sc->async_owner = {};
    // These are set before the driver opens, since midi_in and midi_out ignore calls while the
    // port is not open or, for input, not open for reading.
    sc->is_open = true;
    sc->open_flags = flags;
    const int error = sc->hw_if->open(sc->hw_cookie, flags, midi_in, midi_out, sc);
    if (error)
        sc->is_open = false; // a driver that failed to open leaves the port closed
    return error;
}

static int midiclose(dev_t dev, int, int, lwp*)
{
    midi_unit* sc = midi_lookup(dev);
    if (!sc)
        return ENXIO;
    mutex_guard held(sc->lock);
    unit_use using_unit(sc);
    // Output drains first, but a device that never takes it must not hold the closing process for good: a
    // signal ends the wait, and the port closes all the same.
    while (sc->out_busy && !sc->dying)
        if (cv_wait_sig(&sc->write_cv, sc->lock) != 0)
            break;
    // Cleared before the callouts are halted, so a handler already waiting for the lock finds the
    // port closed and does not schedule itself again.
    sc->is_open = false;
    // The lock is passed so that it can be released while a running handler finishes, as that
    // handler needs it.
    callout_halt(&sc->xmt_asense_co, sc->lock);
    callout_halt(&sc->rcv_asense_co, sc->lock);
    sc->hw_if->close(sc->hw_cookie);
    return 0;
}

static int midi_read_unit(midi_unit* sc, uio* uio, int ioflag);
static int midi_write_unit(midi_unit* sc, uio* uio, int ioflag);
static int midi_ioctl_unit(midi_unit* sc, ioctl_word cmd, void* data, int flags, lwp* l);

// Runs an operation on a live unit with its lock held and its use counted.
template <typename Body>
static int with_live_unit(dev_t dev, Body body)
{
    // Being open is not checked here; an operation that drops the lock has to look at dying and
    // is_open again itself.
    midi_unit* sc = midi_lookup(dev);
    if (!sc)
        return ENXIO;
    mutex_guard held(sc->lock);
    unit_use using_unit(sc);
    if (sc->dying)
        return EIO;
    return body(sc);
}

static int midiread(dev_t dev, uio* uio, int ioflag)
{
    return with_live_unit(dev, [uio, ioflag](midi_unit* sc) { return midi_read_unit(sc, uio, ioflag); });
}

static int midi_read_unit(midi_unit* sc, uio* uio, int ioflag)
{
    if (!(sc->props & MIDI_INFO_CAN_INPUT))
        return ENXIO;
    midi_ring& ring = sc->rcv;
    bool returned = false;
    for (;;) {
        if (uio->resid == 0)
            return 0;
        if (ring.empty()) {
            // Having read something, the call returns rather than wait for more. At end of file it
            // returns 0 bytes, though messages queued before the sender fell silent are delivered
            // first.
            if (returned || sc->rcv_eof)
                return 0;
            if (ioflag & VIO_NDELAY)
                return EWOULDBLOCK;
            TRY(cv_wait_sig(&sc->read_cv, sc->lock));
            if (sc->dying)
                return EIO;
            continue;
        }
        const int length = ring.idx[ring.idx_get] & 0xf;
        // Messages are kept whole where possible. With two 3-byte messages and room for 4, the
        // first is returned and the second left. With room for just 2 at the start, 2 bytes are
        // returned and the last one waits for the next read.
        if (size_t(length) > uio->resid && returned)
            return 0;
        const int count = int(min(size_t(length), uio->resid));
        uint8_t bytes[LONGEST_MESSAGE];
        for (int i = 0; i < count; i++)
            bytes[i] = ring.data[(ring.data_get + i) % DATA_SIZE];
        // Removed before the lock is dropped for the copy, so a second reader cannot take the same
        // bytes.
        ring.take(count);
        returned = true;
        mutex_released unlocked(sc->lock);
        TRY(uiomove(bytes, size_t(count), uio));
    }
}

static int midiwrite(dev_t dev, uio* uio, int ioflag)
{
    return with_live_unit(dev, [uio, ioflag](midi_unit* sc) { return midi_write_unit(sc, uio, ioflag); });
}

static int midi_write_unit(midi_unit* sc, uio* uio, int ioflag)
{
    bool first = true;
    while (uio->resid > 0) {
        // Without an output interrupt, real_writebytes sends a whole chunk with the lock held.
        // Between chunks the lock is released and the processor yielded to let others in.
        if (!first && !(sc->props & MIDI_INFO_OUT_INTR)) {
            if (ioflag & VIO_NDELAY)
                return EWOULDBLOCK;
            mutex_released unlocked(sc->lock);
            yield();
        }
        first = false;
        // One chunk is copied in at a time: it is sized from the free space under the lock and queued after a
        // copy that may sleep, and writers sharing the port must not count that space twice. A non-blocking
        // writer waits for another's copy too, which ends without the device.
        while (sc->copying || sc->xmt.index_free() < 1 || sc->xmt.data_free() < LONGEST_MESSAGE) {
            if (!sc->copying && (ioflag & VIO_NDELAY))
                return EWOULDBLOCK;
            TRY(cv_wait_sig(&sc->write_cv, sc->lock));
            if (sc->dying)
                return EIO;
        }
        // A data byte under running status can grow to two bytes when its status is put back,
        // hence the halving; the 1 allows for a message begun earlier, which one byte may complete
        // as three. With 11 bytes free the count is 5, for 3 + 4 * 2 = 11. The wait above
        // guarantees at least 3 free, so the count is at least 1.
        const int count = int(min(min(uio->resid, size_t(CHUNK)),
                                  size_t(min(sc->xmt.index_free(), (sc->xmt.data_free() - 1) / 2))));
        uint8_t chunk[CHUNK];
        sc->copying = true;
        // Runs on every way out of this pass, failed copies included, with the lock held again. If
        // copying stayed set, other writers would sleep on.
        scope_exit queued([sc] {
            sc->copying = false;
            cv_broadcast(&sc->write_cv);
        });
        {
            mutex_released unlocked(sc->lock);
            TRY(uiomove(chunk, size_t(count), uio));
        }
        // The lock was dropped for the copy, and the port may have been closed or begun detaching
        // meanwhile.
        if (sc->dying || !sc->is_open)
            return EIO;
        TRY(real_writebytes(sc, chunk, count));
    }
    return 0;
}

static int midiioctl(dev_t dev, ioctl_word cmd, void* data, int flags, lwp* l)
{
    return with_live_unit(dev, [=](midi_unit* sc) { return midi_ioctl_unit(sc, cmd, data, flags, l); });
}

static int midi_ioctl_unit(midi_unit* sc, ioctl_word cmd, void* data, int flags, lwp* l)
{
    switch (cmd) {
    case FIONBIO:
        return 0;
    case FIOASYNC: {
        // Looking up a marked process needs proc_lock, and holding it across the test and the
        // store keeps the owner from exiting in between.
        mutex_guard procs(proc_lock);
        if (*static_cast<int*>(data)) {
            // Another living process keeps the notice. An owner that has exited no longer counts,
            // and the present owner may ask again.
            if (async_owner(sc) && async_owner(sc) != curproc())
                return EBUSY;
            sc->async_owner = proc_mark_of(curproc());
        } else {
            sc->async_owner = {};
        }
        return 0;
    }
    case FIONREAD:
        *static_cast<int*>(data) = sc->rcv.data_used();
        return 0;
    default:
        if (!sc->hw_if->ioctl)
            return EINVAL;
        return sc->hw_if->ioctl(sc->hw_cookie, cmd, data, flags, l);
    }
}

static int midipoll(dev_t dev, int events, lwp* l)
{
    midi_unit* sc = midi_lookup(dev);
    if (!sc)
        return POLLHUP;
    mutex_guard held(sc->lock);
    unit_use using_unit(sc);
    if (sc->dying)
        return POLLHUP;
    constexpr int readable = POLLIN | POLLRDNORM, writable = POLLOUT | POLLWRNORM;
    int revents = 0;
    if ((events & readable) && !sc->rcv.empty())
        revents |= events & readable;
    // The same space that midi_write_unit waits for: room for one more message of the longest
    // kind.
    if ((events & writable) && sc->xmt.index_free() >= 1 && sc->xmt.data_free() >= LONGEST_MESSAGE)
        revents |= events & writable;
    // Recorded under the same hold of the lock as the tests above, so a message arriving between
    // the test and the record cannot be missed.
    if (revents == 0) {
        if (events & readable)
            selrecord(l, &sc->rsel);
        if (events & writable)
            selrecord(l, &sc->wsel);
    }
    return revents;
}

static void filt_mididetach(struct knote* kn, selinfo midi_unit::*which)
{
    auto* sc = static_cast<midi_unit*>(kn->hook);
    mutex_guard held(sc->lock);
    selremove_knote(&(sc->*which), kn);
}

static void filt_midirdetach(struct knote* kn) { filt_mididetach(kn, &midi_unit::rsel); }
static void filt_midiwdetach(struct knote* kn) { filt_mididetach(kn, &midi_unit::wsel); }

// Shared by both filters; measure gives the bytes that can be read or written, and the event fires
// when that is above 0. wake_readers and wake_writers pass NOTE_SUBMIT with the lock already held,
// so it is taken here for other hints alone.
template <typename Measure>
static int filt_midi_event(struct knote* kn, long hint, Measure measure)
{
    auto* sc = static_cast<midi_unit*>(kn->hook);
    if (hint != NOTE_SUBMIT)
        mutex_enter(sc->lock);
    kn->kev.data = measure(sc);
    if (hint != NOTE_SUBMIT)
        mutex_exit(sc->lock);
    return kn->kev.data > 0;
}

static int filt_midiread(struct knote* kn, long hint)
{
    return filt_midi_event(kn, hint, [](midi_unit* sc) { return sc->rcv.data_used(); });
}

static int filt_midiwrite(struct knote* kn, long hint)
{
    // The same bound that midi_write_unit puts on a chunk. For an empty queue it is min(340, 681 /
    // 2) = 340.
    return filt_midi_event(
        kn, hint, [](midi_unit* sc) { return min(sc->xmt.index_free(), (sc->xmt.data_free() - 1) / 2); });
}

static constexpr filterops midiread_filtops = {
    .flags = FILTEROP_ISFD, .detach = filt_midirdetach, .event = filt_midiread};
static constexpr filterops midiwrite_filtops = {
    .flags = FILTEROP_ISFD, .detach = filt_midiwdetach, .event = filt_midiwrite};

static int midikqfilter(dev_t dev, struct knote* kn)
{
    midi_unit* sc = midi_lookup(dev);
    if (!sc)
        return ENXIO;
    selinfo* sel;
    if (kn->kev.filter == EVFILT_READ) {
        kn->ops = &midiread_filtops;
        sel = &sc->rsel;
    } else if (kn->kev.filter == EVFILT_WRITE) {
        kn->ops = &midiwrite_filtops;
        sel = &sc->wsel;
    } else {
        return EINVAL;
    }
    // The filters find their unit through this, so it is set before the knote is put on the list,
    // where a wakeup can reach it.
    kn->hook = sc;
    mutex_guard held(sc->lock);
    selrecord_knote(sel, kn);
    return 0;
}

static int midi_nodiscard(dev_t, off_t, off_t) { return ENODEV; }

extern const cdevsw midi_cdevsw = {
    .open = midiopen,
    .close = midiclose,
    .read = midiread,
    .write = midiwrite,
    .ioctl = midiioctl,
    .poll = midipoll,
    .kqfilter = midikqfilter,
    .discard = midi_nodiscard,
    .flags = DEVSW_MPSAFE,
};

// What a sequencer would use.

int midi_unit_count()
{
    // Counts up to the first gap: with units 0, 1 and 3 present the answer is 2.
    int units = 0;
    while (units < midi_cd.slot_count && device_lookup(&midi_cd, units))
        units++;
    return units;
}

void midi_getinfo(dev_t dev, midi_info* info)
{
    midi_unit* sc = midi_lookup(dev);
    // When there is no such unit, *info is left as the caller had it.
    if (!sc)
        return;
    mutex_guard held(sc->lock);
    sc->hw_if->getinfo(sc->hw_cookie, info);
}

int midi_writebytes(int unit, const uint8_t* bytes, int count)
{
    auto* sc = device_lookup_private<midi_unit>(&midi_cd, unit);
    if (!sc)
        return EIO;
    mutex_guard held(sc->lock);
    // Writes to a port that is already open and does not open it. Unlike a write to the device
    // file it does not wait for space: if the messages do not fit, it returns EWOULDBLOCK with
    // none of them queued.
    if (sc->dying || !sc->is_open)
        return EIO;
    unit_use using_unit(sc);
    return real_writebytes(sc, bytes, count);
}

// The modules.

static int midi_modcmd(module_cmd command, void*)
{
    return command == MODULE_CMD_INIT || command == MODULE_CMD_FINI ? 0 : ENOTTY;
}

static int midi_seq_modcmd(module_cmd, void*) { return 0; }

MODULE_WITH_COMMAND(MODULE_CLASS_DRIVER, midi_seq, "audio", midi_seq_modcmd);
MODULE_WITH_COMMAND(MODULE_CLASS_DRIVER, midi, "midi_seq", midi_modcmd);

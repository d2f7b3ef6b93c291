// The messages between the NCR 53C9x and a target: reselection, pointers, rejections and negotiations.
#include <initializer_list>

#include "arch/mips/cpu.h"
#include "dev/ncr53c9x/core.h"
#include "kern/log/printf.h"
#include "lib/bits.h"

// Collects incoming message bytes until one message is whole, acts on it according to the
// connection's state, and queues whatever has to be said in return. Replies are bits in
// link.scheduled: queueing one raises ATN, and when the target turns to the message out phase, one
// bit per call becomes bytes in message_out. A bit moves from scheduled to sending and is also
// kept in sent, so that a rejection can be matched to the last message composed and a repeat can
// send the whole series again. Negotiated values live in the target's record and outlast the
// connection.
static constexpr uint8_t SLOWEST_SYNC_FACTOR = 124;

// `messages` is a mask of SEND_* bits. Scheduling one that is already waiting changes nothing, and
// the order of sending comes from the bit positions, not from the order of the calls.
void ncr53c9x_schedule_message(ncr53c9x_controller* sc, uint16_t messages)
{
    sc->command(NCR_CMD_SET_ATN);
    sc->link.attention = true;
    sc->link.scheduled |= messages;
}

// Reselection

// Negative if the bus did not show exactly one ID beside ours.
static int reselecting_target(const ncr53c9x_controller* sc)
{
    // This variant gives a number here, the others a bit mask of the IDs seen on the bus.
    if (sc->variant == NCR_FAS366)
        return sc->reselection_id % sc->channel.target_count;
    const unsigned others = sc->reselection_id & ~bit(sc->own_id);
    // With our ID 7, a mask of 0x88 leaves 0x08 and gives target 3, while 0x8c leaves two bits and
    // gives -1. If only our own bit was set, ffs(0) - 1 is -1 as well.
    return powerof2(others) ? ffs(others) - 1 : -1;
}

// `tag` is negative until the target has sent one.
static void ncr53c9x_reselect(ncr53c9x_controller* sc, int tag)
{
    const int id = reselecting_target(sc), lun = sc->link.identify & MSG_IDENTIFY_LUN;
    if (id < 0) {
        printf("%s: reselect with invalid selid %02x; sending DEVICE RESET\n", sc->name(),
               sc->reselection_id);
        return ncr53c9x_schedule_message(sc, SEND_DEVICE_RESET);
    }

    ncr53c9x_ecb* ecb = nullptr;
    if (const ncr53c9x_lun_info* unit = ncr53c9x_find_lun(&sc->targets[id], lun)) {
        // An untagged command that is still on the ready list has not been started, so it cannot
        // be the one the target is returning to.
        if (unit->untagged && !unit->untagged->ready) {
            ecb = unit->untagged;
        } else if (tag >= 0) {
            ecb = unit->tagged[tag];
        } else {
            // The unit has only tagged commands to offer, so the tag decides. obey() calls again
            // with it, and the LUN is then read once more from link.identify.
            sc->state = NCR_IDENTIFIED;
            return;
        }
    }
    if (!ecb) {
        printf("%s: reselect from target %d lun %d tag %x:%x with no nexus; sending ABORT\n", sc->name(), id,
               lun, tag < 0 ? 0 : MSG_SIMPLE_TAG, max(tag, 0));
        return ncr53c9x_schedule_message(sc, SEND_ABORT);
    }

    sc->state = NCR_CONNECTED;
    sc->nexus = ecb;
    // A reselection implies a restore of the pointers: data goes on from the last saved position,
    // not from where the previous connection stopped.
    sc->data = ecb->saved;
    ncr53c9x_setsync(sc, &sc->targets[id]);
    // The command was given up while the target was away, and this is the chance to tell it. A
    // reset takes precedence over an abort.
    if (ecb->resets_device() || ecb->aborting)
        ncr53c9x_schedule_message(sc, ecb->resets_device() ? SEND_DEVICE_RESET : SEND_ABORT);
}

// Negotiation

static void settle_sync(ncr53c9x_controller* sc, bool synchronous)
{
    ncr53c9x_target_info* target = target_of(sc, sc->nexus);
    target->synchronous = synchronous;
    // Both flags go whatever the outcome, so a refusal also ends the negotiation. Callers that
    // need negotiating_sync must read it before they come here.
    target->wants_sync = sc->link.negotiating_sync = false;
    ncr53c9x_setsync(sc, target);
    ncr53c9x_update_xfer_mode(sc, sc->nexus->target());
}

static void sync_request_received(ncr53c9x_controller* sc, uint8_t period, uint8_t offset)
{
    ncr53c9x_target_info* target = target_of(sc, sc->nexus);
    // An offset of 0 is the target's way of asking for asynchronous transfers. A larger period
    // factor means a slower transfer.
    const bool possible = !target->never_synchronous && offset && period <= SLOWEST_SYNC_FACTOR;
    // The factor is first fitted to what the chip can do, then kept from going below min_period. A
    // request that is declined keeps its period and gets offset 0, which is what our answer will
    // carry.
    target->period = possible ? max<int>(ncr53c9x_attainable_period(sc, period), sc->min_period) : period;
    target->offset = possible ? min(offset, NCR_MAX_SYNC_OFFSET) : 0;

    // If the target began, the agreement comes about when our answer goes out.
    const bool is_answer = sc->link.negotiating_sync;
    if (!is_answer)
        ncr53c9x_schedule_message(sc, SEND_SYNC_REQUEST);
    // If the target began, transfers stay asynchronous for now. compose_next() settles the matter
    // again from target->offset when it composes the answer.
    settle_sync(sc, is_answer && possible);
}

static void wide_request_received(ncr53c9x_controller* sc, uint8_t width)
{
    ncr53c9x_target_info* target = target_of(sc, sc->nexus);
    // Only a width code of 1 on a FAS366 is taken. Any other request ends at 0, and that is the
    // width our answer will name.
    target->width = width == 1 && sc->variant == NCR_FAS366;
    target->config3 = target->width ? FAS366_CONFIG3_WIDE : 0;
    ncr53c9x_setsync(sc, target);
    // If our own request went out first, this message is the answer to it, and answering again
    // would start another round. The flag must therefore be tested before it is cleared below.
    if (!target->wide_request_sent)
        ncr53c9x_schedule_message(sc, SEND_WIDE_REQUEST);
    target->wants_wide = target->wide_request_sent = false;
}

static void extended_message(ncr53c9x_controller* sc, const uint8_t* message)
{
    const uint8_t length = message[1], code = message[2];
    if (code == MSG_EXT_SYNC && length == MSG_EXT_SYNC_LENGTH)
        return sync_request_received(sc, message[3], message[4]);
    if (code == MSG_EXT_WIDE && length == MSG_EXT_WIDE_LENGTH)
        return wide_request_received(sc, message[3]);
    // A synchronous request of the wrong length also gets here. It is rejected without a report.
    if (code != MSG_EXT_SYNC)
        scsipi_printf(sc->nexus->xs->periph, "%s: unrecognized MESSAGE EXTENDED; sending REJECT\n",
                      sc->name());
    ncr53c9x_schedule_message(sc, SEND_REJECT);
}

// The target carries on with the command, as an untagged one.
static void tag_rejected(ncr53c9x_controller* sc, ncr53c9x_ecb* ecb)
{
    printf("%s: tagged queuing rejected: target %d\n", sc->name(), ecb->target());
    sc->command(NCR_CMD_FLUSH_FIFO);
    delay(1);
    target_of(sc, ecb)->tagged = false;
    ncr53c9x_dequeue(sc, ecb);
    // The target will come back without a tag, and ncr53c9x_reselect() then looks for the command
    // here.
    ncr53c9x_find_lun(target_of(sc, ecb), ecb->lun())->untagged = ecb;
}

static void our_message_rejected(ncr53c9x_controller* sc, ncr53c9x_ecb* ecb)
{
    ncr53c9x_target_info* target = target_of(sc, ecb);
    // Taking the value out makes a second REJECT for the same message do nothing. Messages without
    // a case here need no action when refused.
    switch (std::exchange(sc->link.sending, 0)) {
    case SEND_TAG:
        return tag_rejected(sc, ecb);
    case SEND_SYNC_REQUEST:
        printf("%s: sync transfer rejected: target %d\n", sc->name(), ecb->target());
        return settle_sync(sc, false);
    case SEND_WIDE_REQUEST:
        printf("%s: wide transfer rejected: target %d\n", sc->name(), ecb->target());
        target->wants_wide = target->wide_request_sent = false;
        target->width = 0;
        return;
    case SEND_INITIATOR_ERROR:
        return ncr53c9x_schedule_message(sc, SEND_ABORT);
    }
}

// Messages in

void ncr53c9x_command_complete(ncr53c9x_controller* sc)
{
    ncr53c9x_ecb* ecb = sc->nexus;
    if (sc->data.left < 0)
        scsipi_printf(ecb->xs->periph, "%s: got %ld extra bytes\n", sc->name(), -long(sc->data.left));
    // What is left is the residue of the command, never negative. If a target moves all of 4096
    // bytes and disconnects without saving its pointer, the reselection brings back 4096 as still
    // to go; tentatively_done turns that into 0.
    ecb->saved.left = ecb->tentatively_done ? 0 : max(sc->data.left, 0);
    sc->state = NCR_COMMAND_COMPLETE;
}

static void obey_connected(ncr53c9x_controller* sc, ncr53c9x_ecb* ecb, const uint8_t* message)
{
    switch (message[0]) {
    case MSG_COMMAND_COMPLETE:
        return ncr53c9x_command_complete(sc);
    case MSG_DISCONNECT:
        sc->state = NCR_DISCONNECTING;
        // Once set this stays set, since later connections may start from an outdated saved
        // pointer.
        ecb->tentatively_done |= sc->data.left == 0;
        return;
    case MSG_SAVE_DATA_POINTER:
        ecb->saved = sc->data;
        return;
    case MSG_RESTORE_POINTERS:
        sc->data = ecb->saved;
        ecb->bad_parity = false; // what follows is sent again
        return;
    case MSG_REJECT:
        return our_message_rejected(sc, ecb);
    case MSG_EXTENDED:
        return extended_message(sc, message);
    case MSG_NO_OPERATION:
    case MSG_SIMPLE_TAG:
    case MSG_HEAD_TAG:
    case MSG_ORDERED_TAG:
    case MSG_IGNORE_WIDE_RESIDUE:
        return;
    default:
        scsipi_printf(ecb->xs->periph, "%s: unrecognized MESSAGE (%x); sending REJECT\n", sc->name(),
                      message[0]);
        ncr53c9x_schedule_message(sc, SEND_REJECT);
    }
}

// After a reselection the first message has to be an IDENTIFY, and a tag may have to follow before
// there is a nexus. Cases that break out of the switch end in a DEVICE RESET.
static void obey(ncr53c9x_controller* sc, const uint8_t* message)
{
    switch (sc->state) {
    case NCR_CONNECTED:
        return obey_connected(sc, sc->nexus, message);
    case NCR_RESELECTED:
        sc->link.identify = message[0];
        if (message[0] & MSG_IDENTIFY)
            return ncr53c9x_reselect(sc, -1);
        printf("%s: reselect without IDENTIFY; MSG %x; sending DEVICE RESET\n", sc->name(), message[0]);
        break;
    case NCR_IDENTIFIED:
        if (message[0] == MSG_SIMPLE_TAG)
            return ncr53c9x_reselect(sc, message[1]);
        printf("%s: TAG reselect without IDENTIFY; MSG %x; sending DEVICE RESET\n", sc->name(), message[0]);
        break;
    default:
        printf("%s: unexpected MESSAGE IN; sending DEVICE RESET\n", sc->name());
    }
    ncr53c9x_schedule_message(sc, SEND_DEVICE_RESET);
}

static bool is_complete(const uint8_t* message, size_t length)
{
    const uint8_t first = message[0];
    // This must come first, because MSG_EXTENDED also lies in the one-byte range below. The second
    // byte counts those after it: a 3 makes the message whole at 5 bytes. Asking for more than 2
    // avoids reading the count before it has arrived, and a count of 0 never matches.
    if (first == MSG_EXTENDED)
        return length > 2 && length == message[1] + 2u;
    if (first >= MSG_SIMPLE_TAG && first <= MSG_LAST_TWO_BYTE)
        return length == 2;
    // Codes in none of these ranges never count as complete, so they gather bytes until
    // ncr53c9x_msgin() finds the buffer full and rejects them.
    return first < MSG_SIMPLE_TAG || first >= MSG_IDENTIFY || first == MSG_QAS_REQUEST;
}

// Deals with the byte that has just been added to the buffer, and acknowledges it.
void ncr53c9x_msgin(ncr53c9x_controller* sc)
{
    size_t& length = sc->message_in_length;
    if (length == 0) {
        printf("%s: msgin: no msg byte available\n", sc->name());
        return;
    }

    if (sc->previous_phase != PHASE_MESSAGE_IN) {
        printf("%s: phase change, dropping message, prev %d, state %d\n", sc->name(), sc->previous_phase,
               sc->state);
        sc->link.dropping_message = false;
        length = 0;
    } else if (sc->link.dropping_message) {
        printf("<dropping msg byte %x>", sc->message_in[length - 1]);
    } else if (length >= sizeof(sc->message_in) - 1) {
        // The buffer has 9 bytes, so the eighth byte leads here before is_complete() is asked.
        // Further bytes are acknowledged but ignored until the REJECT is composed or the phase
        // changes.
        ncr53c9x_schedule_message(sc, SEND_REJECT);
        sc->link.dropping_message = true;
    } else if (is_complete(sc->message_in, length)) {
        // Only the count is reset; obey() still reads the bytes from the buffer.
        length = 0;
        obey(sc, sc->message_in);
        // The chip dropped ATN with the last message that it sent.
        if (sc->link.scheduled)
            sc->command(NCR_CMD_SET_ATN);
    }
    // This comes last so that ATN is already up when the byte is acknowledged, and the target can
    // tie our reply to this message.
    sc->command(NCR_CMD_MESSAGE_ACCEPTED);
}

// Messages out

static void compose(ncr53c9x_controller* sc, std::initializer_list<uint8_t> bytes)
{
    // `left` starts at 0 and serves as the write index, so it ends as the message's length.
    sc->message_out_rest = {sc->message_out, 0};
    for (uint8_t byte : bytes)
        sc->message_out[sc->message_out_rest.left++] = byte;
}

static void compose_next(ncr53c9x_controller* sc, const ncr53c9x_ecb* ecb)
{
    auto& link = sc->link;
    ncr53c9x_target_info* target = target_of(sc, ecb);
    // Isolates the lowest bit: of 0b0110 it takes 0b0010 and leaves 0b0100 for the next call. With
    // nothing scheduled the result is 0, and a NO OPERATION goes out.
    link.sending = link.scheduled & -link.scheduled;
    link.scheduled &= ~link.sending;
    link.sent |= link.sending;

    switch (link.sending) {
    case SEND_DEVICE_RESET:
        link.aborting = true;
        // A reset makes the target forget its agreement, so one that was synchronous has to
        // negotiate afresh.
        target->wants_sync = std::exchange(target->synchronous, false) && !target->never_synchronous;
        ncr53c9x_update_xfer_mode(sc, ecb->target());
        return compose(sc, {MSG_DEVICE_RESET});
    case SEND_PARITY_ERROR:
        return compose(sc, {MSG_PARITY_ERROR});
    case SEND_INITIATOR_ERROR:
        return compose(sc, {MSG_INITIATOR_ERROR});
    case SEND_REJECT:
        link.dropping_message = false;
        return compose(sc, {MSG_REJECT});
    case SEND_IDENTIFY:
        return compose(sc, {uint8_t(MSG_IDENTIFY | ecb->lun())});
    case SEND_ABORT:
        link.aborting = true;
        return compose(sc, {MSG_ABORT});
    case SEND_WIDE_REQUEST:
        return compose(sc, {MSG_EXTENDED, MSG_EXT_WIDE_LENGTH, MSG_EXT_WIDE, target->width});
    case SEND_SYNC_REQUEST:
        // Without a negotiation of our own this is the answer to the target's request, and the
        // agreement takes effect now. Otherwise it waits for the target's reply.
        if (!link.negotiating_sync)
            settle_sync(sc, target->offset != 0);
        return compose(sc, {MSG_EXTENDED, MSG_EXT_SYNC_LENGTH, MSG_EXT_SYNC, target->period, target->offset});
    case SEND_TAG:
        return compose(sc, {ecb->tag_type, ecb->tag_id});
    default:
        return compose(sc, {MSG_NO_OPERATION});
    }
}

void ncr53c9x_msgout(ncr53c9x_controller* sc)
{
    auto& link = sc->link;
    const bool continued = sc->previous_phase == PHASE_MESSAGE_OUT;
    if (!link.attention && !continued)
        printf("%s at line %d: unexpected MESSAGE OUT phase\n", sc->name(), __LINE__);

    // A target that stays in this phase after the last message wants them all again.
    const bool repeat = continued && !sc->message_out_rest.left && !link.scheduled;
    // This needs link.sent before it is cleared below. If IDENTIFY and a tag went out, both are
    // scheduled again and IDENTIFY is not lost.
    if (repeat)
        ncr53c9x_schedule_message(sc, link.sent);
    if (repeat || !continued) {
        link.sent = 0;
        sc->message_out_rest.left = 0;
    }
    ncr53c9x_flushfifo(sc);
    // A message that was only partly moved is continued from where it stopped; a new one is
    // composed only when nothing is left.
    if (!sc->message_out_rest.left)
        compose_next(sc, sc->nexus);
    // Stays true while more messages wait, so that the next message out phase is expected.
    link.attention = link.scheduled;

    if (sc->variant != NCR_FAS366)
        return ncr53c9x_start_dma(sc, NCR_CMD_TRANSFER, &sc->message_out_rest, false);
    // The whole message goes into the FIFO at once, so nothing is left to continue. With DMA the
    // span shrinks only as bytes move.
    ncr53c9x_wrfifo(sc, sc->message_out_rest.data, std::exchange(sc->message_out_rest.left, 0));
    sc->command(NCR_CMD_TRANSFER);
}

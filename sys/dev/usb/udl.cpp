// DisplayLink display adapters: the attach, which reads the monitor's EDID and programs the mode, the
// command queue, the display's requests and the mapped frame buffer with its updater thread. The text
// drawing is in udl_draw.cpp.
#include "abi/errno.h"
#include "abi/wsdisplay.h"
#include "arch/mips/intr.h"
#include "arch/mips/pmap.h"
#include "dev/firmware/firmware.h"
#include "dev/usb/udlvar.h"
#include "dev/usb/usbdivar.h"
#include "dev/wscons/display.h"
#include "kern/alloc/kmem.h"
#include "kern/device/device.h"
#include "kern/log/printf.h"
#include "kern/sched/kthread.h"
#include "kern/sync/sleepq.h"
#include "kern/time/time.h"
#include "kern/tty/tty.h"
#include "uvm/km.h"
#include "uvm/page.h"

#include <cstring>

namespace {

// Drives a USB display adapter by turning register writes and pixels into byte commands collected
// in one current buffer, which goes out over the bulk pipe while a spare buffer takes its place.
// Attach opens the pipe, builds the queue, wakes the chip, reads the EDID, programs a mode and
// offers a text screen; detach undoes this as far as sc_stage says it got. In text mode the
// console draws into the current buffer, and in the mapped mode a thread compares the frame buffer
// with a shadow copy and sends the differences. Locks are taken in the order sc_thread_lock,
// terminal lock, sc_cmdq_lock.
constexpr uint16_t VENDOR_DISPLAYLINK = 0x17e9;

constexpr usb_devno udl_devs[] = {
    {VENDOR_DISPLAYLINK, 0x0059}, {VENDOR_DISPLAYLINK, 0x0100}, {VENDOR_DISPLAYLINK, 0x0102},
    {VENDOR_DISPLAYLINK, 0x0103}, {VENDOR_DISPLAYLINK, 0x0117}, {VENDOR_DISPLAYLINK, 0x0136},
    {VENDOR_DISPLAYLINK, 0x0138}, {VENDOR_DISPLAYLINK, 0x0141}, {VENDOR_DISPLAYLINK, 0x0150},
    {VENDOR_DISPLAYLINK, 0x0153}, {VENDOR_DISPLAYLINK, 0x0156}, {VENDOR_DISPLAYLINK, 0x015a},
    {VENDOR_DISPLAYLINK, 0x0198}, {VENDOR_DISPLAYLINK, 0x019b}, {VENDOR_DISPLAYLINK, 0x01ac},
    {VENDOR_DISPLAYLINK, 0x0223}, {VENDOR_DISPLAYLINK, 0x01ba}, {VENDOR_DISPLAYLINK, 0x01bb},
    {VENDOR_DISPLAYLINK, 0x01d4}, {VENDOR_DISPLAYLINK, 0x01d7}, {VENDOR_DISPLAYLINK, 0x01e2},
    {VENDOR_DISPLAYLINK, 0x0215}, {VENDOR_DISPLAYLINK, 0x024c}, {VENDOR_DISPLAYLINK, 0x02a9},
    {VENDOR_DISPLAYLINK, 0x02b8}, {VENDOR_DISPLAYLINK, 0x02e3}, {VENDOR_DISPLAYLINK, 0x0335},
    {VENDOR_DISPLAYLINK, 0x0377}, {VENDOR_DISPLAYLINK, 0x03e0}, {VENDOR_DISPLAYLINK, 0x046d},
    {VENDOR_DISPLAYLINK, 0x401a}, {VENDOR_DISPLAYLINK, 0x8060}, {VENDOR_DISPLAYLINK, 0x019e},
};

constexpr uint8_t UDL_BULK_OUT = 0x01;

// Vendor requests.
constexpr uint8_t UDL_CTRL_CMD_READ_EDID = 0x02, UDL_CTRL_CMD_WRITE_1 = 0x03, UDL_CTRL_CMD_READ_1 = 0x04,
                  UDL_CTRL_CMD_POLL = 0x06, UDL_CTRL_CMD_SET_KEY = 0x12;
constexpr uint16_t UDL_EDID_INDEX = 0xa1;
constexpr size_t UDL_STATUS_BYTES = 4;

// The stream key, a fixed value that the adapter wants before it takes commands.
constexpr uint8_t udl_null_key_1[16] = {0x0b, 0x1e, 0x2d, 0x3c, 0x4f, 0x5a, 0x69, 0x78,
                                        0xa1, 0xb2, 0xc3, 0xd4, 0xe5, 0xf6, 0x07, 0x18};

// The header of the command that loads the decompression table.
constexpr uint8_t udl_decomp_header[] = {
    UDL_BULK_SOC, UDL_BULK_CMD_DECOMP, 0x26, 0x38, 0x71, 0xcd, 0x00, 0x00, 0x02, 0x00};

// Registers of the mode and of the picture.
constexpr uint8_t UDL_REG_SYNC = 0xff, UDL_REG_BLANK = 0x1f, UDL_REG_PIXEL_CLOCK_LOW = 0x1b,
                  UDL_REG_PIXEL_CLOCK_HIGH = 0x1c;
constexpr uint8_t UDL_REG_BLANK_ON = 0x01, UDL_REG_BLANK_OFF = 0x00;
constexpr unsigned UDL_PIXEL_CLOCK_UNIT = 5; // kHz

// 16 MB, 16777216 bytes, the limit that udl_mode_fits holds a mode against.
constexpr size_t UDL_VIDEO_MEMORY = 16u << 20;
constexpr int UDL_DEPTH = 16;
constexpr int UDL_UPDATE_PIECE_LIMIT = 248, UDL_UPDATE_PIECES = 8;
// The start byte and the end-of-commands byte that udl_cmd_close appends. udl_cmd_room keeps this
// much free, so that a buffer filled through it can still be closed.
constexpr int UDL_EOC_BYTES = 2;
constexpr int UDL_CELL = 8;              // the wanted cell size for the screen's rows and columns
constexpr int UDL_TEXT_FLUSH_TICKS = 12; // about 50 ms

} // namespace

// The command queue

bool udl_cmd_room(udl_softc* sc, size_t bytes)
{
    // Without a current buffer there is nowhere to write. This is the state before the queue is
    // built, after it is freed, and while udl_cmd_send_async waits for a spare.
    if (sc->sc_cmd_cur == nullptr)
        return false;
    if (sc->sc_cmd_pos + bytes + UDL_EOC_BYTES <= UDL_CMD_MAX_XFER)
        return true;
    // Text drawing runs under the terminal's lock and must not sleep for a spare buffer. It passes
    // false here and accepts that its commands are dropped when none is free.
    udl_cmd_send_async(sc, !sc->sc_text_drawing);
    // Checked again because a request larger than a whole buffer does not fit even when the
    // position is back at 0. The caller must then not write the command.
    return sc->sc_cmd_pos + bytes + UDL_EOC_BYTES <= UDL_CMD_MAX_XFER;
}

void udl_cmd_insert_int_1(udl_softc* sc, uint8_t value)
{
    // Bytes past the end are dropped silently, so a caller that wants its command whole has to ask
    // udl_cmd_room first.
    if (sc->sc_cmd_cur && sc->sc_cmd_pos < UDL_CMD_MAX_XFER)
        sc->sc_cmd_cur->cq_buf[sc->sc_cmd_pos++] = value;
}

void udl_cmd_insert_int_2(udl_softc* sc, uint16_t value)
{
    // High byte first: 0x1234 goes out as 0x12, 0x34.
    udl_cmd_insert_int_1(sc, uint8_t(value >> 8));
    udl_cmd_insert_int_1(sc, uint8_t(value));
}

void udl_cmd_insert_int_3(udl_softc* sc, uint32_t value)
{
    // The top 8 bits of the value are ignored. 614400, which is 0x096000, goes out as 0x09, 0x60,
    // 0x00.
    udl_cmd_insert_int_1(sc, uint8_t(value >> 16));
    udl_cmd_insert_int_2(sc, uint16_t(value));
}

namespace {

void udl_cmd_insert_reg(udl_softc* sc, uint8_t reg, uint8_t value)
{
    (void)udl_cmd_room(sc, 4);
    // Four bytes make one register write. Room was asked for all of them at once, so that the
    // command is not split between two buffers.
    udl_cmd_insert_int_1(sc, UDL_BULK_SOC);
    udl_cmd_insert_int_1(sc, UDL_BULK_CMD_REG_WRITE_1);
    udl_cmd_insert_int_1(sc, reg);
    udl_cmd_insert_int_1(sc, value);
}

// A 16-bit value, high byte to the lower register.
void udl_cmd_insert_reg16(udl_softc* sc, uint8_t reg, uint16_t value)
{
    udl_cmd_insert_reg(sc, reg, uint8_t(value >> 8));
    udl_cmd_insert_reg(sc, uint8_t(reg + 1), uint8_t(value));
}

void udl_cmd_insert_reg24(udl_softc* sc, uint8_t reg, uint32_t value)
{
    udl_cmd_insert_reg(sc, reg, uint8_t(value >> 16));
    udl_cmd_insert_reg16(sc, uint8_t(reg + 1), uint16_t(value));
}

void udl_cmd_close(udl_softc* sc)
{
    udl_cmd_insert_int_1(sc, UDL_BULK_SOC);
    udl_cmd_insert_int_1(sc, UDL_BULK_CMD_EOC);
}

// Sends the current buffer and waits for it; the buffer stays the current one.
int udl_cmd_send(udl_softc* sc, uint16_t flags = 0)
{
    if (sc->sc_cmd_cur == nullptr)
        return EIO;
    // The closing bytes count towards sc_cmd_pos, so they must be added before the length is
    // handed to the transfer below.
    udl_cmd_close(sc);
    usbd_xfer* xfer = sc->sc_cmd_cur->cq_xfer;
    usbd_setup_xfer(xfer, sc, nullptr, uint32_t(sc->sc_cmd_pos), flags, USBD_NO_TIMEOUT, nullptr);
    const usbd_status err = usbd_sync_transfer(xfer);
    // The position goes back to 0 after a failure too: the commands are not sent a second time,
    // and the next ones start on an empty buffer.
    sc->sc_cmd_pos = 0;
    if (err) {
        aprint_error_dev(sc->sc_dev, "%s: %s!\n", "udl_cmd_send", usbd_errstr(err));
        return EIO;
    }
    return 0;
}

// The buffer of a transfer that ended, or never began, goes back to the free list.
void udl_cmdq_put(udl_cmdq* cmdq)
{
    udl_softc* sc = cmdq->cq_sc;
    // Runs from the transfer callback as well as from the sender, which is why the queue's lists
    // and count are under a spin lock. The buffer moves between the lists and sc_running drops in
    // one step, so a waiter sees both changes together.
    mutex_spin_enter(&sc->sc_cmdq_lock);
    sc->sc_xfercmd.remove(cmdq);
    sc->sc_running--;
    sc->sc_freecmd.push_back(cmdq);
    // Wakes one waiter. Those who want a free buffer and those who want sc_running at 0 share this
    // condition variable, so both kinds of wait also look again after a tenth of a second.
    cv_signal(&sc->sc_cmdq_cv);
    mutex_spin_exit(&sc->sc_cmdq_lock);
}

void udl_cmd_send_async_cb(usbd_xfer*, void* priv, usbd_status status)
{
    auto* cmdq = static_cast<udl_cmdq*>(priv);
    udl_softc* sc = cmdq->cq_sc;
    if (status != USBD_NORMAL_COMPLETION) {
        // These two outcomes are what a transfer gets when its pipe is aborted, as detach does, so
        // they are not reported as errors.
        if (status != USBD_NOT_STARTED && status != USBD_CANCELLED)
            aprint_error_dev(sc->sc_dev, "%s: %s!\n", "udl_cmd_send_async_cb", usbd_errstr(status));
        // A stalled endpoint takes no further transfers until the stall is cleared. The
        // asynchronous call is used because a transfer callback may not sleep.
        if (status == USBD_STALLED && sc->sc_tx_pipeh)
            usbd_clear_endpoint_stall_async(sc->sc_tx_pipeh);
    }
    // Whatever the outcome, or the buffer would never be free again and detach would wait for ever.
    udl_cmdq_put(cmdq);
}

// Waits until no transfer is running.
void udl_cmdq_flush(udl_softc* sc)
{
    mutex_spin_enter(&sc->sc_cmdq_lock);
    // Counts transfers under way, not commands still in the current buffer. A caller that wants
    // those out too has to send them first, as udl_sync does.
    while (sc->sc_running > 0)
        (void)cv_timedwait(&sc->sc_cmdq_cv, &sc->sc_cmdq_lock, hz / 10);
    mutex_spin_exit(&sc->sc_cmdq_lock);
}

} // namespace

void udl_cmd_send_async(udl_softc* sc, bool may_wait)
{
    udl_cmdq* cmdq = sc->sc_cmd_cur;
    // An empty buffer is not sent, so callers can ask for a send at the end of their work without
    // checking whether they drew anything.
    if (cmdq == nullptr || sc->sc_cmd_pos == 0)
        return;
    mutex_spin_enter(&sc->sc_cmdq_lock);
    // The spare is looked for before the current buffer is given away, because afterwards the
    // function has to take one from the free list and would sleep if it were empty. On this path
    // the current buffer is kept and just emptied.
    if (sc->sc_dying || (!may_wait && sc->sc_freecmd.empty())) {
        // Nothing to send it to, or no buffer to go on with: what was drawn is lost.
        mutex_spin_exit(&sc->sc_cmdq_lock);
        sc->sc_cmd_pos = 0;
        return;
    }
    sc->sc_xfercmd.push_back(cmdq);
    // Counted and listed before the transfer starts, because its callback may run at once and
    // takes the buffer off the list and the count down again.
    sc->sc_running++;
    mutex_spin_exit(&sc->sc_cmdq_lock);
    udl_cmd_close(sc);
    usbd_setup_xfer(cmdq->cq_xfer, cmdq, nullptr, uint32_t(sc->sc_cmd_pos), 0, USBD_NO_TIMEOUT,
                    udl_cmd_send_async_cb);
    // From here the buffer belongs to the transfer. With no current buffer and position 0, the
    // insert functions write nothing into memory that is being sent.
    sc->sc_cmd_cur = nullptr;
    sc->sc_cmd_pos = 0;
    if (usbd_status err = usbd_transfer(cmdq->cq_xfer); err != USBD_IN_PROGRESS) {
        if (err != USBD_CANCELLED) // the adapter is going away
            aprint_error_dev(sc->sc_dev, "%s: %s!\n", "udl_cmd_send_async", usbd_errstr(err));
        udl_cmdq_put(cmdq);
    }
    mutex_spin_enter(&sc->sc_cmdq_lock);
    // The caller gets a current buffer back before this returns. With may_wait set this is where
    // drawing is slowed to the speed of the adapter: it sleeps until a transfer ends.
    while (sc->sc_freecmd.empty())
        (void)cv_timedwait(&sc->sc_cmdq_cv, &sc->sc_cmdq_lock, hz / 10);
    sc->sc_cmd_cur = sc->sc_freecmd.pop_front();
    mutex_spin_exit(&sc->sc_cmdq_lock);
}

namespace {

int udl_cmdq_alloc(udl_softc* sc)
{
    // Each queue entry gets its own transfer and the buffer that comes with it. On success one
    // entry becomes the current buffer and the rest are spares.
    for (unsigned i = 0; i < UDL_CMDQ_SIZE; i++) {
        udl_cmdq* cmdq = &sc->sc_cmdq[i];
        cmdq->cq_sc = sc;
        if (int error = usbd_create_xfer(sc->sc_tx_pipeh, UDL_CMD_MAX_XFER, 0, 0, &cmdq->cq_xfer)) {
            aprint_error_dev(sc->sc_dev, "%s: can't allocate xfer handle!\n", "udl_cmdq_alloc");
            // Undoes the entries made so far and empties the free list, which would otherwise
            // point at entries without a transfer. The caller leaves sc_stage below
            // UDL_ATTACH_QUEUE, so detach does not free the queue again.
            for (unsigned j = 0; j < i; j++)
                usbd_destroy_xfer(std::exchange(sc->sc_cmdq[j].cq_xfer, nullptr));
            while (sc->sc_freecmd.pop_front()) {
            }
            return error;
        }
        cmdq->cq_buf = static_cast<uint8_t*>(usbd_get_buffer(cmdq->cq_xfer));
        sc->sc_freecmd.push_back(cmdq);
    }
    sc->sc_cmd_cur = sc->sc_freecmd.pop_front();
    sc->sc_cmd_pos = 0;
    return 0;
}

void udl_cmdq_free(udl_softc* sc)
{
    // Goes over the array and not the free list, because the current buffer is on no list. The
    // caller must have waited for running transfers with udl_cmdq_flush before.
    for (udl_cmdq& cmdq : sc->sc_cmdq)
        if (usbd_xfer* xfer = std::exchange(cmdq.cq_xfer, nullptr))
            usbd_destroy_xfer(xfer);
    while (sc->sc_freecmd.pop_front()) {
    }
    sc->sc_cmd_cur = nullptr;
}

// Control requests

int udl_ctrl_msg(udl_softc* sc, uint8_t rt, uint8_t r, uint16_t index, uint16_t value, void* buf,
                 uint16_t len)
{
    // The parameters take index before value, the reverse of the order in the request itself. A
    // failure gives -1 and not an error number, so callers choose their own.
    const usb_device_request req = {
        .bmRequestType = rt, .bRequest = r, .wValue = value, .wIndex = index, .wLength = len};
    if (usbd_status err = usbd_do_request(sc->sc_udev, &req, buf)) {
        aprint_error_dev(sc->sc_dev, "%s: %s!\n", "udl_ctrl_msg", usbd_errstr(err));
        return -1;
    }
    return 0;
}

int udl_init_chip(udl_softc* sc)
{
    uint8_t status[UDL_STATUS_BYTES];
    uint8_t value;
    // Each request must succeed before the next is made, and the first failure ends the attach
    // with EIO. The status and the value read are not looked at; it is enough that the chip
    // answers.
    if (udl_ctrl_msg(sc, UT_READ_VENDOR_DEVICE, UDL_CTRL_CMD_POLL, 0, 0, status, sizeof status) ||
        udl_ctrl_msg(sc, UT_READ_VENDOR_DEVICE, UDL_CTRL_CMD_READ_1, 0xc484, 0, &value, 1))
        return EIO;
    value = 0x01;
    if (udl_ctrl_msg(sc, UT_WRITE_VENDOR_DEVICE, UDL_CTRL_CMD_WRITE_1, 0xc41f, 0, &value, 1))
        return EIO;
    // The request takes a pointer to writable memory and the key is a constant, so a copy on the
    // stack is sent.
    uint8_t key[sizeof udl_null_key_1];
    memcpy(key, udl_null_key_1, sizeof key);
    if (udl_ctrl_msg(sc, UT_WRITE_VENDOR_DEVICE, UDL_CTRL_CMD_SET_KEY, 0, 0, key, sizeof key))
        return EIO;
    value = 0x00;
    if (udl_ctrl_msg(sc, UT_WRITE_VENDOR_DEVICE, UDL_CTRL_CMD_WRITE_1, 0xc40b, 0, &value, 1))
        return EIO;
    return 0;
}

// The monitor's EDID comes in three answers, each behind a status byte that must be 0.
void udl_read_edid(udl_softc* sc)
{
    // The high byte of each value is the offset into the EDID: 0, 63 (0x3f) and 126 (0x7e). Less
    // the status byte, the answers bring 63 + 63 + 2 = 128 bytes, one whole EDID block.
    constexpr struct {
        uint16_t value, length;
    } parts[] = {{0x0000, 64}, {0x3f00, 64}, {0x7e00, 3}};
    sc->sc_ei = static_cast<edid_description*>(kmem_zalloc(sizeof(edid_description), KM_SLEEP));
    uint8_t edid[EDID_BLOCK_SIZE];
    uint8_t answer[64];
    size_t at = 0;
    bool good = true;
    for (const auto& part : parts) {
        // Set to a non-zero status beforehand, so that an answer that brings no bytes does not
        // pass for a good one left over from the previous part.
        answer[0] = 1;
        good &= udl_ctrl_msg(sc, UT_READ_VENDOR_DEVICE, UDL_CTRL_CMD_READ_EDID, UDL_EDID_INDEX, part.value,
                             answer, part.length) == 0 &&
                answer[0] == 0;
        memcpy(&edid[at], &answer[1], size_t(part.length - 1));
        at += size_t(part.length - 1);
    }
    // A failed read or an EDID that does not parse leaves an empty description. It has no
    // preferred mode, so udl_pick_mode falls back to its standard one and the attach goes on.
    if (!good || edid_parse(edid, sc->sc_ei) == -1)
        *sc->sc_ei = {};
}

// The mode must leave video memory for the off-screen rows: twice the picture's height in all.
bool udl_mode_fits(const display_mode* mode)
{
    // The first factor 2 is the bytes of a pixel, the second the doubled height. 1920x1080 needs
    // 8294400 bytes and fits; 2560x1920 needs 19660800 and does not. The signs are tested first,
    // since a negative size would turn huge in the 64-bit product.
    return mode->hdisplay > 0 && mode->vdisplay > 0 &&
           uint64_t(mode->hdisplay) * uint64_t(mode->vdisplay) * 2 * 2 <= UDL_VIDEO_MEMORY;
}

const display_mode* udl_pick_mode(udl_softc* sc)
{
    // This may point into sc_ei, so that description has to outlive the use of the returned mode.
    const display_mode* preferred = sc->sc_ei->preferred_mode;
    if (preferred && udl_mode_fits(preferred))
        return preferred;
    if (preferred)
        aprint_error_dev(sc->sc_dev, "%dx%d is too large for the video memory\n", preferred->hdisplay,
                         preferred->vdisplay);
    // Entries of the list may have no name, hence the test before the comparison. If the mode is
    // not in the list either, the result is null and the attach stops.
    for (int i = 0; i < videomode_count; i++)
        if (videomode_list[i].name && strcmp(videomode_list[i].name, "640x480x60") == 0)
            return &videomode_list[i];
    return nullptr;
}

// L(n): the 16-bit shift register after n steps from 0xffff, fed the XOR of its bits 15, 4, 2 and 1.
uint16_t udl_lfsr(int count)
{
    // L(0) is 0xffff. All four tapped bits are then 1 and their XOR is 0, so L(1) is 0xfffe; L(2)
    // is 0xfffc, where bit 1 is now 0, so a 1 is fed in and L(3) is 0xfff9.
    uint16_t value = 0xffff;
    for (int i = 0; i < count; i++) {
        const unsigned feed = (value >> 15 ^ value >> 4 ^ value >> 2 ^ value >> 1) & 1;
        value = uint16_t(value << 1 | feed);
    }
    return value;
}

void udl_set_mode(udl_softc* sc, const display_mode* m)
{
    const uint32_t width = uint32_t(m->hdisplay), height = uint32_t(m->vdisplay);
    const bool hpos = m->flags & MODE_HSYNC_POSITIVE, vpos = m->flags & MODE_VSYNC_POSITIVE;
    // This only queues the commands; the caller sends them. The registers go in two groups, each
    // opened with 0x00 in the sync register and closed with 0xff.
    udl_cmd_insert_reg(sc, UDL_REG_SYNC, 0x00);
    udl_cmd_insert_reg24(sc, 0x20, 0);
    // With two bytes a pixel, 640x480 gives 1280 bytes a line here and 614400 for the whole
    // picture below. Modes that passed udl_mode_fits have a picture of at most 8 MB, which fits
    // the 24 bits.
    udl_cmd_insert_reg24(sc, 0x23, width * 2);
    udl_cmd_insert_reg24(sc, 0x26, width * height * 2);
    udl_cmd_insert_reg24(sc, 0x29, width);
    udl_cmd_insert_reg(sc, UDL_REG_SYNC, 0xff);
    udl_cmd_insert_reg(sc, UDL_REG_SYNC, 0x00);
    udl_cmd_insert_reg(sc, 0x00, 0x00);
    // Positions count from the start of the sync pulse and are written as shift register states,
    // not plain numbers. For 640x480 with a total of 800 and sync from 656 to 752, the picture
    // begins at 800 - 656 = 144 and ends at 144 + 640 = 784.
    udl_cmd_insert_reg16(sc, 0x01, udl_lfsr(m->htotal - m->hsync_start));
    udl_cmd_insert_reg16(sc, 0x03, udl_lfsr(m->htotal - m->hsync_start + m->hdisplay));
    udl_cmd_insert_reg16(sc, 0x05, udl_lfsr(m->vtotal - m->vsync_start));
    udl_cmd_insert_reg16(sc, 0x07, udl_lfsr(m->vtotal - m->vsync_start + m->vdisplay));
    udl_cmd_insert_reg16(sc, 0x09, udl_lfsr(m->htotal - 1));
    const uint16_t hsync = udl_lfsr(m->hsync_end - m->hsync_start + 1);
    // The pair holds the two edges of the pulse, and a negative polarity swaps them. With sync
    // from 656 to 752 the edges are L(1) and L(97).
    udl_cmd_insert_reg16(sc, 0x0b, hpos ? udl_lfsr(1) : hsync);
    udl_cmd_insert_reg16(sc, 0x0d, hpos ? hsync : udl_lfsr(1));
    udl_cmd_insert_reg16(sc, 0x0f, uint16_t(m->hdisplay));
    udl_cmd_insert_reg16(sc, 0x11, udl_lfsr(m->vtotal));
    const uint16_t vsync = udl_lfsr(m->vsync_end - m->vsync_start);
    // The same swap for the vertical pulse, but counted from L(0): two lines of sync give L(0) and
    // L(2).
    udl_cmd_insert_reg16(sc, 0x13, vpos ? udl_lfsr(0) : vsync);
    udl_cmd_insert_reg16(sc, 0x15, vpos ? vsync : udl_lfsr(0));
    udl_cmd_insert_reg16(sc, 0x17, uint16_t(m->vdisplay));
    const unsigned clock = unsigned(m->dot_clock) / UDL_PIXEL_CLOCK_UNIT;
    // Unlike the 16-bit values above, the low byte goes to the lower register, so
    // udl_cmd_insert_reg16 cannot be used. 25175 kHz / 5 is 5035, or 0x13ab: 0xab goes to 0x1b and
    // 0x13 to 0x1c.
    udl_cmd_insert_reg(sc, UDL_REG_PIXEL_CLOCK_LOW, uint8_t(clock));
    udl_cmd_insert_reg(sc, UDL_REG_PIXEL_CLOCK_HIGH, uint8_t(clock >> 8));
    udl_cmd_insert_reg(sc, UDL_REG_SYNC, 0xff);
}

void udl_blank(udl_softc* sc, uint8_t blank)
{
    // Only queues the change; it shows once the caller has sent the buffer.
    udl_cmd_insert_reg(sc, UDL_REG_BLANK, blank);
    udl_cmd_insert_reg(sc, UDL_REG_SYNC, 0xff);
}

// The mapped frame buffer

// Reads one of the maker's tables from the firmware directory; 0 with the bytes, or the error.
int firmware_load(udl_softc* sc, const char* name, uint8_t** bytes, size_t* size)
{
    // On success the caller owns the bytes and frees them with the same size that was allocated,
    // which is 1 for an empty file. On failure nothing is left to free.
    firmware_handle* fw;
    int error = firmware_open("udl", name, &fw);
    if (error == 0) {
        *size = size_t(firmware_get_size(fw));
        *bytes = static_cast<uint8_t*>(firmware_malloc(*size ? *size : 1));
        error = *bytes ? firmware_read(fw, 0, *bytes, *size) : ENOMEM;
        if (error && *bytes)
            firmware_free(*bytes, *size ? *size : 1);
        (void)firmware_close(fw);
    }
    if (error)
        aprint_error_dev(sc->sc_dev, "error %d, could not read decomp table %s!\n", error, name);
    return error;
}

void udl_load_tables(udl_softc* sc)
{
    // Called with the queue already drained by udl_sync, because the first table is built in the
    // current buffer and sent with a waiting transfer. A table that cannot be read is logged but
    // does not stop the change of mode; since its flag stays clear, it is tried again next time.
    uint8_t* bytes;
    size_t size;
    if (!(sc->sc_tables & UDL_DECOMP_TABLE) && firmware_load(sc, "udl-decomp", &bytes, &size) == 0) {
        // The header and the whole table must fit one buffer. If they do not, nothing is written
        // and the flag stays clear.
        if (udl_cmd_room(sc, sizeof udl_decomp_header + size)) {
            for (uint8_t byte : udl_decomp_header)
                udl_cmd_insert_int_1(sc, byte);
            for (size_t i = 0; i < size; i++)
                udl_cmd_insert_int_1(sc, bytes[i]);
            // A short packet ends it, since the table says nothing of its own length.
            if (udl_cmd_send(sc, XFER_FORCE_SHORT) == 0)
                sc->sc_tables |= UDL_DECOMP_TABLE;
        }
        firmware_free(bytes, size ? size : 1);
    }
    // This table stays in kernel memory, and udl_release_comp drops it on the way back to text.
    // The decompression table has gone to the adapter and its flag is kept, so it is not loaded
    // twice.
    if (!(sc->sc_tables & UDL_COMP_TABLE) &&
        firmware_load(sc, "udl-comp", &sc->sc_comp, &sc->sc_comp_size) == 0)
        sc->sc_tables |= UDL_COMP_TABLE;
}

void udl_release_comp(udl_softc* sc)
{
    // The flag tells whether there is a table, so calling this again, or without a load before,
    // does nothing.
    if (sc->sc_tables & UDL_COMP_TABLE) {
        firmware_free(sc->sc_comp, sc->sc_comp_size ? sc->sc_comp_size : 1);
        sc->sc_comp = nullptr;
        sc->sc_tables &= ~UDL_COMP_TABLE;
    }
}

// Whole pages, zeroed, so that a program that maps the last one sees nothing of the kernel's.
uint8_t* udl_fb_alloc(size_t size)
{
    // With UVM_KMF_CANFAIL a shortage gives address 0, which the caller sees as a null pointer.
    return reinterpret_cast<uint8_t*>(
        uvm_km_alloc(kernel_map, size, 0, UVM_KMF_WIRED | UVM_KMF_ZERO | UVM_KMF_CANFAIL));
}

// A program may still have the frame buffer mapped: its mappings go first, so that what it touches
// afterwards faults instead of reaching pages the kernel has given to someone else.
void udl_fb_free(udl_softc* sc)
{
    // Copes with one or both buffers missing, so udl_mmap can use it after only one allocation
    // succeeded.
    for (uint8_t** buffer : {&sc->sc_fbmem, &sc->sc_fbmem_prev}) {
        uint8_t* b = std::exchange(*buffer, nullptr);
        if (b == nullptr)
            continue;
        for (size_t offset = 0; offset < sc->sc_fbmem_size; offset += PAGE_SIZE) {
            paddr_t pa;
            if (pmap_extract(pmap_kernel(), vaddr_t(b) + offset, &pa))
                if (vm_page* pg = uvm_phys_to_vm_page(pa))
                    pmap_page_protect(pg, VM_PROT_NONE);
        }
        uvm_km_free(kernel_map, vaddr_t(b), sc->sc_fbmem_size, UVM_KMF_WIRED);
    }
}

void udl_wake_updater(udl_softc* sc, bool refresh)
{
    mutex_guard held(sc->sc_thread_lock);
    sc->sc_thread_pause = false;
    // Added to what is there, so that a wake without a refresh does not cancel one still asked
    // for. The thread clears the flag when it acts on it.
    sc->sc_thread_refresh |= refresh;
    cv_broadcast(&sc->sc_thread_cv);
}

void udl_pause_updater(udl_softc* sc)
{
    // The updater holds this lock during a pass, so on return no pass is under way, and none
    // starts until udl_wake_updater clears the flag.
    mutex_guard held(sc->sc_thread_lock);
    sc->sc_thread_pause = true;
}

// One pass over the frame buffer, in pieces of k pixels, the last one perhaps shorter: a piece goes out
// when it changed, and every piece on a refreshing pass. Under sc_thread_lock.
void udl_update_pass(udl_softc* sc, bool everything)
{
    const int width = sc->sc_width;
    // A width of 248 or more gives pieces of 31 pixels, a width of 100 pieces of 12. Below 8 it
    // comes to 0, and the loop is not entered, since it would not advance.
    const int k = (width < UDL_UPDATE_PIECE_LIMIT ? width : UDL_UPDATE_PIECE_LIMIT) / UDL_UPDATE_PIECES;
    const int total = sc->sc_width * sc->sc_height;
    const auto* frame = reinterpret_cast<const uint16_t*>(sc->sc_fbmem);
    auto* shadow = reinterpret_cast<uint16_t*>(sc->sc_fbmem_prev);
    for (int p = 0; p < total && k > 0; p += k) {
        // Pieces run on across line ends, so only the last one of the picture can be short:
        // 1920x1080 has 2073600 pixels, which leaves 10 for it.
        const int n = total - p < k ? total - p : k;
        const size_t bytes = size_t(n) * 2;
        if (!everything && memcmp(&frame[p], &shadow[p], bytes) == 0)
            continue;
        // The piece is copied first and drawn from the copy. A program may write to the frame at
        // the same moment; the shadow then still holds what was sent, and the later change is
        // found on the next pass.
        memcpy(&shadow[p], &frame[p], bytes);
        udl_draw_pixels(sc, uint32_t(p) * 2, &shadow[p], unsigned(n));
        if (sc->sc_dying)
            return;
    }
    // Sends the remainder that did not fill a buffer, or the last changes would stay unsent until
    // later drawing.
    udl_cmd_send_async(sc);
}

// Adds commands beside the text drawing, under the terminal's lock that it runs under, and sends them
// without waiting there.
template <typename Draw>
void udl_draw_as_text(udl_softc* sc, Draw draw)
{
    ttylock();
    // Tells udl_cmd_room not to wait if the buffer fills while draw runs. It is set and cleared
    // under the terminal's lock, so the text drawing does not see it change midway.
    sc->sc_text_drawing = true;
    draw();
    udl_cmd_send_async(sc, false);
    sc->sc_text_drawing = false;
    ttyunlock();
}

// The text drawing sends its buffer only when it is full or the cursor is shown: what it drew since goes
// out from here.
void udl_flush_text(udl_softc* sc)
{
    udl_draw_as_text(sc, [] {});
}

void udl_update_thread(void* arg)
{
    auto* sc = static_cast<udl_softc*>(arg);
    // About five refreshes a second at most, as each pass is followed by a pause of one tick: with
    // hz at 100, every 20th pass. The lower bound of 1 avoids a division by zero.
    const int refresh_every = hz / 5 > 0 ? hz / 5 : 1;
    int pass = 0;
    mutex_enter(&sc->sc_thread_lock);
    for (;;) {
        // Sleeps while paused or while there is no frame buffer yet. The wait has a timeout
        // because this thread also pushes out console text: when nobody woke it and the screen is
        // in text mode, it flushes and waits again.
        while (!sc->sc_thread_stop &&
               (sc->sc_thread_pause || !sc->sc_fbmem || !sc->sc_fbmem_prev || sc->sc_width == 0)) {
            if (cv_timedwait(&sc->sc_thread_cv, &sc->sc_thread_lock, UDL_TEXT_FLUSH_TICKS) == EWOULDBLOCK &&
                sc->sc_mode == SCREEN_MODE_TEXT)
                udl_flush_text(sc);
        }
        if (sc->sc_thread_stop)
            break;
        // A requested refresh restarts the count at 0, and pass 0 sends every piece.
        if (std::exchange(sc->sc_thread_refresh, false))
            pass = 0;
        else
            pass++;
        udl_update_pass(sc, pass % refresh_every == 0);
        (void)kpause("udlslp", false, 1, &sc->sc_thread_lock);
    }
    mutex_exit(&sc->sc_thread_lock);
    kthread_exit(0);
}

// Display operations

// Sends what is queued and waits until the adapter has it all.
void udl_sync(udl_softc* sc)
{
    // The caller must keep other drawing away, since this sends the shared current buffer and may
    // sleep for a spare one.
    udl_cmd_send_async(sc);
    udl_cmdq_flush(sc);
}

int udl_set_video(udl_softc* sc, int on)
{
    if (on != DISPLAY_VIDEO_OFF && on != DISPLAY_VIDEO_ON)
        return EINVAL;
    if (on == sc->sc_blank)
        return 0;
    // The updater is stopped first, so that it does not queue more pixels once the picture is off.
    if (on == DISPLAY_VIDEO_OFF)
        udl_pause_updater(sc);
    {
        // The text may be drawing into the same buffer: the commands go in under its lock, without
        // waiting there, and the wait for the adapter comes after.
        mutex_guard held(sc->sc_thread_lock);
        udl_draw_as_text(
            sc, [&] { udl_blank(sc, on == DISPLAY_VIDEO_OFF ? UDL_REG_BLANK_ON : UDL_REG_BLANK_OFF); });
        udl_cmdq_flush(sc);
    }
    sc->sc_blank = on;
    return 0;
}

int udl_set_mode_request(udl_softc* sc, unsigned mode)
{
    if (mode != SCREEN_MODE_TEXT && mode != SCREEN_MODE_DUMB)
        return EINVAL;
    if (int(mode) == sc->sc_mode)
        return 0;
    // The updater is paused before the screen is cleared, or a pass could paint the program's
    // picture over it. The compression table goes last, after the sync has sent what was drawn.
    if (mode == SCREEN_MODE_TEXT) {
        udl_pause_updater(sc);
        mutex_guard held(sc->sc_thread_lock);
        udl_fill_rect(sc, 0, 0, 0, sc->sc_width, sc->sc_height);
        udl_sync(sc);
        udl_release_comp(sc);
    } else {
        {
            mutex_guard held(sc->sc_thread_lock);
            // Text still in the buffer goes out first, as udl_load_tables needs the current buffer
            // for itself.
            udl_sync(sc);
            udl_load_tables(sc);
        }
        // Outside the block above, because the wake takes the same lock. A full refresh is asked
        // for, since the screen still shows text and a comparison with the shadow would not reveal
        // that.
        udl_wake_updater(sc, true);
    }
    sc->sc_mode = int(mode);
    return 0;
}

int udl_ioctl(void* cookie, void*, ioctl_word cmd, void* data, int, lwp*)
{
    auto* sc = static_cast<udl_softc*>(cookie);
    if (sc->sc_dying)
        return EIO;
    switch (cmd) {
    case DISPIOC_GET_TYPE:
        *static_cast<display_board_type*>(data) = DISPLAY_TYPE_DL;
        return 0;
    case DISPIOC_GET_INFO:
        *static_cast<display_info*>(data) = {.height = uint32_t(sc->sc_height),
                                             .width = uint32_t(sc->sc_width),
                                             .depth = uint32_t(sc->sc_depth),
                                             .cmap_size = 0};
        return 0;
    case DISPIOC_GET_VIDEO:
        *static_cast<int*>(data) = sc->sc_blank;
        return 0;
    case DISPIOC_SET_VIDEO:
        return udl_set_video(sc, *static_cast<const int*>(data));
    case DISPIOC_SET_MODE:
        return udl_set_mode_request(sc, *static_cast<const uint32_t*>(data));
    // Two bytes a pixel with no padding, so 1920 pixels give 3840 bytes.
    case DISPIOC_GET_LINE_BYTES:
        *static_cast<uint32_t*>(data) = uint32_t(sc->sc_depth / 8 * sc->sc_width);
        return 0;
    default:
        return EPASSON;
    }
}

paddr_t udl_mmap(void* cookie, void*, off_t offset, int)
{
    auto* sc = static_cast<udl_softc*>(cookie);
    if (offset < 0 || uint64_t(offset) >= sc->sc_fbmem_size || sc->sc_dying)
        return paddr_t(-1);
    {
        mutex_guard held(sc->sc_thread_lock);
        // The buffers are made at the first mapping and kept until detach. It is both or neither:
        // without the shadow the updater could not compare.
        if (sc->sc_fbmem == nullptr) {
            sc->sc_fbmem = udl_fb_alloc(sc->sc_fbmem_size);
            sc->sc_fbmem_prev = udl_fb_alloc(sc->sc_fbmem_size);
            if (sc->sc_fbmem == nullptr || sc->sc_fbmem_prev == nullptr) {
                udl_fb_free(sc);
                return paddr_t(-1);
            }
        }
    }
    udl_wake_updater(sc, true);
    paddr_t pa;
    // The caller wants a page number, so the wired kernel page behind the offset is looked up and
    // its physical address converted with atop.
    if (!pmap_extract(pmap_kernel(), vaddr_t(sc->sc_fbmem) + vaddr_t(offset), &pa))
        return paddr_t(-1);
    return atop(pa);
}

int udl_alloc_screen(void* cookie, const screen_type*, void** screen, unsigned* column, unsigned* row,
                     cell_attr* attr)
{
    auto* sc = static_cast<udl_softc*>(cookie);
    // There is a single raster, sc_ri, so a second screen is refused until the first is freed.
    if (sc->sc_nscreens > 0)
        return ENOMEM;
    *screen = &sc->sc_ri;
    *column = *row = 0;
    cell_attr a = 0;
    (void)sc->sc_ri.ops.allocattr(&sc->sc_ri, 0, 0, 0, &a);
    *attr = a;
    sc->sc_nscreens++;
    return 0;
}

void udl_free_screen(void* cookie, void*) { static_cast<udl_softc*>(cookie)->sc_nscreens--; }

int udl_show_screen(void*, void*, bool, switch_callback, void*) { return 0; }

constexpr display_accessops udl_accessops = {
    .ioctl = udl_ioctl,
    .mmap = udl_mmap,
    .alloc_screen = udl_alloc_screen,
    .free_screen = udl_free_screen,
    .show_screen = udl_show_screen,
};

// The raster of the text screen: its geometry and colours, with the drawing replaced by commands.
int udl_init_raster(udl_softc* sc)
{
    rasops_screen* ri = &sc->sc_ri;
    *ri = {};
    ri->depth = sc->sc_depth;
    ri->width = sc->sc_width;
    ri->height = sc->sc_height;
    ri->stride = sc->sc_width * 2;
    ri->hw = sc;
    // Pixels are 16 bits, red in bits 11 to 15, green in 5 to 10, blue in 0 to 4; full red is
    // 0xf800.
    ri->red_size = 5;
    ri->red_shift = 11;
    ri->green_size = 6;
    ri->green_shift = 5;
    ri->blue_size = 5;
    ri->blue_shift = 0;
    // The cell size only sets the number of rows and columns asked for: 1920x1080 asks for 135
    // rows and 240 columns. The real numbers depend on the font and are read back from ri below.
    if (rasops_init(ri, sc->sc_height / UDL_CELL, sc->sc_width / UDL_CELL) != 0)
        return ENXIO;
    // Must follow rasops_init, which fills in the drawing operations that this replaces.
    udl_init_drawing(sc);
    sc->sc_screen_type = {.name = "default",
                          .columns = unsigned(ri->columns),
                          .rows = unsigned(ri->rows),
                          .ops = &ri->ops,
                          .font_width = ri->font->width,
                          .font_height = ri->font->height,
                          .capabilities = ri->capabilities};
    sc->sc_screen_types[0] = &sc->sc_screen_type;
    sc->sc_screens = {.count = 1, .types = sc->sc_screen_types};
    return 0;
}

// Attachment

int udl_match(device_t, cfdata*, void* aux)
{
    const auto* uaa = static_cast<usb_device_attach_args*>(aux);
    return usb_lookup_match(udl_devs, uaa->uaa_vendor, uaa->uaa_product);
}

// The mode, the cleared screen, and the picture turned on.
int udl_program(udl_softc* sc, const display_mode* mode)
{
    // Each step is sent and waited for before the next, and a failure ends it. The picture is
    // turned on last, so that the monitor does not show what video memory held before the
    // clearing.
    udl_set_mode(sc, mode);
    TRY(udl_cmd_send(sc));
    udl_fill_rect(sc, 0, 0, 0, sc->sc_width, sc->sc_height);
    TRY(udl_cmd_send(sc));
    udl_blank(sc, UDL_REG_BLANK_OFF);
    return udl_cmd_send(sc);
}

void udl_attach(device_t, device_t self, void* aux)
{
    auto* sc = device_private<udl_softc>(self);
    const auto* uaa = static_cast<usb_device_attach_args*>(aux);
    sc->sc_dev = self;
    sc->sc_udev = uaa->uaa_device;
    usbd_attach_banner(self, sc->sc_udev);
    if (usbd_status err = usbd_set_config_no(sc->sc_udev, 1, false)) {
        aprint_error_dev(self, "failed to set configuration, err=%s\n", usbd_errstr(err));
        return;
    }
    if (usbd_status err = usbd_device2interface_handle(sc->sc_udev, 0, &sc->sc_iface)) {
        aprint_error_dev(self, "failed to get interface, err=%s\n", usbd_errstr(err));
        return;
    }
    if (usbd_status err = usbd_open_pipe(sc->sc_iface, UDL_BULK_OUT, PIPE_EXCLUSIVE, &sc->sc_tx_pipeh)) {
        aprint_error_dev(self, "failed to open bulk-out pipe, err=%s\n", usbd_errstr(err));
        // Detach takes a non-null pipe as an open one, so a failed open must leave null.
        sc->sc_tx_pipeh = nullptr;
        return;
    }
    mutex_init(&sc->sc_cmdq_lock, MUTEX_SPIN, IPL_USB);
    cv_init(&sc->sc_cmdq_cv, "udlckw");
    if (udl_cmdq_alloc(sc) != 0)
        return;
    // From here detach has a queue to drain and free. Attach returns nothing, so a later failure
    // just stops, and sc_stage tells detach how much there is to undo.
    sc->sc_stage = UDL_ATTACH_QUEUE;
    if (udl_init_chip(sc) != 0)
        return;
    udl_read_edid(sc);
    const display_mode* mode = udl_pick_mode(sc);
    if (mode == nullptr)
        return;
    sc->sc_width = mode->hdisplay;
    sc->sc_height = mode->vdisplay;
    // 1080 lines give 1620, below the picture and inside the 2160 rows that udl_mode_fits made
    // sure of.
    sc->sc_offscreen = sc->sc_height * 3 / 2;
    sc->sc_depth = UDL_DEPTH;
    // Rounded up to whole pages, since mapping and freeing go page by page. 1920x1080 takes
    // 4147200 bytes before rounding.
    sc->sc_fbmem_size = round_page(size_t(sc->sc_width) * size_t(sc->sc_height) * 2);
    aprint_normal_dev(self, "%dx%d, %d kHz\n", sc->sc_width, sc->sc_height, mode->dot_clock);
    if (udl_program(sc, mode) != 0 || udl_init_raster(sc) != 0)
        return;

    wsemuldisplay_attach_args display = {
        .console = false,
        .screens = &sc->sc_screens,
        .ops = &udl_accessops,
        .cookie = sc,
    };
    sc->sc_wsdisplay = config_found(self, &display, wsemuldisplaydevprint, {.iattr = "wsemuldisplaydev"});
    sc->sc_blank = DISPLAY_VIDEO_ON;
    sc->sc_mode = SCREEN_MODE_TEXT;
    usbd_add_drv_event(USB_EVENT_DRIVER_ATTACH, sc->sc_udev, self);
    mutex_init(&sc->sc_thread_lock, MUTEX_DEFAULT, IPL_NONE);
    cv_init(&sc->sc_thread_cv, "udlcv");
    // Set before the thread exists, so that it begins by waiting and flushing text, not with a
    // pass.
    sc->sc_thread_pause = true;
    if (kthread_create(PRI_NONE, KTHREAD_MUSTJOIN, nullptr, udl_update_thread, sc, &sc->sc_thread,
                       "udlupd")) {
        aprint_error_dev(self, "unable to create the update thread\n");
        // Not fatal: the console still draws, but without the regular flush or updates from a
        // mapped frame buffer. Null tells detach that there is no thread to join.
        sc->sc_thread = nullptr;
    }
    sc->sc_stage = UDL_ATTACH_DISPLAY;
}

int udl_activate(device_t self, int action)
{
    if (action != CFACT_DEACTIVATE)
        return EOPNOTSUPP;
    // From now on requests and new mappings fail, and udl_cmd_send_async discards its buffer
    // instead of sending it.
    device_private<udl_softc>(self)->sc_dying = true;
    return 0;
}

// The display goes first, so that nothing draws any more, then the updater; only then the queue they
// draw into, and last the frame buffer they read.
int udl_detach(device_t self, int flags)
{
    auto* sc = device_private<udl_softc>(self);
    sc->sc_dying = true;
    if (sc->sc_stage == UDL_ATTACH_DISPLAY) {
        if (sc->sc_wsdisplay)
            TRY(config_detach(std::exchange(sc->sc_wsdisplay, nullptr), flags));
        if (sc->sc_thread) {
            {
                // Flag and wake-up go under the lock, so the thread cannot miss them between its
                // test and its sleep. The lock is released before the join, because the thread
                // needs it to get out of its loop.
                mutex_guard held(sc->sc_thread_lock);
                sc->sc_thread_stop = true;
                cv_broadcast(&sc->sc_thread_cv);
            }
            kthread_join(std::exchange(sc->sc_thread, nullptr));
        }
    }
    if (sc->sc_tx_pipeh)
        usbd_abort_pipe(sc->sc_tx_pipeh);
    if (sc->sc_stage >= UDL_ATTACH_QUEUE) {
        udl_cmdq_flush(sc);
        udl_cmdq_free(sc);
    }
    // Closed only after the transfers made for this pipe have been destroyed.
    if (usbd_pipe* pipe = std::exchange(sc->sc_tx_pipeh, nullptr))
        usbd_close_pipe(pipe);
    udl_release_comp(sc);
    if (sc->sc_stage == UDL_ATTACH_DISPLAY) {
        udl_fb_free(sc);
        mutex_destroy(&sc->sc_thread_lock);
        cv_destroy(&sc->sc_thread_cv);
        usbd_add_drv_event(USB_EVENT_DRIVER_DETACH, sc->sc_udev, self);
    }
    if (sc->sc_ei)
        kmem_free(std::exchange(sc->sc_ei, nullptr), sizeof(edid_description));
    return 0;
}

} // namespace

cfattach udl_ca = {
    .name = "udl",
    .private_size = sizeof(udl_softc),
    .match = udl_match,
    .attach = udl_attach,
    .detach = udl_detach,
    .activate = udl_activate,
};

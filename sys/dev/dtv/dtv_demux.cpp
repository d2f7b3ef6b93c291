// The demultiplexers of a digital-TV unit: each open of the demultiplexer node is a file of its own that
// either collects the sections of one PID, tested against a filter and on request their CRC, or selects
// PIDs for the unit's DVR stream. Either kind starts the unit's hardware stream through a shared count.
#include <array>

#include "abi/poll.h"
#include "arch/mips/intr.h"
#include "dev/dtv/dtv_private.h"
#include "kern/alloc/kmem.h"
#include "kern/fd/file.h"
#include "kern/fd/filedesc.h"
#include "kern/fd/uio.h"
#include "kern/vfs/vnode.h"
#include "lib/list.h"
#include "lib/string.h"

namespace {

enum demux_mode : int { DEMUX_NONE = 0, DEMUX_SECTION = 1, DEMUX_PES = 2 };

struct section_slot {
    uint8_t data[DTV_SECTION_MAX];
    uint16_t collected;
    uint16_t length; // section_length + 3
};

constexpr uint8_t TS_PUSI = 0x40, TS_PAYLOAD = 0x10, TS_ADAPTATION = 0x20;
constexpr size_t TS_HEADER = 4, ADAPTATION_MAX = 183, SECTION_MIN_LEFT = 16, CRC_SIZE = 4;
constexpr uint8_t SECTION_SYNTAX = 0x80;

// CRC-32/MPEG-2 of ISO/IEC 13818-1: polynomial 0x04C11DB7, most significant bit first, no final inversion.
constexpr auto crc_table = [] {
    std::array<uint32_t, 256> t = {};
    for (uint32_t i = 0; i < 256; i++) {
        uint32_t c = i << 24;
        for (int k = 0; k < 8; k++)
            c = c & 0x80000000 ? c << 1 ^ 0x04c11db7 : c << 1;
        t[i] = c;
    }
    return t;
}();

uint32_t crc32_mpeg2(const uint8_t* p, size_t n)
{
    uint32_t crc = 0xffffffff;
    while (n--)
        crc = crc << 8 ^ crc_table[(crc >> 24 ^ *p++) & 0xff];
    return crc;
}

} // namespace

struct dtv_demux {
    dtv_softc* sc; // null once the unit has gone; dtv_unit_lock
    bool gone;     // the unit is going: wakes the reader; guarded by `lock`
    selinfo sel;
    mutex lock;
    condvar cv;
    bool started;
    demux_mode mode;
    dtv_sct_filter_params params;
    section_slot sections[DTV_NSECTIONS];
    unsigned read_index, write_index, waiting;
    dtv_demux* next;
};

static_assert(sizeof(dtv_demux) > 16 * 4096, "the section slots live in the heap record, not on a stack");

// A demultiplexer's file outlives its unit when the device goes away. Guards every demultiplexer's `sc` and
// the units' counts of calls in progress, whose end `dtv_calls_done` announces.
static constinit mutex dtv_unit_lock{};
static constinit condvar dtv_calls_done{};

// Holds a demultiplexer's unit for one call of its file; `sc` is null once the unit is going or gone.
class unit_call {
public:
    explicit unit_call(dtv_demux* demux)
    {
        mutex_guard held(dtv_unit_lock);
        if (demux->sc && !demux->sc->dying) {
            sc = demux->sc;
            sc->demux_calls++;
        }
    }
    unit_call(const unit_call&) = delete;
    ~unit_call()
    {
        if (!sc)
            return;
        mutex_guard held(dtv_unit_lock);
        if (--sc->demux_calls == 0)
            cv_broadcast(&dtv_calls_done);
    }

    dtv_softc* sc = nullptr;
};

// Starting and stopping.

[[nodiscard]] static int dtv_demux_start(dtv_demux* demux)
{
    dtv_softc* sc = demux->sc;
    int count;
    {
        mutex_guard held(sc->lock);
        if (demux->started)
            return 0;
        count = ++sc->stream_count;
        demux->started = true;
    }
    if (count == 1) {
        int error = dtv_buffer_setup(sc);
        if (!error)
            error = sc->hw->start_transfer(sc->priv, dtv_buffer_submit, sc);
        if (error) {
            mutex_guard held(sc->lock);
            sc->stream_count--;
            demux->started = false;
            return error;
        }
    }
    return 0;
}

[[nodiscard]] static int dtv_demux_stop(dtv_demux* demux)
{
    dtv_softc* sc = demux->sc;
    int count;
    {
        mutex_guard held(sc->lock);
        if (!demux->started)
            return 0;
        demux->started = false;
        count = --sc->stream_count;
    }
    if (count == 0) {
        if (const int error = sc->hw->stop_transfer(sc->priv)) {
            mutex_guard held(sc->lock);
            sc->stream_count++;
            demux->started = true;
            return error;
        }
    }
    return 0;
}

// The file.

static void set_pids(dtv_softc* sc, uint16_t pid, uint8_t value)
{
    if (pid == DTV_PID_ALL)
        memset(sc->pids, value, sizeof sc->pids);
    else
        sc->pids[pid] = value;
}

static int dtv_demux_ioctl(file* fp, ioctl_word cmd, void* data)
{
    auto* demux = fp->data_as<dtv_demux>();
    if (!demux)
        return ENXIO;
    const unit_call call(demux);
    dtv_softc* sc = call.sc;
    if (!sc)
        return ENXIO;
    switch (cmd) {
    case DTV_DMX_START:
        return dtv_demux_start(demux);
    case DTV_DMX_STOP:
        return dtv_demux_stop(demux);
    case DTV_DMX_SET_FILTER: {
        const auto* params = static_cast<const dtv_sct_filter_params*>(data);
        if (params->pid >= DTV_NPIDS)
            return EINVAL;
        {
            spin_guard held(demux->lock);
            demux->params = *params;
            demux->read_index = demux->write_index = demux->waiting = 0;
            for (section_slot& s : demux->sections)
                s.collected = s.length = 0;
            demux->mode = DEMUX_SECTION;
        }
        return params->flags & DTV_IMMEDIATE_START ? dtv_demux_start(demux) : 0;
    }
    case DTV_DMX_SET_PES_FILTER: {
        const auto* params = static_cast<const dtv_pes_filter_params*>(data);
        if (params->input != DTV_INPUT_FRONTEND || params->output != DTV_OUTPUT_TSDEMUX_TAP ||
            params->pid > DTV_PID_ALL)
            return EINVAL;
        demux->mode = DEMUX_PES;
        set_pids(sc, params->pid, 1);
        return params->flags & DTV_IMMEDIATE_START ? dtv_demux_start(demux) : 0;
    }
    case DTV_DMX_SET_BUFFER_SIZE:
        return 0;
    case DTV_DMX_ADD_PID:
    case DTV_DMX_REMOVE_PID: {
        const uint16_t pid = *static_cast<const uint16_t*>(data);
        if (pid > DTV_PID_ALL)
            return EINVAL;
        demux->mode = DEMUX_PES;
        set_pids(sc, pid, cmd == DTV_DMX_ADD_PID ? 1 : 0);
        return 0;
    }
    default:
        return EINVAL;
    }
}

static int dtv_demux_read(file* fp, off_t*, uio* uio, kauth_cred*, int flags)
{
    auto* demux = fp->data_as<dtv_demux>();
    if (!demux)
        return ENXIO;
    const unit_call call(demux);
    if (!call.sc)
        return ENXIO;
    if (demux->mode != DEMUX_SECTION)
        return EIO;
    kmem_ptr<section_slot> bounce;
    {
        spin_guard held(demux->lock);
        while (demux->waiting == 0) {
            if (demux->gone)
                return ENXIO;
            // The descriptor's own flag, since reads reach a cloned file with only the offset's flags.
            if ((fp->flags & FNONBLOCK) || (flags & VIO_NDELAY))
                return EAGAIN;
            TRY(cv_wait_sig(&demux->cv, &demux->lock));
        }
        *bounce = demux->sections[demux->read_index];
        demux->read_index = (demux->read_index + 1) % DTV_NSECTIONS;
        demux->waiting--;
    }
    if (demux->params.flags & DTV_ONESHOT)
        (void)dtv_demux_stop(demux);
    // One read is one section: what does not fit is lost.
    return uiomove(bounce->data, min(size_t(bounce->length), size_t(uio->resid)), uio);
}

static int dtv_demux_poll(file* fp, int events)
{
    auto* demux = fp->data_as<dtv_demux>();
    if (!demux)
        return POLLERR;
    spin_guard held(demux->lock);
    if (demux->gone)
        return POLLHUP;
    if (demux->mode == DEMUX_SECTION && demux->waiting > 0)
        return events & (POLLIN | POLLRDNORM);
    selrecord(curlwp, &demux->sel);
    return 0;
}

static void unlist(dtv_softc* sc, dtv_demux* demux)
{
    spin_guard held(sc->demux_lock);
    unlink_from_chain<&dtv_demux::next>(sc->demux_head, sc->demux_tail, demux);
}

static int dtv_demux_close(file* fp)
{
    auto* demux = fp->data_as<dtv_demux>();
    if (!demux)
        return ENXIO;
    fp->data = nullptr;
    {
        const unit_call call(demux);
        if (dtv_softc* sc = call.sc) {
            TRY(dtv_demux_stop(demux));
            unlist(sc, demux);
            dtv_common_close(sc);
            mutex_guard held(dtv_unit_lock);
            demux->sc = nullptr;
        }
    }
    {
        // A unit that is going takes its demultiplexers off itself: wait for it to have let go of this one.
        mutex_guard held(dtv_unit_lock);
        while (demux->sc)
            cv_wait(&dtv_calls_done, &dtv_unit_lock);
    }
    seldestroy(&demux->sel);
    mutex_destroy(&demux->lock);
    cv_destroy(&demux->cv);
    kmem_delete(demux);
    return 0;
}

static constexpr fileops dtv_demux_fileops = {
    .name = "dtv_demux",
    .read = dtv_demux_read,
    .ioctl = dtv_demux_ioctl,
    .poll = dtv_demux_poll,
    .close = dtv_demux_close,
};

int dtv_demux_open(dtv_softc* sc, int flags, int, lwp*)
{
    auto* demux = kmem_new<dtv_demux>();
    demux->sc = sc;
    selinit(&demux->sel);
    mutex_init(&demux->lock, MUTEX_DEFAULT, IPL_SCHED);
    cv_init(&demux->cv, "dtvsec");
    file* fp;
    int fd;
    if (const int error = fd_allocfile(&fp, &fd)) {
        seldestroy(&demux->sel);
        mutex_destroy(&demux->lock);
        cv_destroy(&demux->cv);
        kmem_delete(demux);
        dtv_common_close(sc);
        return error;
    }
    {
        spin_guard held(sc->demux_lock);
        if (sc->demux_tail)
            sc->demux_tail->next = demux;
        else
            sc->demux_head = demux;
        sc->demux_tail = demux;
    }
    return fd_clone(fp, unsigned(fd), flags, &dtv_demux_fileops, demux);
}

void dtv_demux_detach(dtv_softc* sc)
{
    {
        mutex_guard held(dtv_unit_lock);
        sc->dying = true;
    }
    {
        spin_guard list(sc->demux_lock);
        for (dtv_demux* demux = sc->demux_head; demux; demux = demux->next) {
            spin_guard held(demux->lock);
            demux->gone = true;
            cv_broadcast(&demux->cv);
            selnotify(&demux->sel, 0, 0);
        }
    }
    {
        mutex_guard held(dtv_unit_lock);
        while (sc->demux_calls != 0)
            cv_wait(&dtv_calls_done, &dtv_unit_lock);
    }
    // No call of theirs runs now, and none will start: each gives back its share of the unit.
    while (dtv_demux* demux = sc->demux_head) {
        (void)dtv_demux_stop(demux);
        unlist(sc, demux);
        dtv_common_close(sc);
        mutex_guard held(dtv_unit_lock);
        demux->sc = nullptr;
    }
    mutex_guard held(dtv_unit_lock);
    cv_broadcast(&dtv_calls_done);
}

// Section collection, from the submitter.

// With the demultiplexer's lock held: whether the section now complete in `slot` may be delivered.
static bool section_passes(const dtv_demux* demux, const section_slot& slot)
{
    if (!(demux->params.flags & DTV_CHECK_CRC))
        return true;
    if (!(slot.data[1] & SECTION_SYNTAX) || slot.length < CRC_SIZE)
        return false;
    const uint8_t* tail = slot.data + slot.length - CRC_SIZE;
    const uint32_t stored =
        uint32_t(tail[0]) << 24 | uint32_t(tail[1]) << 16 | uint32_t(tail[2]) << 8 | tail[3];
    return crc32_mpeg2(slot.data, slot.length - CRC_SIZE) == stored;
}

static void collect(dtv_demux* demux, const uint8_t* packet, size_t length)
{
    if (demux->waiting >= DTV_NSECTIONS)
        return;
    section_slot& slot = demux->sections[demux->write_index];
    const bool start = packet[1] & TS_PUSI;
    if (slot.collected == 0 && !start)
        return;
    size_t at = TS_HEADER;
    if (packet[3] & TS_ADAPTATION) {
        if (packet[4] >= ADAPTATION_MAX)
            return;
        at += 1 + packet[4];
    }
    if (start) {
        at += 1 + size_t(packet[at]);
        if (at >= length || int(length - at) < int(SECTION_MIN_LEFT))
            return;
        const uint8_t* p = packet + at;
        const unsigned section_length = unsigned(p[1] & 0x0f) << 8 | p[2];
        const dtv_sct_filter_params& f = demux->params;
        if (f.mask[0] && (p[0] & f.mask[0]) != f.filter[0])
            return;
        if (f.mask[1] && f.mask[2]) {
            if (section_length < 2 || !(p[1] & SECTION_SYNTAX) || (p[3] & f.mask[1]) != f.filter[1] ||
                (p[4] & f.mask[2]) != f.filter[2])
                return;
        }
        if (section_length + 3 > DTV_SECTION_MAX) {
            slot.collected = slot.length = 0;
            return;
        }
        slot.length = uint16_t(section_length + 3);
        slot.collected = 0;
    }
    const size_t n = min(size_t(slot.length - slot.collected), length - at);
    memcpy(slot.data + slot.collected, packet + at, n);
    slot.collected = uint16_t(slot.collected + n);
    if (slot.collected < slot.length)
        return;
    if (!section_passes(demux, slot)) {
        slot.collected = slot.length = 0;
        return;
    }
    demux->write_index = (demux->write_index + 1) % DTV_NSECTIONS;
    demux->sections[demux->write_index].collected = 0;
    demux->waiting++;
    cv_broadcast(&demux->cv);
    selnotify(&demux->sel, 0, 0);
}

void dtv_demux_write(dtv_softc* sc, const uint8_t* packet, size_t length)
{
    const unsigned pid = dtv_packet_pid(packet);
    spin_guard list(sc->demux_lock);
    for (dtv_demux* demux = sc->demux_head; demux; demux = demux->next) {
        if (!demux->started || demux->mode != DEMUX_SECTION || pid != demux->params.pid ||
            !(packet[3] & TS_PAYLOAD))
            continue;
        spin_guard held(demux->lock);
        collect(demux, packet, length);
    }
}

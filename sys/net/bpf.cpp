// The capture device. Each open is a listener of its own, which attaches to one interface, filters what
// the interface taps and keeps what it accepts in two buffers: one that taps fill, and one that a read
// empties. A write sends one frame out through the interface.
//
// Taps run in drivers' interrupts, so a listener's buffers are guarded by a spin mutex at IPL_NET; reads
// copy out with it released. The lists of attachments and listeners change under bpf_lock (adaptive),
// and, where a tap may walk them, with network interrupts blocked as well.
//
// bpf_lock comes after the interfaces' ioctl locks: an interface attaches, detaches and changes its link
// type with its own ioctl lock held (a VLAN interface as it is configured). So nothing calls into an
// interface with bpf_lock held. The promiscuous requests let it go for the call, with their listener marked
// as switching; a detach waits for its interface's switching listeners before it takes their attachments
// away, which keeps the interface in place until such a call has returned.
#include "abi/bpf.h"

#include "abi/filio.h"
#include "abi/if_ether.h"
#include "abi/poll.h"
#include "abi/sockio.h"
#include "abi/stat.h"
#include "abi/sysctl.h"
#include "arch/mips/copy.h"
#include "arch/mips/intr.h"
#include "kern/alloc/kmem.h"
#include "kern/device/devsw.h"
#include "kern/fd/file.h"
#include "kern/fd/filedesc.h"
#include "kern/fd/select.h"
#include "kern/fd/uio.h"
#include "kern/module/module.h"
#include "kern/proc/lwp.h"
#include "kern/proc/proc.h"
#include "kern/security/kauth.h"
#include "kern/socket/domain.h"
#include "kern/socket/mbuf.h"
#include "kern/sync/condvar.h"
#include "kern/sync/mutex.h"
#include "kern/sysctl/sysctl.h"
#include "kern/time/time.h"
#include "lib/list.h"
#include "lib/string.h"
#include "net/bpf.h"
#include "net/bpf_private.h"
#include "net/if.h"

constexpr int AF_HDRCMPLT = 30; // a destination that carries a whole Ethernet header, source too
constexpr size_t NULL_HEADER_LEN = sizeof(uint32_t);
constexpr size_t SLIP_HEADER_LEN = 16; // direction, then the compressed header
constexpr uint8_t SLIP_DIRECTION_IN = 0, SLIP_DIRECTION_OUT = 1;

struct bpf_if;

// A listener: an open of the device.
struct bpf_d {
    mutex* lock; // spin, IPL_NET: guards the buffers, the counters and bif's use by taps
    condvar readable;
    selinfo sel;
    bpf_if* bif; // changes under bpf_lock and lock both, so either serves to read it
    char* store; // filled by taps
    char* hold;  // full, waiting for a read
    char* spare;
    size_t store_length, hold_length, bufsize;
    bool reading; // a read has the hold buffer
    const bpf_insn* filter;
    size_t filter_count;
    bool immediate, promiscuous, header_complete;
    uint32_t direction;
    int timeout; // ticks; 0 waits for ever
    uint64_t received, dropped, captured;
    bool switching; // calling the interface with bpf_lock let go; under bpf_lock
    pid_t pid;
    list_link<bpf_d> bif_link, all_link;
};

struct bpf_if {
    ifnet* ifp;
    unsigned dlt, hdrlen;
    void** attachment; // where the interface keeps this
    bool detaching;    // no new listener comes, nor a new promiscuous request; under bpf_lock
    list<bpf_d, &bpf_d::bif_link> listeners;
    list_link<bpf_if> link;
};

static mutex bpf_lock;
static condvar bpf_switched{}; // a listener's call of its interface returned
static constinit list<bpf_if, &bpf_if::link> attachments;
static constinit list<bpf_d, &bpf_d::all_link> listeners;
static int bpf_maxbufsize = BPF_MAXBUFSIZE;
static uint64_t total_received, total_dropped, total_captured; // at splnet

// Attaching and detaching interfaces.
static void bpf_real_attach(ifnet* ifp, unsigned dlt, unsigned hdrlen, void** attachment)
{
    auto* bif = kmem_new<bpf_if>();
    bif->ifp = ifp;
    bif->dlt = dlt;
    bif->hdrlen = hdrlen;
    bif->attachment = attachment;
    mutex_guard held(bpf_lock);
    {
        spl_guard quiet(IPL_NET);
        attachments.push_back(bif);
        // The first link type an interface attaches with is the one its taps go to.
        if (*attachment == nullptr)
            *attachment = bif;
    }
}

static void flush(bpf_d* d)
{
    if (d->hold && !d->reading) {
        d->spare = d->hold;
        d->hold = nullptr;
    }
    d->store_length = d->hold_length = 0;
    d->received = d->dropped = d->captured = 0;
}

// Waits, with bpf_lock held, for another request of the listener that is calling its interface.
static void wait_settled(bpf_d* d)
{
    while (d->switching)
        cv_wait(&bpf_switched, &bpf_lock);
}

// Raises or lowers the promiscuous count of the listener's interface, with bpf_lock held on entry and on
// return but let go for the call: the interface makes the change under its ioctl lock, and a VLAN hands it
// on to its parent under the parent's. The listener stays on its attachment meanwhile: its other requests
// wait for the mark, and so does a detach of the interface.
static int switch_promiscuous(bpf_d* d, bool on)
{
    ifnet* ifp = d->bif->ifp;
    d->switching = true;
    int error;
    {
        mutex_released unlocked(bpf_lock);
        error = ifpromisc(ifp, on);
    }
    d->switching = false;
    cv_broadcast(&bpf_switched);
    return error;
}

static void unhook_listener(bpf_d* d)
{
    bpf_if* bif = d->bif;
    if (bif == nullptr)
        return;
    {
        mutex_spin_enter(d->lock);
        bif->listeners.remove(d);
        d->bif = nullptr;
        cv_wakeup_all(&d->readable);
        mutex_spin_exit(d->lock);
    }
    selnotify(&d->sel, 0, 0);
}

static void hook_listener(bpf_d* d, bpf_if* bif)
{
    unhook_listener(d);
    mutex_spin_enter(d->lock);
    d->bif = bif;
    bif->listeners.push_back(d);
    flush(d);
    mutex_spin_exit(d->lock);
}

static bool switching_on(const ifnet* ifp)
{
    for (bpf_if* bif : attachments)
        if (bif->ifp == ifp)
            for (bpf_d* d : bif->listeners)
                if (d->switching)
                    return true;
    return false;
}

static void bpf_real_detach(ifnet* ifp)
{
    unsigned promiscuous = 0;
    {
        mutex_guard held(bpf_lock);
        for (bpf_if* bif : attachments)
            if (bif->ifp == ifp)
                bif->detaching = true;
        while (switching_on(ifp))
            cv_wait(&bpf_switched, &bpf_lock);
        for (bpf_if* bif : attachments.removable()) {
            if (bif->ifp != ifp)
                continue;
            for (bpf_d* d : bif->listeners.removable()) {
                if (std::exchange(d->promiscuous, false))
                    promiscuous++;
                unhook_listener(d);
            }
            {
                spl_guard quiet(IPL_NET);
                attachments.remove(bif);
                if (*bif->attachment == bif)
                    *bif->attachment = nullptr;
            }
            kmem_delete(bif);
        }
    }
    // The caller keeps the interface until this returns; no listener can reach it any more.
    while (promiscuous-- > 0)
        (void)ifpromisc(ifp, false);
}

static void bpf_real_change_type(ifnet* ifp, unsigned dlt, unsigned hdrlen)
{
    mutex_guard held(bpf_lock);
    for (bpf_if* bif : attachments)
        if (bif->ifp == ifp && *bif->attachment == bif) {
            spl_guard quiet(IPL_NET);
            bif->dlt = dlt;
            bif->hdrlen = hdrlen;
        }
}

// Where the bytes of a record begin: after the record header, placed so that the network header that
// follows the link header is aligned.
static size_t record_data_offset(const bpf_if* bif)
{
    return BPF_WORDALIGN(BPF_HDR_SIZE + bif->hdrlen) - bif->hdrlen;
}

static void rotate_buffers(bpf_d* d)
{
    d->hold = std::exchange(d->store, d->spare);
    d->hold_length = std::exchange(d->store_length, 0);
    d->spare = nullptr;
}

// Copies an accepted packet into the store buffer, or counts it dropped when there is no room; with the
// listener's lock held.
static void catch_packet(bpf_d* d, const void* chain, size_t packet_length, size_t keep)
{
    const size_t offset = record_data_offset(d->bif);
    if (offset >= d->bufsize) { // a link header that leaves no room in a record
        d->dropped++;
        total_dropped++;
        return;
    }
    size_t total = offset + min(keep, packet_length);
    if (total > d->bufsize)
        total = d->bufsize;
    size_t start = BPF_WORDALIGN(d->store_length);
    if (start + total > d->bufsize) {
        if (d->hold || d->reading || d->spare == nullptr) {
            d->dropped++;
            spl_guard quiet(IPL_NET);
            total_dropped++;
            return;
        }
        rotate_buffers(d);
        start = 0;
        cv_wakeup_all(&d->readable);
        selnotify(&d->sel, 0, 0);
    }
    char* record = d->store + start;
    bpf_hdr header;
    zero(header);
    timeval now;
    getmicrotime(&now);
    header.bh_tstamp.tv_sec = now.tv_sec;
    header.bh_tstamp.tv_usec = now.tv_usec;
    header.bh_caplen = uint32_t(total - offset);
    header.bh_datalen = uint32_t(packet_length);
    header.bh_hdrlen = uint16_t(offset);
    memset(record, 0, offset);
    memcpy(record, &header, BPF_HDR_SIZE);
    (void)bpf_read_chain(chain, 0, unsigned(total - offset), reinterpret_cast<uint8_t*>(record + offset));
    d->store_length = start + total;
    d->captured++;
    {
        spl_guard quiet(IPL_NET);
        total_captured++;
    }
    if (d->immediate) {
        cv_wakeup_all(&d->readable);
        selnotify(&d->sel, 0, 0);
    }
}

static bool wants_direction(const bpf_d* d, int direction)
{
    switch (d->direction) {
    case BPF_D_IN:
        return direction == BPF_TAP_IN;
    case BPF_D_OUT:
        return direction == BPF_TAP_OUT;
    default:
        return true;
    }
}

static size_t chain_length(const mbuf* m)
{
    size_t length = 0;
    for (; m; m = m->next)
        length += m->len;
    return length;
}

static void tap_chain(bpf_if* bif, const mbuf* chain, int direction)
{
    const size_t length = chain_length(chain);
    for (bpf_d* d : bif->listeners) {
        if (!wants_direction(d, direction))
            continue;
        mutex_spin_enter(d->lock);
        d->received++;
        total_received++;
        const unsigned keep = bpf_filter(d->filter, reinterpret_cast<const uint8_t*>(chain), length, 0);
        if (keep != 0 && d->bif == bif)
            catch_packet(d, chain, length, keep);
        mutex_spin_exit(d->lock);
    }
}

static void bpf_real_mtap(void* attachment, mbuf* m, int direction)
{
    spl_guard quiet(IPL_NET);
    tap_chain(static_cast<bpf_if*>(attachment), m, direction);
}

// A header of its own goes in front of the packet through a stand-in mbuf that is never freed.
static void bpf_real_mtap2(void* attachment, const void* header, unsigned hdrlen, mbuf* m, int direction)
{
    mbuf front;
    front.next = m;
    front.data = const_cast<char*>(static_cast<const char*>(header));
    front.len = int(hdrlen);
    front.flags = 0;
    spl_guard quiet(IPL_NET);
    tap_chain(static_cast<bpf_if*>(attachment), &front, direction);
}

static void slip_tap(ifnet* ifp, const uint8_t* compressed, mbuf* m, uint8_t direction)
{
    if (ifp->if_bpf == nullptr)
        return;
    uint8_t header[SLIP_HEADER_LEN] = {direction};
    memcpy(header + 1, compressed, SLIP_HEADER_LEN - 1);
    bpf_real_mtap2(ifp->if_bpf, header, sizeof header, m,
                   direction == SLIP_DIRECTION_IN ? BPF_TAP_IN : BPF_TAP_OUT);
}

static void bpf_real_mtap_sl_in(ifnet* ifp, const uint8_t* compressed, mbuf** m)
{
    slip_tap(ifp, compressed, *m, SLIP_DIRECTION_IN);
}

static void bpf_real_mtap_sl_out(ifnet* ifp, const uint8_t* compressed, mbuf* m)
{
    slip_tap(ifp, compressed, m, SLIP_DIRECTION_OUT);
    m_freem(m);
}

static constexpr struct bpf_ops real_ops = {
    .bpf_attach = bpf_real_attach,
    .bpf_detach = bpf_real_detach,
    .bpf_change_type = bpf_real_change_type,
    .bpf_mtap = bpf_real_mtap,
    .bpf_mtap2 = bpf_real_mtap2,
    .bpf_mtap_sl_in = bpf_real_mtap_sl_in,
    .bpf_mtap_sl_out = bpf_real_mtap_sl_out,
};

// The device.
static bpf_d* listener_of(file* fp) { return fp->data_as<bpf_d>(); }

static void free_buffers(bpf_d* d)
{
    for (char** buffer : {&d->store, &d->hold, &d->spare})
        if (*buffer)
            kmem_free(std::exchange(*buffer, nullptr), d->bufsize);
}

static int attach_to(bpf_d* d, const ifreq* ifr)
{
    char name[IFNAMSIZ + 1] = {};
    memcpy(name, ifr->ifr_name, IFNAMSIZ);
    mutex_guard held(bpf_lock);
    for (;;) {
        wait_settled(d);
        bpf_if* found = nullptr;
        for (bpf_if* bif : attachments)
            if (!bif->ifp->if_deactivated && !bif->detaching &&
                strncmp(bif->ifp->if_xname, name, IFNAMSIZ) == 0 && *bif->attachment == bif) {
                found = bif;
                break;
            }
        if (found == nullptr)
            return ENXIO;
        if (d->bif != found && d->promiscuous) {
            // The old interface's count goes down first. The one named may go meanwhile: it is looked for
            // again.
            d->promiscuous = false;
            (void)switch_promiscuous(d, false);
            continue;
        }
        if (d->store == nullptr) {
            d->store = static_cast<char*>(kmem_alloc(d->bufsize, KM_SLEEP));
            d->spare = static_cast<char*>(kmem_alloc(d->bufsize, KM_SLEEP));
        }
        if (d->bif != found)
            hook_listener(d, found);
        else {
            mutex_spin_enter(d->lock);
            flush(d);
            mutex_spin_exit(d->lock);
        }
        return 0;
    }
}

static int set_filter(bpf_d* d, const bpf_program* program)
{
    const bpf_insn* fresh = nullptr;
    const size_t count = program->bf_len;
    if (program->bf_insns == nullptr && count != 0)
        return EINVAL;
    if (program->bf_insns) {
        if (count == 0 || count > BPF_MAXINSNS)
            return EINVAL;
        auto* code = kmem_new_array<bpf_insn>(count);
        if (const int error =
                copyin(user_ptr<const bpf_insn>(program->bf_insns), code, count * sizeof(bpf_insn))) {
            kmem_delete_array(code, count);
            return error;
        }
        if (!bpf_validate(code, int(count))) {
            kmem_delete_array(code, count);
            return EINVAL;
        }
        fresh = code;
    }
    const bpf_insn* old;
    size_t old_count;
    {
        mutex_spin_enter(d->lock);
        old = std::exchange(d->filter, fresh);
        old_count = std::exchange(d->filter_count, fresh ? count : 0);
        flush(d);
        mutex_spin_exit(d->lock);
    }
    kmem_delete_array(old, old_count);
    return 0;
}

// A record is held by whoever walks the list; the list of link types is the attachments of the same
// interface.
// Both look at the listener's interface only under bpf_lock: a detach may take it away while they wait.
static int list_link_types(bpf_d* d, bpf_dltlist* list)
{
    uint32_t types[8];
    uint32_t count = 0;
    {
        mutex_guard held(bpf_lock);
        if (d->bif == nullptr)
            return EINVAL;
        for (bpf_if* bif : attachments)
            if (bif->ifp == d->bif->ifp && count < countof(types))
                types[count++] = bif->dlt;
    }
    if (list->bfl_list) {
        if (list->bfl_len < count)
            return ENOMEM;
        TRY(copyout(types, user_ptr<uint32_t>(list->bfl_list), count * sizeof(uint32_t)));
    }
    list->bfl_len = count;
    return 0;
}

static int set_link_type(bpf_d* d, uint32_t dlt)
{
    mutex_guard held(bpf_lock);
    wait_settled(d);
    if (d->bif == nullptr)
        return EINVAL;
    if (d->bif->dlt == dlt)
        return 0;
    bpf_if* found = nullptr;
    for (bpf_if* bif : attachments)
        if (bif->ifp == d->bif->ifp && bif->dlt == dlt)
            found = bif;
    if (found == nullptr)
        return EINVAL;
    // The interface stays the same, and so does its promiscuous count.
    hook_listener(d, found);
    return 0;
}

static int bpf_ioctl(file* fp, ioctl_word command, void* data)
{
    bpf_d* d = listener_of(fp);
    auto* word = static_cast<uint32_t*>(data);
    switch (command) {
    case FIONBIO:
    case FIOASYNC:
        return 0;
    case FIONREAD: {
        mutex_spin_enter(d->lock);
        *static_cast<int*>(data) = int(d->hold_length + (d->immediate ? d->store_length : 0));
        mutex_spin_exit(d->lock);
        return 0;
    }
    case BIOCGBLEN:
        *word = uint32_t(d->bufsize);
        return 0;
    case BIOCSBLEN:
        // The buffers, once made, keep their size: a listener whose interface went away still has them.
        if (d->bif || d->store)
            return EINVAL;
        d->bufsize = clamp(size_t(*word), BPF_MINBUFSIZE, size_t(bpf_maxbufsize));
        *word = uint32_t(d->bufsize);
        return 0;
    case BIOCSETF:
        return set_filter(d, static_cast<bpf_program*>(data));
    case BIOCFLUSH: {
        mutex_spin_enter(d->lock);
        flush(d);
        mutex_spin_exit(d->lock);
        return 0;
    }
    case BIOCPROMISC: {
        // The mark keeps the interface until the count is raised and the listener says so: a detach then
        // lowers it again.
        mutex_guard held(bpf_lock);
        wait_settled(d);
        if (d->bif == nullptr || d->bif->detaching)
            return EINVAL;
        if (!d->promiscuous) {
            TRY(switch_promiscuous(d, true));
            d->promiscuous = true;
        }
        return 0;
    }
    case BIOCGDLT: {
        mutex_guard held(bpf_lock);
        if (d->bif == nullptr)
            return EINVAL;
        *word = d->bif->dlt;
        return 0;
    }
    case BIOCGDLTLIST:
        return list_link_types(d, static_cast<bpf_dltlist*>(data));
    case BIOCSDLT:
        return set_link_type(d, *word);
    case BIOCGETIF: {
        mutex_guard held(bpf_lock);
        if (d->bif == nullptr)
            return EINVAL;
        auto* ifr = static_cast<ifreq*>(data);
        zero(*ifr);
        strlcpy(ifr->ifr_name, d->bif->ifp->if_xname, sizeof ifr->ifr_name);
        return 0;
    }
    case BIOCSETIF:
        return attach_to(d, static_cast<ifreq*>(data));
    case BIOCSRTIMEOUT: {
        const auto* interval = static_cast<timeval*>(data);
        if (interval->tv_sec < 0 || interval->tv_usec < 0 || interval->tv_usec >= 1'000'000)
            return EINVAL;
        d->timeout = tvtohz(interval);
        if (d->timeout == 0 && (interval->tv_sec || interval->tv_usec))
            d->timeout = 1;
        return 0;
    }
    case BIOCGRTIMEOUT: {
        auto* interval = static_cast<timeval*>(data);
        zero(*interval);
        interval->tv_sec = d->timeout / hz;
        interval->tv_usec = (d->timeout % hz) * (1'000'000 / hz);
        return 0;
    }
    case BIOCGSTATS: {
        auto* stats = static_cast<bpf_stat*>(data);
        zero(*stats);
        mutex_spin_enter(d->lock);
        stats->bs_recv = d->received;
        stats->bs_drop = d->dropped;
        stats->bs_capt = d->captured;
        mutex_spin_exit(d->lock);
        return 0;
    }
    case BIOCIMMEDIATE:
        d->immediate = *word != 0;
        return 0;
    case BIOCVERSION: {
        auto* version = static_cast<bpf_version*>(data);
        version->bv_major = BPF_MAJOR_VERSION;
        version->bv_minor = BPF_MINOR_VERSION;
        return 0;
    }
    case BIOCGHDRCMPLT:
        *word = d->header_complete;
        return 0;
    case BIOCSHDRCMPLT:
        d->header_complete = *word != 0;
        return 0;
    case BIOCGDIRECTION:
        *word = d->direction;
        return 0;
    case BIOCSDIRECTION:
        if (*word != BPF_D_IN && *word != BPF_D_INOUT && *word != BPF_D_OUT)
            return EINVAL;
        d->direction = *word;
        return 0;
    default:
        return ENOTTY;
    }
}

// A read takes exactly the buffer's size, and returns the hold buffer once there is one.
static int bpf_read(file* fp, off_t*, uio* to, kauth_cred*, int)
{
    bpf_d* d = listener_of(fp);
    if (to->resid != d->bufsize)
        return EINVAL;
    const bool nonblocking = fp->flags & FNONBLOCK;
    char* buffer;
    size_t length;
    {
        mutex_spin_enter(d->lock);
        while (d->hold == nullptr) {
            if (d->bif == nullptr) {
                // Nothing more will come: what the store buffer caught is read before the failure.
                if (d->store_length != 0 && d->spare) {
                    rotate_buffers(d);
                    break;
                }
                mutex_spin_exit(d->lock);
                return ENXIO;
            }
            if (d->reading) {
                mutex_spin_exit(d->lock);
                return EBUSY;
            }
            if ((d->immediate || nonblocking || d->timeout) && d->store_length != 0 && d->spare) {
                rotate_buffers(d);
                break;
            }
            if (nonblocking) {
                mutex_spin_exit(d->lock);
                return EWOULDBLOCK;
            }
            const int error = d->timeout ? cv_timedwait_sig(&d->readable, d->lock, d->timeout)
                                         : cv_wait_sig(&d->readable, d->lock);
            if (error == EWOULDBLOCK) {
                if (d->hold == nullptr && d->store_length == 0) {
                    mutex_spin_exit(d->lock);
                    return 0;
                }
                if (d->hold == nullptr && d->spare)
                    rotate_buffers(d);
                break;
            }
            if (error) {
                mutex_spin_exit(d->lock);
                return error;
            }
        }
        // Another read copies the hold buffer out with the lock let go: it is that read's alone.
        if (d->reading) {
            mutex_spin_exit(d->lock);
            return EBUSY;
        }
        if (d->hold == nullptr) {
            mutex_spin_exit(d->lock);
            return 0;
        }
        buffer = d->hold;
        length = d->hold_length;
        d->reading = true;
        mutex_spin_exit(d->lock);
    }
    const int error = uiomove(buffer, length, to);
    mutex_spin_enter(d->lock);
    d->spare = d->hold;
    d->hold = nullptr;
    d->hold_length = 0;
    d->reading = false;
    // Pollers were told to wait while the copy ran; what came meanwhile, or the end of the interface, is
    // theirs now.
    const bool waiting_readable = d->store_length != 0 || d->bif == nullptr;
    if (waiting_readable)
        cv_wakeup_all(&d->readable);
    mutex_spin_exit(d->lock);
    if (waiting_readable)
        selnotify(&d->sel, 0, 0);
    return error;
}

// The frame's link header becomes the destination the output routine is given.
static int bpf_write(file* fp, off_t*, uio* from, kauth_cred*, int)
{
    bpf_d* d = listener_of(fp);
    // The link type is taken now: the frame is built with calls that may sleep, and the interface may go
    // meanwhile, taking the listener's attachment with it (the reference keeps only the interface).
    unsigned dlt;
    psref ref;
    ifnet* ifp;
    {
        mutex_guard held(bpf_lock);
        if (d->bif == nullptr)
            return ENXIO;
        dlt = d->bif->dlt;
        ifp = if_get_byindex(d->bif->ifp->if_index, &ref);
    }
    if (ifp == nullptr)
        return ENXIO;
    const size_t length = from->resid;
    const size_t header = dlt == DLT_EN10MB ? ETHER_HDR_LEN : dlt == DLT_NULL ? NULL_HEADER_LEN : 0;
    int error = 0;
    if (length == 0) {
        if_put(ifp, &ref);
        return 0;
    }
    if (length < header || length > ifp->if_mtu + header) {
        if_put(ifp, &ref);
        return length < header ? EINVAL : EMSGSIZE;
    }
    mbuf_chain m(m_gethdr(MB_WAIT, MBT_DATA));
    if (!m) {
        if_put(ifp, &ref);
        return ENOBUFS;
    }
    // Build the chain: clusters hold the frame, the first one starting far enough in to prepend headers.
    mbuf* tail = m;
    size_t left = length;
    while (left > 0) {
        if (left > size_t(tail == m ? MHLEN : MLEN) && !m_clget(tail, MB_WAIT)) {
            if_put(ifp, &ref);
            return ENOBUFS;
        }
        const size_t room = tail->flags & MF_EXT ? MCLBYTES : tail == m ? MHLEN : MLEN;
        const size_t count = min(left, room);
        error = uiomove(tail->data, count, from);
        if (error) {
            if_put(ifp, &ref);
            return error;
        }
        tail->len = int(count);
        left -= count;
        if (left > 0) {
            mbuf* next = m_get(MB_WAIT, MBT_DATA);
            if (next == nullptr) {
                if_put(ifp, &ref);
                return ENOBUFS;
            }
            tail->next = next;
            tail = next;
        }
    }
    m->pkthdr.len = int(length);

    sockaddr_buffer destination;
    zero(destination);
    destination.head.sa_len = sizeof(sockaddr);
    if (dlt == DLT_EN10MB) {
        destination.head.sa_family = d->header_complete ? AF_HDRCMPLT : AF_UNSPEC;
        m_copydata(m, 0, int(header), destination.head.sa_data);
    } else if (dlt == DLT_NULL) {
        uint32_t family;
        m_copydata(m, 0, int(header), &family);
        if (family >= AF_MAX) {
            if_put(ifp, &ref);
            return EAFNOSUPPORT;
        }
        destination.head.sa_family = uint8_t(family);
    }
    m_adj(m, int(header));
    m->pkthdr.rcvif = 0;
    error = ifp->if_output(ifp, m.release(), &destination.head, nullptr);
    if_put(ifp, &ref);
    return error;
}

static int bpf_poll(file* fp, int events)
{
    bpf_d* d = listener_of(fp);
    const int wanted = events & (POLLIN | POLLRDNORM);
    int ready = events & (POLLOUT | POLLWRNORM);
    mutex_spin_enter(d->lock);
    // Without an interface nothing will come or wake a poller: a read returns what the listener holds and
    // fails after that, as a write does at once. While another read copies the hold buffer out, a read would
    // fail with EBUSY: the poller waits for the copy's end.
    if (d->bif == nullptr)
        ready = POLLHUP | (!d->reading && (d->hold || d->store_length) ? wanted : 0);
    else if (wanted && !d->reading && (d->hold || ((d->immediate || d->timeout) && d->store_length)))
        ready |= wanted;
    else if (wanted)
        selrecord(curlwp, &d->sel);
    mutex_spin_exit(d->lock);
    return ready;
}

static int bpf_stat_fn(file* fp, struct stat* status)
{
    zero(*status);
    status->st_uid = kauth_cred_geteuid(fp->cred);
    status->st_gid = kauth_cred_getegid(fp->cred);
    status->st_mode = S_IFCHR;
    return 0;
}

static int bpf_close(file* fp)
{
    bpf_d* d = listener_of(fp);
    {
        mutex_guard held(bpf_lock);
        wait_settled(d);
        if (d->bif && std::exchange(d->promiscuous, false))
            (void)switch_promiscuous(d, false);
        unhook_listener(d);
        listeners.remove(d);
    }
    free_buffers(d);
    kmem_delete_array(d->filter, d->filter_count);
    seldestroy(&d->sel);
    cv_destroy(&d->readable);
    mutex_obj_free(d->lock);
    kmem_delete(d);
    return 0;
}

static constexpr fileops bpf_fileops = {
    .name = "bpf",
    .read = bpf_read,
    .write = bpf_write,
    .ioctl = bpf_ioctl,
    .poll = bpf_poll,
    .stat = bpf_stat_fn,
    .close = bpf_close,
};

static int bpfopen(dev_t, int flags, int, lwp* l)
{
    file* fp;
    int fd;
    TRY(fd_allocfile(&fp, &fd));
    auto* d = kmem_new<bpf_d>();
    d->lock = mutex_obj_alloc(MUTEX_DEFAULT, IPL_NET);
    cv_init(&d->readable, "bpf");
    selinit(&d->sel);
    d->bufsize = BPF_DFLTBUFSIZE;
    d->direction = BPF_D_INOUT;
    d->pid = l->process->pid;
    {
        mutex_guard held(bpf_lock);
        listeners.push_back(d);
    }
    return fd_clone(fp, fd, flags, &bpf_fileops, d);
}

extern const cdevsw bpf_cdevsw = {.open = bpfopen, .read = nullop, .write = nullop};

// net.bpf
static int sysctl_maxbufsize(const sysctl_request& rq)
{
    int value = bpf_maxbufsize;
    TRY(sysctl_exchange(rq, &value));
    if (!rq.is_write())
        return 0;
    if (value < int(BPF_MINBUFSIZE))
        return EINVAL;
    bpf_maxbufsize = value;
    return 0;
}

static int sysctl_stats(const sysctl_request& rq)
{
    bpf_stat stats;
    zero(stats);
    {
        spl_guard quiet(IPL_NET);
        stats.bs_recv = total_received;
        stats.bs_drop = total_dropped;
        stats.bs_capt = total_captured;
    }
    return sysctl_exchange(rq, &stats);
}

static int sysctl_peers(const sysctl_request& rq)
{
    kmem_array<bpf_d_info> records;
    size_t count = 0;
    {
        mutex_guard held(bpf_lock);
        records = kmem_array<bpf_d_info>(listeners.count(), KM_NOSLEEP);
        for (const bpf_d* d : listeners) {
            if (count == records.size())
                break;
            bpf_d_info& info = records[count++];
            info.bde_pid = d->pid;
            info.bde_bufsize = int32_t(d->bufsize);
            info.bde_promisc = d->promiscuous;
            info.bde_immediate = d->immediate;
            info.bde_hdrcmplt = d->header_complete;
            info.bde_direction = d->direction;
            info.bde_rcount = d->received;
            info.bde_dcount = d->dropped;
            info.bde_ccount = d->captured;
            if (d->bif)
                strlcpy(info.bde_ifname, d->bif->ifp->if_xname, sizeof info.bde_ifname);
        }
    }
    sysctl_output out(rq);
    for (size_t i = 0; i < count; i++)
        TRY(out.put(&records[i], sizeof records[i]));
    *rq.oldlenp = rq.oldp ? out.written() : out.needed();
    return 0;
}

SYSCTL_SETUP(sysctl_net_bpf_setup)
{
    const auto bpf = sysctl_dir(log, {CTL_NET}).node("bpf", "BPF options");
    bpf.computed<int>("maxbufsize", "Maximum size for data capture buffer", sysctl_maxbufsize,
                      {.number = BPF_SYSCTL_MAXBUFSIZE, .flags = SYSCTL_F_READWRITE});
    bpf.computed<bpf_stat>("stats", "BPF stats", sysctl_stats, {.number = BPF_SYSCTL_STATS});
    bpf.computed("peers", "BPF peers", sysctl_peers, {.number = BPF_SYSCTL_PEERS});
}

void bpfilterattach(int)
{
    mutex_init(&bpf_lock, MUTEX_DEFAULT, IPL_NONE);
    cv_init(&bpf_switched, "bpfswtch");
    bpf_ops_handover(&real_ops);
}

// Other modules that run filter programs name the capture layer as their requirement.
MODULE_LIBRARY(MODULE_CLASS_MISC, bpf, nullptr);

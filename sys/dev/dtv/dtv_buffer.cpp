// The DVR stream of a digital-TV unit: a 4 MiB scatter buffer of single pages cut into 128 KiB blocks, which
// move from the free queue (filled by the submitter) to the filled queue (emptied by the reader), and the
// submit routine that feeds every transport packet to the stream and the section collectors.
#include "abi/poll.h"
#include "arch/mips/intr.h"
#include "arch/mips/pmap.h"
#include "dev/dtv/dtv_private.h"
#include "kern/alloc/kmem.h"
#include "kern/alloc/pool.h"
#include "kern/fd/uio.h"
#include "kern/log/printf.h"
#include "kern/vfs/vnode.h"
#include "lib/string.h"

// The scatter buffer.

void dtv_scatter_buf_init(dtv_scatter_buf* sb)
{
    *sb = {};
    sb->pool =
        pool_cache_init(DTV_PAGE, 0, 0, 0, "dtvscatter", nullptr, IPL_SCHED, nullptr, nullptr, nullptr);
}

int dtv_scatter_buf_set_size(dtv_scatter_buf* sb, size_t size)
{
    const size_t npages = (size + DTV_PAGE - 1) / DTV_PAGE;
    if (npages == sb->npages)
        return 0;
    uint8_t** pages = kmem_new_array<uint8_t*>(npages);
    const size_t kept = min(npages, sb->npages);
    for (size_t i = 0; i < kept; i++)
        pages[i] = sb->pages[i];
    for (size_t i = kept; i < npages; i++) {
        pages[i] = pool_cache_get<uint8_t>(sb->pool, PR_WAITOK);
        if (!pages[i]) {
            for (size_t j = kept; j < i; j++)
                pool_cache_put(sb->pool, pages[j]);
            kmem_delete_array(pages, npages);
            return ENOMEM;
        }
    }
    for (size_t i = npages; i < sb->npages; i++)
        pool_cache_put(sb->pool, sb->pages[i]);
    kmem_delete_array(sb->pages, sb->npages);
    sb->pages = pages;
    sb->npages = npages;
    sb->size = npages * DTV_PAGE;
    return 0;
}

void dtv_scatter_buf_destroy(dtv_scatter_buf* sb)
{
    (void)dtv_scatter_buf_set_size(sb, 0);
    pool_cache_destroy(sb->pool);
    *sb = {};
}

int64_t dtv_scatter_buf_map(dtv_scatter_buf* sb, uint64_t offset)
{
    const uint64_t page = offset / DTV_PAGE;
    paddr_t pa;
    if (page >= sb->npages || !pmap_extract(pmap_kernel(), vaddr_t(sb->pages[page]), &pa))
        return -1;
    return int64_t(atop(pa));
}

bool dtv_scatter_io_init(dtv_scatter_buf* sb, uint64_t offset, size_t length, dtv_scatter_io* io)
{
    if (offset > sb->size || length > sb->size - offset) {
        printf("dtv: %s failed: off=%lld len=%zu sb->sb_size=%zu\n", "dtv_scatter_io_init", (long long)offset,
               length, sb->size);
        return false;
    }
    *io = {.sb = sb, .offset = offset, .remaining = length};
    return true;
}

bool dtv_scatter_io_next(dtv_scatter_io* io, uint8_t** ptr, size_t* length)
{
    if (io->remaining == 0)
        return false;
    const size_t in_page = size_t(io->offset % DTV_PAGE);
    *length = min(io->remaining, DTV_PAGE - in_page);
    *ptr = io->sb->pages[io->offset / DTV_PAGE] + in_page;
    io->offset += *length;
    io->remaining -= *length;
    return true;
}

void dtv_scatter_io_undo(dtv_scatter_io* io, size_t n)
{
    io->offset -= n;
    io->remaining += n;
}

void dtv_scatter_io_copyin(dtv_scatter_io* io, const uint8_t* src)
{
    uint8_t* ptr;
    size_t n;
    while (dtv_scatter_io_next(io, &ptr, &n)) {
        memcpy(ptr, src, n);
        src += n;
    }
}

int dtv_scatter_io_uiomove(dtv_scatter_io* io, uio* uio)
{
    uint8_t* ptr;
    size_t n;
    bool first = true;
    while (dtv_scatter_io_next(io, &ptr, &n)) {
        if (uiomove(ptr, n, uio) == EFAULT) {
            dtv_scatter_io_undo(io, n);
            return first ? EFAULT : 0;
        }
        first = false;
    }
    return 0;
}

// Blocks and queues.

int dtv_buffer_realloc(dtv_softc* sc, size_t size)
{
    TRY(dtv_scatter_buf_set_size(&sc->scatter, size));
    const size_t nblocks = (size + DTV_BLOCK_SIZE - 1) / DTV_BLOCK_SIZE;
    if (nblocks != sc->nblocks) {
        auto** blocks = kmem_new_array<dtv_stream_block*>(nblocks);
        for (size_t i = 0; i < nblocks; i++)
            blocks[i] = i < sc->nblocks ? sc->blocks[i] : kmem_new<dtv_stream_block>();
        for (size_t i = nblocks; i < sc->nblocks; i++)
            kmem_delete(sc->blocks[i]);
        kmem_delete_array(sc->blocks, sc->nblocks);
        sc->blocks = blocks;
        sc->nblocks = nblocks;
    }
    for (size_t i = 0; i < sc->nblocks; i++)
        *sc->blocks[i] = {.offset = i * DTV_BLOCK_SIZE, .filled = 0, .size = DTV_BLOCK_SIZE, .link = {}};
    return 0;
}

int dtv_buffer_setup(dtv_softc* sc)
{
    {
        spin_guard held(sc->filled_lock);
        while (sc->filled_queue.pop_front()) {
        }
    }
    spin_guard held(sc->free_lock);
    while (sc->free_queue.pop_front()) {
    }
    for (size_t i = 0; i < sc->nblocks; i++) {
        sc->blocks[i]->filled = 0;
        sc->free_queue.push_back(sc->blocks[i]);
    }
    return 0;
}

void dtv_buffer_destroy(dtv_softc* sc)
{
    {
        spin_guard held(sc->free_lock);
        while (sc->free_queue.pop_front()) {
        }
    }
    spin_guard held(sc->filled_lock);
    while (sc->filled_queue.pop_front()) {
    }
    sc->read_offset = 0;
}

// Appends one packet to the stream, in the free blocks' pages.
static void append_to_stream(dtv_softc* sc, const uint8_t* packet)
{
    size_t left = DTV_PACKET;
    while (left > 0) {
        dtv_stream_block* b;
        {
            spin_guard held(sc->free_lock);
            b = sc->free_queue.first();
            if (!b) {
                aprint_debug_dev(sc->dev, "dropping sample (%zu)\n", left);
                return;
            }
        }
        const size_t n = min(b->size - b->filled, left);
        dtv_scatter_io io;
        if (!dtv_scatter_io_init(&sc->scatter, b->offset + b->filled, n, &io))
            return;
        dtv_scatter_io_copyin(&io, packet + (DTV_PACKET - left));
        b->filled += n;
        left -= n;
        if (b->filled == b->size) {
            {
                spin_guard held(sc->free_lock);
                (void)sc->free_queue.pop_front();
            }
            spin_guard held(sc->filled_lock);
            sc->filled_queue.push_back(b);
            selnotify(&sc->sel, 0, 0);
            cv_broadcast(&sc->read_cv);
        }
    }
}

void dtv_buffer_submit(void* arg, const dtv_payload* payload)
{
    auto* sc = static_cast<dtv_softc*>(arg);
    const size_t count = payload->size / DTV_PACKET;
    for (size_t i = 0; i < count; i++) {
        const uint8_t* packet = payload->data + i * DTV_PACKET;
        if (packet[0] != DTV_SYNC_BYTE)
            continue;
        if (sc->pids[dtv_packet_pid(packet)])
            append_to_stream(sc, packet);
        dtv_demux_write(sc, packet, DTV_PACKET);
    }
}

static void recycle(dtv_softc* sc)
{
    dtv_stream_block* b;
    {
        spin_guard held(sc->filled_lock);
        b = sc->filled_queue.pop_front();
    }
    if (b) {
        b->filled = 0;
        spin_guard held(sc->free_lock);
        sc->free_queue.push_back(b);
    }
    sc->read_offset = 0;
}

int dtv_buffer_read(dtv_softc* sc, uio* uio, int ioflag)
{
    while (uio->resid > 0) {
        dtv_stream_block* b;
        {
            spin_guard held(sc->filled_lock);
            while (sc->filled_queue.empty()) {
                if (sc->dying || sc->dvr_cancelled)
                    return ENXIO;
                if (ioflag & VIO_NDELAY)
                    return EAGAIN;
                if (cv_wait_sig(&sc->read_cv, &sc->filled_lock))
                    return EINTR;
            }
            b = sc->filled_queue.first();
        }
        if (b->filled > 0) {
            const size_t n = min(b->filled - sc->read_offset, size_t(uio->resid));
            dtv_scatter_io io;
            if (!dtv_scatter_io_init(&sc->scatter, b->offset + sc->read_offset, n, &io))
                return EIO;
            const size_t before = uio->resid;
            if (dtv_scatter_io_uiomove(&io, uio) == EFAULT)
                return EFAULT;
            sc->read_offset += before - uio->resid;
            if (before == uio->resid)
                return EFAULT; // a fault after nothing moved
        }
        if (sc->read_offset >= b->filled)
            recycle(sc);
    }
    return 0;
}

int dtv_buffer_poll(dtv_softc* sc, int events, lwp* l)
{
    spin_guard held(sc->filled_lock);
    if (!sc->filled_queue.empty())
        return events & (POLLIN | POLLPRI | POLLOUT);
    selrecord(l, &sc->sel);
    return 0;
}

// The digital-TV unit's own records, shared by its device files (dtv_device.cpp), its demultiplexers
// (dtv_demux.cpp) and its stream buffer (dtv_buffer.cpp).
//
// Locks: `lock` (adaptive) guards the open and stream counts and the started flags; the free and filled
// queue locks and the demultiplexer-list lock are spin mutexes at IPL_SCHED, never held together but for
// the list lock and then a demultiplexer's own lock. Blocks are copied into and out of with no lock held:
// the head of the free queue belongs to the submitter, the head of the filled queue to the one reader.
#pragma once

#include "dev/dtv/dtv_if.h"
#include "kern/fd/select.h"
#include "kern/sync/condvar.h"
#include "kern/sync/mutex.h"
#include "lib/list.h"

struct device;
struct lwp;
struct pool_cache;
struct uio;

inline constexpr size_t DTV_PAGE = 4096;
inline constexpr size_t DTV_BUFFER_SIZE = 0x400000, DTV_BLOCK_SIZE = 0x20000;
inline constexpr unsigned DTV_NPIDS = 8192;
inline constexpr unsigned DTV_NSECTIONS = 16;
inline constexpr size_t DTV_SECTION_MAX = 4096;

struct dtv_scatter_buf {
    pool_cache* pool;
    size_t size;
    size_t npages;
    uint8_t** pages;
};

struct dtv_scatter_io {
    dtv_scatter_buf* sb;
    uint64_t offset;
    size_t remaining;
};

struct dtv_stream_block {
    size_t offset;
    size_t filled;
    size_t size;
    list_link<dtv_stream_block> link; // on the free or the filled queue
};

using dtv_block_queue = list<dtv_stream_block, &dtv_stream_block::link>;

struct dtv_demux;

struct dtv_softc {
    device* dev;
    const dtv_if* hw;
    void* priv;
    bool dying;
    int open_count;
    uint16_t nodes_open; // the kinds of node open, by bit, but the demultiplexer's, whose files clone; lock
    mutex lock;
    // The DVR stream.
    dtv_scatter_buf scatter;
    size_t nblocks;
    dtv_stream_block** blocks;
    dtv_block_queue free_queue, filled_queue;
    mutex free_lock, filled_lock;
    condvar read_cv;
    selinfo sel;
    size_t read_offset;
    bool dvr_open; // one reader at a time
    uint8_t pids[DTV_NPIDS];
    // The demultiplexers.
    dtv_demux* demux_head;
    dtv_demux* demux_tail;
    mutex demux_lock;
    int stream_count;
    int demux_calls;    // of the demultiplexers' files in progress; dtv_unit_lock
    bool dvr_cancelled; // the DVR file is being closed under its reader
};

void dtv_scatter_buf_init(dtv_scatter_buf* sb);
[[nodiscard]] int dtv_scatter_buf_set_size(dtv_scatter_buf* sb, size_t size);
void dtv_scatter_buf_destroy(dtv_scatter_buf* sb);
int64_t dtv_scatter_buf_map(dtv_scatter_buf* sb, uint64_t offset);
bool dtv_scatter_io_init(dtv_scatter_buf* sb, uint64_t offset, size_t length, dtv_scatter_io* io);
bool dtv_scatter_io_next(dtv_scatter_io* io, uint8_t** ptr, size_t* length);
void dtv_scatter_io_undo(dtv_scatter_io* io, size_t n);
void dtv_scatter_io_copyin(dtv_scatter_io* io, const uint8_t* src);
[[nodiscard]] int dtv_scatter_io_uiomove(dtv_scatter_io* io, uio* uio);

[[nodiscard]] int dtv_buffer_realloc(dtv_softc* sc, size_t size);
int dtv_buffer_setup(dtv_softc* sc);
void dtv_buffer_destroy(dtv_softc* sc);
void dtv_buffer_submit(void* arg, const dtv_payload* payload);
[[nodiscard]] int dtv_buffer_read(dtv_softc* sc, uio* uio, int ioflag);
int dtv_buffer_poll(dtv_softc* sc, int events, lwp* l);

[[nodiscard]] int dtv_demux_open(dtv_softc* sc, int flags, int mode, lwp* l);
void dtv_demux_write(dtv_softc* sc, const uint8_t* packet, size_t length);

void dtv_common_close(dtv_softc* sc);

// Ends the demultiplexers' use of a unit that is going away; their files stay, and fail from then on.
void dtv_demux_detach(dtv_softc* sc);

inline unsigned dtv_packet_pid(const uint8_t* packet) { return unsigned(packet[1] & 0x1f) << 8 | packet[2]; }

// The video device's own records, shared by its device file (video.cpp) and its requests (video_ioctl.cpp).
//
// The stream lock guards the queues, the buffer records and the frame memory; it is let go around copies to
// and from user space and around every call into the driver.
#pragma once

#include "abi/videoio.h"
#include "dev/video/video_if.h"
#include "kern/fd/select.h"
#include "kern/sync/condvar.h"
#include "kern/sync/mutex.h"

struct device;
struct lwp;
struct pool_cache;

inline constexpr uint32_t VIDEO_PAGE = 4096;
inline constexpr int VIDEO_MIN_BUFS = 2, VIDEO_MAX_BUFS = 32, VIDEO_READ_BUFS = 4;

// The frame memory: pages of the unit's pool, buffer i at [i * L, (i + 1) * L).
struct scatter_buf {
    pool_cache* pool;
    size_t size; // a multiple of VIDEO_PAGE
    size_t npages;
    uint8_t** pages;
};

struct video_buffer {
    v4l2_buffer vb;
    video_buffer* next; // on the ingress or the egress queue
};

struct video_queue {
    video_buffer* head;
    video_buffer* tail;
};

enum video_method : int {
    VIDEO_STREAM_METHOD_NONE = 0,
    VIDEO_STREAM_METHOD_READ = 1,
    VIDEO_STREAM_METHOD_MMAP = 2
};

struct video_stream {
    int flags; // of the last open
    video_format format;
    int frameno; // -1 before the first payload
    uint32_t sequence;
    bool drop;
    uint8_t nbufs;
    video_buffer** buf;
    uint32_t type;
    scatter_buf scatter;
    video_queue ingress, egress;
    bool streaming;
    // Held across the driver's start or stop of its transfer, which may sleep (a camera's choice of
    // alternate setting): a first read and a STREAMON, or two first reads, start the stream once.
    mutex start_lock;
    video_method method;
    bool mapped;    // a page of the frame memory has been handed to the device pager
    int readers;    // reads copying out of a buffer with the lock let go: at most one
    bool cancelled; // the file is being closed under its callers: waits end; lock
    mutex lock;
    condvar sample_cv;
    selinfo sel;
    uint32_t offset; // into the egress head, for reads
};

struct video_device {
    device* dev;
    device* hw_dev;
    const video_hw_if* hw_if;
    void* hw_softc;
    bool open;
    int refcnt;
    bool dying;
    video_stream stream;
};

[[nodiscard]] int video_stream_realloc_bufs(video_stream* vs, uint8_t n);
[[nodiscard]] int video_stream_setup_bufs(video_device* sc, video_method method, uint8_t n);
void video_queue_push(video_queue* q, video_buffer* b);
video_buffer* video_queue_pop(video_queue* q);
// Whether the frame memory may be given up: no page of it is still mapped by a process.
bool video_stream_unmapped(video_device* sc);

int video_ioctl(video_device* sc, ioctl_word cmd, void* data, int flags, lwp* l);

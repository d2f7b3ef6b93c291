// The video device: the machine-independent front of capture drivers, one file per unit. Frames arrive as
// payloads from the driver and are assembled into buffers in a pool of pages; a process takes them with
// read, or maps the buffers and queues and dequeues them.
//
// Pages that a process has mapped stay with the unit until no mapping holds the device pager's object, even
// past close and detach, so that a stale mapping never shows memory the kernel has reused.
#include "abi/poll.h"
#include "arch/mips/cpu.h"
#include "arch/mips/pmap.h"
#include "dev/video/video_private.h"
#include "kern/alloc/kmem.h"
#include "kern/alloc/pool.h"
#include "kern/device/device.h"
#include "kern/device/devsw.h"
#include "kern/device/pmf.h"
#include "kern/fd/file.h"
#include "kern/fd/uio.h"
#include "kern/log/printf.h"
#include "kern/proc/proc.h"
#include "kern/time/time.h"
#include "kern/vfs/vnode.h"
#include "lib/string.h"
#include "uvm/pager.h"

extern cfdriver video_cd;
extern const cdevsw video_cdevsw;

namespace {

struct video_attach_args {
    const video_hw_if* hw_if;
    void* hw_softc;
};

int video_print(void*, const char* parent_name)
{
    if (parent_name)
        aprint_normal("video at %s", parent_name);
    return PRINT_UNCONFIGURED;
}

// Frame memory that outlived its unit because a process still maps it, freed once nothing does.
struct orphan {
    dev_t dev;
    scatter_buf scatter;
    orphan* next;
};

constinit mutex orphans_lock;
constinit bool orphans_ready = false;
constinit orphan* orphans = nullptr;

} // namespace

// Queues.

void video_queue_push(video_queue* q, video_buffer* b)
{
    b->next = nullptr;
    if (q->tail)
        q->tail->next = b;
    else
        q->head = b;
    q->tail = b;
}

video_buffer* video_queue_pop(video_queue* q)
{
    video_buffer* b = q->head;
    if (b) {
        q->head = b->next;
        if (!q->head)
            q->tail = nullptr;
        b->next = nullptr;
    }
    return b;
}

// Frame memory.

static void scatter_buf_set_size(scatter_buf* sb, size_t size)
{
    const size_t npages = size / VIDEO_PAGE;
    if (npages == sb->npages)
        return;
    uint8_t** pages = kmem_new_array<uint8_t*>(npages);
    for (size_t i = 0; i < npages; i++)
        pages[i] = i < sb->npages ? sb->pages[i] : pool_cache_get<uint8_t>(sb->pool, PR_WAITOK);
    for (size_t i = npages; i < sb->npages; i++)
        pool_cache_put(sb->pool, sb->pages[i]);
    kmem_delete_array(sb->pages, sb->npages);
    sb->pages = pages;
    sb->npages = npages;
    sb->size = size;
}

static void video_sweep_orphans()
{
    mutex_guard held(orphans_lock);
    for (orphan** at = &orphans; *at;) {
        orphan* o = *at;
        if (udv_mapped(o->dev)) {
            at = &o->next;
            continue;
        }
        *at = o->next;
        scatter_buf_set_size(&o->scatter, 0);
        pool_cache_destroy(o->scatter.pool);
        kmem_delete(o);
    }
}

static dev_t video_dev(const video_device* sc)
{
    return makedev(cdevsw_lookup_major(&video_cdevsw), device_unit(sc->dev));
}

bool video_stream_unmapped(video_device* sc)
{
    video_stream* vs = &sc->stream;
    if (vs->mapped && !udv_mapped(video_dev(sc)))
        vs->mapped = false;
    return !vs->mapped;
}

// In 64 bits: a sample size from the device near 4 GiB must not round up to nothing.
static uint64_t buffer_length(const video_stream* vs)
{
    return (uint64_t(vs->format.sample_size) + VIDEO_PAGE - 1) & ~uint64_t(VIDEO_PAGE - 1);
}

static void free_bufs(video_stream* vs)
{
    for (int i = 0; i < vs->nbufs; i++)
        kmem_delete(vs->buf[i]);
    kmem_delete_array(vs->buf, vs->nbufs);
    vs->buf = nullptr;
    vs->nbufs = 0;
    vs->ingress = vs->egress = {};
}

// With the stream lock held.
int video_stream_realloc_bufs(video_stream* vs, uint8_t n)
{
    const uint64_t length = buffer_length(vs);
    // The frame size comes from the device: a size that would wrap, or take more than a quarter of memory,
    // is refused before any page is taken.
    const uint64_t total = n * length;
    if (total > ptoa(uint64_t(physmem)) / 4)
        return ENOMEM;
    // Nor can a frame of no bytes be captured: its buffers could not even be mapped.
    if (n > 0 && length == 0)
        return EINVAL;
    scatter_buf_set_size(&vs->scatter, size_t(total));
    // The pages come from the pool with whatever they last held, kernel data or the frames of an earlier
    // file, and a program can map them before any frame of its own arrives.
    for (size_t i = 0; i < vs->scatter.npages; i++)
        memset(vs->scatter.pages[i], 0, VIDEO_PAGE);
    if (n != vs->nbufs) {
        auto** bufs = kmem_new_array<video_buffer*>(n);
        for (int i = 0; i < n; i++)
            bufs[i] = i < vs->nbufs ? vs->buf[i] : kmem_new<video_buffer>();
        for (int i = n; i < vs->nbufs; i++)
            kmem_delete(vs->buf[i]);
        kmem_delete_array(vs->buf, vs->nbufs);
        vs->buf = bufs;
        vs->nbufs = n;
    }
    vs->ingress = vs->egress = {};
    for (int i = 0; i < n; i++) {
        v4l2_buffer& vb = vs->buf[i]->vb;
        vb = {};
        vb.index = uint32_t(i);
        vb.type = vs->type;
        vb.memory = V4L2_MEMORY_MMAP;
        vb.offset = uint32_t(i * length);
        vb.length = uint32_t(length);
        vs->buf[i]->next = nullptr;
    }
    return 0;
}

int video_stream_setup_bufs(video_device* sc, video_method method, uint8_t n)
{
    video_stream* vs = &sc->stream;
    mutex_guard held(vs->lock);
    for (int i = 0; i < vs->nbufs; i++)
        if (!(vs->buf[i]->vb.flags & V4L2_BUF_FLAG_QUEUED))
            return EBUSY;
    if (vs->readers > 0 || !video_stream_unmapped(sc))
        return EBUSY;
    TRY(video_stream_realloc_bufs(vs, n));
    if (method == VIDEO_STREAM_METHOD_READ) {
        for (int i = 0; i < vs->nbufs; i++) {
            video_buffer* b = vs->buf[i];
            b->vb.flags = (b->vb.flags | V4L2_BUF_FLAG_QUEUED) & ~V4L2_BUF_FLAG_DONE;
            b->vb.bytesused = 0;
            video_queue_push(&vs->ingress, b);
        }
    }
    vs->method = method;
    return 0;
}

// Payloads.

// With the stream lock held.
static void video_stream_sample_done(video_stream* vs)
{
    if (vs->drop) {
        vs->drop = false;
    } else if (video_buffer* b = video_queue_pop(&vs->ingress)) {
        b->vb.sequence = vs->sequence;
        video_queue_push(&vs->egress, b);
        cv_signal(&vs->sample_cv);
        selnotify(&vs->sel, 0, 0);
    }
    vs->frameno ^= 1;
    vs->sequence++;
}

static void copy_into_pages(scatter_buf* sb, size_t at, const uint8_t* from, size_t n)
{
    while (n > 0 && at < sb->size) {
        const size_t piece = min(n, VIDEO_PAGE - at % VIDEO_PAGE);
        memcpy(sb->pages[at / VIDEO_PAGE] + at % VIDEO_PAGE, from, piece);
        at += piece;
        from += piece;
        n -= piece;
    }
}

void video_submit_payload(device* video, const video_payload* payload)
{
    auto* sc = device_private<video_device>(video);
    if (!sc)
        return;
    video_stream* vs = &sc->stream;
    mutex_guard held(vs->lock);
    if (vs->frameno >= 0 && vs->frameno != payload->frameno)
        video_stream_sample_done(vs);
    vs->frameno = payload->frameno;
    if (!vs->drop && vs->ingress.head) {
        v4l2_buffer& vb = vs->ingress.head->vb;
        if (payload->size > 0) {
            if (vb.bytesused == 0) {
                timeval now;
                microtime(&now);
                vb.timestamp.tv_sec = now.tv_sec;
                vb.timestamp.tv_usec = int32_t(now.tv_usec);
            }
            if (payload->size <= vb.length - vb.bytesused) {
                copy_into_pages(&vs->scatter, size_t(vb.offset) + vb.bytesused, payload->data, payload->size);
                vb.bytesused += uint32_t(payload->size);
            }
        }
    } else {
        vs->drop = true;
    }
    if (payload->end_of_frame)
        video_stream_sample_done(vs);
}

// Autoconfiguration.

device* video_attach_mi(const video_hw_if* hw_if, device* parent, void* hdl)
{
    video_attach_args args = {.hw_if = hw_if, .hw_softc = hdl};
    return config_found(parent, &args, video_print, {.iattr = "videobus"});
}

static int video_match(device_t, cfdata*, void*) { return 1; }

static void video_attach(device_t parent, device_t self, void* aux)
{
    auto* sc = device_private<video_device>(self);
    const auto* args = static_cast<const video_attach_args*>(aux);
    if (!orphans_ready) {
        mutex_init(&orphans_lock, MUTEX_DEFAULT, IPL_NONE);
        orphans_ready = true;
    }
    sc->dev = self;
    sc->hw_dev = parent;
    sc->hw_if = args->hw_if;
    sc->hw_softc = args->hw_softc;
    video_stream* vs = &sc->stream;
    vs->frameno = -1;
    vs->type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    mutex_init(&vs->lock, MUTEX_DEFAULT, IPL_NONE);
    mutex_init(&vs->start_lock, MUTEX_DEFAULT, IPL_NONE);
    cv_init(&vs->sample_cv, "video");
    selinit(&vs->sel);
    vs->scatter.pool =
        pool_cache_init(VIDEO_PAGE, 0, 0, 0, "video", nullptr, IPL_NONE, nullptr, nullptr, nullptr);
    aprint_normal(": %s\n", sc->hw_if->get_devname ? sc->hw_if->get_devname(sc->hw_softc) : "");
    if (!pmf_device_register(self, nullptr, nullptr))
        aprint_error_dev(self, "couldn't establish power handler\n");
}

static int video_activate(device_t self, int action)
{
    if (action != CFACT_DEACTIVATE)
        return EOPNOTSUPP;
    device_private<video_device>(self)->dying = true;
    return 0;
}

static int video_detach(device_t self, int)
{
    auto* sc = device_private<video_device>(self);
    video_stream* vs = &sc->stream;
    sc->dying = true;
    pmf_device_deregister(self);
    // The revoke cancels what the files wait for, and waits for the calls in progress, such as a read copying
    // out of the frame memory freed below.
    const int unit = device_unit(self);
    vdevgone(cdevsw_lookup_major(&video_cdevsw), unit, unit, VCHR);
    {
        mutex_guard held(vs->lock);
        cv_broadcast(&vs->sample_cv);
    }
    free_bufs(vs);
    if (video_stream_unmapped(sc)) {
        scatter_buf_set_size(&vs->scatter, 0);
        pool_cache_destroy(vs->scatter.pool);
    } else {
        auto* o = kmem_new<orphan>();
        o->dev = video_dev(sc);
        o->scatter = vs->scatter;
        mutex_guard held(orphans_lock);
        o->next = orphans;
        orphans = o;
    }
    vs->scatter = {};
    mutex_destroy(&vs->lock);
    mutex_destroy(&vs->start_lock);
    cv_destroy(&vs->sample_cv);
    seldestroy(&vs->sel);
    return 0;
}

cfattach video_ca = {
    .name = "video",
    .private_size = sizeof(video_device),
    .match = video_match,
    .attach = video_attach,
    .detach = video_detach,
    .activate = video_activate,
};

// The device file.

static video_device* video_unit(dev_t dev)
{
    return device_lookup_private<video_device>(&video_cd, int(minor(dev)));
}

static int start_read_streaming(video_device* sc)
{
    video_stream* vs = &sc->stream;
    mutex_guard starting(vs->start_lock);
    if (vs->method == VIDEO_STREAM_METHOD_NONE) {
        TRY(video_stream_setup_bufs(sc, VIDEO_STREAM_METHOD_READ, VIDEO_READ_BUFS));
        if (!vs->streaming) {
            TRY(sc->hw_if->start_transfer ? sc->hw_if->start_transfer(sc->hw_softc) : ENOTTY);
            vs->streaming = true;
        }
    }
    return 0;
}

static int videoopen(dev_t dev, int flags, int, lwp*)
{
    video_device* sc = video_unit(dev);
    if (!sc || !sc->hw_if)
        return ENXIO;
    if (sc->dying)
        return EIO;
    video_sweep_orphans();
    {
        mutex_guard held(sc->stream.lock);
        sc->stream.cancelled = false;
    }
    sc->stream.flags = flags;
    device_active(sc->dev, DEVACTIVE_SYSTEM);
    sc->open = true;
    sc->refcnt++;
    if (sc->hw_if->open) {
        if (const int error = sc->hw_if->open(sc->hw_softc, flags)) {
            sc->refcnt--;
            sc->open = sc->refcnt > 0;
            return error;
        }
    }
    if (sc->hw_if->get_format)
        (void)sc->hw_if->get_format(sc->hw_softc, &sc->stream.format);
    return 0;
}

// Ahead of the last close, and of the revoke when the unit goes: whoever waits for a frame is woken, and
// fails, so that the close finds no reader still copying out of the frame memory it gives back.
static int videocancel(dev_t dev, int, int, lwp*)
{
    video_device* sc = video_unit(dev);
    if (!sc)
        return ENXIO;
    video_stream* vs = &sc->stream;
    mutex_guard held(vs->lock);
    vs->cancelled = true;
    cv_broadcast(&vs->sample_cv);
    selnotify(&vs->sel, 0, 0);
    return 0;
}

static int videoclose(dev_t dev, int, int, lwp*)
{
    video_device* sc = video_unit(dev);
    if (!sc)
        return ENXIO;
    video_stream* vs = &sc->stream;
    device_active(sc->dev, DEVACTIVE_SYSTEM);
    {
        mutex_guard stopping(vs->start_lock);
        if (vs->streaming && sc->hw_if->stop_transfer && sc->hw_if->stop_transfer(sc->hw_softc) == 0) {
            vs->frameno = -1;
            vs->sequence = 0;
            vs->streaming = false;
        }
    }
    if (sc->hw_if->close)
        sc->hw_if->close(sc->hw_softc);
    {
        mutex_guard held(vs->lock);
        vs->ingress = vs->egress = {};
        free_bufs(vs);
        // Mapped pages stay until the mapping goes; the next request for buffers finds them.
        if (video_stream_unmapped(sc))
            scatter_buf_set_size(&vs->scatter, 0);
        vs->method = VIDEO_STREAM_METHOD_NONE;
        vs->drop = false;
        vs->offset = 0;
    }
    sc->open = false;
    sc->refcnt = 0;
    return 0;
}

// Copies from a buffer's pages out to the reader, with the stream lock let go.
[[nodiscard]] static int copy_out_of_pages(video_stream* vs, size_t at, size_t n, uio* uio)
{
    bool first = true;
    while (n > 0 && at < vs->scatter.size) {
        const size_t piece = min(n, VIDEO_PAGE - at % VIDEO_PAGE);
        if (const int error = uiomove(vs->scatter.pages[at / VIDEO_PAGE] + at % VIDEO_PAGE, piece, uio))
            return first ? EFAULT : error;
        first = false;
        at += piece;
        n -= piece;
    }
    return 0;
}

static int videoread(dev_t dev, uio* uio, int ioflag)
{
    video_device* sc = video_unit(dev);
    if (!sc)
        return ENXIO;
    if (sc->dying)
        return EIO;
    video_stream* vs = &sc->stream;
    TRY(start_read_streaming(sc));
    if (vs->method != VIDEO_STREAM_METHOD_READ)
        return EBUSY;
    mutex_guard held(vs->lock);
    video_buffer* b;
    for (;;) {
        // One read copies at a time: the read offset is the head buffer's, and a second reader taking it
        // meanwhile would be given the same bytes, and leave the offset to run on into the next buffer.
        while (!vs->egress.head || vs->readers > 0) {
            if (sc->dying || vs->cancelled)
                return EIO;
            if (!vs->egress.head && (ioflag & VIO_NDELAY))
                return EWOULDBLOCK;
            TRY(cv_wait_sig(&vs->sample_cv, &vs->lock));
        }
        b = vs->egress.head;
        if (b->vb.bytesused > 0)
            break;
        (void)video_queue_pop(&vs->egress);
        b->vb.flags |= V4L2_BUF_FLAG_QUEUED;
        video_queue_push(&vs->ingress, b);
    }
    const size_t n = min(size_t(uio->resid), size_t(b->vb.bytesused - vs->offset));
    const size_t at = size_t(b->vb.offset) + vs->offset;
    vs->readers++;
    mutex_exit(&vs->lock);
    const int error = copy_out_of_pages(vs, at, n, uio);
    mutex_enter(&vs->lock);
    vs->readers--;
    cv_broadcast(&vs->sample_cv);
    if (error)
        return error;
    vs->offset += uint32_t(n);
    if (vs->offset >= b->vb.bytesused && vs->egress.head == b) {
        (void)video_queue_pop(&vs->egress);
        b->vb.flags |= V4L2_BUF_FLAG_QUEUED;
        b->vb.bytesused = 0;
        video_queue_push(&vs->ingress, b);
        vs->offset = 0;
    }
    return 0;
}

static int videowrite(dev_t, uio*, int) { return ENXIO; }

static int videoioctl(dev_t dev, ioctl_word cmd, void* data, int flags, lwp* l)
{
    video_device* sc = video_unit(dev);
    if (!sc)
        return ENXIO;
    if (sc->dying)
        return EIO;
    if (!sc->hw_if)
        return ENXIO;
    return video_ioctl(sc, cmd, data, flags, l);
}

static int videopoll(dev_t dev, int events, lwp* l)
{
    video_device* sc = video_unit(dev);
    if (!sc || sc->dying)
        return POLLHUP;
    video_stream* vs = &sc->stream;
    if (start_read_streaming(sc))
        return POLLERR;
    mutex_guard held(vs->lock);
    if (vs->cancelled)
        return POLLHUP;
    const int wanted = events & (POLLIN | POLLRDNORM);
    if (vs->egress.head)
        return wanted;
    if (wanted)
        selrecord(l, &vs->sel);
    return 0;
}

static paddr_t videommap(dev_t dev, off_t offset, int)
{
    video_device* sc = video_unit(dev);
    if (!sc || sc->dying || offset < 0)
        return DEVSW_NO_PAGE;
    video_stream* vs = &sc->stream;
    mutex_guard held(vs->lock);
    const uint64_t page = uint64_t(offset) / VIDEO_PAGE;
    if (page >= vs->scatter.npages)
        return DEVSW_NO_PAGE;
    paddr_t pa;
    if (!pmap_extract(pmap_kernel(), vaddr_t(vs->scatter.pages[page]), &pa))
        return DEVSW_NO_PAGE;
    vs->mapped = true;
    return atop(pa);
}

static void videostop(tty*, int) {}

static int video_nodiscard(dev_t, off_t, off_t) { return ENODEV; }

extern const cdevsw video_cdevsw = {
    .open = videoopen,
    .cancel = videocancel,
    .close = videoclose,
    .read = videoread,
    .write = videowrite,
    .ioctl = videoioctl,
    .stop = videostop,
    .poll = videopoll,
    .mmap = videommap,
    .discard = video_nodiscard,
};

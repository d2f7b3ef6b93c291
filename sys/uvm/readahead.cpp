// Read-ahead. Each file has a window that starts where the last read ended; a read inside it counts as
// sequential, widens it, and has the pages it spans fetched in the background.
#include "kern/alloc/pool.h"
#include "kern/vfs/vnode.h"
#include "uvm/state.h"

constexpr size_t INITIAL_WINDOW = 64 << 10;
constexpr size_t MAX_WINDOW = 1 << 20;
constexpr voff_t MIN_READAHEAD = 128 << 10; // less is not worth starting
constexpr voff_t IO_CHUNK = MAXPHYS;

struct uvm_ractx {
    bool valid;
    voff_t window_start;
    size_t window_size;
    voff_t next; // the end of what has been read ahead
};

static object_cache<uvm_ractx> context_cache{};

void uvm_ra_init() { context_cache.init("ractx"); }
uvm_ractx* uvm_ra_allocctx() { return context_cache.create(PR_NOWAIT); }
void uvm_ra_freectx(uvm_ractx* context) { context_cache.put(context); }

// Returns how far it got. The object is unlocked meanwhile.
static voff_t ra_startio(uvm_object* obj, voff_t offset, voff_t end)
{
    if (uvm_pagelookup(obj, trunc_page(end - 1))) // then so are the others, most likely
        return end;

    for (offset = trunc_page(offset); offset < end;) {
        const voff_t chunk_end = rounddown2(offset, IO_CHUNK) + IO_CHUNK;
        int npages = atop(chunk_end - offset);

        // The advice keeps this from recursing.
        const int error =
            obj->ops->get(obj, offset, nullptr, &npages, 0, VM_PROT_READ, UVM_ADV_RANDOM, PGF_NOTIMESTAMP);
        rw_enter(obj->lock, RW_WRITER);
        if (error != 0 && error != EBUSY)
            break;
        offset = chunk_end;
    }
    return offset;
}

void uvm_ra_request(uvm_ractx* ra, int advice, uvm_object* obj, voff_t offset, size_t size)
{
    if (!ra || advice == UVM_ADV_RANDOM || offset > INT64_MAX - voff_t{2 * MAX_WINDOW})
        return;

    const voff_t end = offset + size;
    if (advice == UVM_ADV_SEQUENTIAL) {
        if (!ra->valid || offset < ra->window_start)
            ra->next = offset;
        ra->valid = true;
        ra->window_size = MAX_WINDOW;
    } else if (!ra->valid || offset < ra->window_start || offset > ra->window_start + ra->window_size) {
        if (!ra->valid || end != ra->window_start) // reading the same block again breaks no sequence
            *ra = {true, end, INITIAL_WINDOW, end};
        return;
    }

    const voff_t from = max(ra->next, offset), to = offset + ra->window_size;
    ra->next = from;
    ra->window_start = end;
    ra->window_size = min(MAX_WINDOW, ra->window_size + size);
    if (to - from >= MIN_READAHEAD) {
        const voff_t reached = ra_startio(obj, from, to);
        if (uobj_to_vnode(obj)->ractx == ra) // a revoked vnode has lost it
            ra->next = reached;
    }
}

int uvm_readahead(uvm_object* obj, voff_t offset, voff_t size)
{
    size = min<voff_t>(size, MAX_WINDOW);
    if (size > 0 && obj->ops->get && offset >= 0 && offset <= INT64_MAX - voff_t{2 * MAX_WINDOW}) {
        rw_guard held(obj->lock, RW_WRITER);
        ra_startio(obj, offset, offset + size);
    }
    return 0;
}

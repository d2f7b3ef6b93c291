// Baseboard audio: the Am79C30 behind the IOASIC, whose codec DMA moves one 32-bit word per sample (the
// mu-law code in bits 16-23), page by page, with a "current" and a "next" pointer per direction and an
// interrupt each time it moves on to the next page. A block is one page: 1024 samples, 128 ms.
//
// The interrupt and every DMA register access hold the core's interrupt lock.
#include <bit>

#include "arch/mips/bus.h"
#include "arch/mips/cpu.h"
#include "arch/mips/options.h"
#include "arch/mips/param.h"
#include "dev/am7930/am7930.h"
#include "dev/tc/ioasic.h"
#include "kern/alloc/kmem.h"
#include "kern/device/device.h"
#include "kern/log/printf.h"
#include "lib/string.h"

static constexpr bus_size_t CODEC_TX_POINTER = 0x40080, CODEC_TX_NEXT_POINTER = 0x40090;
static constexpr bus_size_t CODEC_RX_POINTER = 0x400a0, CODEC_RX_NEXT_POINTER = 0x400b0;
static constexpr uint32_t CSR_CODEC_TX_ENABLE = 0x100000, CSR_CODEC_RX_ENABLE = 0x80000,
                          CSR_CODEC_OUT_OF_RESET = 0x1000;
static constexpr uint32_t NO_PAGE = 0xffffffff;
static constexpr bus_size_t CODEC_REGISTER_SPACING = 64;
// The largest buffer is 16 blocks of 4096 bytes, which is what a map of DMA_SEGMENTS segments can
// hold; the two limits have to change together.
static constexpr size_t BBA_BLOCK = 4096, BBA_MOST_BUFFER = 65536;
static constexpr int DMA_SEGMENTS = 16;
static constexpr int RESET_LOOPS_PER_SPEED = 10;

namespace {

// Remembers one buffer given to the framework, so that bba_freem() can get from a bare kernel
// address back to the segment behind it.
struct bba_mem {
    bba_mem* next;
    bus_dma_segment segment;
    void* kva;
};

// `map` is valid only while `active` is set: trigger() creates it and halt() destroys it.
struct bba_direction {
    bus_dmamap_t map;
    bool active;
    int segment; // the one loaded as "next"
    audio_callback intr;
    void* arg;
};

// The framework gets a single handle. The am7930_* entries of `sa_hw_if` read it as an
// am7930_state and the bba_* entries as a bba_state, so `core` must stay at offset 0.
struct bba_state {
    am7930_state core; // first: the core and the driver share one record
    bus_space_tag_t bst;
    bus_space_handle_t bsh;
    bus_dma_tag_t dmat;
    bus_space_handle_t codec_bsh;
    bba_mem* mem_list;
    bba_direction tx, rx;

    uint32_t get(bus_size_t reg) const { return bus_space_read_4(bst, bsh, reg); }
    void put(bus_size_t reg, uint32_t value) const
    {
        // The flush pushes the write out of the CPU's write buffer, so that a step such as
        // disabling DMA has left the CPU before the next one relies on it.
        bus_space_write_4(bst, bsh, reg, value);
        wbflush();
    }
};

// What each direction of the DMA engine uses.
struct dma_wiring {
    // A pointer to member lets trigger(), halt() and page_loaded() serve either direction with the
    // same code.
    bba_direction bba_state::*state;
    uint32_t enable;
    bus_size_t pointer, next_pointer;
    uint32_t load_bit;
    int load_flags;
    const char* cannot_create;
    const char* cannot_load;
};

// The DMA flags name the direction as seen from memory, so playback, which goes from memory to the
// device, uses BUS_DMA_WRITE.
constexpr dma_wiring transmit = {&bba_state::tx,
                                 CSR_CODEC_TX_ENABLE,
                                 CODEC_TX_POINTER,
                                 CODEC_TX_NEXT_POINTER,
                                 IOASIC_INTR_ISDN_TX_LOAD,
                                 BUS_DMA_NOWAIT | BUS_DMA_WRITE,
                                 "bba_trigger_output: can't create DMA map\n",
                                 "bba_trigger_output: can't load DMA map\n"};
constexpr dma_wiring receive = {&bba_state::rx,
                                CSR_CODEC_RX_ENABLE,
                                CODEC_RX_POINTER,
                                CODEC_RX_NEXT_POINTER,
                                IOASIC_INTR_ISDN_RX_LOAD,
                                BUS_DMA_NOWAIT | BUS_DMA_READ,
                                "bba_trigger_input: can't create DMA map\n",
                                "bba_trigger_input: can't load DMA map\n"};

} // namespace

static bba_state* softc(void* hdl) { return static_cast<bba_state*>(hdl); }

// A DMA pointer holds address bits 31-29 in its bits 2-0, and bits 28-2 moved up by three.
static uint32_t dma_pointer(bus_addr_t address)
{
    constexpr uint32_t LOW_BITS = 0x1f;
    constexpr unsigned SHIFT = 3, HIGH_SHIFT = 29;
    // For 0x20001000 the shift pushes the top bits out and leaves 0x00008000, and the address
    // shifted right by 29 adds 1, giving 0x00008001. The mask drops address bits 1-0, so the
    // address must be word-aligned.
    return (uint32_t(address) << SHIFT & ~LOW_BITS) | uint32_t(address) >> HIGH_SHIFT;
}

static uint8_t bba_codec_dread(am7930_state* core, int reg)
{
    const auto* sc = reinterpret_cast<bba_state*>(core);
    // Registers lie 64 bytes apart with their value in the low byte of a word, so register 5 is at
    // offset 320.
    return uint8_t(bus_space_read_4(sc->bst, sc->codec_bsh, bus_size_t(reg) * CODEC_REGISTER_SPACING));
}

static void bba_codec_dwrite(am7930_state* core, int reg, uint8_t value)
{
    const auto* sc = reinterpret_cast<bba_state*>(core);
    bus_space_write_4(sc->bst, sc->codec_bsh, bus_size_t(reg) * CODEC_REGISTER_SPACING, value);
    wbflush();
}

static constexpr am7930_glue bba_glue = {.codec_dread = bba_codec_dread, .codec_dwrite = bba_codec_dwrite};

static constexpr audio_hw_format bba_format = {
    .driver_data = 0,
    .mode = AUDIO_MODE_PLAY | AUDIO_MODE_RECORD,
    .encoding = AUDIO_ENCODING_ULAW,
    .precision = 32,
    .stride = 32,
    .channels = 1,
    .channel_mask = AUDIO_CHANNEL_MASK_MONO,
    .rate_count = 1,
    .rates = {8000},
    .priority = 0,
};

static int bba_query_format(void*, audio_hw_format_query* query)
{
    return audio_query_format(&bba_format, 1, query);
}

static int bba_set_format(void*, int mode, const audio_pcm_format*, const audio_pcm_format*,
                          audio_filter_reg* pfil, audio_filter_reg* rfil)
{
    // These codecs also convert between single mu-law codes and the 32-bit words that the DMA
    // engine moves, which the byte codecs of am7930_set_format() do not.
    if (mode & AUDIO_MODE_PLAY)
        *pfil = {.codec = audio_internal_to_mulaw32, .context = nullptr};
    if (mode & AUDIO_MODE_RECORD)
        *rfil = {.codec = audio_mulaw32_to_internal, .context = nullptr};
    return 0;
}

// The requested size is ignored: the engine interrupts once per page, so no other block size would
// match its reports.
static int bba_round_blocksize(void*, int, int, const audio_pcm_format*) { return int(BBA_BLOCK); }

static size_t bba_round_buffersize(void*, int, size_t size)
{
    // Rounding up to whole pages keeps every DMA segment a full block: 5000 becomes 8192, and
    // 70000 is cut to 65536.
    return size > BBA_MOST_BUFFER ? BBA_MOST_BUFFER : roundup(size, BBA_BLOCK);
}

static constexpr audio_device_names bba_device = {.name = "am7930", .version = "x", .config = "bba"};

static int bba_getdev(void*, audio_device_names* names)
{
    *names = bba_device;
    return 0;
}

static void* bba_allocm(void* hdl, int, size_t size)
{
    bba_state* sc = softc(hdl);
    bus_dma_segment segment;
    int count;
    // One segment aligned to a page, so that the 4096-byte segments made in trigger() fall exactly
    // on the blocks of the ring.
    if (bus_dmamem_alloc(sc->dmat, size, BBA_BLOCK, 0, &segment, 1, &count, BUS_DMA_WAITOK)) {
        device_printf(sc->core.dev, "can't allocate DMA buffer\n");
        return nullptr;
    }
    void* kva;
    if (bus_dmamem_map(sc->dmat, &segment, 1, size, &kva, BUS_DMA_WAITOK | BUS_DMA_COHERENT)) {
        device_printf(sc->core.dev, "can't map DMA buffer\n");
        bus_dmamem_free(sc->dmat, &segment, 1);
        return nullptr;
    }
    auto* mem = kmem_new<bba_mem>();
    *mem = {.next = sc->mem_list, .segment = segment, .kva = kva};
    sc->mem_list = mem;
    return kva;
}

static void bba_freem(void* hdl, void* address, size_t)
{
    bba_state* sc = softc(hdl);
    // Walks the links rather than the records, so that unlinking the first one needs no special
    // case.
    for (bba_mem** link = &sc->mem_list; *link; link = &(*link)->next) {
        bba_mem* mem = *link;
        if (mem->kva != address)
            continue;
        *link = mem->next;
        // The mapping goes before the memory under it, and the record goes last because both calls
        // read from it.
        bus_dmamem_unmap(sc->dmat, mem->kva, mem->segment.length);
        bus_dmamem_free(sc->dmat, &mem->segment, 1);
        kmem_delete(mem);
        return;
    }
    printf("bba_freem: freeing unallocated memory\n");
}

// Maps the whole ring, gives the engine its first two pages and only then enables it. On failure
// it returns 1 with DMA off and no map left behind. The direction must be halted beforehand, since
// `d.map` is overwritten.
static int trigger(bba_state* sc, const dma_wiring& wiring, void* start, void* end, audio_callback intr,
                   void* arg)
{
    bba_direction& d = sc->*wiring.state;
    // The CSR is shared by both directions and the codec reset, so only this direction's bit is
    // changed, and the read and the write must not be split by another update.
    sc->put(IOASIC_CSR, sc->get(IOASIC_CSR) & ~wiring.enable);
    const auto size = bus_size_t(static_cast<uint8_t*>(end) - static_cast<uint8_t*>(start));
    // BUS_DMA_NOWAIT, because the interrupt lock is a spin mutex in DMA mode and its holder may
    // not sleep. The 4096-byte segment limit keeps each page a segment of its own even where pages
    // are physically contiguous; page_loaded() counts on that.
    if (bus_dmamap_create(sc->dmat, size, DMA_SEGMENTS, bus_size_t(BBA_BLOCK), 0, BUS_DMA_NOWAIT, &d.map)) {
        printf("%s", wiring.cannot_create);
        return 1;
    }
    if (bus_dmamap_load(sc->dmat, d.map, start, size, nullptr, wiring.load_flags)) {
        printf("%s", wiring.cannot_load);
        bus_dmamap_destroy(sc->dmat, d.map);
        return 1;
    }
    d.intr = intr;
    d.arg = arg;
    // Page 1 is queued behind page 0. In a ring of one page the remainder gives 0, so the engine
    // repeats that page.
    d.segment = 1 % d.map->nsegs;
    sc->put(wiring.pointer, dma_pointer(d.map->segs[0].address));
    sc->put(wiring.next_pointer, dma_pointer(d.map->segs[d.segment].address));
    sc->put(IOASIC_CSR, sc->get(IOASIC_CSR) | wiring.enable);
    // Set only when nothing can fail any more, since halt() destroys the map on the strength of
    // this flag.
    d.active = true;
    return 0;
}

static int bba_trigger_output(void* hdl, void* start, void* end, int, audio_callback intr, void* arg,
                              const audio_pcm_format*)
{
    return trigger(softc(hdl), transmit, start, end, intr, arg);
}

static int bba_trigger_input(void* hdl, void* start, void* end, int, audio_callback intr, void* arg,
                             const audio_pcm_format*)
{
    return trigger(softc(hdl), receive, start, end, intr, arg);
}

static int halt(bba_state* sc, const dma_wiring& wiring)
{
    bba_direction& d = sc->*wiring.state;
    // The engine is disabled and its pointers are taken off the ring before the map is unloaded,
    // so that it does not go on using pages being given up.
    sc->put(IOASIC_CSR, sc->get(IOASIC_CSR) & ~wiring.enable);
    sc->put(wiring.pointer, NO_PAGE);
    sc->put(wiring.next_pointer, NO_PAGE);
    // Skipped for a direction that was never started or is already halted, so the map is not
    // destroyed twice.
    if (d.active) {
        bus_dmamap_unload(sc->dmat, d.map);
        bus_dmamap_destroy(sc->dmat, d.map);
        d.active = false;
    }
    return 0;
}

static int bba_halt_output(void* hdl) { return halt(softc(hdl), transmit); }
static int bba_halt_input(void* hdl) { return halt(softc(hdl), receive); }

// The engine has moved on to the page it held as next: queue the one after it and report a finished block.
static void page_loaded(bba_state* sc, const dma_wiring& wiring)
{
    bba_direction& d = sc->*wiring.state;
    // A load interrupt can still be pending when halt() has destroyed the map, so this test comes
    // before `d.map` is read.
    if (!d.active)
        return;
    // `d.segment` has just become the current page, so the one after it is queued; with four
    // segments the sequence is 1, 2, 3, 0. This comes ahead of the callback because the engine
    // needs the pointer before it finishes the current page.
    d.segment = (d.segment + 1) % d.map->nsegs;
    sc->put(wiring.next_pointer, dma_pointer(d.map->segs[d.segment].address));
    if (d.intr)
        d.intr(d.arg);
}

static int bba_intr(void* arg)
{
    bba_state* sc = softc(arg);
    mutex_guard held(sc->core.intr_lock);
    // Both bits are tested from one read, since the two directions may have moved on together.
    const uint32_t status = sc->get(IOASIC_INTR);
    if (status & IOASIC_INTR_ISDN_TX_LOAD)
        page_loaded(sc, transmit);
    if (status & IOASIC_INTR_ISDN_RX_LOAD)
        page_loaded(sc, receive);
    return 0;
}

static constexpr audio_hw_if sa_hw_if = {
    .open = nullptr,
    .close = nullptr,
    .query_format = bba_query_format,
    .set_format = bba_set_format,
    .round_blocksize = bba_round_blocksize,
    .commit_settings = am7930_commit_settings,
    .init_output = nullptr,
    .init_input = nullptr,
    .start_output = nullptr,
    .start_input = nullptr,
    .halt_output = bba_halt_output,
    .halt_input = bba_halt_input,
    .speaker_ctl = nullptr,
    .getdev = bba_getdev,
    .set_port = am7930_set_port,
    .get_port = am7930_get_port,
    .query_devinfo = am7930_query_devinfo,
    .allocm = bba_allocm,
    .freem = bba_freem,
    .round_buffersize = bba_round_buffersize,
    .get_props = am7930_get_props,
    .trigger_output = bba_trigger_output,
    .trigger_input = bba_trigger_input,
    .dev_ioctl = nullptr,
    .get_locks = am7930_get_locks,
};

static int bba_match(device_t, cfdata*, void* aux)
{
    const char* name = static_cast<ioasic_child_args*>(aux)->name;
    return strncmp(name, "isdn", TC_ROM_LLEN) == 0 || strncmp(name, "AMD79c30", TC_ROM_LLEN) == 0;
}

static void bba_attach(device_t parent, device_t self, void* aux)
{
    auto* sc = device_private<bba_state>(self);
    const auto* ioasic = device_private<ioasic_softc>(parent);
    const auto* args = static_cast<ioasic_child_args*>(aux);
    sc->core.dev = self;
    sc->bst = ioasic->memt;
    sc->bsh = ioasic->handle;
    sc->dmat = ioasic->dmat;
    // `bsh` covers the IOASIC's own registers, including the CSR and the DMA pointers; `codec_bsh`
    // is the codec's window within it.
    if (bus_space_subregion(sc->bst, sc->bsh, args->offset, 0, &sc->codec_bsh)) {
        aprint_error(": unable to map device\n");
        return;
    }
    aprint_normal("\n");

    // Clearing the out-of-reset bit holds the codec in reset while DMA is off. The pointers are
    // cleared during the reset, and the bit is set again only afterwards.
    sc->put(IOASIC_CSR,
            sc->get(IOASIC_CSR) & ~(CSR_CODEC_TX_ENABLE | CSR_CODEC_RX_ENABLE | CSR_CODEC_OUT_OF_RESET));
    // The wait grows with the CPU's speed: a `cpuspeed` of 25 gives 250 passes. `volatile` keeps
    // the compiler from removing the loop.
    for (volatile int wait = cpuspeed * RESET_LOOPS_PER_SPEED; wait > 0;)
        wait = wait - 1;
    for (bus_size_t pointer :
         {CODEC_TX_POINTER, CODEC_TX_NEXT_POINTER, CODEC_RX_POINTER, CODEC_RX_NEXT_POINTER})
        sc->put(pointer, NO_PAGE);
    sc->put(IOASIC_CSR, sc->get(IOASIC_CSR) | CSR_CODEC_OUT_OF_RESET);

    // The order matters: am7930_init() writes the chip through `glue` and creates the lock that
    // bba_intr() takes, so the handler comes after it. The framework is attached last, because it
    // may use the entries in `sa_hw_if` from then on.
    sc->core.glue = &bba_glue;
    am7930_init(&sc->core, AM7930_MODE_DMA);
    ioasic_intr_establish(parent, args->cookie, IPL_NONE, bba_intr, sc);
    audio_attach_mi(&sa_hw_if, sc, self);
}

cfattach bba_ca = {
    .name = "bba",
    .private_size = sizeof(bba_state),
    .match = bba_match,
    .attach = bba_attach,
};

// The LANCE behind the IOASIC of the 5000/1xx, /2x0, /25 and /50. Its buffer memory is 128 KB of main memory
// that the IOASIC reaches for it: the init block and descriptors two bytes in every four, the packet
// buffers sixteen bytes in every thirty-two.
#include "arch/mips/bus.h"
#include "dev/lance/le_dec.h"
#include "dev/tc/ioasic.h"
#include "kern/device/device.h"
#include "kern/log/printf.h"
#include "lib/cstring.h"
#include "lib/string.h"

static constexpr bus_size_t DMA_AREA_SIZE = 128 * 1024;
static constexpr bus_size_t IOASIC_LANCE_DMA_POINTER = 0x40020;
static constexpr uint32_t IOASIC_CSR_LANCE_DMA_ENABLE = 0x10000;
static constexpr unsigned POINTER_SHIFT = 3, HIGH_ADDRESS_SHIFT = 29;
static constexpr uint32_t POINTER_LOW_BITS = 0x1f;

static constexpr int GAP16_CHUNK = 16; // bytes of the chip's in each block of the host's
static constexpr int GAP16_BLOCK = 2 * GAP16_CHUNK;
static constexpr int CHUNK_WORDS = GAP16_CHUNK / sizeof(uint32_t);

struct le_ioasic_softc {
    le_softc sc_le; // first
    bus_dma_tag_t sc_dmat;
    bus_dmamap_t sc_dmamap;
};

// The descriptors' layout is the internal bus's.
static constexpr auto le_ioasic_copytobuf_gap2 = le_dec_copytobuf_gap2;
static constexpr auto le_ioasic_copyfrombuf_gap2 = le_dec_copyfrombuf_gap2;

// Where chip byte `offset` of a chunk's start lies for the host.
static volatile uint8_t* gap16_block(lance_state* sc, int offset)
{
    return static_cast<volatile uint8_t*>(sc->sc_mem) + (2 * offset & ~(GAP16_BLOCK - 1));
}

// Whole chunks go as four word stores into the uncached area; the source may lie at any alignment (the
// data after an Ethernet header is two bytes past a word), so it is read into a register piecewise.
static void le_ioasic_copytobuf_gap16(lance_state* sc, const void* from, int offset, int length)
{
    const auto* bytes = static_cast<const uint8_t*>(from);
    volatile uint8_t* block = gap16_block(sc, offset);
    int position = offset % GAP16_CHUNK;
    while (length > 0) {
        const int part = min(length, GAP16_CHUNK - position);
        if (part == GAP16_CHUNK) {
            auto* words = reinterpret_cast<volatile uint32_t*>(block);
            for (int n = 0; n < CHUNK_WORDS; n++) {
                uint32_t word;
                __builtin_memcpy(&word, bytes + n * sizeof(uint32_t), sizeof word);
                words[n] = word;
            }
        } else {
            for (int n = 0; n < part; n++)
                block[position + n] = bytes[n];
        }
        bytes += part;
        length -= part;
        block += GAP16_BLOCK;
        position = 0;
    }
}

static void le_ioasic_copyfrombuf_gap16(lance_state* sc, void* to, int offset, int length)
{
    auto* bytes = static_cast<uint8_t*>(to);
    const volatile uint8_t* block = gap16_block(sc, offset);
    int position = offset % GAP16_CHUNK;
    while (length > 0) {
        const int part = min(length, GAP16_CHUNK - position);
        if (part == GAP16_CHUNK) {
            const auto* words = reinterpret_cast<const volatile uint32_t*>(block);
            for (int n = 0; n < CHUNK_WORDS; n++) {
                const uint32_t word = words[n];
                __builtin_memcpy(bytes + n * sizeof(uint32_t), &word, sizeof word);
            }
        } else {
            for (int n = 0; n < part; n++)
                bytes[n] = block[position + n];
        }
        bytes += part;
        length -= part;
        block += GAP16_BLOCK;
        position = 0;
    }
}

static void le_ioasic_zerobuf_gap16(lance_state* sc, int offset, int length)
{
    volatile uint8_t* block = gap16_block(sc, offset);
    int position = offset % GAP16_CHUNK;
    while (length > 0) {
        const int part = min(length, GAP16_CHUNK - position);
        for (int n = 0; n < part; n++)
            block[position + n] = 0;
        length -= part;
        block += GAP16_BLOCK;
        position = 0;
    }
}

static int le_ioasic_match(device_t, cfdata*, void* aux)
{
    return strncmp(static_cast<ioasic_child_args*>(aux)->name, "PMAD-BA ", TC_ROM_LLEN) == 0;
}

// The DMA area, mapped uncached, and the IOASIC pointed at it. False, with nothing kept, on failure.
static bool set_up_dma(le_ioasic_softc* sc, const ioasic_softc* ioasic, void** area)
{
    bus_dma_segment segment;
    int segments = 0;
    if (bus_dmamem_alloc(sc->sc_dmat, DMA_AREA_SIZE, DMA_AREA_SIZE, bus_size_t(0), &segment, 1, &segments,
                         BUS_DMA_NOWAIT)) {
        aprint_error(": can't allocate DMA area for LANCE\n");
        return false;
    }
    if (bus_dmamem_map(sc->sc_dmat, &segment, segments, size_t(DMA_AREA_SIZE), area,
                       BUS_DMA_NOWAIT | BUS_DMA_COHERENT)) {
        aprint_error(": can't map DMA area for LANCE\n");
        bus_dmamem_free(sc->sc_dmat, &segment, segments);
        return false;
    }
    if (bus_dmamap_create(sc->sc_dmat, DMA_AREA_SIZE, 1, DMA_AREA_SIZE, bus_size_t(0), BUS_DMA_NOWAIT,
                          &sc->sc_dmamap)) {
        aprint_error(": can't create DMA map\n");
        bus_dmamem_unmap(sc->sc_dmat, *area, size_t(DMA_AREA_SIZE));
        bus_dmamem_free(sc->sc_dmat, &segment, segments);
        return false;
    }
    if (bus_dmamap_load(sc->sc_dmat, sc->sc_dmamap, *area, DMA_AREA_SIZE, static_cast<proc*>(nullptr),
                        BUS_DMA_NOWAIT)) {
        aprint_error(": can't load DMA map\n");
        bus_dmamap_destroy(sc->sc_dmat, sc->sc_dmamap);
        bus_dmamem_unmap(sc->sc_dmat, *area, size_t(DMA_AREA_SIZE));
        bus_dmamem_free(sc->sc_dmat, &segment, segments);
        return false;
    }

    const uint32_t d = uint32_t(sc->sc_dmamap->segs[0].address);
    bus_space_write_4(ioasic->memt, ioasic->handle, IOASIC_LANCE_DMA_POINTER,
                      (d << POINTER_SHIFT & ~POINTER_LOW_BITS) | d >> HIGH_ADDRESS_SHIFT);
    const uint32_t csr = bus_space_read_4(ioasic->memt, ioasic->handle, IOASIC_CSR);
    bus_space_write_4(ioasic->memt, ioasic->handle, IOASIC_CSR, csr | IOASIC_CSR_LANCE_DMA_ENABLE);
    return true;
}

static void le_ioasic_attach(device_t parent, device_t self, void* aux)
{
    auto* sc = device_private<le_ioasic_softc>(self);
    lance_state* le = &sc->sc_le.sc_am7990;
    const auto* ioasic = device_private<ioasic_softc>(parent);
    const auto* args = static_cast<ioasic_child_args*>(aux);
    le->sc_dev = self;
    sc->sc_le.sc_r1 = reinterpret_cast<volatile le_registers*>(mips_phys_to_kseg1(args->address));
    sc->sc_dmat = ioasic->dmat;
    void* area = nullptr;
    if (!set_up_dma(sc, ioasic, &area))
        return;

    le->sc_mem = area;
    le->sc_hooks.copytodesc = le_ioasic_copytobuf_gap2;
    le->sc_hooks.copyfromdesc = le_ioasic_copyfrombuf_gap2;
    le->sc_hooks.copytobuf = le_ioasic_copytobuf_gap16;
    le->sc_hooks.copyfrombuf = le_ioasic_copyfrombuf_gap16;
    le->sc_hooks.zerobuf = le_ioasic_zerobuf_gap16;

    dec_le_common_attach(le, reinterpret_cast<const volatile uint8_t*>(ioasic->base + IOASIC_ETHER_ROM));
    ioasic_intr_establish(parent, args->cookie, IPL_NET, am7990_intr, le);
}

cfattach le_ioasic_ca = {
    .name = "le_ioasic",
    .private_size = sizeof(le_ioasic_softc),
    .match = le_ioasic_match,
    .attach = le_ioasic_attach,
};

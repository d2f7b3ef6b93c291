// bwfm's firmware files: the image and its companions (NVRAM text, CLM, TXCAP and calibration blobs) for a
// chip, picked by the bus's table and read whole from the directory "if_bwfm", a board model's own file
// before the default one.
#include "dev/firmware/firmware.h"
#include "dev/ic/bwfm.h"
#include "kern/alloc/kmem.h"
#include "kern/device/device.h"
#include "kern/log/printf.h"
#include "lib/string.h"

namespace {

constexpr const char* BWFM_FWDIR = "if_bwfm";

struct bwfm_filetype_desc {
    const char* suffix;
    const char* description;
};
constexpr bwfm_filetype_desc bwfm_firmware_filetypes[BWFM_NFILETYPES] = {
    {"bin", "Firmware"}, {"txt", "NVRAM"}, {"clm_blob", "CLM"}, {"txcap_blob", "TXCAP"}, {"cal_blob", "CAL"},
};

constexpr unsigned BWFM_MAX_REV = 32;

const bwfm_firmware_selector* find_selector(const bwfm_firmware_selector* table, uint32_t chip, uint32_t rev)
{
    for (const bwfm_firmware_selector* row = table; row->fwsel_basename; row++)
        if (row->fwsel_chip == chip && rev < BWFM_MAX_REV && (row->fwsel_revmask & (1u << rev)))
            return row;
    return nullptr;
}

// A file name in kernel memory; free it with kmem_free(name, strlen(name) + 1).
char* file_name(const char* base, const char* model, const char* suffix)
{
    const size_t size = strlen(base) + 1 + (model ? strlen(model) + 1 : 0) + strlen(suffix) + 1;
    auto* name = static_cast<char*>(kmem_alloc(size, KM_SLEEP));
    if (model)
        snprintf(name, size, "%s.%s.%s", base, model, suffix);
    else
        snprintf(name, size, "%s.%s", base, suffix);
    return name;
}

void free_name(char* name)
{
    if (name)
        kmem_free(name, strlen(name) + 1);
}

// Reads one file whole into the context's slot; false when it could not be opened or read.
bool load_file(bwfm_softc* sc, bwfm_firmware_context* ctx, unsigned type, const char* name)
{
    firmware_handle* fh;
    if (firmware_open(BWFM_FWDIR, name, &fh) != 0)
        return false;
    const char* description = bwfm_firmware_description(type);
    aprint_verbose_dev(sc->sc_dev, "Found %s file: %s\n", description, name);
    const size_t size = size_t(firmware_get_size(fh));
    auto* data = static_cast<uint8_t*>(firmware_malloc(size));
    if (data == nullptr) {
        aprint_error_dev(sc->sc_dev, "unable to allocate %zu bytes for %s image\n", size, description);
        (void)firmware_close(fh);
        return false;
    }
    const int error = firmware_read(fh, 0, data, size);
    (void)firmware_close(fh);
    if (error) {
        aprint_error_dev(sc->sc_dev, "failed to read %s file, error %d\n", description, error);
        firmware_free(data, size);
        return false;
    }
    ctx->ctx_file[type].data = data;
    ctx->ctx_file[type].size = size;
    return true;
}

} // namespace

void bwfm_firmware_context_init(bwfm_firmware_context* ctx, uint32_t chip, uint32_t chiprev,
                                const char* model, uint32_t req)
{
    *ctx = {};
    ctx->ctx_chip = chip;
    ctx->ctx_chiprev = chiprev;
    ctx->ctx_model = model;
    ctx->ctx_req = req | BWFM_FWREQ(BWFM_FILETYPE_UCODE);
}

const char* bwfm_firmware_description(unsigned type)
{
    return type < BWFM_NFILETYPES ? bwfm_firmware_filetypes[type].description : "unknown";
}

uint8_t* bwfm_firmware_data(bwfm_firmware_context* ctx, unsigned type, size_t* size)
{
    if (type >= BWFM_NFILETYPES) {
        *size = 0;
        return nullptr;
    }
    *size = ctx->ctx_file[type].size;
    return ctx->ctx_file[type].data;
}

void bwfm_firmware_close(bwfm_firmware_context* ctx)
{
    for (auto& file : ctx->ctx_file) {
        if (file.data)
            firmware_free(file.data, file.size);
        file.data = nullptr;
        file.size = 0;
    }
}

bool bwfm_firmware_open(bwfm_softc* sc, const bwfm_firmware_selector* table, bwfm_firmware_context* ctx)
{
    const bwfm_firmware_selector* row = find_selector(table, ctx->ctx_chip, ctx->ctx_chiprev);
    if (row == nullptr) {
        aprint_error_dev(sc->sc_dev, "No firmware entry for chip 0x%x/%u rev %u model %s\n", ctx->ctx_chip,
                         ctx->ctx_chip, ctx->ctx_chiprev, ctx->ctx_model ? ctx->ctx_model : "(none)");
        return false;
    }
    bool ok = true;
    for (unsigned type = 0; type < BWFM_NFILETYPES; type++) {
        const bool required = ctx->ctx_req & BWFM_FWREQ(type);
        if (!required && !(ctx->ctx_req & BWFM_FWOPT(type)))
            continue;
        const char* description = bwfm_firmware_description(type);
        const char* suffix = bwfm_firmware_filetypes[type].suffix;
        char* default_name = file_name(row->fwsel_basename, nullptr, suffix);
        char* model_name = ctx->ctx_model ? file_name(row->fwsel_basename, ctx->ctx_model, suffix) : nullptr;
        aprint_verbose_dev(sc->sc_dev, "%s file default:    %s\n", description, default_name);
        if (model_name)
            aprint_verbose_dev(sc->sc_dev, "%s file model-spec: %s\n", description, model_name);
        if (!(model_name && load_file(sc, ctx, type, model_name)))
            (void)load_file(sc, ctx, type, default_name);
        free_name(default_name);
        free_name(model_name);
        if (required && ctx->ctx_file[type].data == nullptr) {
            aprint_error_dev(sc->sc_dev, "%s file not available\n", description);
            ok = false;
        }
    }
    if (!ok)
        bwfm_firmware_close(ctx);
    return ok;
}

// The frame-buffer information request, answered from a raster record.
#include "abi/wsdisplay.h"
#include "dev/rasops/rasops.h"
#include "dev/wscons/display.h"
#include "lib/string.h"

int wsdisplayio_get_fbinfo(const rasops_screen* ri, display_fbinfo* info)
{
    // Only one of the two branches below fills its fields, so the rest must be zeroed here or the
    // caller would see leftover bytes.
    memset(info, 0, sizeof(*info));
    // Widened before the multiplication, so that the product is formed in 64 bits.
    info->size = uint64_t(ri->height) * ri->stride;
    info->offset = 0;
    info->width = uint32_t(ri->width);
    info->height = uint32_t(ri->height);
    info->stride = uint32_t(ri->stride);
    info->bits_per_pixel = uint32_t(ri->depth);
    constexpr int deepest_indexed = 8;
    if (ri->depth <= deepest_indexed) {
        info->pixel_type = DISPLAY_PIXEL_INDEXED;
        // A depth of 8 gives 1 << 8 = 256 entries, and a depth of 1 gives 2.
        info->cmap_entries = 1u << ri->depth;
    } else {
        info->pixel_type = DISPLAY_PIXEL_DIRECT;
        info->direct.red = {ri->red_shift, ri->red_size};
        info->direct.green = {ri->green_shift, ri->green_size};
        info->direct.blue = {ri->blue_shift, ri->blue_size};
        info->direct.alpha = {0, 0};
    }
    info->flags = 0;
    return 0;
}

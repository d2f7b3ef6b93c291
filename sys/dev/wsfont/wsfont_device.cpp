// The font device: lists the registered fonts and adds new ones. One process at a time may have it open.
#include "abi/errno.h"
#include "arch/mips/copy.h"
#include "dev/wsfont/wsfont.h"
#include "kern/alloc/kmem.h"
#include "kern/device/devsw.h"
#include "kern/fd/file.h"
#include "lib/string.h"

namespace {

constinit bool font_device_open = false;

// The flag makes the device exclusive, which the registry relies on, having no lock of its own.
int wsfontopen(dev_t, int, int, lwp*)
{
    if (font_device_open)
        return EBUSY;
    font_device_open = true;
    return 0;
}

int wsfontclose(dev_t, int, int, lwp*)
{
    font_device_open = false;
    return 0;
}

// Copies in a font record's name and glyphs, and registers a copy of it.
int load_font(display_font* request)
{
    char name[FONT_NAME_SIZE];
    if (request->name)
        TRY(copyinstr(user_ptr<const char>(request->name), name, sizeof(name), nullptr));
    else
        strlcpy(name, "loaded", sizeof(name));

    // Works on a local record, so the request keeps its user pointers.
    display_font font = *request;
    font.name = name;
    kmem_buffer glyphs;
    TRY(wsfont_copyin_glyphs(&font, glyphs));
    // Registered as a copy because the name and the glyph buffer end with this function.
    return wsfont_add(&font, true);
}

struct listing_walk {
    font_listing* request;
    bool too_small;
    int error;
};

// Counts every font, even after the buffer has run out or a copyout has failed, so the caller
// learns the full number. With room for two of five fonts, two are written, the count is 5 and the
// result ENOMEM.
void fontmatchfunc(display_font* font, void* arg, int)
{
    auto* walk = static_cast<listing_walk*>(arg);
    font_listing* request = walk->request;
    const size_t position = size_t(request->count) * sizeof(font_summary);
    request->count++;
    if (!request->buffer || walk->error != 0)
        return;
    if (position + sizeof(font_summary) > request->buffer_size) {
        request->buffer = nullptr;
        walk->too_small = true;
        return;
    }
    // Cleared first, so that the unused tail of the name does not carry stack contents out to the
    // user.
    font_summary summary{};
    strlcpy(summary.name, font->name ? font->name : "", sizeof(summary.name));
    summary.height = uint16_t(font->height);
    summary.width = uint16_t(font->width);
    walk->error = copyout(summary, user_ptr<font_summary>(request->buffer) + request->count - 1);
}

int list_fonts(font_listing* request)
{
    listing_walk walk = {.request = request, .too_small = false, .error = 0};
    // An empty buffer asks for the count alone and is no error.
    if (request->buffer_size == 0)
        request->buffer = nullptr;
    request->count = 0;
    wsfont_walk(fontmatchfunc, &walk);
    // A failed copyout takes precedence over a buffer that was too small.
    TRY(walk.error);
    return walk.too_small ? ENOMEM : 0;
}

int wsfontioctl(dev_t, ioctl_word cmd, void* data, int flags, lwp*)
{
    switch (cmd) {
    case FONTIOC_LOAD:
        if (!(flags & FWRITE))
            return EPERM;
        return load_font(static_cast<display_font*>(data));
    case FONTIOC_LIST:
        return list_fonts(static_cast<font_listing*>(data));
    default:
        return EINVAL;
    }
}

} // namespace

int wsfont_copyin_glyphs(display_font* font, kmem_buffer& glyphs)
{
    size_t size;
    // Each multiplication is checked before its result is used: 256 glyphs of 22 rows of 2 bytes
    // make 11264. The limit also bounds the allocation below.
    if (__builtin_mul_overflow(size_t(font->char_count), size_t(font->height), &size) ||
        __builtin_mul_overflow(size, size_t(font->stride), &size) || size == 0 || size > FONT_MAX_DATA)
        return EINVAL;
    glyphs = kmem_buffer(size);
    TRY(copyin(user_ptr<const uint8_t>(font->data), glyphs.data(), size));
    // The record now points into `glyphs`, which must outlive its use. On failure it still holds
    // the user address.
    font->data = reinterpret_cast<uint8_t*>(glyphs.data());
    return 0;
}

void wsfontattach(int) { wsfont_init(); }

extern const cdevsw wsfont_cdevsw = {
    .open = wsfontopen,
    .close = wsfontclose,
    .ioctl = wsfontioctl,
    .stop = [](tty*, int) {},
};

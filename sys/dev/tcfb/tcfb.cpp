// What the TURBOchannel frame-buffer drivers share: set-up, attachment, requests, and two chips.
#include "dev/tcfb/tcfb.h"

#include "abi/errno.h"
#include "arch/mips/copy.h"
#include "arch/mips/intr.h"
#include "arch/mips/param.h"
#include "dev/tc/tc.h"
#include "dev/wsfont/wsfont.h"
#include "kern/alloc/kmem.h"
#include "kern/device/device.h"
#include "kern/log/printf.h"
#include "lib/string.h"

namespace {

// Sets up and serves frame-buffer boards that differ only in their tcfb_model. Attachment has
// common_init program the chips through the model, clear the picture and start the raster code,
// then fills the tcfb_display that later requests work on. A request changes that record at IPL_VM
// and leaves bits in `changes`; tcfb_intr later writes them into the chips through family_apply,
// or the request does so itself on an `at_once` board. When tcfb_cnattach has run for a slot,
// tcfb_attach takes over its screen. The chip code at the end reads the record but leaves the
// clearing of `changes` to family_apply.
constexpr unsigned CONSOLE_ROWS = 34, CONSOLE_COLUMNS = 80;
constexpr unsigned FONT_WIDTH = 12;
constexpr unsigned CMAP_ENTRIES = 256;

// The index holds four mask bits above four visible bits. Each pixel's two bits are put side by
// side, mask first, with pixel 0 at the top of the byte. For 0x31 the mask is 3 and the visible
// part 1, so pixel 0 gives 11, pixel 1 gives 10, and the byte is 0xe0.
constexpr std::array<uint8_t, 256> make_shuffle()
{
    std::array<uint8_t, 256> t{};
    for (unsigned i = 0; i < 256; i++) {
        const unsigned mask = i >> 4, visible = i & 0xf;
        unsigned byte = 0;
        for (unsigned p = 0; p < 4; p++)
            byte |= ((mask >> p & 1) << 1 | (visible >> p & 1)) << (2 * (3 - p));
        t[i] = uint8_t(byte);
    }
    return t;
}

// Bit b moves to bit 7 - b, so 0x13 becomes 0xc8.
constexpr std::array<uint8_t, 256> make_flip()
{
    std::array<uint8_t, 256> t{};
    for (unsigned i = 0; i < 256; i++) {
        unsigned byte = 0;
        for (unsigned b = 0; b < 8; b++)
            byte |= (i >> b & 1) << (7 - b);
        t[i] = uint8_t(byte);
    }
    return t;
}

constexpr auto shuffle_table = make_shuffle();
constexpr auto flip_table = make_flip();

// A register one word wide that takes a byte.
void put(vaddr_t address, uint32_t value) { *reinterpret_cast<volatile uint32_t*>(address) = value; }

// Leaves `ri->font` null when there is no font or the lock fails, which common_init takes as its
// sign to stop. The first search wants a width of 12; only when that finds nothing does the second
// accept any width. Both insist on the model's bit order.
void find_font(rasops_screen* ri, const tcfb_model* model)
{
    wsfont_init();
    int cookie =
        wsfont_find(nullptr, FONT_WIDTH, 0, 0, model->bit_order, FONT_ORDER_FORWARD, WSFONT_FIND_BITMAP);
    if (cookie <= 0)
        cookie = wsfont_find(nullptr, 0, 0, 0, model->bit_order, FONT_ORDER_FORWARD, WSFONT_FIND_BITMAP);
    if (cookie <= 0) {
        printf("%s: font table is empty\n", model->name);
        return;
    }
    if (wsfont_lock(cookie, &ri->font) != 0) {
        printf("%s: couldn't lock font\n", model->name);
        return;
    }
    ri->font_cookie = cookie;
}

// The screen record's hardware cookie is the slot's address.
void common_init(rasops_screen* ri, const tcfb_model* model, bool console)
{
    // The caller must have stored the slot in `hw` and handed over a zeroed record, since nothing
    // here clears the rest.
    const vaddr_t slot = reinterpret_cast<vaddr_t>(ri->hw);
    ri->width = int(model->width);
    ri->height = int(model->height);
    // Runs after the model's size is stored, so that a board that knows its own can overwrite it,
    // and before the stride and the clearing below, which are derived from it.
    model->setup(slot, ri);
    ri->flags = model->flags | (console ? RI_NO_AUTO : 0);
    ri->depth = int(model->depth);
    ri->stride = model->stride ? int(model->stride) : ri->width;
    ri->bits = reinterpret_cast<uint8_t*>(slot + model->frame_offset);
    memset(ri->bits, 0, model->clear_bytes ? model->clear_bytes : size_t(ri->width) * ri->height);

    find_font(ri, model);
    // Without a font the raster code is not started, and the model's screen type keeps what it
    // had.
    if (!ri->font)
        return;
    rasops_init(ri, CONSOLE_ROWS, CONSOLE_COLUMNS);
    // Has to follow rasops_init, which fills in the drawing operations this hook replaces.
    if (model->after_set_up)
        model->after_set_up(ri);

    screen_type& std = *model->std_screen;
    std.columns = unsigned(ri->columns);
    std.rows = unsigned(ri->rows);
    // This points into the screen's own record, which therefore has to outlive its use through the
    // type.
    std.ops = &ri->ops;
    std.capabilities = ri->capabilities;
}

size_t cursor_row_bytes(unsigned width) { return width <= 32 ? 4 : 8; }

[[nodiscard]] int check_cmap(const display_cmap& cmap, unsigned size)
{
    // Subtracting, instead of adding `first` and `count`, keeps a huge count from wrapping round.
    // With 256 entries, first 250 admits count 6 and refuses 7; first 256 is refused even with
    // count 0.
    if (cmap.first >= size || cmap.count > size - cmap.first)
        return EINVAL;
    return 0;
}

[[nodiscard]] int copy_in_arrays(const display_cmap& cmap, uint8_t* red, uint8_t* green, uint8_t* blue)
{
    // A failure midway leaves the earlier arrays filled, so callers pass temporary buffers and not
    // the display record. A null green or blue skips that user array altogether, as a cursor with
    // only a red part needs.
    TRY(copyin(user_ptr<const void>(cmap.red), red, cmap.count));
    if (green)
        TRY(copyin(user_ptr<const void>(cmap.green), green, cmap.count));
    if (blue)
        TRY(copyin(user_ptr<const void>(cmap.blue), blue, cmap.count));
    return 0;
}

// Marks what changed, and has a board without changes at its interrupt write them now.
void note_changes(tcfb_display* d, unsigned changes)
{
    // Keeps the board's interrupt from clearing `changes` in the middle of the update. Callers
    // that alter the record already hold this level, so the interrupt sees the new data and its
    // bit together.
    const spl_guard vm(IPL_VM);
    d->changes |= changes;
    if (d->at_once)
        d->ops->apply(d);
}

[[nodiscard]] int put_cmap(tcfb_display* d, const display_cmap& cmap)
{
    TRY(check_cmap(cmap, d->info.cmap_size));
    // Copying from user space can fault and sleep, so it goes to a buffer at normal level, and
    // only complete colours move to the record at IPL_VM. The buffer has one run of 256 bytes for
    // each colour, whatever the count.
    auto* copied = static_cast<uint8_t*>(kmem_alloc(3 * CMAP_ENTRIES, KM_SLEEP));
    const int error = copy_in_arrays(cmap, copied, copied + CMAP_ENTRIES, copied + 2 * CMAP_ENTRIES);
    if (!error) {
        const spl_guard vm(IPL_VM);
        memcpy(&d->red[cmap.first], copied, cmap.count);
        memcpy(&d->green[cmap.first], copied + CMAP_ENTRIES, cmap.count);
        memcpy(&d->blue[cmap.first], copied + 2 * CMAP_ENTRIES, cmap.count);
        note_changes(d, TCFB_CHANGE_CMAP);
    }
    // Reached after a failed copy too, so the buffer is given back either way.
    kmem_free(copied, 3 * CMAP_ENTRIES);
    return error;
}

[[nodiscard]] int get_cmap(const tcfb_display* d, const display_cmap& cmap)
{
    TRY(check_cmap(cmap, d->info.cmap_size));
    // Answers from the record and not from the chip, so colours still waiting for the interrupt
    // are already reported.
    TRY(copyout(&d->red[cmap.first], user_ptr<void>(cmap.red), cmap.count));
    TRY(copyout(&d->green[cmap.first], user_ptr<void>(cmap.green), cmap.count));
    return copyout(&d->blue[cmap.first], user_ptr<void>(cmap.blue), cmap.count);
}

void clamp_position(const tcfb_display* d, display_point p, display_point* to)
{
    // Both ends are included: on a board 1280 wide, -5 becomes 0 and 2000 becomes 1280. The hot
    // spot plays no part until a chip is programmed.
    to->x = clamp(p.x, 0, int(d->info.width));
    to->y = clamp(p.y, 0, int(d->info.height));
}

// A cursor request's colours and shape, brought in before anything of the board changes.
struct cursor_in {
    uint8_t red[2], green[2], blue[2];
    uint8_t* shape = nullptr; // the image, and the mask TCFB_CURSOR_BYTES on; null without a new shape
    size_t shape_bytes = 0;

    cursor_in() = default;
    // A copy would free the same buffer a second time.
    cursor_in(const cursor_in&) = delete;
    // cursor_copyin can fail with the buffer already allocated; freeing it here covers that return
    // as well as the normal end of set_cursor.
    ~cursor_in()
    {
        if (shape)
            kmem_free(shape, 2 * TCFB_CURSOR_BYTES);
    }
};

[[nodiscard]] int cursor_copyin(const tcfb_display* d, const display_cursor& request, cursor_in* in)
{
    const unsigned which = request.which;
    const bool mono = d->mono_cursor;
    if (which & CURSOR_SET_COLORS)
        TRY(check_cmap(request.colors, 2));
    // Bounds the copies below: with at most 64 pixels each way, a shape needs at most 8 × 64 = 512
    // bytes, exactly TCFB_CURSOR_BYTES.
    if ((which & CURSOR_SET_SHAPE) && (request.size.x > d->cursor_max || request.size.y > d->cursor_max))
        return EINVAL;
    if (which & CURSOR_SET_COLORS)
        TRY(copy_in_arrays(request.colors, in->red, mono ? nullptr : in->green, mono ? nullptr : in->blue));
    if (which & CURSOR_SET_SHAPE) {
        // A 16 × 16 cursor takes 4 × 16 = 64 bytes of image and as many of mask, the mask starting
        // 512 bytes into the buffer whatever the size.
        const size_t bytes = cursor_row_bytes(request.size.x) * request.size.y;
        in->shape = static_cast<uint8_t*>(kmem_alloc(2 * TCFB_CURSOR_BYTES, KM_SLEEP));
        in->shape_bytes = bytes;
        TRY(copyin(user_ptr<const void>(request.image), in->shape, bytes));
        TRY(copyin(user_ptr<const void>(request.mask), in->shape + TCFB_CURSOR_BYTES, bytes));
    }
    return 0;
}

[[nodiscard]] int set_cursor(tcfb_display* d, const display_cursor& request)
{
    const unsigned which = request.which;
    // Declared before the guard and so destroyed after it: the buffer is freed once the level has
    // dropped again.
    cursor_in in;
    TRY(cursor_copyin(d, request, &in));
    const spl_guard vm(IPL_VM);
    tcfb_cursor& c = d->cursor;
    if (which & CURSOR_SET_ENABLE)
        d->cursor_enabled = request.enable != 0;
    if (which & CURSOR_SET_POSITION)
        clamp_position(d, request.position, &c.position);
    if (which & CURSOR_SET_HOT_SPOT)
        c.hot_spot = request.hot_spot;
    if (which & CURSOR_SET_COLORS) {
        const unsigned first = request.colors.first, count = request.colors.count;
        // The copied colours start at 0 in `in` but land at `first`, so first 1 with count 1
        // replaces only the second colour. check_cmap has held the range to two entries.
        memcpy(&c.red[first], in.red, count);
        if (!d->mono_cursor) {
            memcpy(&c.green[first], in.green, count);
            memcpy(&c.blue[first], in.blue, count);
        }
    }
    if (which & CURSOR_SET_SHAPE) {
        c.size = request.size;
        // Clears the whole arrays first, so a smaller shape leaves no rows of the former one
        // behind.
        memset(c.image, 0, TCFB_CURSOR_BYTES);
        memset(c.mask, 0, TCFB_CURSOR_BYTES);
        memcpy(c.image, in.shape, in.shape_bytes);
        memcpy(c.mask, in.shape + TCFB_CURSOR_BYTES, in.shape_bytes);
    }
    // The request's own bits serve as the change bits, so each CURSOR_SET_* value must equal its
    // TCFB_CHANGE_* counterpart. The mask drops other bits a caller may have set.
    note_changes(d, which & (TCFB_CHANGE_CURSOR_ON | TCFB_CHANGE_POSITION | TCFB_CHANGE_HOT_SPOT |
                             TCFB_CHANGE_CURSOR_COLORS | TCFB_CHANGE_SHAPE));
    return 0;
}

void set_video(tcfb_display* d, bool on)
{
    // `blanked` is the reverse of `on`, so the two are equal only when the state really changes.
    // Turning on a screen that is already on does not reach the hook.
    if (d->ops->video && on == d->blanked)
        d->ops->video(d, on);
    d->blanked = !on;
}

void set_mode(tcfb_display* d, screen_mode mode, int flags, lwp* l)
{
    if (mode == SCREEN_MODE_TEXT) {
        // Puts back the colours and hides the cursor a program may have left. The block ends the
        // guard before the video and mode hooks run.
        const spl_guard vm(IPL_VM);
        if (d->info.cmap_size)
            tcfb_display_reset_colours(d);
        d->cursor_enabled = false;
        note_changes(d, TCFB_CHANGE_CURSOR_ON | (d->info.cmap_size ? TCFB_CHANGE_CMAP : 0));
    }
    if (mode == SCREEN_MODE_TEXT)
        set_video(d, true);
    if (d->ops->mode)
        d->ops->mode(d, mode, flags, l);
}

// The family's boards, whose record is a tcfb_softc.
tcfb_softc* family_board(tcfb_display* d) { return static_cast<tcfb_softc*>(d->board); }

void family_apply(tcfb_display* d)
{
    tcfb_softc* sc = family_board(d);
    // Must run at IPL_VM, as it does from tcfb_intr and note_changes: a bit set between the
    // model's write and the clearing below would be lost.
    if (d->changes)
        sc->model->apply(sc);
    d->changes = 0;
}

void family_video(tcfb_display* d, bool on)
{
    tcfb_softc* sc = family_board(d);
    if (sc->model->video)
        sc->model->video(sc, on);
}

void family_mode(tcfb_display* d, screen_mode mode, int, lwp*)
{
    tcfb_softc* sc = family_board(d);
    if (mode == SCREEN_MODE_TEXT && sc->model->text_mode)
        sc->model->text_mode(sc);
}

constexpr tcfb_display_ops family_ops = {
    .apply = family_apply,
    .video = family_video,
    .default_colours = nullptr,
    .mode = family_mode,
    .request = nullptr,
};

} // namespace

void tcfb_display_reset_colours(tcfb_display* d)
{
    if (d->ops->default_colours) {
        d->ops->default_colours(d);
        return;
    }
    // rasops_cmap holds red, green and blue in turn, so entry 2 comes from bytes 6, 7 and 8. Only
    // the record changes here; a caller that wants the colours in the chip must note
    // TCFB_CHANGE_CMAP, as set_mode does.
    for (unsigned i = 0; i < CMAP_ENTRIES; i++) {
        d->red[i] = rasops_cmap[3 * i];
        d->green[i] = rasops_cmap[3 * i + 1];
        d->blue[i] = rasops_cmap[3 * i + 2];
    }
}

int tcfb_display_request(tcfb_display* d, ioctl_word cmd, void* data, int flags, lwp* l)
{
    switch (cmd) {
    case DISPIOC_GET_TYPE:
        *static_cast<display_board_type*>(data) = d->type;
        return 0;
    case DISPIOC_GET_INFO:
        *static_cast<display_info*>(data) = d->info;
        return 0;
    case DISPIOC_GET_CMAP:
        // A board without colour-map requests gives the same answer as for a request that nobody
        // handles, and its own hook is not asked.
        return d->info.cmap_size ? get_cmap(d, *static_cast<display_cmap*>(data)) : EPASSON;
    case DISPIOC_PUT_CMAP:
        return d->info.cmap_size ? put_cmap(d, *static_cast<display_cmap*>(data)) : EPASSON;
    case DISPIOC_GET_VIDEO:
        *static_cast<int*>(data) = !d->blanked;
        return 0;
    case DISPIOC_SET_VIDEO:
        set_video(d, *static_cast<int*>(data) != 0);
        return 0;
    case DISPIOC_GET_CURSOR_POSITION:
        *static_cast<display_point*>(data) = d->cursor.position;
        return 0;
    case DISPIOC_SET_CURSOR_POSITION: {
        // Taken before the clamp, so the interrupt cannot read a new x with an old y.
        const spl_guard vm(IPL_VM);
        clamp_position(d, *static_cast<display_point*>(data), &d->cursor.position);
        note_changes(d, TCFB_CHANGE_POSITION);
        return 0;
    }
    case DISPIOC_GET_CURSOR_MAX:
        *static_cast<display_size*>(data) = {d->cursor_max, d->cursor_max};
        return 0;
    case DISPIOC_SET_CURSOR:
        return set_cursor(d, *static_cast<display_cursor*>(data));
    case DISPIOC_SET_MODE:
        set_mode(d, *static_cast<screen_mode*>(data), flags, l);
        return 0;
    case DISPIOC_GET_FBINFO:
        // With no screen the request goes on to the board's own hook below.
        if (d->screen)
            return wsdisplayio_get_fbinfo(d->screen, static_cast<display_fbinfo*>(data));
        break;
    default:
        break;
    }
    return d->ops->request ? d->ops->request(d, cmd, data, flags, l) : EPASSON;
}

// A plain array cannot be initialised from a std::array, so the macros spell out its elements: S64
// makes eight groups of eight, and four of those fill the 256 places.
const uint8_t bt459_shuffle[256] = {
#define S(i) shuffle_table[i]
#define S8(i) S(i), S(i + 1), S(i + 2), S(i + 3), S(i + 4), S(i + 5), S(i + 6), S(i + 7)
#define S64(i) S8(i), S8(i + 8), S8(i + 16), S8(i + 24), S8(i + 32), S8(i + 40), S8(i + 48), S8(i + 56)
    S64(0),
    S64(64),
    S64(128),
    S64(192),
};
#undef S64
#undef S8
#undef S

// Each byte with its bits in the other order, for the cursor chip pair.
static constexpr const std::array<uint8_t, 256>& flip = flip_table;

bool tcfb_match(const void* aux, const char* const* names, size_t count)
{
    // The comparison runs over TC_ROM_LLEN characters, padding included, so a name in the list
    // needs the same trailing blanks as the module's.
    const char* module_name = static_cast<const tc_child_args*>(aux)->name;
    for (size_t i = 0; i < count; i++)
        if (strncmp(module_name, names[i], TC_ROM_LLEN) == 0)
            return true;
    return false;
}

int tcfb_cnattach(vaddr_t slot, const tcfb_model* model)
{
    rasops_screen* ri = model->console_screen;
    ri->hw = reinterpret_cast<void*>(slot);
    common_init(ri, model, true);
    cell_attr attr = 0;
    if (ri->ops.allocattr)
        (void)ri->ops.allocattr(ri, 0, 0, 0, &attr);
    // The slot recorded below is how tcfb_attach later recognises the console's board and avoids
    // setting it up again.
    wsdisplay_cnattach(model->std_screen, ri, 0, 0, attr);
    *model->console_address = slot;
    return 0;
}

void tcfb_attach(device* parent, device* self, void* aux, const tcfb_model* model)
{
    const auto* args = static_cast<const tc_child_args*>(aux);
    auto* sc = device_private<tcfb_softc>(self);
    sc->dev = self;
    sc->model = model;
    sc->slot = args->address;
    const bool console = args->address == *model->console_address;
    // The console is already in use, and common_init would clear its picture, so its screen is
    // taken over as it stands. Counting it as in use makes tcfb_alloc_screen refuse another.
    if (console) {
        sc->screen = model->console_screen;
        sc->screen->flags &= ~RI_NO_AUTO;
        sc->screens_in_use = 1;
    } else {
        // Zeroed memory matters: find_font leaves the font pointer alone on failure, and
        // common_init then tests it for null.
        sc->screen = static_cast<rasops_screen*>(kmem_zalloc(sizeof(rasops_screen), KM_SLEEP));
        sc->screen->hw = reinterpret_cast<void*>(sc->slot);
        common_init(sc->screen, model, false);
    }
    aprint_normal(model->attach_format, sc->screen->width, sc->screen->height, sc->screen->depth);

    tcfb_display& d = sc->display;
    // Members not named here become zero, so the board starts unblanked, with the cursor off and
    // no changes noted.
    d = {
        .ops = &family_ops,
        .board = sc,
        .type = model->type,
        .info = {.height = uint32_t(sc->screen->height),
                 .width = uint32_t(sc->screen->width),
                 .depth = uint32_t(sc->screen->depth),
                 .cmap_size = model->cmap_size},
        .cursor_max = TCFB_CURSOR_MAX,
        .mono_cursor = model->cmap_size == 0,
        .at_once = model->at_once,
        .screen = sc->screen,
    };
    // No change is noted with this, since a set-up such as bt459_setup has already written the
    // same rasops_cmap into the chip.
    if (model->cmap_size)
        tcfb_display_reset_colours(&d);
    d.cursor.offset_x = model->cursor_offset_x;
    d.cursor.offset_y = model->cursor_offset_y;

    // The display record has to be complete by now, because tcfb_intr reads it. The board's own
    // interrupt is turned on only once the handler is in place.
    tc_intr_establish(parent, args->cookie, IPL_VM, model->intr, sc);
    if (model->enable_interrupt)
        model->enable_interrupt(sc->slot);

    wsemuldisplay_attach_args display = {
        .console = console,
        .screens = model->screens,
        .ops = model->ops,
        .cookie = sc,
    };
    config_found(self, &display, wsemuldisplaydevprint, {.iattr = "wsemuldisplaydev"});
}

int tcfb_intr(void* arg)
{
    auto* sc = static_cast<tcfb_softc*>(arg);
    const tcfb_model& model = *sc->model;
    // The two calls bracket the chip writes, so a board can hold its interrupt off meanwhile: tfb
    // clears its enable bit on the first and sets it on the second.
    model.acknowledge(sc->slot, false);
    family_apply(&sc->display);
    model.acknowledge(sc->slot, true);
    return 1;
}

int tcfb_ioctl(void* cookie, void*, ioctl_word cmd, void* data, int flags, lwp* l)
{
    return tcfb_display_request(&static_cast<tcfb_softc*>(cookie)->display, cmd, data, flags, l);
}

paddr_t tcfb_mmap(void* cookie, void*, off_t offset, int)
{
    auto* sc = static_cast<tcfb_softc*>(cookie);
    if (offset < 0 || uint64_t(offset) >= sc->model->mmap_size)
        return paddr_t(-1);
    // The result is a page number, not an address. With tfb's model, offset 0x1000 means the
    // slot's physical address plus 0x200000 plus 0x1000, and 0x1fffff is the last offset accepted.
    return atop(mips_kseg_to_phys(sc->slot) + sc->model->mmap_offset + paddr_t(offset));
}

int tcfb_alloc_single(rasops_screen* ri, int* in_use, void** cookie, unsigned* column, unsigned* row,
                      cell_attr* attr)
{
    // For the console's board the count starts at 1 and stays there, since tcfb_free_single panics
    // on that screen; every request for another gets ENOMEM.
    if (*in_use > 0)
        return ENOMEM;
    *cookie = ri;
    *column = *row = 0;
    cell_attr a = 0;
    if (ri->ops.allocattr)
        (void)ri->ops.allocattr(ri, 0, 0, 0, &a);
    *attr = a;
    ++*in_use;
    return 0;
}

int tcfb_alloc_screen(void* cookie, const screen_type*, void** screen, unsigned* column, unsigned* row,
                      cell_attr* attr)
{
    auto* sc = static_cast<tcfb_softc*>(cookie);
    return tcfb_alloc_single(sc->screen, &sc->screens_in_use, screen, column, row, attr);
}

void tcfb_free_screen(void* cookie, void* screen)
{
    auto* sc = static_cast<tcfb_softc*>(cookie);
    tcfb_free_single(sc->model->name, sc->model->console_screen, screen, &sc->screens_in_use);
}

void tcfb_free_single(const char* driver, const void* console, void* screen, int* in_use)
{
    if (screen == console)
        panic("%s_free_screen: console", driver);
    // Only the count falls. The record and its picture stay with the board, ready for the next
    // tcfb_alloc_single.
    --*in_use;
}

// With a single screen there is nothing to switch, so it reports success at once and does not call
// the callback.
int tcfb_show_screen(void*, void*, bool, switch_callback, void*) { return 0; }

// The Bt459

namespace {

constexpr uint32_t BT_ADDRESS_LOW = 0x0, BT_ADDRESS_HIGH = 0x4, BT_REGISTER = 0x8, BT_CMAP = 0xc;
constexpr uint16_t BT459_COMMAND_0 = 0x0201, BT459_CURSOR_COMMAND = 0x0300, BT459_CURSOR_X = 0x0301,
                   BT459_CURSOR_RAM = 0x0400, BT459_CURSOR_COLOR_1 = 0x0181;
constexpr uint8_t BT459_CURSOR_ON = 0xc0;
// The cursor memory holds 64 rows of 64 pixels at two bits each: 16 bytes a row, 1024 in all.
constexpr size_t CURSOR_RAM_BYTES = 1024, CURSOR_ROW_RAM_BYTES = 16;

void bt_select(vaddr_t chip, uint16_t address, uint32_t lanes = 1)
{
    // Address 0x0301 goes out as 0x01 and then 0x03. The chip advances the address with each data
    // write, which is why callers select once and then send a whole run.
    put(chip + BT_ADDRESS_LOW, (address & 0xff) * lanes);
    put(chip + BT_ADDRESS_HIGH, (address >> 8) * lanes);
}

} // namespace

void bt459_setup(vaddr_t chip)
{
    static constexpr uint8_t command[] = {0x40, 0, 0xc0, 0xff, 0, 0, 0, 0, 0, 0, 0};
    bt_select(chip, BT459_COMMAND_0);
    for (uint8_t v : command)
        put(chip + BT_REGISTER, v);
    // Zeros from the cursor command onwards keep the cursor off while its memory is filled below.
    bt_select(chip, BT459_CURSOR_COMMAND);
    for (int i = 0; i < 13; i++)
        put(chip + BT_REGISTER, 0);
    bt_select(chip, 0);
    for (uint8_t v : rasops_cmap)
        put(chip + BT_CMAP, v);
    bt_select(chip, BT459_CURSOR_RAM);
    for (size_t i = 0; i < CURSOR_RAM_BYTES; i++)
        put(chip + BT_REGISTER, 0xff);
    static constexpr uint8_t colours[] = {0xff, 0xff, 0xff, 0, 0, 0, 0xff, 0xff, 0xff};
    bt_select(chip, BT459_CURSOR_COLOR_1);
    for (uint8_t v : colours)
        put(chip + BT_REGISTER, v);
}

void bt459_apply(tcfb_softc* sc, vaddr_t chip)
{
    const tcfb_display& d = sc->display;
    const unsigned changes = d.changes;
    const tcfb_cursor& c = d.cursor;
    if (changes & TCFB_CHANGE_CURSOR_ON) {
        bt_select(chip, BT459_CURSOR_COMMAND);
        put(chip + BT_REGISTER, d.cursor_enabled ? BT459_CURSOR_ON : 0);
    }
    // A new hot spot shifts the shape against the pointer, so it needs the same position write as
    // a move.
    if (changes & (TCFB_CHANGE_POSITION | TCFB_CHANGE_HOT_SPOT)) {
        const int x = c.position.x + c.offset_x - c.hot_spot.x, y = c.position.y + c.offset_y - c.hot_spot.y;
        bt_select(chip, BT459_CURSOR_X);
        // The sum can be negative. Conversion to unsigned keeps the two's complement bits, so -5
        // goes out as 0xfb and then 0xff.
        put(chip + BT_REGISTER, uint32_t(x) & 0xff);
        put(chip + BT_REGISTER, (uint32_t(x) >> 8) & 0xff);
        put(chip + BT_REGISTER, uint32_t(y) & 0xff);
        put(chip + BT_REGISTER, (uint32_t(y) >> 8) & 0xff);
    }
    if (changes & TCFB_CHANGE_CURSOR_COLORS) {
        bt_select(chip, BT459_CURSOR_COLOR_1);
        for (int entry : {1, 0}) {
            put(chip + BT_REGISTER, c.red[entry]);
            put(chip + BT_REGISTER, c.green[entry]);
            put(chip + BT_REGISTER, c.blue[entry]);
        }
    }
    if (changes & TCFB_CHANGE_SHAPE) {
        bt_select(chip, BT459_CURSOR_RAM);
        const size_t row_bytes = cursor_row_bytes(c.size.x);
        size_t written = 0;
        for (unsigned y = 0; y < c.size.y; y++) {
            for (size_t i = 0; i < row_bytes; i++) {
                const uint8_t image = c.image[y * row_bytes + i], mask = c.mask[y * row_bytes + i];
                // Drops image bits outside the mask, so the chip is never given a visible pixel
                // that the mask leaves out.
                const uint8_t visible = image & mask;
                // Eight pixels become two bytes of cursor memory, the low four first. Image 0x03
                // with mask 0x07 looks up 0x73, giving 0xf8, and then 0x00 for the empty upper
                // half.
                put(chip + BT_REGISTER, bt459_shuffle[(mask & 0xf) << 4 | (visible & 0xf)]);
                put(chip + BT_REGISTER, bt459_shuffle[(mask >> 4) << 4 | (visible >> 4)]);
            }
            // A row in the chip is always 64 pixels wide. A shape up to 32 wide has filled 8
            // bytes, and 8 zeros follow so that the next row starts in its own place.
            for (size_t i = 2 * row_bytes; i < CURSOR_ROW_RAM_BYTES; i++)
                put(chip + BT_REGISTER, 0);
            written += CURSOR_ROW_RAM_BYTES;
        }
        // Blanks the rows below the shape: after 16 rows 256 bytes are written and 768 zeros
        // follow, so nothing of a taller former shape stays.
        for (; written < CURSOR_RAM_BYTES; written++)
            put(chip + BT_REGISTER, 0);
    }
    if (changes & TCFB_CHANGE_CMAP) {
        bt_select(chip, 0);
        for (unsigned i = 0; i < CMAP_ENTRIES; i++) {
            put(chip + BT_CMAP, d.red[i]);
            put(chip + BT_CMAP, d.green[i]);
            put(chip + BT_CMAP, d.blue[i]);
        }
    }
}

// The cursor chip pair, one chip on each byte lane

namespace {

// Multiplying a byte by this puts it on both lanes, 0xc9 becoming 0xc9c9. The value must fit in
// eight bits, or it would spill into the other chip's lane.
constexpr uint32_t BOTH = 0x0101;
constexpr uint32_t PAIR_ADDRESS_LOW = 0x0, PAIR_ADDRESS_HIGH = 0x4, PAIR_RAM = 0x8, PAIR_REGISTER = 0xc;
constexpr uint32_t PAIR_CURSOR_ON = 0x4444, PAIR_CURSOR_OFF = 0x0404;
// Each word gives each chip one byte, eight pixels of its plane, so 64 rows of 8 words make 512.
constexpr size_t PAIR_RAM_WORDS = 512, PAIR_ROW_WORDS = 8;

void pair_select(vaddr_t chip, uint16_t address)
{
    put(chip + PAIR_ADDRESS_LOW, (address & 0xff) * BOTH);
    put(chip + PAIR_ADDRESS_HIGH, (address >> 8) * BOTH);
}

} // namespace

void bt431_setup(vaddr_t chip)
{
    pair_select(chip, 0);
    put(chip + PAIR_REGISTER, PAIR_CURSOR_OFF);
    for (int i = 0; i < 12; i++)
        put(chip + PAIR_REGISTER, 0);
    // The register writes have moved the address on, so it goes back to 0 before the cursor memory
    // is filled.
    pair_select(chip, 0);
    for (size_t i = 0; i < PAIR_RAM_WORDS; i++)
        put(chip + PAIR_RAM, 0);
}

void bt431_apply_cursor(tcfb_softc* sc, vaddr_t chip, bool image_high)
{
    // Cursor colours are not handled here; the board's own apply has to write them into its colour
    // chip, as tfb's does.
    const tcfb_display& d = sc->display;
    const unsigned changes = d.changes;
    const tcfb_cursor& c = d.cursor;
    if (changes & TCFB_CHANGE_CURSOR_ON) {
        pair_select(chip, 0);
        put(chip + PAIR_REGISTER, d.cursor_enabled ? PAIR_CURSOR_ON : PAIR_CURSOR_OFF);
    }
    if (changes & (TCFB_CHANGE_POSITION | TCFB_CHANGE_HOT_SPOT)) {
        // With tfb's offsets of 360 and 36, position (100, 50) and hot spot (3, 4), x is 457, sent
        // as 0xc9 and 0x01, and y is 82, sent as 0x52 and 0.
        const int x = c.position.x + c.offset_x - c.hot_spot.x, y = c.position.y + c.offset_y - c.hot_spot.y;
        // Selects register 1 in both chips, just past the command register at 0.
        put(chip + PAIR_ADDRESS_LOW, BOTH);
        put(chip + PAIR_ADDRESS_HIGH, 0);
        put(chip + PAIR_REGISTER, (uint32_t(x) & 0xff) * BOTH);
        put(chip + PAIR_REGISTER, ((uint32_t(x) >> 8) & 0xff) * BOTH);
        put(chip + PAIR_REGISTER, (uint32_t(y) & 0xff) * BOTH);
        put(chip + PAIR_REGISTER, ((uint32_t(y) >> 8) & 0xff) * BOTH);
    }
    if (changes & TCFB_CHANGE_SHAPE) {
        pair_select(chip, 0);
        const size_t row_bytes = cursor_row_bytes(c.size.x);
        size_t written = 0;
        for (unsigned y = 0; y < c.size.y; y++) {
            for (size_t i = 0; i < row_bytes; i++) {
                const uint8_t mask = c.mask[y * row_bytes + i], visible = c.image[y * row_bytes + i] & mask;
                // One word carries a byte of each plane, and `image_high` says which lane the
                // image takes. Image 0x03 and mask 0x07 flip to 0xc0 and 0xe0, giving 0xc0e0 with
                // it set and 0xe0c0 without.
                const uint32_t word = image_high ? uint32_t(flip[visible]) << 8 | flip[mask]
                                                 : uint32_t(flip[mask]) << 8 | flip[visible];
                put(chip + PAIR_RAM, word);
            }
            // A shape with 4-byte rows fills half of the chip's row; the zeros keep the following
            // row aligned.
            for (size_t i = row_bytes; i < PAIR_ROW_WORDS; i++)
                put(chip + PAIR_RAM, 0);
            written += PAIR_ROW_WORDS;
        }
        for (; written < PAIR_RAM_WORDS; written++)
            put(chip + PAIR_RAM, 0);
    }
}

// The keyboard and the mouse on the DC7085. They catch their lines' bytes in the receive interrupt.
#include "arch/mips/cpu.h"
#include "dev/dec/dz.h"
#include "dev/dec/lk201.h"
#include "dev/dec/vsxxx.h"
#include "kern/alloc/kmem.h"
#include "kern/device/device.h"
#include "kern/log/printf.h"

// Static because the console's keyboard is set up before its device attaches; dzkbd_attach() then
// goes on with the same record.
static lk201_kbd_state dzkbd_console_internal;

static void dz_sendchar(void* line, uint8_t byte) { dzputc(static_cast<dz_line*>(line), byte); }

static int dz_input_match(device_t, cfdata* entry, void* aux)
{
    const int wanted = entry->locators[0];
    // An exact locator scores 2 and a wildcard 1, so an entry that names this line beats one that
    // takes any; another line's number gives 0.
    return wanted == static_cast<const dz_child_args*>(aux)->line->number ? 2 : wanted == LOCATOR_ANY;
}

static void catch_line(dz_line* line, int (*catcher)(void*, int), void* arg)
{
    // The receive interrupt may call the catcher as soon as it is set, so its argument has to be
    // stored first. The barrier stops the compiler from swapping the two.
    line->catcher_arg = arg;
    compiler_barrier();
    line->catcher = catcher;
}

// The keyboard

static void dzkbd_cngetc(void* cookie, wsevent_type* type, int* code)
{
    auto* state = static_cast<lk201_kbd_state*>(cookie);
    // Polls on, since some bytes yield no event. With `several` false the decoder never asks for
    // the same byte again, so each is decoded just once.
    while (lk201_decode(state, false, dzgetc(static_cast<dz_line*>(state->line)), type, code) ==
           LK201_NO_EVENT)
        continue;
}

static constexpr wskbd_consops dzkbd_consops = {.getc = dzkbd_cngetc, .pollc = [](void*, int) {}};

int dzkbd_cnattach(dz_line* line)
{
    // lk201_init() sends at once, so these two must be set before it; with a null line the bytes
    // go out polled.
    dzkbd_console_internal.send = dz_sendchar;
    dzkbd_console_internal.line = line;
    lk201_init(&dzkbd_console_internal);
    wskbd_cnattach(&dzkbd_consops, &dzkbd_console_internal, &lkkbd_keymapdata);
    return 0;
}

static int dzkbd_input(void* sc, int byte)
{
    lk201_input(static_cast<lk201_device*>(sc), byte);
    return 1;
}

static void dzkbd_attach(device_t, device_t self, void* aux)
{
    constexpr int SETTLE_MICROSECONDS = 100'000;
    const auto* args = static_cast<const dz_child_args*>(aux);
    auto* sc = device_private<lk201_device>(self);
    sc->state = args->is_console ? &dzkbd_console_internal : kmem_new<lk201_kbd_state>();
    sc->state->send = dz_sendchar;
    sc->state->line = args->line;
    catch_line(args->line, dzkbd_input, sc);
    aprint_normal("\n");
    // The console's keyboard was initialised by dzkbd_cnattach(). Any other is set up only now,
    // with the catcher in place to pass on its answers.
    if (!args->is_console) {
        delay(SETTLE_MICROSECONDS);
        lk201_init(sc->state);
    }
    lk201_attach_keyboard(self, args->is_console);
}

constinit cfattach dzkbd_ca = {
    .name = "dzkbd",
    .private_size = sizeof(lk201_device),
    .match = dz_input_match,
    .attach = dzkbd_attach,
    .child_detached = lk201_child_detached,
};

// The mouse

static int dzms_input(void* sc, int byte)
{
    vsxxx_input(static_cast<vsxxx_mouse*>(sc), byte);
    return 1;
}

static void dzms_attach(device_t, device_t self, void* aux)
{
    dz_line* line = static_cast<const dz_child_args*>(aux)->line;
    auto* sc = device_private<vsxxx_mouse>(self);
    sc->send = dz_sendchar;
    sc->line = line;
    sc->wait_message = "dzmsopen";
    // What vsxxx_input() and vsxxx_enable() need from this driver is filled in before the line's
    // bytes are caught.
    catch_line(line, dzms_input, sc);
    aprint_normal("\n");
    vsxxx_attach_mouse(self);
}

constinit cfattach dzms_ca = {
    .name = "dzms",
    .private_size = sizeof(vsxxx_mouse),
    .match = dz_input_match,
    .attach = dzms_attach,
    .child_detached = vsxxx_child_detached,
};

// Requests to a keyboard.
#include "arch/mips/copy.h"
#include "arch/mips/intr.h"
#include "dev/wscons/keyboard_state.h"
#include "kern/alloc/kmem.h"
#include "kern/device/device.h"
#include "kern/fd/file.h"
#include "kern/proc/lwp.h"
#include "kern/security/kauth.h"
#include "kern/time/time.h"

kbd_bell_params wskbd_default_bell_data = {.which = KBD_BELL_ALL, .pitch = 1500, .period = 100, .volume = 50};
kbd_repeat_params wskbd_default_keyrepeat_data = {
    .which = KBD_REPEAT_ALL, .first_delay = 400, .next_delay = 100};

// What is given, and for the rest what there was.
static kbd_bell_params merged(const kbd_bell_params& given, const kbd_bell_params& old)
{
    return {KBD_BELL_ALL, (given.which & KBD_BELL_PITCH ? given : old).pitch,
            (given.which & KBD_BELL_PERIOD ? given : old).period,
            (given.which & KBD_BELL_VOLUME ? given : old).volume};
}

static kbd_repeat_params merged(const kbd_repeat_params& given, const kbd_repeat_params& old)
{
    return {KBD_REPEAT_ALL, (given.which & KBD_REPEAT_FIRST ? given : old).first_delay,
            (given.which & KBD_REPEAT_NEXT ? given : old).next_delay};
}

static int set_params(kbd_bell_params* params, const void* data)
{
    *params = merged(*static_cast<const kbd_bell_params*>(data), *params);
    return 0;
}

// A repeat that is on must wait at least a tick, before the first repeat and between the others.
static int set_params(kbd_repeat_params* params, const void* data)
{
    const kbd_repeat_params wanted = merged(*static_cast<const kbd_repeat_params*>(data), *params);
    if (wanted.first_delay != 0 && (mstohz(wanted.first_delay) < 1 || mstohz(wanted.next_delay) < 1))
        return EINVAL;
    *params = wanted;
    return 0;
}

template <typename T>
static int reply(const T& value, void* data)
{
    *static_cast<T*>(data) = value;
    return 0;
}

static int ring_bell(wskbd_state* sc, kbd_bell_params bell, int flags, lwp* l)
{
    return sc->driver->ioctl(sc->cookie, KBDIOC_COMPLEX_BELL, &bell, flags, l);
}

// Keymaps

static void set_layout_code(wskbd_state* sc, uint32_t layout)
{
    sc->layout = layout;
    sc->xlate->meta_sends_escape = layout & LAYOUT_METAESC;
}

// A map is built on the side, since a key may come at any moment.
static void install_keymap(wskbd_state* sc, keymap_entry* map, int length, uint32_t layout)
{
    {
        spl_guard blocked(IPL_VM);
        std::swap(sc->map, map);
        std::swap(sc->map_length, length);
        set_layout_code(sc, layout);
    }
    kmem_delete_array(map, length);
}

// An entry at a time: the map may be replaced while a copy sleeps.
static int get_keymap(const wskbd_state* sc, kbd_keymap_request* request)
{
    uint32_t count = 0;
    for (; count < min(request->count, uint32_t(sc->map_length)); count++) {
        const keymap_entry entry = sc->map[count];
        TRY(copyout(entry, user_ptr(request->entries) + count));
    }
    request->count = count;
    return 0;
}

static int set_keymap(wskbd_state* sc, const kbd_keymap_request* request)
{
    if (request->count > KBD_MAX_KEYMAP)
        return EINVAL;
    kmem_array<keymap_entry> map(request->count);
    TRY(copyin(user_ptr(request->entries), map.data(), map.size_bytes()));
    install_keymap(sc, map.release(), request->count, (sc->layout & LAYOUT_METAESC) | LAYOUT_USER);
    return 0;
}

static int set_layout(wskbd_state* sc, uint32_t layout)
{
    if ((layout & LAYOUT_ENCODING) == LAYOUT_USER) {
        if ((sc->layout & LAYOUT_ENCODING) != LAYOUT_USER || (layout & ~(LAYOUT_ENCODING | LAYOUT_METAESC)))
            return EINVAL;
        set_layout_code(sc, layout);
        return 0;
    }
    const keymap_source source = {sc->xlate->keymap->descs, layout};
    keymap_entry* map = nullptr;
    int length = 0;
    TRY(wskbd_load_keymap(&source, &map, &length));
    install_keymap(sc, map, length, layout);
    return 0;
}

// Dispatch

static int check_access(ioctl_word cmd, int flags, lwp* l)
{
    switch (cmd) {
    case KBDIOC_BELL:
    case KBDIOC_COMPLEX_BELL:
    case KBDIOC_SET_BELL:
    case KBDIOC_SET_REPEAT:
    case KBDIOC_SET_MAP:
    case KBDIOC_SET_LAYOUT:
        return flags & FWRITE ? 0 : EACCES;
    case KBDIOC_SET_DEFAULT_BELL:
        return kauth_authorize_device(l->cred, KAUTH_DEVICE_KEYBOARD_BELL);
    case KBDIOC_SET_DEFAULT_REPEAT:
        return kauth_authorize_device(l->cred, KAUTH_DEVICE_KEYBOARD_REPEAT);
    default:
        return 0;
    }
}

int wskbd_displayioctl(device* dev, ioctl_word cmd, void* data, int flags, lwp* l)
{
    auto* sc = device_private<wskbd_state>(dev);
    const input_call call(sc);
    TRY(check_access(cmd, flags, l));
    switch (cmd) {
    case KBDIOC_BELL:
        return ring_bell(sc, sc->bell, flags, l);
    case KBDIOC_COMPLEX_BELL:
        return ring_bell(sc, merged(*static_cast<kbd_bell_params*>(data), sc->bell), flags, l);
    case KBDIOC_SET_BELL:
        return set_params(&sc->bell, data);
    case KBDIOC_GET_BELL:
        return reply(sc->bell, data);
    case KBDIOC_SET_DEFAULT_BELL:
        return set_params(&wskbd_default_bell_data, data);
    case KBDIOC_GET_DEFAULT_BELL:
        return reply(wskbd_default_bell_data, data);
    case KBDIOC_SET_REPEAT:
        return set_params(&sc->repeat, data);
    case KBDIOC_GET_REPEAT:
        return reply(sc->repeat, data);
    case KBDIOC_SET_DEFAULT_REPEAT:
        return set_params(&wskbd_default_keyrepeat_data, data);
    case KBDIOC_GET_DEFAULT_REPEAT:
        return reply(wskbd_default_keyrepeat_data, data);
    case KBDIOC_GET_MAP:
        return get_keymap(sc, static_cast<kbd_keymap_request*>(data));
    case KBDIOC_SET_MAP:
        return set_keymap(sc, static_cast<kbd_keymap_request*>(data));
    case KBDIOC_GET_LAYOUT:
        return reply(sc->layout, data);
    case KBDIOC_SET_LAYOUT:
        return set_layout(sc, *static_cast<uint32_t*>(data));
    case KBDIOC_GET_SCROLL:
    case KBDIOC_SET_SCROLL:
        return ENODEV;
    case KBDIOC_SET_VERSION:
        return wsevent_setversion(sc->own_open_queue(), *static_cast<int*>(data));
    default:
        return sc->driver->ioctl(sc->cookie, cmd, data, flags, l);
    }
}

int wskbd_do_ioctl(device* dev, ioctl_word cmd, void* data, int flags, lwp* l)
{
    const int error = wsevent_ioctl(device_private<wskbd_state>(dev)->own_open_queue(), cmd, data);
    return error != EPASSON ? error : wskbd_displayioctl(dev, cmd, data, flags, l);
}

// Input sources, and the multiplexers that gather them for one reader or one display.
//
// Membership changes in thread context. What a source's interrupt looks at, its queue and its display, are
// single words, and a queue is freed only after every source has let go of it.
#pragma once

#include "abi/wsmux.h"
#include "dev/wscons/event.h"
#include "lib/list.h"

struct device;
struct input_source;
struct wsmux_state;

using input_ioctl_fn = int (*)(device* dev, ioctl_word cmd, void* data, int flags, lwp* l);

struct input_source_ops {
    wsmux_member_type type;
    int (*mux_open)(input_source* source, wsevent_queue* queue); // takes no queue if it fails
    int (*mux_close)(input_source* source);
    input_ioctl_fn ioctl;
    input_ioctl_fn display_ioctl = nullptr;                        // those that a display passes on
    int (*set_display)(device* dev, input_source* from) = nullptr; // to that one's display, or null
};

// The head of every keyboard's, mouse's and multiplexer's record.
struct input_source {
    device* dev;
    const input_source_ops* ops;
    wsevent_queue own_queue;
    wsevent_queue* queue; // in use: its own, that of a multiplexer above it, or null
    device* display;
    wsmux_state* parent;
    list_link<input_source> siblings;

    bool opened_directly() const { return queue == &own_queue; }
    // What the source's requests about its queue reach: the queue of a multiplexer that it is in belongs to
    // that one's reader, and is none of theirs who open the member for requests only.
    wsevent_queue* own_open_queue() { return opened_directly() ? queue : nullptr; }
};

// For a device switch: the source's own queue. The close takes null, and leaves a multiplexer's queue alone.
[[nodiscard]] int input_source_open(input_source* source, lwp* l);
int input_source_close(input_source* source);

struct wsmux_state : input_source {
    list<input_source, &input_source::siblings> members;
    unsigned member_changes; // one more for each member that comes or goes
    uint32_t layout;         // of keyboards, as last set through it; or 0
};

// Multiplexers are never freed. The numbered ones are made on first use.
wsmux_state* wsmux_create(const char* name, int unit);
wsmux_state* wsmux_getmux(int number);

[[nodiscard]] int wsmux_attach_sc(wsmux_state* mux, input_source* source);
void wsmux_detach_sc(input_source* source);
int wsmux_set_display(wsmux_state* mux, device* display);

// `dev` is the multiplexer's own. The second goes to the keyboards; EPASSON if none knows the request.
[[nodiscard]] int wsmux_do_ioctl(device* dev, ioctl_word cmd, void* data, int flags, lwp* l);
[[nodiscard]] int wsmux_do_displayioctl(device* dev, ioctl_word cmd, void* data, int flags, lwp* l);

// For MUXIOC_ADD_DEVICE. ENXIO for a null source; EBUSY for one that has a multiplexer or is open.
[[nodiscard]] int wsmux_add_source(wsmux_state* mux, input_source* source);
[[nodiscard]] int wskbd_add_mux(int unit, wsmux_state* mux);
[[nodiscard]] int wsmouse_add_mux(int unit, wsmux_state* mux);
[[nodiscard]] int wsbell_add_mux(int unit, wsmux_state* mux);

int wsbelldevprint(void* aux, const char* parent_name);

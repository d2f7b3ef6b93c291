// The display on a stand-in driver: its screens, their output and input, switching, and the requests that
// need no program.
#include "abi/errno.h"
#include "abi/stat.h"
#include "abi/usl.h"
#include "arch/mips/intr.h"
#include "dev/wscons/emul.h"
#include "kern/device/device.h"
#include "kern/device/devsw.h"
#include "kern/fd/file.h"
#include "kern/log/printf.h"
#include "kern/proc/lwp.h"
#include "kern/proc/proc.h"
#include "kern/signal/signal.h"
#include "kern/sync/sleepq.h"
#include "kern/time/time.h"
#include "kern/tty/tty.h"
#include "kernel_test.h"
#include "lib/string.h"
#include "libprop/proplib.h"
#include "stand_in_display.h"
#include "test_thread.h"

static dev_t node(const wsdisplay_state* sc, unsigned index)
{
    return makedev(cdevsw_lookup_major(&wsdisplay_cdevsw), device_unit(sc->dev) * DISPLAY_MINORS + index);
}

static int open_node(const wsdisplay_state* sc, unsigned index)
{
    return wsdisplay_cdevsw.open(node(sc, index), FREAD | FWRITE, S_IFCHR, curlwp);
}

static void close_node(const wsdisplay_state* sc, unsigned index)
{
    (void)wsdisplay_cdevsw.close(node(sc, index), FREAD | FWRITE, S_IFCHR, curlwp);
}

static void put(tty* tp, const char* text)
{
    ttylock();
    (void)b_to_q(text, int(strlen(text)), &tp->outq);
    tp->oproc(tp);
    ttyunlock();
}

static int request(wsdisplay_state* sc, unsigned index, ioctl_word cmd, int value)
{
    return wsdisplayioctl(node(sc, index), cmd, &value, FREAD | FWRITE, curlwp);
}

static bool row_is(const display_screen* screen, unsigned row, const char* text)
{
    const char* got = grid_row(stand_in_grid(screen), row);
    if (strncmp(got, text, strlen(text)) == 0)
        return true;
    printf("row %u is \"%s\", not \"%s\"\n", row, got, text);
    return false;
}

KERNEL_TEST(screens_are_made_and_removed)
{
    wsdisplay_state* sc = stand_in_attach();
    CHECK(sc && !sc->focus);
    CHECK_EQ(open_node(sc, 0), ENXIO);
    CHECK_EQ(open_node(sc, 8), ENXIO);
    CHECK_EQ(open_node(sc, DISPLAY_CONTROL_MINOR), 0);
    close_node(sc, DISPLAY_CONTROL_MINOR);

    CHECK_EQ(wsdisplay_addscreen(sc, 0, "nosuch", nullptr), ENXIO);
    CHECK_EQ(wsdisplay_addscreen(sc, 0, nullptr, "nosuch"), ENXIO);
    CHECK(!sc->screen[0] && stand_in.screens_alloced == stand_in.screens_freed);
    CHECK_EQ(wsdisplay_addscreen(sc, 0, nullptr, nullptr), 0);
    CHECK(sc->focus == sc->screen[0] && sc->focus_index == 0 && stand_in.shown == stand_in_grid(sc->focus));
    CHECK_EQ(wsdisplay_addscreen(sc, 1, "grid", "dumb"), 0);
    CHECK(sc->focus_index == 0 && sc->screen[1]->config->emulation == &wsemul_dumb_ops);
    CHECK_EQ(wsdisplay_addscreen(sc, 2, "blind", nullptr), 0);
    CHECK(sc->screen[2]->graphics() && !sc->screen[2]->config->emulation);

    display_add_screen add = {.index = 8, .type = nullptr, .emulation = nullptr};
    const dev_t control = node(sc, DISPLAY_CONTROL_MINOR);
    CHECK_EQ(wsdisplayioctl(control, DISPIOC_ADD_SCREEN, &add, FWRITE, curlwp), EINVAL);
    add.index = 0;
    CHECK_EQ(wsdisplayioctl(control, DISPIOC_ADD_SCREEN, &add, FWRITE, curlwp), EBUSY);
    add.index = 3;
    CHECK_EQ(wsdisplayioctl(control, DISPIOC_ADD_SCREEN, &add, FWRITE, curlwp), 0);
    display_delete_screen del = {.index = 3, .flags = 0};
    CHECK_EQ(open_node(sc, 3), 0);
    CHECK_EQ(wsdisplayioctl(control, DISPIOC_DELETE_SCREEN, &del, FWRITE, curlwp), EBUSY);
    del.flags = DISPLAY_DELETE_FORCE;
    CHECK_EQ(wsdisplayioctl(control, DISPIOC_DELETE_SCREEN, &del, FWRITE, curlwp), 0);
    CHECK(!sc->screen[3]);

    // Two adds of one slot that both sleep in the driver: the later finds the slot taken, and the screen it
    // made is given back.
    const unsigned in_use = stand_in.screens_alloced - stand_in.screens_freed;
    int answers[2] = {-1, -1};
    const auto add_it = [&] { return wsdisplayioctl(control, DISPIOC_ADD_SCREEN, &add, FWRITE, curlwp); };
    stand_in.alloc_sleep = 2;
    {
        test_thread first([&] { answers[0] = add_it(); });
        test_thread second([&] { answers[1] = add_it(); });
        settle(6);
    }
    stand_in.alloc_sleep = 0;
    CHECK(answers[0] == 0 || answers[1] == 0);
    CHECK_EQ(answers[0] + answers[1], EBUSY);
    CHECK_EQ(stand_in.screens_alloced - stand_in.screens_freed, in_use + 1);
    CHECK_EQ(wsdisplay_delscreen(sc, 3, 0), 0);
    CHECK_EQ(wsdisplay_delscreen(sc, 9, 0), EINVAL);
    CHECK_EQ(wsdisplay_delscreen(sc, 3, 0), ENXIO);
    CHECK_EQ(wsdisplayioctl(control, DISPIOC_RESERVED_87, &add, FWRITE, curlwp), EPASSON);
}

KERNEL_TEST(screens_show_what_is_written)
{
    wsdisplay_state* sc = stand_in_attach();
    CHECK(sc && sc->screen[0]);
    display_screen* screen = sc->screen[0];
    CHECK_EQ(open_node(sc, 0), 0);
    tty* tp = screen->terminal;
    CHECK(tp->winsize.rows == 5 && tp->winsize.columns == 20);
    put(tp, "hi\n\033[1;5Hthere");
    CHECK(row_is(screen, 0, "hi..there") && tp->outq.count == 0);

    // Mapped: output goes nowhere, and the frame buffer may be mapped.
    CHECK_EQ(wsdisplay_cdevsw.mmap(node(sc, 0), 0, 0), paddr_t(-1));
    const unsigned asked = stand_in.mode_requests;
    CHECK_EQ(request(sc, 0, DISPIOC_SET_MODE, SCREEN_MODE_DUMB), 0);
    CHECK_EQ(request(sc, 0, DISPIOC_SET_MODE, SCREEN_MODE_MAPPED), 0);
    CHECK_EQ(stand_in.mode_requests, asked + 2);
    int mode = -1;
    CHECK_EQ(wsdisplayioctl(node(sc, 0), DISPIOC_GET_MODE, &mode, FREAD, curlwp), 0);
    CHECK_EQ(mode, SCREEN_MODE_MAPPED);
    put(tp, "\033[2Jgone");
    CHECK(row_is(screen, 0, "hi..there") && tp->outq.count == 0);
    CHECK_EQ(wsdisplay_cdevsw.mmap(node(sc, 0), 4096, 0), paddr_t(0x1000000 + 4096));
    CHECK_EQ(request(sc, 0, DISPIOC_SET_MODE, 3), EINVAL);
    CHECK_EQ(request(sc, 2, DISPIOC_SET_MODE, SCREEN_MODE_TEXT), EINVAL); // it has no emulation
    CHECK_EQ(request(sc, 0, DISPIOC_RESERVED_89, 0), ENODEV);
    CHECK_EQ(request(sc, 0, DISPIOC_SET_MODE, SCREEN_MODE_TEXT), 0);

    // Held output waits for the key to be let go.
    wsdisplay_kbdholdscreen(sc->dev, true);
    put(tp, "ab");
    CHECK_EQ(tp->outq.count, 2);
    wsdisplay_kbdholdscreen(sc->dev, false);
    kpause("held", false, 2, nullptr);
    CHECK(tp->outq.count == 0 && row_is(screen, 0, "hi..thereab"));

    // Keys: a character directly, a cursor key as its sequence; both echoed.
    const int before = tp->rawq.count;
    wsdisplay_kbdinput(sc->dev, 'A');
    wsdisplay_kbdinput(sc->dev, 0xf297);
    CHECK_EQ(tp->rawq.count, before + 4);

    // The close key hangs the screen up at once; the device nodes are revoked later, in a thread.
    {
        spl_guard blocked(IPL_HIGH);
        wsdisplay_reset(sc->dev, WSDISPLAY_RESET_CLOSE);
        CHECK(!tp->is(tty::CARRIER) && sc->revoke_queued);
    }
    kpause("revoke", false, 2, nullptr);
    CHECK(!sc->revoke_queued && sc->revoke_pending == 0);

    // The last close resets the emulation, even out of graphics mode.
    CHECK_EQ(request(sc, 0, DISPIOC_SET_MODE, SCREEN_MODE_MAPPED), 0);
    close_node(sc, 0);
    CHECK(!screen->graphics() && !(screen->flags & display_screen::OPEN));
}

static unsigned queued_events(const wsdisplay_state* sc)
{
    return (sc->status_queue.put - sc->status_queue.get) % WSEVENT_SLOTS;
}

KERNEL_TEST(screens_are_switched)
{
    wsdisplay_state* sc = stand_in_attach();
    CHECK(sc && sc->focus_index == 0 && sc->screen[1] && sc->screen[2]);
    CHECK_EQ(open_node(sc, DISPLAY_STATUS_MINOR), 0);
    CHECK_EQ(wsdisplay_switch(sc->dev, 1, false), 0);
    CHECK(sc->focus == sc->screen[1] && stand_in.shown == stand_in_grid(sc->screen[1]));
    CHECK_EQ(wsdisplay_switch(sc->dev, 1, false), 0);
    CHECK_EQ(queued_events(sc), 2);
    CHECK_EQ(wsdisplay_switch(sc->dev, 8, false), EINVAL);
    CHECK_EQ(wsdisplay_switch(sc->dev, 5, false), ENXIO);

    int active = -2;
    CHECK_EQ(
        wsdisplayioctl(node(sc, DISPLAY_STATUS_MINOR), DISPIOC_GET_ACTIVE_SCREEN, &active, FREAD, curlwp), 0);
    CHECK_EQ(active, 1);
    CHECK_EQ(wsdisplayioctl(node(sc, DISPLAY_STATUS_MINOR), DISPIOC_GET_MODE, &active, FREAD, curlwp),
             EPASSON);

    // A mapped screen without an owner cannot be left.
    CHECK_EQ(wsdisplay_switch(sc->dev, 2, false), 0);
    CHECK_EQ(wsdisplay_switch(sc->dev, 0, false), EBUSY);
    CHECK_EQ(sc->focus_index, 2);
    CHECK_EQ(wsdisplay_delscreen(sc, 2, 0), 0);
    CHECK(!sc->focus);
    CHECK_EQ(wsdisplay_switch(sc->dev, 0, false), 0);

    // The driver fails for the new screen: back to the old one. For both: nothing is shown.
    stand_in.show_error = EIO;
    stand_in.fail_for[0] = stand_in_grid(sc->screen[1]);
    CHECK_EQ(wsdisplay_switch(sc->dev, 1, false), 0);
    CHECK(sc->focus_index == 0 && stand_in.shown == stand_in_grid(sc->screen[0]));
    // Whoever waits for no screen to be shown is told.
    stand_in.fail_for[0] = stand_in_grid(sc->screen[1]);
    stand_in.fail_for[1] = stand_in_grid(sc->screen[0]);
    int waited = -1, switched = -1;
    bool told = false;
    {
        test_thread waiter([&] { waited = wsscreen_switchwait(sc, SCREEN_NONE); });
        settle();
        switched = wsdisplay_switch(sc->dev, 1, false);
        settle();
        told = waited == 0;
        wakeup(sc); // else the waiter would never end
    }
    CHECK_EQ(switched, EIO);
    CHECK(!sc->focus && !(sc->flags & wsdisplay_state::SWITCH_PENDING));
    CHECK(told);

    // A driver that answers later holds off other switches until it does.
    stand_in.answer_later = true;
    CHECK_EQ(wsdisplay_switch(sc->dev, 0, true), 0);
    CHECK(!sc->focus && (sc->flags & wsdisplay_state::SWITCH_PENDING));
    CHECK_EQ(wsdisplay_switch(sc->dev, 1, true), EBUSY);
    stand_in.answer_later = false;
    stand_in.later(stand_in.later_arg, 0, true);
    CHECK(sc->focus_index == 0 && !(sc->flags & wsdisplay_state::SWITCH_PENDING));

    // The virtual-terminal requests count from 1.
    CHECK_EQ(request(sc, DISPLAY_CONTROL_MINOR, VTIOC_ACTIVATE, 0), EINVAL);
    CHECK_EQ(request(sc, DISPLAY_CONTROL_MINOR, VTIOC_ACTIVATE, 2), 0);
    CHECK_EQ(sc->focus_index, 1);
    CHECK_EQ(wsdisplayioctl(node(sc, 0), VTIOC_GET_ACTIVE, &active, FREAD, curlwp), 0);
    CHECK_EQ(active, 2);
    CHECK_EQ(request(sc, DISPLAY_CONTROL_MINOR, VTIOC_WAIT_ACTIVE, 2), 0);
    CHECK_EQ(open_node(sc, 1), 0);
    usl_state state = {};
    CHECK_EQ(wsdisplayioctl(node(sc, 0), VTIOC_GET_STATE, &state, FREAD, curlwp), 0);
    CHECK(state.active == 2 && state.open == 0x4);
    CHECK_EQ(wsdisplayioctl(node(sc, 0), VTIOC_OPEN_QUERY, &active, FREAD, curlwp), 0);
    CHECK_EQ(active, 1);
    close_node(sc, 1);
    close_node(sc, DISPLAY_STATUS_MINOR);
}

static int release(wsdisplay_state* sc, display_screen* screen, int answer)
{
    return wsdisplay_usl_ioctl2(sc, screen, VTIOC_RELEASE_DISPLAY, &answer, 0, curlwp);
}

// The owner of screen 1 takes part in every switch away from it and back; it never gets a signal here.
KERNEL_TEST(process_mode_switching)
{
    wsdisplay_state* sc = stand_in_attach();
    CHECK(sc && sc->focus_index == 1);
    display_screen* owned = sc->screen[1];
    usl_mode mode = {
        .mode = USL_BY_PROCESS, .wait = 0, .release_signal = 0, .acquire_signal = 0, .third_signal = 7};
    CHECK_EQ(wsdisplay_usl_ioctl2(sc, owned, VTIOC_SET_MODE, &mode, 0, curlwp), 0);
    CHECK(sc->flags & wsdisplay_state::OWNER_ATTACHED);
    CHECK_EQ(wsdisplay_usl_ioctl2(sc, owned, VTIOC_SET_MODE, &mode, 0, curlwp), EBUSY);
    usl_mode got = {};
    CHECK_EQ(wsdisplay_usl_ioctl2(sc, owned, VTIOC_GET_MODE, &got, 0, curlwp), 0);
    CHECK(got.mode == USL_BY_PROCESS && got.third_signal == 7);

    CHECK_EQ(wsdisplay_switch(sc->dev, 0, true), 0);
    CHECK_EQ(wsdisplay_switch(sc->dev, 0, true), EBUSY);
    CHECK_EQ(release(sc, owned, USL_ACQUIRED), EINVAL);
    CHECK_EQ(release(sc, owned, USL_ALLOW_RELEASE), 0);
    CHECK(sc->focus_index == 0 && !(sc->flags & wsdisplay_state::SWITCH_PENDING));

    CHECK_EQ(wsdisplay_switch(sc->dev, 1, true), 0);
    CHECK(sc->flags & wsdisplay_state::SWITCH_PENDING);
    CHECK_EQ(release(sc, owned, USL_ACQUIRED), 0);
    CHECK(sc->focus_index == 1 && (sc->flags & wsdisplay_state::OWNER_ATTACHED));

    // The same by a hot key, which cannot wait: the owner is told from a callout.
    CHECK_EQ(wsdisplay_switch(sc->dev, 0, true), 0);
    CHECK_EQ(release(sc, owned, USL_ALLOW_RELEASE), 0);
    CHECK_EQ(wsdisplay_switch(sc->dev, 1, false), 0);
    kpause("hotkey", false, 2, nullptr);
    CHECK(sc->flags & wsdisplay_state::SWITCH_PENDING);
    CHECK_EQ(release(sc, owned, USL_ACQUIRED), 0);
    CHECK(sc->focus_index == 1 && (sc->flags & wsdisplay_state::OWNER_ATTACHED));

    CHECK_EQ(wsdisplay_switch(sc->dev, 0, true), 0);
    CHECK_EQ(release(sc, owned, USL_REFUSE_RELEASE), 0);
    CHECK(sc->focus_index == 1 && !(sc->flags & wsdisplay_state::SWITCH_PENDING));

    // An owner that does not answer makes the switch fail after five seconds; so does a hot key's switch.
    for (const bool may_wait : {true, false}) {
        CHECK_EQ(wsdisplay_switch(sc->dev, 0, may_wait), 0);
        kpause("owner", false, 6 * hz, nullptr);
        CHECK(sc->focus_index == 1 && !(sc->flags & wsdisplay_state::SWITCH_PENDING));
    }

    mode.mode = USL_AUTOMATIC;
    CHECK_EQ(wsdisplay_usl_ioctl2(sc, owned, VTIOC_SET_MODE, &mode, 0, curlwp), 0);
    CHECK(!owned->syncops && !(sc->flags & wsdisplay_state::OWNER_ATTACHED));
    CHECK_EQ(release(sc, owned, USL_ALLOW_RELEASE), EINVAL);
    CHECK_EQ(wsdisplay_switch(sc->dev, 0, true), 0);
    CHECK_EQ(sc->focus_index, 0);
}

// A font change on a resizable screen changes only that screen's type, its terminal's size and its emulation.
KERNEL_TEST(a_new_font_resizes_its_screen)
{
    wsdisplay_state* sc = stand_in_attach();
    CHECK(sc && !sc->screen[4]);
    CHECK_EQ(wsdisplay_addscreen(sc, 4, "resizable", nullptr), 0);
    display_screen* screen = sc->screen[4];
    const screen_type* type = screen->config->type;
    CHECK(type->capabilities & SCREEN_PRIVATE_TYPE);
    CHECK_EQ(open_node(sc, 4), 0);
    tty* tp = screen->terminal;
    const char* no_name = nullptr;
    CHECK_EQ(wsdisplayioctl(node(sc, 4), DISPIOC_USE_FONT, &no_name, FWRITE, curlwp), 0);
    CHECK(type->rows == 2 && type->columns == 10 && tp->winsize.rows == 2 && tp->winsize.columns == 10);
    put(tp, "0123456789abc");
    CHECK(row_is(screen, 1, "abc") && stand_in_grid(screen)->strays == 0);
    CHECK_EQ(stand_in.fonts_loaded, 1);
    CHECK(sc->screens->types[2]->rows == 5); // the driver's own type stays

    // Fonts for the driver come through the control device; their size is checked before any copy.
    display_font font = forward_font(nullptr, 0, 0x10000, FONT_ENCODING_LATIN1, 8, 0x10000, 1, nullptr);
    const dev_t control = node(sc, DISPLAY_CONTROL_MINOR);
    CHECK_EQ(wsdisplayioctl(control, FONTIOC_LOAD, &font, FWRITE, curlwp), EINVAL);
    close_node(sc, 4);
    CHECK_EQ(wsdisplay_delscreen(sc, 4, 0), 0);
}

// The driver's answer to a switch may come from an interrupt at any moment of a deletion of the screen being
// switched to. Here it comes as the deletion hangs the screen up, before its slot is emptied: the screen is
// not shown, a new switch to it is refused, and the display goes back to the screen it had.
static ttyldisc* plain_discipline;
static int switch_while_going = -1;

static int answer_at_hang_up(tty* tp, int on)
{
    tp->linesw = plain_discipline;
    stand_in.later(stand_in.later_arg, 0, false);
    wsdisplay_state* sc = stand_in_attach();
    switch_while_going = wsdisplay_switch(sc->dev, 4, false);
    return tp->linesw->modem(tp, on);
}

KERNEL_TEST(a_screen_deleted_as_it_is_shown)
{
    wsdisplay_state* sc = stand_in_attach();
    CHECK(sc && sc->focus_index == 0 && !sc->screen[4]);
    CHECK_EQ(wsdisplay_addscreen(sc, 4, nullptr, nullptr), 0);
    display_screen* going = sc->screen[4];
    stand_in.answer_later = true;
    CHECK_EQ(wsdisplay_switch(sc->dev, 4, true), 0);
    stand_in.answer_later = false;
    CHECK(sc->flags & wsdisplay_state::SWITCH_PENDING);

    plain_discipline = going->terminal->linesw;
    ttyldisc answering = *plain_discipline;
    answering.modem = answer_at_hang_up;
    going->terminal->linesw = &answering;
    CHECK_EQ(wsdisplay_delscreen(sc, 4, 0), 0);
    CHECK(!sc->screen[4] && sc->focus == sc->screen[0] && sc->focus_index == 0);
    CHECK(stand_in.shown == stand_in_grid(sc->screen[0]) && !(sc->flags & wsdisplay_state::SWITCH_PENDING));
    CHECK_EQ(switch_while_going, ENXIO);

    CHECK_EQ(wsdisplay_switch(sc->dev, 1, true), 0);
    CHECK_EQ(sc->focus_index, 1);
    CHECK_EQ(wsdisplay_switch(sc->dev, 0, true), 0);
}

// A screen deleted while somebody waits for it to be shown, and another added in its slot before the waiter
// runs (here in the freed record, as an allocation right after the free gets it): the waiter still learns
// that the screen it waited for is gone.
KERNEL_TEST(a_wait_for_a_deleted_screen_fails_when_its_slot_is_filled_again)
{
    wsdisplay_state* sc = stand_in_attach();
    CHECK(sc && sc->focus_index == 0 && !sc->screen[4]);
    CHECK_EQ(wsdisplay_addscreen(sc, 4, nullptr, nullptr), 0);
    display_screen* first = sc->screen[4];
    int answer = -1;
    {
        test_thread waiter([&] { answer = wsscreen_switchwait(sc, 4); });
        settle();
        CHECK(first->flags & display_screen::WAITING_ACTIVE);
        for (int tries = 0; tries < 4 && (tries == 0 || sc->screen[4] != first); tries++) {
            CHECK_EQ(wsdisplay_delscreen(sc, 4, 0), 0);
            CHECK_EQ(wsdisplay_addscreen(sc, 4, nullptr, nullptr), 0);
        }
        CHECK(sc->screen[4] == first);
    }
    CHECK_EQ(answer, ENXIO);
    CHECK_EQ(sc->focus_index, 0);
    CHECK_EQ(wsdisplay_delscreen(sc, 4, 0), 0);
}

static uint64_t voluntary_switches(const lwp* l) { return l->switches - l->involuntary_switches; }

// Before a suspend the owner of the shown screen must let go; one that never answers stops the suspend. The
// wait for the answer sleeps, even with a signal pending.
KERNEL_TEST(a_suspend_waits_for_the_owner)
{
    wsdisplay_state* sc = stand_in_attach();
    CHECK(sc && sc->focus);
    usl_mode mode = {
        .mode = USL_BY_PROCESS, .wait = 0, .release_signal = 0, .acquire_signal = 0, .third_signal = 0};
    CHECK_EQ(wsdisplay_usl_ioctl2(sc, sc->focus, VTIOC_SET_MODE, &mode, 0, curlwp), 0);
    psignal(curproc(), SIGINT);
    const uint64_t switches = voluntary_switches(curlwp);
    CHECK_EQ(wsdisplay_handlex(false), EIO);
    CHECK(voluntary_switches(curlwp) > switches);
    {
        ksiginfo_queue removed;
        {
            mutex_guard held(curproc()->lock);
            constexpr sigset_t interrupt = sigset_t::of(SIGINT);
            sigclearall(curproc(), &interrupt, &removed);
        }
        ksiginfo_queue_drain(&removed);
    }
    CHECK(sc->flags & wsdisplay_state::OWNER_ATTACHED);
    CHECK(!wsdisplay_suspend(sc->dev, nullptr));
    CHECK_EQ(wsdisplay_handlex(true), EIO);
    mode.mode = USL_AUTOMATIC;
    CHECK_EQ(wsdisplay_usl_ioctl2(sc, sc->focus, VTIOC_SET_MODE, &mode, 0, curlwp), 0);
    CHECK_EQ(wsdisplay_handlex(false), 0);
    CHECK(wsdisplay_suspend(sc->dev, nullptr));
}

// The EDID block is handed out from the device's property; the caller learns its size first.
KERNEL_TEST(edid_comes_from_the_property)
{
    wsdisplay_state* sc = stand_in_attach();
    CHECK(sc);
    device* parent = device_parent(sc->dev);
    display_edid_request request = {.buffer_size = 0, .data_size = 0, .buffer = nullptr};
    CHECK_EQ(wsdisplayio_get_edid(parent, &request), ENODEV);
    static uint8_t block[256];
    for (const size_t size : {size_t(100), sizeof block}) {
        prop_data* data = prop_data_create_copy(block, size);
        CHECK(prop_dictionary_set(device_properties(parent), "EDID", data));
        prop_object_release(data);
        if (size < 128)
            CHECK_EQ(wsdisplayio_get_edid(parent, &request), ENODEV); // shorter than a block
    }
    request.buffer_size = 128;
    CHECK_EQ(wsdisplayio_get_edid(parent, &request), EAGAIN);
    CHECK_EQ(request.data_size, sizeof block);
    request.buffer_size = sizeof block;
    CHECK_EQ(wsdisplayio_get_edid(parent, &request), EFAULT); // a kernel address is not the user's
}

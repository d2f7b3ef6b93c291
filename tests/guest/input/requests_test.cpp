// Event queues, multiplexers and keyboard requests. Nothing is plugged in: the events are injected.
#include "abi/event.h"
#include "abi/filio.h"
#include "abi/poll.h"
#include "abi/tty.h"
#include "events.h"

// Checks how event queues, nested multiplexers and the keyboard and mouse drivers answer requests,
// and what remains after a refusal. Events go in through inject and are read back from the
// descriptor that owns the queue. open_mux makes the nodes as needed, and control_of opens the
// control nodes through which members are added and removed. The tests that nest multiplexers use
// numbers of their own, so that members left in one do not disturb another.
static constexpr size_t RECORD = sizeof(wsevent_record);

static int open_mux(int number, int flags = O_RDWR | O_NONBLOCK)
{
    char name[16];
    snprintf(name, sizeof name, "mux%d", number);
    // Major 101 with the number as minor, which must stay below 256 or it would run into the
    // major. A node left by an earlier call is no error; the open decides, and its result goes
    // back unchecked because some tests expect it to fail.
    mknod(name, S_IFCHR | 0600, 101 << 8 | number);
    return open(name, flags);
}

// Control nodes must be opened write-only; multiplexers_nest_without_loops shows that O_RDWR gets
// EINVAL.
static int control_of(int number) { return CHECK_OK(open_mux(WSMUX_CONTROL_MINOR + number, O_WRONLY)); }

static int add_mux(int control, int number)
{
    return request(control, MUXIOC_ADD_DEVICE, wsmux_member{WSMUX_MUX, number});
}

TEST(queue_fills_wraps_and_cuts_records)
{
    static wsevent_record events[256];
    const int fd = CHECK_OK(open_mux(5));
    CHECK_ERROR(read(fd, events, RECORD), EWOULDBLOCK);
    // A buffer too small for one record is refused even while the queue is empty.
    CHECK_ERROR(read(fd, events, RECORD - 1), EMSGSIZE);
    for (int i = 0; i < 3; i++)
        CHECK_OK(inject(fd, i));
    // Of the three records this takes the first and six bytes of the second. The rest of the
    // second is dropped, so the next read starts with value 2.
    CHECK_EQ(read(fd, events, RECORD + 6), RECORD + 6);
    expect_events(fd, {{WSEV_KEY_DOWN, 2}});

    // Three records have passed through already, so these 255 do not begin at the queue's start.
    // The queue is then full, and the next one is refused.
    for (int i = 0; i < 255; i++)
        CHECK_OK(inject(fd, i));
    CHECK_ERROR(inject(fd, 255), ENOSPC);
    CHECK_EQ(read(fd, events, sizeof events), 255 * RECORD);
    for (int i = 0; i < 255; i++)
        CHECK(events[i].value == i && events[i].seconds > 0 && events[i].zero == 0);
}

TEST(old_layout)
{
    const int fd = CHECK_OK(open_mux(5));
    CHECK_OK(inject(fd, 1));
    CHECK_OK(request(fd, MUXIOC_SET_VERSION, WSEVENT_VERSION));
    const time_t now = next_event(fd).seconds;
    // Still pending when the layout changes, and lost with the change: the read below has room for
    // two old records but gets only the one with value 3.
    CHECK_OK(inject(fd, 2));
    CHECK_ERROR(request(fd, MUXIOC_SET_VERSION, -1), EINVAL);
    CHECK_OK(request(fd, KBDIOC_SET_VERSION, WSEVENT_VERSION_50));

    CHECK_OK(request(fd, MUXIOC_INJECT_EVENT_OLD, wsevent_record50{WSEV_KEY_UP, 3, 0, 0}));
    wsevent_record50 old[2];
    CHECK_EQ(read(fd, old, sizeof old), sizeof old[0]);
    CHECK(old[0].type == WSEV_KEY_UP && old[0].value == 3);
    // The record was injected with a time of 0, so the kernel must have stamped it, at most a
    // second after the first event.
    CHECK_BETWEEN(old[0].seconds, now, now + 1);

    // The default counts at the time of the open, so it is put back at once and the second queue
    // still delivers old records.
    CHECK_OK(sysctl_set("hw.wsevent.default_version", 0));
    const int second = CHECK_OK(open_mux(6));
    CHECK_OK(sysctl_set("hw.wsevent.default_version", 1));
    CHECK_OK(inject(second, 4));
    CHECK_EQ(read(second, old, sizeof old), sizeof old[0]);
}

TEST(only_the_opener_owns_the_signal)
{
    const int fd = CHECK_OK(open_mux(5));
    CHECK_OK(request(fd, FIOSETOWN, getpid()));
    // A negative number names a process group here, while TIOCSPGRP takes the group as a positive
    // one.
    CHECK_OK(request(fd, FIOSETOWN, -getpgid(0)));
    CHECK_OK(request(fd, TIOCSPGRP, getpgid(0)));
    CHECK_ERROR(request(fd, FIOSETOWN, 1), EPERM);
    CHECK_ERROR(request(control_of(6), FIOASYNC, 1), EINVAL);
}

TEST(revoking_wakes_a_reader)
{
    // Without O_NONBLOCK, so that the reader really sleeps when the node is revoked.
    const int fd = CHECK_OK(open_mux(5, O_RDWR));
    const pid_t reader = spawn([fd] {
        wsevent_record event;
        CHECK(read(fd, &event, sizeof event) <= 0);
    });
    sleep_ms(50);
    CHECK_OK(revoke("mux5"));
    CHECK_CHILD(reader);
    // Only the old descriptor is dead; the device can be opened again.
    CHECK_OK(open_mux(5));
}

TEST(multiplexers_nest_without_loops)
{
    CHECK_ERROR(open_mux(WSMUX_CONTROL_MINOR + 10), EINVAL);
    const int outer = control_of(10), inner = control_of(11);
    CHECK_ERROR(add_mux(outer, 10), EINVAL);
    CHECK_OK(add_mux(outer, 11));
    // The inner one is already in the outer, so this would close a loop.
    CHECK_ERROR(add_mux(inner, 10), EINVAL);
    // A multiplexer can be a member of only one other.
    CHECK_ERROR(add_mux(control_of(12), 11), EBUSY);
    CHECK_ERROR(request(outer, MUXIOC_ADD_DEVICE, wsmux_member{WSMUX_BELL, 0}), ENXIO);
    CHECK_ERROR(request(outer, KBDIOC_GET_TYPE, 0), EACCES);

    CHECK_OK(inject(inner, 1)); // to nobody
    const int fd = CHECK_OK(open_mux(10));
    CHECK_ERROR(open_mux(10), EBUSY);
    CHECK_OK(inject(inner, 2));
    CHECK_OK(close(CHECK_OK(open_mux(11, O_WRONLY)))); // leaves the queue, which is not its own
    CHECK_OK(inject(inner, 3));
    // After the removal, event 4 no longer climbs to the outer queue, while 5 is injected there
    // directly. Event 1 came before there was a reader, so 2, 3 and 5 remain.
    CHECK_OK(request(outer, MUXIOC_REMOVE_DEVICE, wsmux_member{WSMUX_MUX, 11}));
    CHECK_ERROR(request(outer, MUXIOC_REMOVE_DEVICE, wsmux_member{WSMUX_MUX, 11}), EINVAL);
    CHECK_OK(inject(inner, 4));
    CHECK_OK(inject(outer, 5));
    expect_events(fd, {{WSEV_KEY_DOWN, 2}, {WSEV_KEY_DOWN, 3}, {WSEV_KEY_DOWN, 5}});
}

TEST(width_and_depth)
{
    const int wide = control_of(20);
    for (int number = 21; number <= 60; number++)
        CHECK_OK(add_mux(wide, number));
    const auto list = query<wsmux_member_list>(wide, MUXIOC_LIST_DEVICES);
    // Forty members fit, but the list reports only the first 32: they start at 21, so the last one
    // listed is 21 + 31 = 52.
    CHECK(list.count == 32 && list.members[31].type == WSMUX_MUX && list.members[31].unit == 52);

    int number = 61;
    // Builds a chain by putting 61 into 62, 62 into 63 and so on. 75 into 76 still works, which
    // makes 16 levels, and putting 76 into 77 is refused.
    while (add_mux(control_of(number + 1), number) == 0)
        number++;
    CHECK(errno == EINVAL && number == 76);
    const int top = CHECK_OK(open_mux(number));
    // Injected at the bottom, the event must climb the whole chain to the only reader.
    CHECK_OK(inject(control_of(61), 7));
    expect_events(top, {{WSEV_KEY_DOWN, 7}});
}

TEST(a_silent_mouse_cannot_be_opened)
{
    const int64_t start = now_us();
    CHECK_ERROR(open("/dev/wsmouse0", O_RDONLY), ENXIO);
    // The open waits about half a second for the mouse to answer before it gives up.
    CHECK_BETWEEN(now_us() - start, 490'000, 520'000);
    CHECK_ERROR(open("/dev/wsmouse1", O_WRONLY), ENXIO);
}

TEST(mouse_settings)
{
    // Write-only, because an open for reading fails when no mouse answers.
    const int fd = CHECK_OK(open("/dev/wsmouse0", O_WRONLY));
    CHECK_EQ(query<int>(fd, MSIOC_GET_TYPE), MOUSE_TYPE_VSXXX);
    // Taking 60 from the first delay of 100 would leave 40, less than the minimum of 50.
    CHECK_ERROR(request(fd, MSIOC_SET_REPEAT, mouse_repeat_params{1, 100, 60, 50}), EINVAL);
    // In 32 bits this decrement plus the minimum of 50 wraps to 49, which would look smaller than
    // the first delay of 100.
    CHECK_ERROR(request(fd, MSIOC_SET_REPEAT, mouse_repeat_params{1, 100, ~0u, 50}), EINVAL);

    mouse_param params[] = {
        {MOUSE_PARAM_REVERSE_SCROLL, 9}, {mouse_param_key(7), 5}, {MOUSE_PARAM_VERTICAL_DISTANCE, 0}};
    // The count is over the limit and must be refused before the array, which has only three
    // entries, is read that far.
    CHECK_ERROR(request(fd, MSIOC_SET_PARAMS, mouse_params_request{params, 129}), EINVAL);
    CHECK_OK(request(fd, MSIOC_SET_PARAMS, mouse_params_request{params, 2}));
    CHECK_OK(request(fd, MSIOC_GET_PARAMS, mouse_params_request{params, 3}));
    // The 9 was stored as plain true, key 7 kept its 5, and the third entry, which was not set,
    // came back with the driver's 12 in place of 0.
    CHECK(params[0].value == 1 && params[1].value == 5 && params[2].value == 12);
}

TEST(keyboard_settings)
{
    // A write-only open is allowed beside the reader, but a second reader is not.
    const int reader = CHECK_OK(open("/dev/wskbd0", O_RDONLY)), fd = CHECK_OK(open("/dev/wskbd0", O_WRONLY));
    CHECK_ERROR(open("/dev/wskbd0", O_RDONLY), EBUSY);
    CHECK_ERROR(request(reader, KBDIOC_SET_BELL, kbd_bell_params{}), EACCES);
    CHECK_ERROR(request(fd, KBDIOC_GET_SCROLL, kbd_scroll_params{}), ENODEV);
    CHECK_ERROR(request(fd, MSIOC_GET_TYPE, 0), ENOTTY);

    CHECK_OK(request(fd, KBDIOC_SET_BELL, kbd_bell_params{KBD_BELL_PERIOD, 1, 2, 3}));
    const auto bell = query<kbd_bell_params>(reader, KBDIOC_GET_BELL);
    // Only the period was selected, so the 1 and the 3 in the request are ignored, and the answer
    // reports all three fields.
    CHECK(bell.which == KBD_BELL_ALL && bell.pitch == 1500 && bell.period == 2 && bell.volume == 50);
    CHECK_OK(request(fd, KBDIOC_SET_DEFAULT_REPEAT, kbd_repeat_params{KBD_REPEAT_NEXT, 1, 30}));
    CHECK_EQ(query<kbd_repeat_params>(fd, KBDIOC_GET_DEFAULT_REPEAT).next_delay, 30);
    // A new default does not reach the settings of a keyboard that is already there.
    CHECK_EQ(query<kbd_repeat_params>(fd, KBDIOC_GET_REPEAT).next_delay, 100);
    // A repeat faster than the clock's tick would keep the soft clock busy for as long as a key is held.
    CHECK_ERROR(request(fd, KBDIOC_SET_REPEAT, kbd_repeat_params{KBD_REPEAT_NEXT, 0, 1}), EINVAL);
    CHECK_ERROR(request(fd, KBDIOC_SET_REPEAT, kbd_repeat_params{KBD_REPEAT_ALL, 2, 100}), EINVAL);
    CHECK_EQ(query<kbd_repeat_params>(fd, KBDIOC_GET_REPEAT).next_delay, 100);
    // Zero is accepted for both delays, although a first delay of 2 was refused.
    CHECK_OK(request(fd, KBDIOC_SET_REPEAT, kbd_repeat_params{KBD_REPEAT_ALL, 0, 0}));
    CHECK_OK(request(fd, KBDIOC_SET_REPEAT, kbd_repeat_params{KBD_REPEAT_ALL, 400, 100}));
    // Comes last, as the process gives up its privileges here. The descriptor is still open for
    // writing, but changing a default needs more than that.
    become_user(100);
    CHECK_ERROR(request(fd, KBDIOC_SET_DEFAULT_BELL, kbd_bell_params{}), EPERM);
}

TEST(keymaps)
{
    static keymap_entry map[200];
    constexpr int Q = 107, COMPOSE = 91;
    const int fd = CHECK_OK(open("/dev/wskbd0", O_WRONLY));
    const auto fetch = [fd] {
        // The count goes in as the room in the array and comes out as the length of the map, so it
        // is set afresh for each call.
        kbd_keymap_request all = {countof(map), map};
        CHECK_OK(ioctl(fd, KBDIOC_GET_MAP, &all));
        return all.count;
    };
    CHECK_EQ(fetch(), 166);
    CHECK(map[Q].command == KSYM_VOID && map[Q].first.unshifted == 'q' && map[Q].second.shifted == 'Q');
    CHECK_EQ(map[COMPOSE].command, KSYM_CMD2); // from the base layout

    // There is no user layout until a map has been set; the same layout is accepted further down.
    CHECK_ERROR(request(fd, KBDIOC_SET_LAYOUT, LAYOUT_USER), EINVAL);
    CHECK_ERROR(request(fd, KBDIOC_SET_LAYOUT, 0x7700), EINVAL);
    CHECK_ERROR(request(fd, KBDIOC_SET_MAP, kbd_keymap_request{KBD_MAX_KEYMAP + 1, map}), EINVAL);
    CHECK_ERROR(request(fd, KBDIOC_SET_MAP, kbd_keymap_request{KBD_MAX_KEYMAP, nullptr}), EFAULT);
    // None of the refused requests may have changed the map.
    CHECK_EQ(fetch(), 166);

    CHECK_OK(request(fd, KBDIOC_SET_MAP, kbd_keymap_request{2, &map[Q]}));
    // The two entries replace the whole map rather than being merged into it, so q moves from
    // index 107 to 0.
    CHECK(fetch() == 2 && map[0].first.unshifted == 'q');
    CHECK_OK(request(fd, KBDIOC_SET_LAYOUT, LAYOUT_USER | LAYOUT_METAESC));
    CHECK_ERROR(request(fd, KBDIOC_SET_LAYOUT, LAYOUT_USER | LAYOUT_LK401), EINVAL);
    // An empty map is valid and leaves the user layout selected.
    CHECK_OK(request(fd, KBDIOC_SET_MAP, kbd_keymap_request{0, nullptr}));
    CHECK_EQ(query<uint32_t>(fd, KBDIOC_GET_LAYOUT), LAYOUT_USER | LAYOUT_METAESC);
    CHECK_OK(request(fd, KBDIOC_SET_LAYOUT, 0));
    CHECK(fetch() == 1 && map[0].first.unshifted == KSYM_VOID);
    // Puts a full layout back for whatever uses the keyboard next.
    CHECK_OK(request(fd, KBDIOC_SET_LAYOUT, LAYOUT_US_LK401));
}

// The queue of a multiplexer that the keyboard is in is its reader's: a write-only open of the keyboard can
// neither empty it by a change of layout nor have signals sent for it.
TEST(requests_to_a_member_leave_the_multiplexers_queue_alone)
{
    constexpr wsmux_member KEYBOARD = {WSMUX_KBD, 0};
    const int control = control_of(7);
    CHECK_OK(request(control, MUXIOC_ADD_DEVICE, KEYBOARD));
    const int mux = CHECK_OK(open_mux(7));
    const int keyboard = CHECK_OK(open("/dev/wskbd0", O_WRONLY));
    // Left pending through the refused requests below, to show that they neither empty the queue
    // nor change its layout.
    CHECK_OK(inject(mux, 1));
    CHECK_ERROR(request(keyboard, KBDIOC_SET_VERSION, WSEVENT_VERSION_50), EINVAL);
    CHECK_ERROR(request(keyboard, FIOASYNC, 1), EINVAL);
    expect_events(mux, {{WSEV_KEY_DOWN, 1}});
    // The same kind of request is accepted from the descriptor that owns the queue.
    CHECK_OK(request(mux, KBDIOC_SET_VERSION, WSEVENT_VERSION));
    CHECK_OK(close(mux));
    CHECK_OK(request(control, MUXIOC_REMOVE_DEVICE, KEYBOARD));
}

// The same for a multiplexer in another: the outer one's queue is its reader's, whichever of the inner
// one's nodes the requests come through.
TEST(requests_to_a_member_multiplexer_leave_the_outer_queue_alone)
{
    const int outer = control_of(80);
    CHECK_OK(add_mux(outer, 81));
    const int reader = CHECK_OK(open_mux(80));
    // Both ways into the inner multiplexer: its control node and its ordinary node.
    const int inner[] = {control_of(81), CHECK_OK(open_mux(81, O_WRONLY))};
    for (const int fd : inner) {
        // The descriptor number serves as the value, so the reader can tell which node each event
        // came through.
        CHECK_OK(inject(fd, fd));
        CHECK_ERROR(request(fd, MUXIOC_SET_VERSION, WSEVENT_VERSION_50), EINVAL);
        CHECK_ERROR(request(fd, FIOASYNC, 1), EINVAL);
    }
    expect_events(reader, {{WSEV_KEY_DOWN, inner[0]}, {WSEV_KEY_DOWN, inner[1]}});
    CHECK_OK(request(reader, MUXIOC_SET_VERSION, WSEVENT_VERSION));
    for (const int fd : inner)
        CHECK_OK(close(fd));
    CHECK_OK(close(reader));
    CHECK_OK(request(outer, MUXIOC_REMOVE_DEVICE, wsmux_member{WSMUX_MUX, 81}));
}

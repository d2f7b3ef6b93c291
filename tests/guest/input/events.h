// Helpers for the tests of keyboards, mice and multiplexers.
#pragma once

#include <initializer_list>

#include "abi/wskbd.h"
#include "abi/wsmouse.h"
#include "abi/wsmux.h"
#include "check.h"

// Sends requests to input devices and compares the events they deliver. expect_events takes
// records one by one through next_event, in order, and inject supplies events where no hardware
// does.
struct expected_event {
    wsevent_type type;
    int value;
};

// For a request that takes a value.
template <typename T>
int request(int fd, ioctl_word cmd, T value)
{
    // The kernel gets the address of the local copy, so callers can pass temporaries, but anything
    // written back is lost.
    return ioctl(fd, cmd, &value);
}

template <typename T>
T query(int fd, ioctl_word cmd)
{
    T value = {};
    CHECK_OK(ioctl(fd, cmd, &value));
    return value;
}

inline wsevent_record next_event(int fd)
{
    wsevent_record event;
    CHECK_EQ(read(fd, &event, sizeof event), sizeof event);
    return event;
}

inline void expect_events(int fd, std::initializer_list<expected_event> events)
{
    for (const expected_event& wanted : events) {
        check_context("event %d", &wanted - events.begin());
        const wsevent_record event = next_event(fd);
        CHECK_EQ(event.type, wanted.type);
        CHECK_EQ(event.value, wanted.value);
    }
}

inline int inject(int mux, int value)
{
    return request(mux, MUXIOC_INJECT_EVENT, wsevent_record{WSEV_KEY_DOWN, value, 0, 0, 0});
}

// Input multiplexers, which merge the events of their members. Requests that a multiplexer does not know go
// to every member.
#pragma once

#include "abi/wsevent.h"

inline constexpr unsigned WSMUX_COUNT = 128;
inline constexpr unsigned WSMUX_CONTROL_MINOR = 0x80; // added to a multiplexer's number: for requests only

enum wsmux_member_type : int32_t { WSMUX_MOUSE = 1, WSMUX_KBD, WSMUX_MUX, WSMUX_BELL };

struct wsmux_member {
    wsmux_member_type type;
    int32_t unit;
};

inline constexpr int WSMUX_MAX_LISTED = 32;

struct wsmux_member_list {
    int32_t count;
    wsmux_member members[WSMUX_MAX_LISTED];
};

inline constexpr auto MUXIOC_SET_VERSION = ioctl_in<int>('W', 96);
inline constexpr auto MUXIOC_INJECT_EVENT_OLD = ioctl_in<wsevent_record50>('W', 96);
inline constexpr auto MUXIOC_ADD_DEVICE = ioctl_in<wsmux_member>('W', 97);
inline constexpr auto MUXIOC_REMOVE_DEVICE = ioctl_in<wsmux_member>('W', 98);
inline constexpr auto MUXIOC_LIST_DEVICES = ioctl_inout<wsmux_member_list>('W', 99);
inline constexpr auto MUXIOC_INJECT_EVENT = ioctl_in<wsevent_record>('W', 100);
static_assert(MUXIOC_INJECT_EVENT_OLD == 0x80105760 && MUXIOC_ADD_DEVICE == 0x80085761 &&
              MUXIOC_LIST_DEVICES == 0xc1045763 && MUXIOC_INJECT_EVENT == 0x80185764);

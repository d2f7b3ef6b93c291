// The desktop bus of the Personal DECstation, on which its keyboard and mouse send addressed messages.
//
// Handlers run in the serial soft interrupt.
#pragma once

#include "lib/list.h"

struct device;

// The two devices may have these the other way round; the bus tells from what they send.
inline constexpr uint8_t DT_ADDRESS_KEYBOARD = 0x6c, DT_ADDRESS_MOUSE = 0x6a;
inline constexpr uint8_t DT_ADDRESS_HOST = 0x50;

extern uint8_t dt_kbd_addr, dt_ms_addr;

inline constexpr uint8_t DT_CONTROL_MESSAGE = 0x80, DT_SUBADDRESS = 0x60, DT_LENGTH = 0x1f;

struct dtop_message {
    uint8_t destination, source, control;
    uint8_t body[33]; // and the byte that follows it
    list_link<dtop_message> link;

    unsigned length() const { return control & DT_LENGTH; }
};

struct dt_handler {
    void* arg;
    void (*function)(void* arg, const dtop_message* message);
};

extern dt_handler dt_kbd_dv, dt_ms_dv;

struct dt_child_args {
    uint8_t address;
};

enum dt_receive_result { DT_ERROR = -1, DT_COMPLETE, DT_NOT_YET };

void dt_cninit();
void dt_establish_handler(dt_handler* slot, void* arg, void (*function)(void*, const dtop_message*));

// Goes on with the message. From the interrupt it returns when no byte is waiting; else it waits a while.
dt_receive_result dt_msg_get(dtop_message* message, bool from_interrupt);

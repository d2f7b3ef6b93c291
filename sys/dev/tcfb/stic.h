// The STIC: the interface chip of the 2D and 3D TURBOchannel boards, which draws from command packets.
//
// The common layer draws the text of the console and of each virtual screen with packets, and keeps a copy
// of each screen's cells so that a switch can draw it again. The board front ends (px, pxg) say where the
// packets go and how they are started. Cursor, colour and queue state change at IPL_VM; px applies them at
// its retrace interrupt, pxg at once.
#pragma once

#include "abi/wsdisplay.h"
#include "arch/mips/intr.h"
#include "dev/tcfb/tcfb.h"
#include "dev/wscons/display.h"
#include "kern/time/callout.h"

struct cdevsw;
struct device;

inline constexpr int STIC_MAX_UNITS = 5;
inline constexpr int STIC_WIDTH = 1280, STIC_HEIGHT = 1024;

// What stic_flush() still has to write.
inline constexpr unsigned STIC_OPEN = 0x10;

inline constexpr uint32_t STIC_QUEUE_RUNNING = 0x01;

// STIC registers and their values.
inline constexpr size_t STIC_REG_INTERRUPT = 0x20, STIC_REG_CONTROL = 0x28, STIC_REG_BUS_2C = 0x2c,
                        STIC_REG_BUS_30 = 0x30, STIC_REG_BUS_38 = 0x38, STIC_REG_MODULE = 0x3c;
inline constexpr uint32_t STIC_INT_E = 0x2, STIC_INT_V = 0x200, STIC_INT_P_EN = 0x10000, STIC_INT_P = 0x20000;
inline constexpr uint32_t STIC_INT_SETUP = 0x60505, STIC_INT_V_ACK = 0x500, STIC_INT_E_ACK = 5,
                          STIC_INT_P_ACK_ENABLE = 0x50000, STIC_INT_P_DISABLE = 0x60000,
                          STIC_INT_P_ACK = 0x40000;

struct stic_device;

struct stic_screen {
    stic_device* si;
    uint16_t* cells;        // columns × rows, glyph << 8 | attribute byte; null while set aside
    int flags;              // STIC_SCREEN_*
    int cursor_x, cursor_y; // pixels
};

inline constexpr int STIC_SCREEN_ALLOCATED = 0x1, STIC_SCREEN_VISIBLE = 0x2, STIC_SCREEN_CURSOR_ON = 0x4;

struct stic_device {
    device* dev;
    vaddr_t stamp;
    vaddr_t buffer; // where the packets are built
    vaddr_t vdac;
    vaddr_t vdac_reset;
    vaddr_t stic;
    volatile uint32_t* queue; // the header of the packet buffer
    uint32_t* (*pbuf_get)(stic_device* si);
    int (*pbuf_post)(stic_device* si, uint32_t* packet);
    int (*ioctl)(stic_device* si, ioctl_word cmd, void* data, int flags, lwp* l);
    uint32_t toggle; // which half of the buffer takes the next packet
    uint32_t queue_flags;
    stic_screen* current;
    display_font* font;
    int columns, rows;
    int font_width, font_height;
    int stamp_y, stamp_y_mask, stamp_x;
    int planes;
    display_board_type type;
    int mode; // 0 text, 1 mapped
    int unit;
    vaddr_t slot;
    paddr_t buffer_physical;
    size_t buffer_size;
    unsigned flags; // STIC_OPEN
    // The cursor and colour map; its cursor_enabled is the current screen's. The boards without an interrupt
    // at each retrace write its changes at once.
    tcfb_display display;
    callout switch_callout;
    switch_callback switch_done;
    void* switch_arg;
    stic_screen* switch_to;
    void* board; // the front end's own
};

extern stic_device stic_consinfo;
extern stic_screen stic_consscr;
extern stic_device* stic_info[STIC_MAX_UNITS];
extern int stic_unit;
extern const display_emulops stic_emulops;
extern const display_accessops stic_accessops;
extern const screen_list stic_screenlist;
extern screen_type stic_stdscreen;
extern const cdevsw stic_cdevsw; // for a graphics server: the registers, the poll space, the packets

void stic_init(stic_device* si);
void stic_reset(stic_device* si);
void stic_setup_vdac(stic_device* si);
void stic_flush(stic_device* si);
void stic_set_hwcurpos(stic_device* si);
void stic_clear_screen(stic_device* si);
void stic_cnattach(stic_device* si);
void stic_attach(device* self, stic_device* si, bool console);

// The STIC registers of a board, by offset.
inline volatile uint32_t& stic_register(const stic_device* si, size_t offset)
{
    return *reinterpret_cast<volatile uint32_t*>(si->stic + offset);
}

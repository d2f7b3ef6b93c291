// DisplayLink display adapters. The adapter has video memory of its own and is driven by a stream of
// commands on one bulk-out pipe: register writes set the mode, and pixel writes, fills and copies draw. The
// driver draws the text of its one screen with those commands, or, in mapped mode, a thread ("udlupd")
// sends what a program changed in a frame buffer in main memory.
//
// Locking: every command goes into the current buffer of the command queue. The queue's lists are under
// sc_cmdq_lock, a spin lock at IPL_USB, since transfer completions give buffers back. The text drawing
// (which runs under tty_lock, and so never waits) and the updater take turns by the screen's mode; the
// ioctls and the updater serialise on sc_thread_lock.
#pragma once

#include "dev/rasops/rasops.h"
#include "dev/videomode/edid.h"
#include "kern/sync/condvar.h"
#include "kern/sync/mutex.h"
#include "lib/list.h"

struct device;
struct lwp;
struct usbd_device;
struct usbd_interface;
struct usbd_pipe;
struct usbd_xfer;

inline constexpr unsigned UDL_CMDQ_SIZE = 32;
inline constexpr size_t UDL_CMD_MAX_XFER = 65536;

struct udl_softc;

struct udl_cmdq {
    udl_softc* cq_sc;
    usbd_xfer* cq_xfer;
    uint8_t* cq_buf;
    list_link<udl_cmdq> cq_link; // on the free or the running list
};

enum udl_stage : uint8_t { UDL_ATTACH_NONE, UDL_ATTACH_QUEUE, UDL_ATTACH_DISPLAY };

struct udl_softc {
    device* sc_dev;
    usbd_device* sc_udev;
    usbd_interface* sc_iface;
    usbd_pipe* sc_tx_pipeh;
    udl_stage sc_stage;

    udl_cmdq sc_cmdq[UDL_CMDQ_SIZE];
    list<udl_cmdq, &udl_cmdq::cq_link> sc_freecmd, sc_xfercmd;
    unsigned sc_running;
    udl_cmdq* sc_cmd_cur;
    size_t sc_cmd_pos; // of the next command in the current buffer

    edid_description* sc_ei;
    int sc_width, sc_height, sc_offscreen, sc_depth;
    rasops_screen sc_ri;
    screen_type sc_screen_type;
    const screen_type* sc_screen_types[1];
    screen_list sc_screens;
    int sc_nscreens;
    device* sc_wsdisplay;
    int sc_mode;       // SCREEN_MODE_TEXT or SCREEN_MODE_DUMB
    int sc_blank;      // DISPLAY_VIDEO_ON or OFF
    uint8_t* sc_fbmem; // the mapped frame buffer and its shadow, whole zeroed pages each
    uint8_t* sc_fbmem_prev;
    size_t sc_fbmem_size; // of each, rounded up to a page
    unsigned sc_tables;   // UDL_*_TABLE
    uint8_t* sc_comp;     // the compression table, while held
    size_t sc_comp_size;

    mutex sc_thread_lock;
    condvar sc_thread_cv;
    lwp* sc_thread;
    bool sc_thread_stop, sc_thread_pause, sc_thread_refresh;

    mutex sc_cmdq_lock;
    condvar sc_cmdq_cv;
    bool sc_text_drawing; // the drawing runs under tty_lock: it must not wait for a buffer
    bool sc_dying;
};

inline constexpr unsigned UDL_DECOMP_TABLE = 0x1, UDL_COMP_TABLE = 0x2;

// The command stream. The queue routines may wait for a free buffer unless `may_wait` is false, in which
// case a full queue drops what the current buffer holds.
bool udl_cmd_room(udl_softc* sc, size_t bytes); // sends the buffer first when it has no room
void udl_cmd_insert_int_1(udl_softc* sc, uint8_t value);
void udl_cmd_insert_int_2(udl_softc* sc, uint16_t value);
void udl_cmd_insert_int_3(udl_softc* sc, uint32_t value);
void udl_cmd_send_async(udl_softc* sc, bool may_wait = true);

// Drawing, in video memory: a pixel (y × width + x) is at byte address 2 × (y × width + x).
inline constexpr uint8_t UDL_BULK_SOC = 0xaf;
inline constexpr uint8_t UDL_BULK_CMD_REG_WRITE_1 = 0x20, UDL_BULK_CMD_FB_WRITE = 0x68,
                         UDL_BULK_CMD_FB_RLE = 0x69, UDL_BULK_CMD_FB_COPY = 0x6a, UDL_BULK_CMD_EOC = 0xa0,
                         UDL_BULK_CMD_DECOMP = 0xe0;
inline constexpr unsigned UDL_CMD_MAX_PIXEL_COUNT = 256;
void udl_fill_rect(udl_softc* sc, uint16_t pixel, int x, int y, int width, int height);
void udl_copy_rect(udl_softc* sc, int sx, int sy, int dx, int dy, int width, int height);
void udl_draw_pixels(udl_softc* sc, uint32_t address, const uint16_t* pixels, unsigned count);

// The raster's drawing operations, which replace those of rasops.
void udl_init_drawing(udl_softc* sc);

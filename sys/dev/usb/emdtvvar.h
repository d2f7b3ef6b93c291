// The EM28xx ATSC receiver: the bridge record that the core, the infrared part and the digital-TV part
// share.
//
// Register and I2C access sleeps (control transfers) and runs in thread context, the infrared worker
// included; the interrupt completion only queues work. The infrared ring is guarded by ir_lock.
#pragma once

#include "dev/i2c/i2c.h"
#include "dev/usb/emdtv_isoc.h"
#include "dev/usb/usbdi.h"
#include "kern/sched/workqueue.h"
#include "kern/sync/mutex.h"

struct device;
struct lg3303;
struct xc3028;

enum emdtv_tuner_type : uint32_t { EMDTV_TUNER_XC3028L = 0, EMDTV_TUNER_XC3028 = 1 };
enum emdtv_demod_type : uint32_t { EMDTV_DEMOD_LG3303 = 0 };

struct emdtv_board {
    const char* name;
    uint16_t vendor, product;
    uint32_t tuner_type;
    uint32_t demod_type;
    uint8_t manual_gpio;
    uint16_t gpio25, gpio24, gpio23, gpio17, gpio16;
};

// Vendor requests.
enum : uint8_t { EMDTV_REQ_REG = 0, EMDTV_REQ_I2C = 2, EMDTV_REQ_I2C_NOSTOP = 3 };
enum : uint16_t {
    EMDTV_REG_GPIO_PORT = 0x04,
    EMDTV_REG_I2C_STATUS = 0x05,
    EMDTV_REG_GPIO = 0x08,
    EMDTV_REG_IR = 0x45
};

inline constexpr int EMDTV_NIRCODES = 32;
inline constexpr size_t EMDTV_IRCODE = 3;

struct emdtv_softc {
    device* sc_dev;
    usbd_device* sc_udev;
    device* sc_cirdev;
    device* sc_dtvdev;
    uint16_t sc_vendor, sc_product;
    bool sc_attached;
    const emdtv_board* sc_board;
    lg3303* sc_lg3303;
    xc3028* sc_xc3028;
    i2c_tag sc_i2c;
    uint8_t sc_eeprom[256];
    usbd_interface* sc_iface;

    // digital TV
    emdtv_isoc_stream sc_isoc;
    uint32_t sc_isoc_length;

    // infrared
    usbd_pipe* sc_intr_pipe;
    uint8_t sc_intr_buf;
    workqueue* sc_ir_wq;
    work sc_ir_work;
    mutex sc_ir_lock;
    bool sc_ir_lock_inited;
    uint8_t sc_ir_queue[EMDTV_NIRCODES][EMDTV_IRCODE];
    int sc_ir_ptr;
    int sc_ir_cnt;
    bool sc_ir_open;

    bool sc_dying;
};

extern int emdtv_debug_regs;

void emdtv_read_multi_1(emdtv_softc* sc, uint8_t request, uint16_t index, uint8_t* buffer, uint16_t length);
uint8_t emdtv_read_1(emdtv_softc* sc, uint8_t request, uint16_t index);
void emdtv_write_multi_1(emdtv_softc* sc, uint8_t request, uint16_t index, const uint8_t* buffer,
                         uint16_t length);
void emdtv_write_1(emdtv_softc* sc, uint8_t request, uint16_t index, uint8_t value);
// 1 when the line was driven; 0 when the board has no such line or it is not enabled.
int emdtv_gpio_ctl(emdtv_softc* sc, int gpio, bool on);

void emdtv_ir_attach(emdtv_softc* sc);
void emdtv_ir_detach(emdtv_softc* sc, int flags);

void emdtv_dtv_attach(emdtv_softc* sc);
// Opens the tuner (loading its firmware) and the demodulator if they are not open; the frontend's first
// open does this. Sleeps.
[[nodiscard]] int emdtv_dtv_open_chips(emdtv_softc* sc);
void emdtv_dtv_close_chips(emdtv_softc* sc);
void emdtv_dtv_detach(emdtv_softc* sc, int flags);
void emdtv_dtv_rescan(emdtv_softc* sc, const char* ifattr, const int* locators);

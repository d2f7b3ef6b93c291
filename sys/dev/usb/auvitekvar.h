// The AU0828 television receiver: the bridge record that the core, the analog video part, the digital-TV
// part and the audio hand-over share.
//
// Register and I2C access sleeps (control transfers) and runs in thread context only. The tuner opens late,
// once the root file system holds its firmware, under tuner_lock. The streams' completions run in the USB
// soft interrupt; start and stop raise to that level around the pipe work.
#pragma once

#include "dev/dtv/dtv_if.h"
#include "dev/i2c/i2c.h"
#include "dev/usb/auvitek_isoc.h"
#include "dev/usb/usbdi.h"
#include "kern/sync/mutex.h"

struct au8522;
struct device;
struct xc5k;

inline constexpr uint32_t AUVITEK_IF_FREQ = 6000000;
inline constexpr uint32_t AUVITEK_BULK_LENGTH = 58658; // 312 transport packets and 2 spare bytes
inline constexpr uint32_t AUVITEK_BULK_TIMEOUT_MS = 100;

// Bridge registers.
enum : uint16_t {
    AU0828_REG_GPIO_VALUE_LO = 0x000,
    AU0828_REG_GPIO_VALUE_HI = 0x001,
    AU0828_REG_GPIO_DIR_LO = 0x002,
    AU0828_REG_GPIO_DIR_HI = 0x003,
    AU0828_REG_CAPTURE = 0x100,
    AU0828_REG_I2C_COMMAND = 0x200,
    AU0828_REG_I2C_STATUS = 0x201,
    AU0828_REG_I2C_CLOCK = 0x202,
    AU0828_REG_I2C_ADDRESS = 0x203,
    AU0828_REG_I2C_WRITE = 0x205,
    AU0828_REG_I2C_READ = 0x209,
    AU0828_REG_I2C_RESET = 0x2ff,
    AU0828_REG_INIT = 0x600,
    AU0828_REG_TS = 0x608, // four bytes
};
inline constexpr uint8_t AU0828_CAPTURE_RUN = 0xb3;

struct auvitek_softc {
    device* sc_dev;
    device* sc_videodev;
    device* sc_audiodev;
    device* sc_dtvdev;

    i2c_tag sc_i2c;
    bool sc_i2c_attached;

    usbd_device* sc_udev;
    int sc_uport;
    usbd_interface* sc_isoc_iface; // interface 0
    usbd_interface* sc_bulk_iface; // interface 3

    int sc_board;
    const char* sc_name;
    bool sc_dying;
    uint8_t sc_i2c_clkdiv;

    au8522* sc_au8522;
    xc5k* sc_xc5k;
    mutex sc_subdev_lock; // opening the tuner

    struct {
        uint8_t endpoint;
        usbd_pipe* pipe;
        auvitek_isoc_stream stream;
        uint32_t current_input;
        bool baseband;
        uint32_t current_audio;
        uint32_t current_freq;
        bool tuned;
        char businfo[32];
    } sc_ax;

    struct {
        uint8_t endpoint;
        usbd_pipe* pipe;
        usbd_xfer* xfer;
        uint8_t* buffer;
        volatile bool running;
        dtv_submit_fn submit;
        void* submit_arg;
    } sc_ab;
};

uint8_t auvitek_read_1(auvitek_softc* sc, uint16_t reg);
void auvitek_write_1(auvitek_softc* sc, uint16_t reg, uint8_t value);
void auvitek_attach_tuner(device* self);
int auvitek_ifprint(void* aux, const char* parent_name);

void auvitek_i2c_attach(auvitek_softc* sc);
void auvitek_i2c_detach(auvitek_softc* sc, int flags);
void auvitek_i2c_rescan(auvitek_softc* sc, const char* ifattr, const int* locators);
void auvitek_i2c_childdet(auvitek_softc* sc, device* child);

int auvitek_video_attach(auvitek_softc* sc);
int auvitek_video_detach(auvitek_softc* sc, int flags);
void auvitek_video_rescan(auvitek_softc* sc, const char* ifattr, const int* locators);
void auvitek_video_childdet(auvitek_softc* sc, device* child);

int auvitek_dtv_attach(auvitek_softc* sc);
int auvitek_dtv_detach(auvitek_softc* sc, int flags);
void auvitek_dtv_rescan(auvitek_softc* sc, const char* ifattr, const int* locators);
void auvitek_dtv_childdet(auvitek_softc* sc, device* child);

int auvitek_audio_attach(auvitek_softc* sc);
int auvitek_audio_detach(auvitek_softc* sc, int flags);
void auvitek_audio_childdet(auvitek_softc* sc, device* child);

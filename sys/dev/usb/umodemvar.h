// The common part of CDC ACM drivers: finding the control and data interfaces, the class requests, the
// serial-state notifications, and the ucom hooks. Variants pass their own attach arguments and may replace
// hooks.
#pragma once

#include "dev/usb/ucomvar.h"
#include "dev/usb/usbdi.h"

struct termios;

// The CDC line coding: the rate, little-endian, then the format.
struct usb_cdc_line_state {
    uint8_t dwDTERate[4];
    uint8_t bCharFormat;
    uint8_t bParityType;
    uint8_t bDataBits;
};
static_assert(sizeof(usb_cdc_line_state) == 7);

inline constexpr uint8_t UCDC_STOP_BIT_1 = 0, UCDC_STOP_BIT_2 = 2;
inline constexpr uint8_t UCDC_PARITY_NONE = 0, UCDC_PARITY_ODD = 1, UCDC_PARITY_EVEN = 2;

inline constexpr size_t UMODEM_NOTIFICATION_SIZE = 24; // the header and 16 data bytes

struct umodem_softc {
    device* sc_dev;
    usbd_device* sc_udev;
    int sc_ctl_iface_no;
    usbd_interface* sc_ctl_iface;
    int sc_data_iface_no;
    usbd_interface* sc_data_iface;
    int sc_cm_cap;
    int sc_acm_cap;
    int sc_cm_over_data;
    usb_cdc_line_state sc_line_state; // the last one sent
    int8_t sc_dtr;                    // -1 until the first request, which is always sent
    int8_t sc_rts;
    device* sc_subdev;
    bool sc_dying;
    int sc_notify_addr; // -1 when there is none
    usbd_pipe* sc_notify_pipe;
    uint8_t sc_notify_buf[UMODEM_NOTIFICATION_SIZE];
    uint8_t sc_lsr, sc_msr;
};

// The CDC line coding of a terminal's modes.
usb_cdc_line_state umodem_line_coding(const termios* t);

// SET_LINE_CODING to the control interface.
usbd_status umodem_set_line_coding(umodem_softc* sc, usb_cdc_line_state* ls);

// The data interface's number, or -1.
int umodem_get_caps(usbd_device* dev, int* cm, int* acm, const usb_interface_descriptor* id);
// 0, or 1 with the state dying.
int umodem_common_attach(device* self, umodem_softc* sc, usb_interface_attach_args* uiaa,
                         ucom_attach_args* ucaa);
int umodem_common_detach(umodem_softc* sc, int flags);

void umodem_get_status(void* cookie, int portno, uint8_t* lsr, uint8_t* msr);
void umodem_set(void* cookie, int portno, int line, int on);
int umodem_param(void* cookie, int portno, termios* t);
int umodem_ioctl(void* cookie, int portno, ioctl_word cmd, void* data, int flag, lwp* l);
int umodem_open(void* cookie, int portno);
void umodem_close(void* cookie, int portno);
extern const ucom_methods umodem_methods;

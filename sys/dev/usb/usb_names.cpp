// The names of statuses and bus revisions, and release numbers as text.
#include "dev/usb/usbdivar.h"
#include "kern/log/printf.h"

// Turns transfer statuses, bus revisions and release numbers into text for messages and reports.
// Statuses and revisions come from constant tables indexed by the value, so the order of the
// strings must follow the numeric order of the codes; release numbers are formatted into the
// caller's buffer.
static constexpr const char* usbd_error_strs[] = {
    "NORMAL_COMPLETION", "IN_PROGRESS", "PENDING_REQUESTS", "NOT_STARTED", "INVAL",           "NOMEM",
    "CANCELLED",         "BAD_ADDRESS", "IN_USE",           "NO_ADDR",     "SET_ADDR_FAILED", "NO_POWER",
    "TOO_DEEP",          "IOERROR",     "NOT_CONFIGURED",   "TIMEOUT",     "SHORT_XFER",      "STALLED",
    "INTERRUPTED",       "XXX",
};
static_assert(countof(usbd_error_strs) == USBD_ERROR_MAX + 1);

const char* usbd_errstr(int status)
{
    static char number[5]; // only for statuses that no call returns
    if (status >= 0 && status < USBD_ERROR_MAX)
        return usbd_error_strs[status];
    snprintf(number, sizeof number, "%d", status);
    return number;
}

constinit const char* const usbrev_str[USBREV_COUNT] = {"unknown", "pre 1.0", "1.0", "1.1",
                                                        "2.0",     "3.0",     "3.1"};

// Release 0x0210 becomes "2.10", since both bytes are printed in hex.
int usbd_printBCD(char* buffer, size_t length, int bcd)
{
    return snprintf(buffer, length, "%x.%02x", bcd >> 8, bcd & 0xff);
}

// The status interrupt pipe that many serial adapters keep open while a port is open.
#include "dev/usb/ucomvar.h"
#include "dev/usb/usbdi.h"
#include "kern/alloc/kmem.h"

#include <utility>

// Pairs an interrupt pipe with its buffer for adapter drivers, which keep both pointers and pass
// the same size to open and close, because the length to free is computed from it again: 0 gives 1
// both times.
static uint32_t buffer_bytes(uint32_t size) { return size ? size : 1; }

usbd_status ucom_open_status_pipe(usbd_interface* iface, int endpoint, usbd_pipe** pipe, uint8_t** buffer,
                                  uint32_t size, usbd_callback callback, void* priv, int interval)
{
    *buffer = static_cast<uint8_t*>(kmem_zalloc(buffer_bytes(size), KM_SLEEP));
    const usbd_status err = usbd_open_pipe_intr(iface, uint8_t(endpoint), XFER_SHORT_OK, pipe, priv, *buffer,
                                                size, callback, interval);
    if (err != USBD_NORMAL_COMPLETION) {
        *pipe = nullptr;
        ucom_close_status_pipe(pipe, buffer, size);
    }
    return err;
}

void ucom_close_status_pipe(usbd_pipe** pipe, uint8_t** buffer, uint32_t size)
{
    if (usbd_pipe* open = std::exchange(*pipe, nullptr)) {
        usbd_abort_pipe(open);
        usbd_close_pipe(open);
    }
    if (uint8_t* bytes = std::exchange(*buffer, nullptr))
        kmem_free(bytes, buffer_bytes(size));
}

uint32_t ucom_status_received(usbd_xfer* xfer, usbd_pipe* pipe, usbd_status status, bool dying)
{
    // Tested before the status, so a failed transfer on a dying unit starts no stall clearing on
    // its pipe.
    if (dying)
        return 0;
    if (status != USBD_NORMAL_COMPLETION) {
        if (status != USBD_NOT_STARTED && status != USBD_CANCELLED)
            usbd_clear_endpoint_stall_async(pipe);
        return 0;
    }
    uint32_t count = 0;
    usbd_get_xfer_status(xfer, nullptr, nullptr, &count, nullptr);
    return count;
}

// What a device report of today and the report of release 3.0 fill in the same way. The 3.0 record is filled
// by the compatibility code, which is linked into images without the USB stack and so reaches it only
// through what is written here and the hook's arguments.
#pragma once

#include "dev/usb/usbdivar.h"
#include "kern/device/device.h"
#include "kern/sync/mutex.h"
#include "lib/string.h"

// A hub port as the report shows it: the address of the device on it, else the port's state.
inline uint8_t usb_report_port(const usbd_port& port)
{
    if (port.up_dev)
        return port.up_dev->ud_addr;
    const uint16_t status = port.up_status;
    if (status & UPS_PORT_ENABLED)
        return USB_PORT_ENABLED;
    if (status & UPS_SUSPEND)
        return USB_PORT_SUSPENDED;
    if (status & UPS_PORT_POWER)
        return USB_PORT_POWERED;
    return USB_PORT_DISABLED;
}

// The descriptor's numbers, the configuration, speed and power, the children's names and a hub's ports.
template <class Report>
void usb_report_fill_common(const usbd_device* dev, Report* di)
{
    const usb_device_descriptor& dd = dev->ud_ddesc;
    di->udi_vendorNo = dd.idVendor;
    di->udi_productNo = dd.idProduct;
    di->udi_releaseNo = dd.bcdDevice;
    di->udi_class = dd.bDeviceClass;
    di->udi_subclass = dd.bDeviceSubClass;
    di->udi_protocol = dd.bDeviceProtocol;
    di->udi_config = dev->ud_config;
    di->udi_speed = dev->ud_speed;
    di->udi_power = dev->ud_selfpowered ? 0 : dev->ud_power;
    size_t named = 0;
    for (int i = 0; dev->ud_subdevs && i < dev->ud_subdevlen && named < USB_MAX_DEVNAMES; ++i)
        if (device* child = dev->ud_subdevs[i])
            strlcpy(di->udi_devnames[named++], device_xname(child), USB_MAX_DEVNAMELEN);
    if (const usbd_hub* hub = dev->ud_hub) {
        // The explore thread frees a device on a port apart from its hub, clearing the port's pointer under
        // the bus lock first.
        mutex_guard held(dev->ud_bus->ub_lock);
        for (int p = 0; p < hub->uh_nports && size_t(p) < USB_MAX_PORTS_REPORTED; ++p)
            di->udi_ports[p] = usb_report_port(hub->uh_ports[p]);
        di->udi_nports = hub->uh_nports;
    } else {
        di->udi_nports = 0;
    }
}

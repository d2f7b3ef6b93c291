// The USB control device: its bus requests and its events. The system tests plug in what each needs.
#include "abi/usb.h"
#include "check.h"

static constexpr uint8_t ROOT_HUB = 1;
static constexpr uint8_t GET_DESCRIPTOR = 6, DESCRIPTOR_CONFIG = 2, READ_DEVICE = 0x80;

static usb_ctl_request config_request(int address, uint16_t length, void* data)
{
    return {.ucr_addr = address,
            .ucr_request = {.bmRequestType = READ_DEVICE,
                            .bRequest = GET_DESCRIPTOR,
                            .wValue = uint16_t(DESCRIPTOR_CONFIG << 8),
                            .wIndex = 0,
                            .wLength = length},
            .ucr_data = data,
            .ucr_flags = USBD_SHORT_XFER_OK,
            .ucr_actlen = -1};
}

// Needs the TC-USB card.
TEST(root_hub_reports_itself)
{
    const int fd = CHECK_OK(open("/dev/usb0", O_RDWR));
    usb_device_report report = {};
    report.udi_addr = ROOT_HUB;
    CHECK_OK(ioctl(fd, USB_GET_DEVICE_REPORT, &report));
    CHECK_TEXT(report.udi_vendor, "Zorvik");
    CHECK_TEXT(report.udi_product, "SL811HS/T root hub");
    CHECK_TEXT(report.udi_release, "1.00");
    CHECK_EQ(report.udi_class, 9);
    CHECK_EQ(report.udi_nports, 1);
    CHECK_TEXT(report.udi_devnames[0], "uhub0");
    CHECK_EQ(report.udi_speed, USB_SPEED_FULL);

    usb_device_report nobody = {};
    nobody.udi_addr = 100;
    CHECK_ERROR(ioctl(fd, USB_GET_DEVICE_REPORT, &nobody), ENXIO);
    nobody.udi_addr = 128;
    CHECK_ERROR(ioctl(fd, USB_GET_DEVICE_REPORT, &nobody), EINVAL);

    usb_device_report_old old = {};
    old.udi_addr = ROOT_HUB;
    CHECK_OK(ioctl(fd, USB_GET_DEVICE_REPORT_OLD, &old));
    CHECK_TEXT(old.udi_product, "SL811HS/T root hub");
    CHECK_EQ(old.udi_nports, 1);
    // The rest is the same as in today's record, in the old places.
    CHECK_EQ(old.udi_vendorNo, report.udi_vendorNo);
    CHECK_EQ(old.udi_productNo, report.udi_productNo);
    CHECK_EQ(old.udi_class, 9);
    CHECK_EQ(old.udi_speed, USB_SPEED_FULL);
    CHECK_EQ(old.udi_power, report.udi_power);
    CHECK_TEXT(old.udi_devnames[0], "uhub0");
    CHECK_EQ(old.udi_ports[0], report.udi_ports[0]);
    old.udi_addr = 0;
    CHECK_ERROR(ioctl(fd, USB_GET_DEVICE_REPORT_OLD, &old), EINVAL);
}

// Needs the TC-USB card.
TEST(control_requests_are_checked)
{
    const int fd = CHECK_OK(open("/dev/usb0", O_RDWR));
    uint8_t buffer[64];
    usb_ctl_request far = config_request(128, 9, buffer);
    CHECK_ERROR(ioctl(fd, USB_DO_REQUEST, &far), EINVAL);
    usb_ctl_request negative = config_request(-1, 9, buffer);
    CHECK_ERROR(ioctl(fd, USB_DO_REQUEST, &negative), EINVAL);
    usb_ctl_request long_one = config_request(ROOT_HUB, 32769, buffer);
    CHECK_ERROR(ioctl(fd, USB_DO_REQUEST, &long_one), EINVAL);
    usb_ctl_request absent = config_request(77, 9, buffer);
    CHECK_ERROR(ioctl(fd, USB_DO_REQUEST, &absent), EINVAL);

    const int reader = CHECK_OK(open("/dev/usb0", O_RDONLY));
    usb_ctl_request fine = config_request(ROOT_HUB, 9, buffer);
    CHECK_ERROR(ioctl(reader, USB_DO_REQUEST, &fine), EBADF);
}

// Needs the TC-USB card. Only the bytes asked for come back, each of them right.
TEST(root_hub_configuration_has_the_asked_length)
{
    static constexpr uint8_t expected[25] = {0x09, 0x02, 0x19, 0x00, 0x01, 0x01, 0x00, 0xc0, 0xfa,
                                             0x09, 0x04, 0x00, 0x00, 0x01, 0x09, 0x00, 0x00, 0x00,
                                             0x07, 0x05, 0x81, 0x03, 0x08, 0x00, 0xff};
    const int fd = CHECK_OK(open("/dev/usb0", O_RDWR));
    for (uint16_t length : {0, 4, 8, 9, 25}) {
        check_context("wLength %u", length);
        uint8_t buffer[32];
        memset(buffer, 0xee, sizeof buffer);
        usb_ctl_request request = config_request(ROOT_HUB, length, length ? buffer : nullptr);
        CHECK_OK(ioctl(fd, USB_DO_REQUEST, &request));
        CHECK_EQ(request.ucr_actlen, length);
        CHECK_EQ(memcmp(buffer, expected, length), 0);
        CHECK_EQ(buffer[length], 0xee);
    }
}

static usb_event_record next_event(int fd)
{
    usb_event_record event;
    CHECK_EQ(read(fd, &event, sizeof event), ssize_t(sizeof event));
    return event;
}

// Needs the TC-USB card with a hub and a device behind it, read first after boot.
TEST(attach_events_come_in_order)
{
    const int fd = CHECK_OK(open("/dev/usb", O_RDONLY | O_NONBLOCK));
    CHECK_ERROR(open("/dev/usb", O_RDONLY), EBUSY);
    char small[100];
    CHECK_ERROR(read(fd, small, sizeof small), EINVAL);

    struct {
        int type;
        const char* name; // of the device's product, or of the driver
    } const expected[] = {
        {USB_EVENT_CTRLR_ATTACH, nullptr},  {USB_EVENT_DEVICE_ATTACH, "SL811HS/T root hub"},
        {USB_EVENT_DRIVER_ATTACH, "uhub0"}, {USB_EVENT_DEVICE_ATTACH, nullptr},
        {USB_EVENT_DRIVER_ATTACH, "uhub1"}, {USB_EVENT_DEVICE_ATTACH, "Loop\xc3\xa9"},
        {USB_EVENT_DRIVER_ATTACH, "ugen0"},
    };
    for (const auto& want : expected) {
        const usb_event_record event = next_event(fd);
        check_context("event %d", want.type);
        CHECK_EQ(event.ue_type, want.type);
        if (want.type == USB_EVENT_DRIVER_ATTACH && want.name)
            CHECK_TEXT(event.u.ue_driver.ue_devname, want.name);
        if (want.type == USB_EVENT_DEVICE_ATTACH && want.name)
            CHECK_TEXT(event.u.ue_device.udi_product, want.name);
    }
    usb_event_record none;
    CHECK_ERROR(read(fd, &none, sizeof none), EWOULDBLOCK);
}

// Needs a device plugged in after the events were read: its event in the old layout.
TEST(old_event_layout_has_ascii_strings)
{
    const int fd = CHECK_OK(open("/dev/usb", O_RDONLY));
    usb_event_record_old old;
    CHECK_EQ(read(fd, &old, sizeof old), ssize_t(sizeof old));
    CHECK_EQ(old.ue_type, USB_EVENT_DEVICE_ATTACH);
    CHECK_TEXT(old.u.ue_device.udi_product, "Loop?");
    CHECK_TEXT(old.u.ue_device.udi_vendor, "Acme");
}

// Needs many events queued and unread: the newest 99 are kept, oldest first.
TEST(queue_keeps_the_newest_events)
{
    const int fd = CHECK_OK(open("/dev/usb", O_RDONLY | O_NONBLOCK));
    int kept = 0, last_cookie = 0;
    for (;;) {
        usb_event_record event;
        const ssize_t got = read(fd, &event, sizeof event);
        if (got < 0) {
            CHECK_EQ(errno, EWOULDBLOCK);
            break;
        }
        if (event.ue_type == USB_EVENT_DEVICE_ATTACH || event.ue_type == USB_EVENT_DEVICE_DETACH) {
            CHECK(event.u.ue_device.udi_cookie >= last_cookie);
            last_cookie = event.u.ue_device.udi_cookie;
        }
        ++kept;
    }
    CHECK_EQ(kept, 99);
}

// Prints the queued events, one a line: the type, then the product of a device or the name of a driver.
TEST(print_events)
{
    const int fd = CHECK_OK(open("/dev/usb", O_RDONLY | O_NONBLOCK));
    for (;;) {
        usb_event_record event;
        if (read(fd, &event, sizeof event) < 0) {
            CHECK_EQ(errno, EWOULDBLOCK);
            break;
        }
        const bool device_event =
            event.ue_type == USB_EVENT_DEVICE_ATTACH || event.ue_type == USB_EVENT_DEVICE_DETACH;
        const bool driver_event =
            event.ue_type == USB_EVENT_DRIVER_ATTACH || event.ue_type == USB_EVENT_DRIVER_DETACH;
        printf("%d %s %d\n", event.ue_type,
               device_event   ? event.u.ue_device.udi_product
               : driver_event ? event.u.ue_driver.ue_devname
                              : "-",
               device_event ? event.u.ue_device.udi_addr : 0);
    }
}

// Needs a hub of 20 ports at address 2 with a device on port 3: the report holds the first 16 of them.
TEST(hub_reports_its_ports)
{
    const int fd = CHECK_OK(open("/dev/usb0", O_RDWR));
    usb_device_report report = {};
    report.udi_addr = 2;
    CHECK_OK(ioctl(fd, USB_GET_DEVICE_REPORT, &report));
    CHECK_EQ(report.udi_nports, 20);
    for (int port = 0; port < int(USB_MAX_PORTS_REPORTED); ++port) {
        check_context("port %d", port + 1);
        CHECK_EQ(report.udi_ports[port], port == 2 ? 3 : USB_PORT_POWERED);
    }
    CHECK_TEXT(report.udi_devnames[0], "uhub1");
}

// Needs a device at address 2 that no longer answers the request for its maker's name, unplugged a second
// after the test begins: the report fails once the device has gone, without waiting out the request.
TEST(report_of_a_device_unplugged_meanwhile_fails)
{
    const int fd = CHECK_OK(open("/dev/usb0", O_RDWR));
    usb_device_report report = {};
    report.udi_addr = 2;
    const int64_t start = now_us();
    CHECK_ERROR(ioctl(fd, USB_GET_DEVICE_REPORT, &report), ENXIO);
    CHECK_BETWEEN((now_us() - start) / 1000, 900, 2000);
}

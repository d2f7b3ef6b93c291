// /dev/bthub on unit ubt0, which the caller has brought up: requests that name a device, and what is refused.
#include "abi/bluetooth.h"
#include "abi/fcntl.h"
#include "abi/socket.h"
#include "check.h"

namespace {

// Each three bytes form a 24-bit word, written as four digits from the top six bits down: 66 55 44
// gives "ZlVE". The six-byte addresses used here give eight digits, and `out` also needs room for
// the closing zero.
void base64(const uint8_t* bytes, size_t length, char* out)
{
    static constexpr char digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (size_t i = 0; i < length; i += 3) {
        const uint32_t word = uint32_t(bytes[i]) << 16 | uint32_t(i + 1 < length ? bytes[i + 1] : 0) << 8 |
                              (i + 2 < length ? bytes[i + 2] : 0);
        for (int k = 0; k < 4; k++)
            *out++ = 4 * i / 3 + size_t(k) <= (length * 4 + 2) / 3 ? digits[word >> (18 - 6 * k) & 63] : '=';
    }
    *out = 0;
}

bdaddr local_address()
{
    const int s = CHECK_OK(socket(AF_BLUETOOTH, SOCK_RAW, BTPROTO_HCI));
    hci_unit_req r = {};
    strlcpy(r.btr_name, "ubt0", sizeof r.btr_name);
    CHECK_OK(ioctl(s, HCIIOC_GETINFO, &r));
    close(s);
    return r.btr_bdaddr;
}

// The request's dictionary in XML, sent by `request`.
int hub_request(uint32_t request, const bdaddr& local, const bdaddr& remote, const char* service = "HID")
{
    // Each encoded address takes nine bytes with its end.
    char l[16], r[16], text[512];
    base64(local.b, sizeof local.b, l);
    base64(remote.b, sizeof remote.b, r);
    snprintf(text, sizeof text,
             "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
             "<key>device-type</key><string>bthidev</string>\n"
             "<key>local-bdaddr</key><data>%s</data>\n<key>remote-bdaddr</key><data>%s</data>\n"
             "<key>service-name</key><string>%s</string>\n</dict>\n</plist>\n",
             l, r, service);
    const int fd = CHECK_OK(open("/dev/bthub", O_RDWR));
    // The length handed over counts the terminating zero.
    prop_ioctl_ref ref = {text, strlen(text) + 1};
    const int result = ioctl(fd, request, &ref);
    // The error is saved before close, which could change errno. Callers get it as the result, 0
    // for success, and compare it directly.
    const int error = result == 0 ? 0 : errno;
    close(fd);
    return error;
}

// The lowest byte comes first, so this is 11:22:33:44:55:66.
constexpr bdaddr REMOTE = {{0x66, 0x55, 0x44, 0x33, 0x22, 0x11}};

} // namespace

TEST(requests_for_remote_devices)
{
    const bdaddr local = local_address();
    CHECK_EQ(hub_request(BTHUB_ATTACH_DEVICE, local, bdaddr{}), EINVAL);
    // The remote address is a good one here; ENXIO is for the local address, which no unit has.
    CHECK_EQ(hub_request(BTHUB_ATTACH_DEVICE, bdaddr{{9, 9, 9, 9, 9, 9}}, REMOTE), ENXIO);
    // A good request finds no driver for the device in this system.
    CHECK_EQ(hub_request(BTHUB_ATTACH_DEVICE, local, REMOTE), ENXIO);
    // The attach above failed, so there is no such device to detach.
    CHECK_EQ(hub_request(BTHUB_DETACH_DEVICE, local, REMOTE), ENXIO);
    const int fd = CHECK_OK(open("/dev/bthub", O_RDWR));
    char byte;
    // The file is open for reading too, so the refusal is the device's own: it serves requests,
    // not reads.
    CHECK_ERROR(read(fd, &byte, 1), ENODEV);
    close(fd);
}

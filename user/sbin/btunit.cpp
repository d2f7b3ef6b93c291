// btunit: shows and sets the Bluetooth units.
//
//     btunit                        every unit, with its address, buffers, credits and features
//     btunit ubt0 up | down
//     btunit ubt0 policy HEX | ptype HEX | scomtu N
//     btunit ubt0 stats [zero]
//     btunit ubt0 inquiry [SECONDS]  asks for devices in range and lists those that answer
//     btunit ubt0 cmd HEX            sends one command, given as opcode and parameters, and shows its answer
//
// Changes are the superuser's. Failures are reported by the error's name.
#include "abi/bluetooth.h"
#include "abi/errno.h"
#include "abi/socket.h"
#include "inet.h"
#include "runtime.h"

namespace {

// Talks to Bluetooth units over raw HCI sockets in two ways. Settings, statistics and listings are
// ioctls that exchange an hci_unit_req; inquiry and raw_command instead send a command packet and
// read events until the answer arrives. main fetches the unit's record first, because the flag
// change edits it and unit_socket needs the address in it. The simple settings share one request
// at the end of main, while the other verbs return on their own.
constexpr const char* PROGRAM = "btunit";
constexpr const char* USAGE =
    "[unit [up | down | policy HEX | ptype HEX | scomtu N | stats [zero] | inquiry [SECONDS] | cmd HEX]]";

constexpr uint16_t INQUIRY = 0x0401;
constexpr uint8_t EVENT_INQUIRY_COMPLETE = 0x01, EVENT_INQUIRY_RESULT = 0x02, EVENT_COMMAND_COMPLETE = 0x0e,
                  EVENT_COMMAND_STATUS = 0x0f;
constexpr uint8_t GIAC[3] = {0x33, 0x8b, 0x9e}; // the general inquiry access code
// The inquiry length counts in steps of 1.28 seconds.
constexpr int INQUIRY_UNIT_MS = 1280;

int fail(const char* what, int error)
{
    dprintf(2, "%s: %s: %s\n", PROGRAM, what, error_name(error));
    return 1;
}

void print_address(const bdaddr& a)
{
    // The address is held lowest byte first, so it is printed from b[5] down to b[0].
    printf("%02x:%02x:%02x:%02x:%02x:%02x", a.b[5], a.b[4], a.b[3], a.b[2], a.b[1], a.b[0]);
}

int open_socket()
{
    const int s = socket(AF_BLUETOOTH, SOCK_RAW, BTPROTO_HCI);
    if (s < 0)
        die_named(PROGRAM, "socket");
    return s;
}

// Returns the error as a value, 0 for success, so that callers can keep it across later calls that
// may change errno.
int request(int s, uint32_t word, hci_unit_req* r) { return ioctl(s, word, r) == 0 ? 0 : errno; }

void show(int s, const hci_unit_req& info)
{
    printf("%s: bdaddr ", info.btr_name);
    print_address(info.btr_bdaddr);
    printf(" flags 0x%04x%s%s\n", info.btr_flags, info.btr_flags & BTF_UP ? " UP" : "",
           info.btr_flags & BTF_RUNNING ? " RUNNING" : "");
    printf("\tACL mtu %u credits %u/%u, SCO mtu %u credits %u/%u, commands %u\n", info.btr_acl_mtu,
           info.btr_num_acl, info.btr_max_acl, info.btr_sco_mtu, info.btr_num_sco, info.btr_max_sco,
           info.btr_num_cmd);
    printf("\tlink policy 0x%04x packet types 0x%04x\n", info.btr_link_policy, info.btr_packet_type);
    // A separate record, as the answer is written into the one passed and `info` must stay as it
    // is: list_units uses it to find the next unit. Where the request fails, the feature lines are
    // just left out.
    hci_unit_req features = {};
    memcpy(features.btr_name, info.btr_name, sizeof features.btr_name);
    if (request(s, HCIIOC_GETFEATURES, &features) == 0)
        for (size_t page = 0; page < HCI_FEATURE_PAGES; page++) {
            printf("\tfeatures page %zu:", page);
            for (uint8_t byte : features.btr_features[page])
                printf(" %02x", byte);
            printf("\n");
        }
}

int list_units()
{
    const int s = open_socket();
    // All zero, it asks for the first unit; afterwards it takes the unit just shown back to the
    // kernel, which replaces it with the next. ENXIO is the normal end of the walk, anything else
    // a failure.
    hci_unit_req r = {};
    int status = 0;
    while ((status = request(s, HCIIOC_NEXTUNIT, &r)) == 0)
        show(s, r);
    close(s);
    return status == ENXIO ? 0 : fail("units", status);
}

int hex_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Hexadecimal text into bytes; -1 for anything else or an odd count.
int parse_hex(const char* text, uint8_t* out, size_t room)
{
    size_t n = 0;
    for (; text[0]; text += 2) {
        // text[1] is looked at before it is used, so an odd digit count ends here with -1 and the
        // step of two never jumps over the terminating zero. "0c03" gives the bytes 0c 03 and the
        // result 2; empty text gives 0.
        const int high = hex_value(text[0]), low = text[1] ? hex_value(text[1]) : -1;
        if (high < 0 || low < 0 || n == room)
            return -1;
        out[n++] = uint8_t(high << 4 | low);
    }
    return int(n);
}

unsigned long hex_number(const char* text)
{
    uint8_t bytes[4];
    // Digits must come in pairs: "000f" is 15, while "f" alone ends in the usage message, as does
    // empty text or more than four bytes.
    const int n = parse_hex(text, bytes, sizeof bytes);
    if (n <= 0)
        usage(USAGE);
    unsigned long value = 0;
    for (int i = 0; i < n; i++)
        value = value << 8 | bytes[i];
    return value;
}

// A raw socket bound to the unit's address, passing the given events.
int unit_socket(const hci_unit_req& info, std::initializer_list<uint8_t> events)
{
    const int s = open_socket();
    bt_sockaddr sa = {};
    sa.sbt_len = sizeof sa;
    sa.sbt_family = AF_BLUETOOTH;
    sa.sbt_bdaddr = info.btr_bdaddr;
    hci_filter filter = {};
    for (uint8_t code : events)
        hci_filter_set(code, &filter);
    // Binding picks the unit whose events are received, connecting the one that commands go to,
    // which lets send_command pass no address. The filter is in place before the caller sends
    // anything, so an early answer is not lost.
    if (bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
        connect(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
        setsockopt(s, BTPROTO_HCI, SO_HCI_EVT_FILTER, &filter, sizeof filter) != 0)
        die_named(PROGRAM, info.btr_name);
    return s;
}

int send_command(int s, uint16_t opcode, const uint8_t* params, uint8_t length)
{
    // Packet type, opcode with its low byte first, parameter length, then the parameters. INQUIRY,
    // 0x0401, with five parameters has 01 04 05 after the type byte. The array has room for the
    // largest length a byte can state.
    uint8_t packet[4 + 255] = {HCI_CMD_PKT, uint8_t(opcode), uint8_t(opcode >> 8), length};
    memcpy(packet + 4, params, length);
    return sendto(s, packet, 4u + length, 0, nullptr, 0) < 0 ? errno : 0;
}

int inquiry(const hci_unit_req& info, int seconds)
{
    const int s = unit_socket(info, {EVENT_INQUIRY_COMPLETE, EVENT_INQUIRY_RESULT, EVENT_COMMAND_STATUS});
    // Whole steps, held between 1 and 0x30: 5 seconds give 5000 / 1280 = 3, 1 second gives 0 and
    // is raised to 1, and 100 seconds give 78 and are cut to 48.
    const uint8_t length = uint8_t(min(max(seconds * 1000 / INQUIRY_UNIT_MS, 1), 0x30));
    // The final 0 sets no limit on the number of answers.
    const uint8_t params[5] = {GIAC[0], GIAC[1], GIAC[2], length, 0};
    if (const int error = send_command(s, INQUIRY, params, sizeof params))
        return fail("inquiry", error);
    uint8_t event[260];
    int found = 0;
    for (;;) {
        const ssize_t n = recvfrom(s, event, sizeof event, 0, nullptr, nullptr);
        if (n < 0)
            return fail("inquiry", errno);
        // An event is the packet type, the event code, the parameter length, and the parameters
        // from event[3] on.
        if (n < 3 || event[0] != HCI_EVENT_PKT)
            continue;
        // A command status holds the status at 3, a count at 4 and the opcode at 5 and 6, hence at
        // least 7 bytes. A nonzero status means the inquiry never started, so no completion event
        // would end the loop.
        if (event[1] == EVENT_COMMAND_STATUS && n >= 7 && event[5] == uint8_t(INQUIRY) && event[3] != 0)
            return fail("inquiry", EIO);
        if (event[1] == EVENT_INQUIRY_COMPLETE)
            break;
        if (event[1] != EVENT_INQUIRY_RESULT || n < 4)
            continue;
        constexpr int RECORD = 14;
        // Stops at the count the event states or at the last whole record received, whichever
        // comes first. With 32 bytes and a count of 2, records start at 4 and 18 and the second
        // ends exactly at 32.
        for (int i = 0, at = 4; i < event[3] && at + RECORD <= n; i++, at += RECORD) {
            bdaddr a;
            memcpy(&a, event + at, sizeof a);
            printf("found ");
            print_address(a);
            // The device class sits at bytes 9 to 11 of the record, lowest first, and is printed
            // highest first.
            printf(" class %02x%02x%02x\n", event[at + 11], event[at + 10], event[at + 9]);
            found++;
        }
    }
    printf("%d found\n", found);
    close(s);
    return 0;
}

int raw_command(const hci_unit_req& info, const char* hex)
{
    uint8_t bytes[2 + 255];
    const int n = parse_hex(hex, bytes, sizeof bytes);
    if (n < 2)
        usage(USAGE);
    // The opcode is typed high byte first, as it is usually written: "0c03" is 0x0c03, which
    // send_command turns round for the packet. What follows it, at most 255 bytes, is the
    // parameters.
    const uint16_t opcode = uint16_t(bytes[0] << 8 | bytes[1]);
    const int s = unit_socket(info, {EVENT_COMMAND_COMPLETE, EVENT_COMMAND_STATUS});
    if (const int error = send_command(s, opcode, bytes + 2, uint8_t(n - 2)))
        return fail("cmd", error);
    uint8_t event[260];
    ssize_t got;
    for (;;) {
        got = recvfrom(s, event, sizeof event, 0, nullptr, nullptr);
        if (got < 0)
            return fail("cmd", errno);
        if (got < 3 || (event[1] != EVENT_COMMAND_COMPLETE && event[1] != EVENT_COMMAND_STATUS))
            continue;
        // The opcode starts at 4 in a command complete event and at 5 in a command status, which
        // has a status byte ahead of the count. Comparing it skips answers to commands that others
        // have sent.
        const int at = event[1] == EVENT_COMMAND_COMPLETE ? 4 : 5;
        if (got > at + 1 && (event[at] | event[at + 1] << 8) == opcode)
            break;
    }
    // Only what came, where the event claims more.
    const ssize_t end = min<ssize_t>(got, 3 + event[2]);
    // Starts at 1 to leave out the packet type. With a parameter length of 4, `end` is 7 and bytes
    // 1 to 6 are printed.
    for (ssize_t i = 1; i < end; i++)
        printf("%02x%s", event[i], i + 1 < end ? " " : "\n");
    close(s);
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc == 1)
        return list_units();
    const int s = open_socket();
    hci_unit_req info = {};
    strlcpy(info.btr_name, argv[1], sizeof info.btr_name);
    if (const int error = request(s, HCIIOC_GETINFO, &info))
        return fail(argv[1], error);
    if (argc == 2) {
        show(s, info);
        return 0;
    }
    const char* verb = argv[2];
    // The verbs that only change a setting alter `info`, choose the request here and fall through
    // to the shared call at the end.
    uint32_t word = 0;
    if (!strcmp(verb, "up") || !strcmp(verb, "down")) {
        info.btr_flags =
            !strcmp(verb, "up") ? uint16_t(info.btr_flags | BTF_UP) : uint16_t(info.btr_flags & ~BTF_UP);
        word = HCIIOC_SETFLAGS;
    } else if (!strcmp(verb, "policy") && argc == 4) {
        info.btr_link_policy = uint16_t(hex_number(argv[3]));
        word = HCIIOC_SETPOLICY;
    } else if (!strcmp(verb, "ptype") && argc == 4) {
        info.btr_packet_type = uint16_t(hex_number(argv[3]));
        word = HCIIOC_SETPTYPE;
    } else if (!strcmp(verb, "scomtu") && argc == 4) {
        info.btr_sco_mtu = uint16_t(number_argument(argv[3], 0, UINT16_MAX));
        word = HCIIOC_SETSCOMTU;
    } else if (!strcmp(verb, "stats")) {
        const bool zero = argc == 4 && !strcmp(argv[3], "zero");
        if (const int error = request(s, zero ? HCIIOC_ZEROSTATS : HCIIOC_GETSTATS, &info))
            return fail(argv[1], error);
        const bt_stats& st = info.btr_stats;
        printf("%s: tx errors %u rx errors %u\n\tcommands %u events %u\n\tACL out %u in %u\n\tSCO out %u in "
               "%u\n\tbytes out %u in %u\n",
               info.btr_name, st.err_tx, st.err_rx, st.cmd_tx, st.evt_rx, st.acl_tx, st.acl_rx, st.sco_tx,
               st.sco_rx, st.byte_tx, st.byte_rx);
        return 0;
    } else if (!strcmp(verb, "inquiry")) {
        // The upper bound keeps seconds * 1000 within an int in inquiry: 2147483 * 1000 is still
        // below INT32_MAX. Without a number the search asks for 5 seconds.
        return inquiry(info, argc == 4 ? int(number_argument(argv[3], 0, INT32_MAX / 1000)) : 5);
    } else if (!strcmp(verb, "cmd") && argc == 4) {
        return raw_command(info, argv[3]);
    } else {
        usage(USAGE);
    }
    if (const int error = request(s, word, &info))
        return fail(verb, error);
    close(s);
    return 0;
}

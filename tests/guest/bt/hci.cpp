// Raw HCI sockets on unit ubt0, which the caller has brought up: filters, the direction message, and what a
// user without privilege may send and see.
#include "abi/bluetooth.h"
#include "abi/filio.h"
#include "abi/socket.h"
#include "check.h"

namespace {

constexpr uint8_t EVENT_COMMAND_COMPLETE = 0x0e, EVENT_COMMAND_STATUS = 0x0f,
                  EVENT_LINK_KEY_NOTIFICATION = 0x18;
constexpr uid_t USER = 1000;

// The lookup goes by name on a socket of its own, and GETINFO fills the rest of the record.
// Callers change a field of the returned copy and hand it back to SETFLAGS or SETPOLICY, which
// find the unit by the name still in it.
hci_unit_req unit_info()
{
    const int s = CHECK_OK(socket(AF_BLUETOOTH, SOCK_RAW, BTPROTO_HCI));
    hci_unit_req r = {};
    strlcpy(r.btr_name, "ubt0", sizeof r.btr_name);
    CHECK_OK(ioctl(s, HCIIOC_GETINFO, &r));
    close(s);
    return r;
}

bt_sockaddr address_of(const bdaddr& a)
{
    bt_sockaddr sa = {};
    sa.sbt_len = sizeof sa;
    sa.sbt_family = AF_BLUETOOTH;
    sa.sbt_bdaddr = a;
    return sa;
}

// A socket connected to ubt0, with every packet type and event passing if `all`.
int unit_socket(bool all)
{
    const int s = CHECK_OK(socket(AF_BLUETOOTH, SOCK_RAW, BTPROTO_HCI));
    // Bind and connect take the unit's address, not its name. Binding picks the unit whose packets
    // arrive here, and connecting sets where send_command's packets go, as its sendto names no
    // destination.
    const bt_sockaddr sa = address_of(unit_info().btr_bdaddr);
    CHECK_OK(bind(s, reinterpret_cast<const sockaddr*>(&sa), sizeof sa));
    CHECK_OK(connect(s, reinterpret_cast<const sockaddr*>(&sa), sizeof sa));
    if (all) {
        hci_filter every;
        // Every bit of both filters set lets through each event code and each packet type. Without
        // this the socket keeps the filters it was created with, which
        // new_socket_sees_only_command_events relies on.
        memset(&every, 0xff, sizeof every);
        CHECK_OK(setsockopt(s, BTPROTO_HCI, SO_HCI_EVT_FILTER, &every, sizeof every));
        CHECK_OK(setsockopt(s, BTPROTO_HCI, SO_HCI_PKT_FILTER, &every, sizeof every));
    }
    // A receive that gets nothing for 3 s fails with EAGAIN, so a missing packet fails a CHECK_OK
    // instead of hanging the test. The user's process in link_key_notification_reaches_root_only
    // also ends by it.
    const timeval wait = {.tv_sec = 3, .tv_usec = 0};
    CHECK_OK(setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait));
    return s;
}

// Builds the type byte, the opcode with its low byte first, the length byte and the parameters:
// INQUIRY, 0x0401, goes out as 01 04. `declared`, unless negative, replaces only the length byte;
// the bytes sent stay 4 + `length`. The result is sendto's, so five parameters give 9.
ssize_t send_command(int s, uint16_t opcode, const uint8_t* params, uint8_t length, int declared = -1)
{
    uint8_t packet[4 + 255] = {HCI_CMD_PKT, uint8_t(opcode), uint8_t(opcode >> 8),
                               uint8_t(declared < 0 ? length : declared)};
    memcpy(packet + 4, params, length);
    return sendto(s, packet, 4u + length, 0, nullptr, 0);
}

// An opcode holds its group in the top six bits and the command in the low ten: 0x1001 is group 4,
// command 1, and 0x040b is group 1, command 0x0b.
constexpr uint16_t READ_LOCAL_VERSION = 0x1001, INQUIRY = 0x0401, LINK_KEY_REPLY = 0x040b;

} // namespace

TEST(new_socket_sees_only_command_events)
{
    // Both sockets must be open before the command goes, or one of them could miss the packets it
    // is checked for.
    const int plain = unit_socket(false), every = unit_socket(true);
    CHECK_EQ(send_command(every, READ_LOCAL_VERSION, nullptr, 0), 4);
    uint8_t packet[260];
    // The socket that passes everything sees the command leave, then its answer.
    CHECK_OK(recvfrom(every, packet, sizeof packet, 0, nullptr, nullptr));
    CHECK_EQ(packet[0], HCI_CMD_PKT);
    CHECK_EQ(packet[1] | packet[2] << 8, READ_LOCAL_VERSION);
    // The first packet here is already the answer: the outgoing command, which the other socket
    // saw first, did not pass the default filter.
    const ssize_t n = CHECK_OK(recvfrom(plain, packet, sizeof packet, 0, nullptr, nullptr));
    CHECK_EQ(packet[0], HCI_EVENT_PKT);
    CHECK_EQ(packet[1], EVENT_COMMAND_COMPLETE);
    // An event packet is the type, the event code and a length byte, then as many parameter bytes
    // as that length says.
    CHECK_EQ(n, 3 + packet[2]);
}

TEST(direction_message_marks_received_packets)
{
    const int s = unit_socket(true);
    const int on = 1;
    CHECK_OK(setsockopt(s, BTPROTO_HCI, SO_HCI_DIRECTION, &on, sizeof on));
    CHECK_EQ(send_command(s, READ_LOCAL_VERSION, nullptr, 0), 4);
    // The socket's own command comes by first, marked 0 for sent, then the controller's answer,
    // marked 1 for received.
    for (int expected : {0, 1}) {
        uint8_t packet[260];
        alignas(cmsghdr) uint8_t control[64];
        iovec iov = {packet, sizeof packet};
        // The header is built anew each round because recvmsg overwrites msg_controllen with the
        // length it used.
        msghdr msg = {};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        CHECK_OK(recvmsg(s, &msg, 0));
        CHECK(msg.msg_controllen >= CMSG_LEN(sizeof(int)));
        auto* c = reinterpret_cast<cmsghdr*>(control);
        CHECK_EQ(c->cmsg_level, BTPROTO_HCI);
        CHECK_EQ(c->cmsg_type, SCM_HCI_DIRECTION);
        CHECK_EQ(c->cmsg_len, CMSG_LEN(sizeof(int)));
        int received;
        memcpy(&received, CMSG_DATA(c), sizeof received);
        CHECK_EQ(received, expected);
    }
}

TEST(malformed_commands_are_refused)
{
    const int s = unit_socket(false);
    const uint8_t params[5] = {0x33, 0x8b, 0x9e, 1, 0};
    CHECK_ERROR(send_command(s, INQUIRY, params, 5, 4), EMSGSIZE); // the length byte disagrees
    // Three bytes are less than the four-byte command header. The size is judged before the type,
    // as 0x33 is no command packet either.
    CHECK_ERROR(sendto(s, params, 3, 0, nullptr, 0), EMSGSIZE);
    // Four bytes pass the size check, so this refusal is for the packet type alone.
    const uint8_t acl[4] = {HCI_ACL_DATA_PKT, 0, 0, 0};
    CHECK_ERROR(sendto(s, acl, sizeof acl, 0, nullptr, 0), EINVAL);
    bt_sockaddr sa = address_of({});
    CHECK_ERROR(bind(s, reinterpret_cast<const sockaddr*>(&sa), sizeof sa - 1), EINVAL);
    sa.sbt_family = AF_INET;
    CHECK_ERROR(bind(s, reinterpret_cast<const sockaddr*>(&sa), sizeof sa), EAFNOSUPPORT);
    const bt_sockaddr nobody = address_of({{9, 9, 9, 9, 9, 9}});
    CHECK_ERROR(connect(s, reinterpret_cast<const sockaddr*>(&nobody), sizeof nobody), EADDRNOTAVAIL);
}

TEST(unit_requests)
{
    const int s = CHECK_OK(socket(AF_BLUETOOTH, SOCK_RAW, BTPROTO_HCI));
    hci_unit_req r = {};
    CHECK_OK(ioctl(s, HCIIOC_NEXTUNIT, &r));
    CHECK_TEXT(r.btr_name, "ubt0");
    CHECK(r.btr_flags & BTF_UP);
    // The record still names ubt0, so this call asks for the unit after it. ENXIO ends the list,
    // so the test needs ubt0 to be the one unit of the machine.
    CHECK_ERROR(ioctl(s, HCIIOC_NEXTUNIT, &r), ENXIO);
    hci_unit_req by_address = {};
    by_address.btr_bdaddr = unit_info().btr_bdaddr;
    CHECK_OK(ioctl(s, HCIIOC_GETINFO_ADDR, &by_address));
    CHECK_TEXT(by_address.btr_name, "ubt0");
    hci_unit_req missing = {};
    strlcpy(missing.btr_name, "ubt9", sizeof missing.btr_name);
    CHECK_ERROR(ioctl(s, HCIIOC_GETINFO, &missing), ENXIO);
    // Only supported policies stick.
    hci_unit_req policy = unit_info();
    // All sixteen bits are asked for; the ioctl writes the record back with the low four left.
    policy.btr_link_policy = 0xffff;
    CHECK_OK(ioctl(s, HCIIOC_SETPOLICY, &policy));
    CHECK_EQ(policy.btr_link_policy, 0x000f);
}

TEST(user_sends_only_listed_commands)
{
    // The privilege is dropped before the socket is made, so the socket belongs to the user from
    // the start.
    become_user(USER);
    const int s = unit_socket(false);
    const uint8_t params[5] = {0x33, 0x8b, 0x9e, 1, 0};
    CHECK_EQ(send_command(s, INQUIRY, params, 5), 9);
    // The length byte agrees with the four parameters here, so this is not the EMSGSIZE case: a
    // user's command must match the list in its parameter length as well as its opcode.
    CHECK_ERROR(send_command(s, INQUIRY, params, 4), EPERM);
    // Six bytes of device address and sixteen of key. root_answers_a_link_key_request sends the
    // same size and succeeds, so the refusal comes from the privilege.
    uint8_t reply[22] = {};
    CHECK_ERROR(send_command(s, LINK_KEY_REPLY, reply, sizeof reply), EPERM);
    hci_unit_req r = unit_info();
    CHECK_ERROR(ioctl(s, HCIIOC_SETFLAGS, &r), EPERM);
    // The inquiry's status comes back.
    uint8_t packet[260];
    do
        CHECK_OK(recvfrom(s, packet, sizeof packet, 0, nullptr, nullptr));
    while (packet[1] != EVENT_COMMAND_STATUS);
    // In a Command Status event the status follows the type, code and length bytes; 0 means that
    // the controller took the inquiry.
    CHECK_EQ(packet[3], 0);
}

// The caller has taken the controller's command credits away, so a command waits in the host; taking the
// unit down throws it away, and the send space it held must come back with it (else each command lost so
// keeps part of the socket's room for good).
TEST(a_command_thrown_away_gives_back_its_send_space)
{
    const int s = unit_socket(false);
    int room = 0, held = 0;
    // The room is measured before anything is queued, as the value to get back at the end.
    CHECK_OK(ioctl(s, FIONSPACE, &room));
    CHECK_EQ(send_command(s, READ_LOCAL_VERSION, nullptr, 0), 4);
    CHECK_OK(ioctl(s, FIONWRITE, &held));
    // The four bytes are the bare command header, still counted because the command has not left
    // the host.
    CHECK_EQ(held, 4);
    hci_unit_req r = unit_info();
    // The other flags go back as they were read, so only the up state changes.
    r.btr_flags &= uint16_t(~BTF_UP);
    CHECK_OK(ioctl(s, HCIIOC_SETFLAGS, &r));
    r.btr_flags |= BTF_UP;
    CHECK_OK(ioctl(s, HCIIOC_SETFLAGS, &r));
    CHECK_OK(ioctl(s, FIONWRITE, &held));
    CHECK_EQ(held, 0);
    int after = 0;
    CHECK_OK(ioctl(s, FIONSPACE, &after));
    CHECK_EQ(after, room);
}

TEST(root_answers_a_link_key_request)
{
    const int s = unit_socket(false);
    uint8_t reply[22] = {1, 2, 3, 4, 5, 6};
    // 4 + 22 bytes are accepted. The first six parameters are the address of the device, and the
    // controller's answer is not waited for.
    CHECK_EQ(send_command(s, LINK_KEY_REPLY, reply, sizeof reply), 26);
}

// The caller injects a Link Key Notification after "ready": root's socket sees it, the user's does not.
TEST(link_key_notification_reaches_root_only)
{
    // The child writes to this pipe once its socket is open with all filters passing. The parent
    // prints "ready" only after reading that byte, so the notification cannot arrive before the
    // user's socket could have seen it.
    int ready[2];
    CHECK_OK(pipe(ready));
    const pid_t user = spawn([&] {
        become_user(USER);
        const int s = unit_socket(true);
        CHECK_EQ(write(ready[1], "u", 1), 1);
        uint8_t packet[260];
        for (;;) {
            const ssize_t n = recvfrom(s, packet, sizeof packet, 0, nullptr, nullptr);
            if (n < 0) {
                // Three seconds without a packet end the watch; another error fails the test.
                CHECK_EQ(errno, EAGAIN);
                return;
            }
            // The socket's filters pass every event, so only the lack of privilege can keep the
            // notification out.
            CHECK(!(packet[0] == HCI_EVENT_PKT && packet[1] == EVENT_LINK_KEY_NOTIFICATION));
        }
    });
    const int s = unit_socket(true);
    char byte;
    CHECK_EQ(read(ready[0], &byte, 1), 1);
    printf("ready\n");
    uint8_t packet[260];
    do
        CHECK_OK(recvfrom(s, packet, sizeof packet, 0, nullptr, nullptr));
    while (!(packet[0] == HCI_EVENT_PKT && packet[1] == EVENT_LINK_KEY_NOTIFICATION));
    CHECK_CHILD(user);
}

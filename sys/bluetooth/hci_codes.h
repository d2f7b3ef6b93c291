// HCI command opcodes, event codes and status values that the stack sends or decodes.
#pragma once

#include <stdint.h>

// Commands.
inline constexpr uint16_t HCI_CMD_INQUIRY = 0x0401, HCI_CMD_CREATE_CON = 0x0405, HCI_CMD_DISCONNECT = 0x0406,
                          HCI_CMD_ADD_SCO_CON = 0x0407, HCI_CMD_ACCEPT_CON = 0x0409,
                          HCI_CMD_REJECT_CON = 0x040a, HCI_CMD_LINK_KEY_REP = 0x040b,
                          HCI_CMD_LINK_KEY_NEG_REP = 0x040c, HCI_CMD_AUTH_REQ = 0x0411,
                          HCI_CMD_SET_CON_ENCRYPTION = 0x0413, HCI_CMD_CHANGE_CON_LINK_KEY = 0x0415,
                          HCI_CMD_READ_CLOCK_OFFSET = 0x041f, HCI_CMD_WRITE_LINK_POLICY = 0x080d,
                          HCI_CMD_RESET = 0x0c03, HCI_CMD_WRITE_SCAN_ENABLE = 0x0c1a,
                          HCI_CMD_READ_LOCAL_VER = 0x1001, HCI_CMD_READ_LOCAL_COMMANDS = 0x1002,
                          HCI_CMD_READ_LOCAL_FEATURES = 0x1003, HCI_CMD_READ_LOCAL_EXTENDED_FEATURES = 0x1004,
                          HCI_CMD_READ_BUFFER_SIZE = 0x1005, HCI_CMD_READ_BDADDR = 0x1009,
                          HCI_CMD_READ_ENCRYPTION_KEY_SIZE = 0x1408;

// Events.
inline constexpr uint8_t HCI_EVENT_INQUIRY_COMPL = 0x01, HCI_EVENT_INQUIRY_RESULT = 0x02,
                         HCI_EVENT_CON_COMPL = 0x03, HCI_EVENT_CON_REQ = 0x04, HCI_EVENT_DISCON_COMPL = 0x05,
                         HCI_EVENT_AUTH_COMPL = 0x06, HCI_EVENT_ENCRYPTION_CHANGE = 0x08,
                         HCI_EVENT_CHANGE_CON_LINK_KEY_COMPL = 0x09, HCI_EVENT_COMMAND_COMPL = 0x0e,
                         HCI_EVENT_COMMAND_STATUS = 0x0f, HCI_EVENT_NUM_COMPL_PKTS = 0x13,
                         HCI_EVENT_RETURN_LINK_KEYS = 0x15, HCI_EVENT_LINK_KEY_REQ = 0x17,
                         HCI_EVENT_LINK_KEY_NOTIFICATION = 0x18, HCI_EVENT_READ_CLOCK_OFFSET_COMPL = 0x1c,
                         HCI_EVENT_RSSI_RESULT = 0x22, HCI_EVENT_EXTENDED_RESULT = 0x2f,
                         HCI_EVENT_USER_CONFIRM_REQ = 0x33, HCI_EVENT_USER_PASSKEY_NOTIFICATION = 0x3b,
                         HCI_EVENT_VENDOR = 0xff;
// Of the events listed above, the extended inquiry result, 0x2f, is the last one below this limit;
// user confirmation, passkey notification and vendor events lie beyond it. hci_event() ignores
// those in its default case.
inline constexpr uint8_t HCI_EVENT_DECODED_LIMIT = 0x30; // codes from here on are not looked at

// Status codes, as the mapping of a failed connection needs them.
inline constexpr uint8_t HCI_ERR_PAGE_TIMEOUT = 0x04, HCI_ERR_AUTH_FAILED = 0x05, HCI_ERR_CON_TIMEOUT = 0x08,
                         HCI_ERR_COMMAND_DISALLOWED = 0x0c, HCI_ERR_HOST_REJECTED_RESOURCES = 0x0d,
                         HCI_ERR_UNACCEPTABLE_ADDRESS = 0x0f, HCI_ERR_REMOTE_USER_TERMINATED = 0x13,
                         HCI_ERR_LOCAL_HOST_TERMINATED = 0x16;

// The role goes out as the last byte of the accept command: connection_request() picks master when
// the unit has HCI_UNIT_MASTER set, otherwise slave.
inline constexpr uint8_t HCI_ROLE_MASTER = 0, HCI_ROLE_SLAVE = 1;
// Each size counts the packet type byte in front. A command has type 1, opcode 2 and length 1,
// making 4; an event has type, code and length, making 3; ACL data has type 1, handle 2 and length
// 2, making 5. Event parameters are therefore read from offset 3.
inline constexpr unsigned HCI_CMD_HEADER_SIZE = 4, HCI_EVENT_HEADER_SIZE = 3, HCI_ACL_HEADER_SIZE = 5,
                          HCI_SCO_HEADER_SIZE = 4;
// These share a 16-bit field with the connection handle, which takes the low 12 bits: handle 0x02a
// in a starting packet gives 0x202a, and HCI_HANDLE_MASK recovers 0x02a.
inline constexpr uint16_t HCI_ACL_START = 0x2000, HCI_ACL_CONTINUE = 0x1000;
inline constexpr unsigned HCI_ACL_BOUNDARY_SHIFT = 12;
// The same two flags once shifted down: 0x2000 >> 12 is 2 and 0x1000 >> 12 is 1. Both forms must
// change together.
inline constexpr uint16_t HCI_ACL_BOUNDARY_START = 2, HCI_ACL_BOUNDARY_CONTINUE = 1;

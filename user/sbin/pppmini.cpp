// pppmini: a small PPP daemon for a serial line.
//
//     pppmini [-l] [-d] [-v] [-6] [-b BITS | -z BITS] [-s SPEED] [-a FILE] TERMINAL LOCAL:REMOTE
//
// It gives the line the "ppp" discipline, negotiates LCP (its magic number; the peer's MRU, map, magic and
// field compressions are accepted) and IPCP (the two IPv4 addresses, a peer asking for 0.0.0.0 or any other
// address being told REMOTE), then lets IPv4 through the unit and gives it its addresses with ifconfig. It
// stays to answer echoes and ends on a terminate request or a lost line. -l ignores the carrier; -d sets the
// unit's debug flag; -v offers TCP/IP header compression (RFC 1144), which is used each way the other side
// asked for; -6 negotiates IPv6CP as well, with the last byte of LOCAL as its interface identifier, lets IPv6
// through and gives the unit fd00::IDENTIFIER/64; -b asks through CCP for BSD-Compress (RFC 1977) with a
// dictionary of BITS bits, and -z for Deflate (RFC 1979) with a window of BITS bits; the method is accepted
// from the peer as well, each way starting when its Configure-Ack passes the unit. A frame the unit could not
// decompress after a lost one makes pppmini ask the peer to reset its compressor, again each second until the
// Reset-Ack comes; corrupt data, or a Configure-Request while CCP is open, makes both ends negotiate CCP
// afresh. -a lets the peer ask us to authenticate with PAP (RFC 1334) or CHAP with MD5 (RFC 1994), as the
// name and secret on the first line of FILE ("NAME SECRET"); the network protocols wait until the peer is
// satisfied, and a refusal ends the link. Without -a a peer asking for authentication is refused it. Failures
// are reported with the name of the error.
#include "abi/if_ppp.h"
#include "abi/poll.h"
#include "abi/random.h"
#include "abi/termios.h"
#include "abi/time.h"
#include "abi/tty.h"
#include "inet.h"
#include "lib/digest.h"
#include "lib/endian.h"
#include "runtime.h"

namespace {

constexpr uint16_t PROTO_LCP = 0xc021, PROTO_IPCP = 0x8021, PROTO_CCP = 0x80fd, PROTO_IP = 0x0021;
constexpr uint16_t PROTO_IPV6CP = 0x8057, PROTO_IPV6 = 0x0057;
constexpr uint8_t IPV6CP_IDENTIFIER = 1, IDENTIFIER_LENGTH = 10;
constexpr uint16_t PROTO_COMPRESSED = 0x00fd;
constexpr uint8_t CCP_DEFLATE = 26, DEFLATE_METHOD = 8;
constexpr int DEFLATE_SMALLEST = 8;
constexpr uint8_t CCP_BSD_COMPRESS = 21, BSD_VERSION_1 = 0x20, RESET_REQ = 14, RESET_ACK = 15;
constexpr uint8_t CONF_REQ = 1, CONF_ACK = 2, CONF_NAK = 3, CONF_REJ = 4, TERM_REQ = 5, TERM_ACK = 6,
                  CODE_REJ = 7, ECHO_REQ = 9, ECHO_REP = 10, DISCARD_REQ = 11;
constexpr uint8_t LCP_MRU = 1, LCP_ACCM = 2, LCP_AUTH = 3, LCP_MAGIC = 5, LCP_PFC = 7, LCP_ACFC = 8;
constexpr uint16_t PROTO_PAP = 0xc023, PROTO_CHAP = 0xc223;
constexpr uint8_t CHAP_MD5 = 5;
constexpr uint8_t PAP_REQ = 1, PAP_ACK = 2, PAP_NAK = 3;
constexpr uint8_t CHAP_CHALLENGE = 1, CHAP_RESPONSE = 2, CHAP_SUCCESS = 3, CHAP_FAILURE = 4;
constexpr size_t AUTH_FIELD_MAX = 255;
constexpr uint8_t IPCP_COMPRESSION = 2, IPCP_ADDRESS = 3;
constexpr uint16_t PROTO_VJ = 0x002d;
constexpr uint8_t VJ_MAX_SLOT = 15;
constexpr size_t HEADER = 4, CP_HEADER = 4, FRAME_MAX = 1504;
constexpr int RESTART_MS = 1000, POLL_MS = 100, MAX_CONFIGURE = 20;
constexpr int DEFAULT_SPEED = 9600;

int line = -1;
int unit = -1;

struct control_protocol {
    uint16_t protocol;
    uint8_t id = 0;
    bool ours_acked = false, theirs_acked = false;
    int tries = 0;
    bool up() const { return ours_acked && theirs_acked; }
};

control_protocol lcp{PROTO_LCP}, ipcp{PROTO_IPCP}, ccp{PROTO_CCP}, ipv6cp{PROTO_IPV6CP};
bool with_ipv6; // -6
uint8_t identifier[8];
int bsd_bits;        // -b; 0 without
int deflate_bits;    // -z; 0 without
uint32_t unit_flags; // what PPPIOCSFLAGS was last given
bool reset_asked;    // a Reset-Request is out, asked again each restart interval until its Ack comes
uint8_t reset_id;    // the Reset-Requests' own identifiers, apart from the Configure-Requests'
int64_t restart_at;  // when, in milliseconds of the monotonic clock, unanswered requests go again
uint32_t magic;
in_addr local, remote;
bool peer_pfc, peer_acfc;
uint32_t peer_accm = 0xffffffff;
bool peer_accm_given;
bool offer_vj; // -v
bool peer_wants_vj, peer_slot_compression;
int peer_max_slot = VJ_MAX_SLOT;
bool our_vj_acked;
bool debug_unit;  // -d
bool have_secret; // -a
char auth_name[AUTH_FIELD_MAX + 1], auth_secret[AUTH_FIELD_MAX + 1];
uint16_t peer_auth;        // the protocol the peer's acknowledged request asks us to authenticate with, or 0
bool authenticated = true; // the peer is satisfied, or asked nothing
uint8_t pap_id;
int chap_id = -1; // of the last challenge answered, which Success and Failure must carry; -1 before any
int pap_tries;

[[noreturn]] void fail(const char* subject)
{
    dprintf(STDERR, "pppmini: %s: %s\n", subject, error_name(errno));
    exit(1);
}

[[noreturn]] void usage()
{
    dprintf(STDERR, "usage: pppmini [-l] [-d] [-v] [-6] [-b BITS | -z BITS] [-s SPEED] [-a FILE] TERMINAL "
                    "LOCAL:REMOTE\n");
    exit(2);
}

void put16(uint8_t* p, uint16_t v)
{
    p[0] = uint8_t(v >> 8);
    p[1] = uint8_t(v);
}
uint16_t get16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }

int64_t now_ms()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// A request went out: the restart interval counts from now, however many frames arrive meanwhile.
void restart_timer() { restart_at = now_ms() + RESTART_MS; }

// One control packet, behind the PPP header that the unit's write takes.
void send_packet(uint16_t protocol, uint8_t code, uint8_t id, const uint8_t* data, size_t length)
{
    uint8_t frame[FRAME_MAX];
    if (length > sizeof frame - HEADER - CP_HEADER)
        return;
    frame[0] = 0xff;
    frame[1] = 0x03;
    put16(frame + 2, protocol);
    frame[4] = code;
    frame[5] = id;
    put16(frame + 6, uint16_t(CP_HEADER + length));
    memcpy(frame + HEADER + CP_HEADER, data, length);
    if (write(line, frame, HEADER + CP_HEADER + length) < 0)
        warn("write");
}

void send_configure_request(control_protocol& cp)
{
    uint8_t options[16];
    size_t length = 0;
    if (cp.protocol == PROTO_LCP) {
        options[0] = LCP_MAGIC;
        options[1] = 6;
        memcpy(options + 2, &magic, 4);
        length = 6;
    } else if (cp.protocol == PROTO_IPV6CP) {
        options[0] = IPV6CP_IDENTIFIER;
        options[1] = IDENTIFIER_LENGTH;
        memcpy(options + 2, identifier, sizeof identifier);
        length = IDENTIFIER_LENGTH;
    } else if (cp.protocol == PROTO_CCP) {
        if (deflate_bits) {
            options[0] = CCP_DEFLATE;
            options[1] = 4;
            options[2] = uint8_t((deflate_bits - DEFLATE_SMALLEST) << 4 | DEFLATE_METHOD);
            options[3] = 0; // sequence numbers
            length = 4;
        } else {
            options[0] = CCP_BSD_COMPRESS;
            options[1] = 3;
            options[2] = uint8_t(BSD_VERSION_1 | bsd_bits);
            length = 3;
        }
        ppp_option_data receive = {.ptr = options, .length = uint32_t(length), .transmit = 0};
        if (ioctl(line, PPPIOCSCOMPRESS, &receive) != 0)
            fail("PPPIOCSCOMPRESS");
    } else {
        options[0] = IPCP_ADDRESS;
        options[1] = 6;
        memcpy(options + 2, &local.s_addr, 4);
        length = 6;
        if (offer_vj) {
            const uint8_t vj[] = {IPCP_COMPRESSION, 6, PROTO_VJ >> 8, PROTO_VJ & 0xff, VJ_MAX_SLOT, 1};
            memcpy(options + length, vj, sizeof vj);
            length += sizeof vj;
        }
    }
    cp.id++;
    cp.tries++;
    send_packet(cp.protocol, CONF_REQ, cp.id, options, length);
    restart_timer();
}

// The peer's request: what we take is acknowledged, what we do not know rejected, a missing address named.
void answer_request(control_protocol& cp, uint8_t id, const uint8_t* options, size_t length)
{
    uint8_t rejected[FRAME_MAX], naked[FRAME_MAX];
    size_t nrej = 0, nnak = 0;
    bool auth_suggested = false; // once is enough, however many ways the peer names
    for (size_t at = 0; at + 2 <= length;) {
        const uint8_t type = options[at], size = options[at + 1];
        if (size < 2 || at + size > length)
            return; // malformed: the peer will send it again
        const uint8_t* value = options + at + 2;
        bool known = false;
        if (cp.protocol == PROTO_LCP) {
            known = (type == LCP_MRU && size == 4) || (type == LCP_ACCM && size == 6) ||
                    (type == LCP_MAGIC && size == 6) || (type == LCP_PFC && size == 2) ||
                    (type == LCP_ACFC && size == 2);
            if (type == LCP_AUTH && have_secret) {
                // PAP, or CHAP with MD5; any other way is answered with the one we would rather use.
                known = (size == 4 && get16(value) == PROTO_PAP) ||
                        (size == 5 && get16(value) == PROTO_CHAP && value[2] == CHAP_MD5);
                if (!known && !auth_suggested) {
                    const uint8_t chap[] = {LCP_AUTH, 5, PROTO_CHAP >> 8, PROTO_CHAP & 0xff, CHAP_MD5};
                    memcpy(naked + nnak, chap, sizeof chap);
                    nnak += sizeof chap;
                    auth_suggested = true;
                }
                known = true;
            }
        } else if (cp.protocol == PROTO_IPV6CP) {
            known = type == IPV6CP_IDENTIFIER && size == IDENTIFIER_LENGTH;
        } else if (cp.protocol == PROTO_CCP) {
            // The peer's method is taken for sending only if the unit has it.
            ppp_option_data transmit = {
                .ptr = const_cast<uint8_t*>(options + at), .length = size, .transmit = 1};
            const bool ours = (bsd_bits && type == CCP_BSD_COMPRESS && size == 3) ||
                              (deflate_bits && type == CCP_DEFLATE && size == 4);
            known = ours && ioctl(line, PPPIOCSCOMPRESS, &transmit) == 0;
        } else if (type == IPCP_COMPRESSION && size == 6 && get16(value) == PROTO_VJ && value[2] < 16) {
            known = true;
        } else if (type == IPCP_ADDRESS && size == 6) {
            known = true;
            in_addr asked;
            memcpy(&asked.s_addr, value, 4);
            // The peer's address is REMOTE: acknowledging another would leave the two ends disagreeing.
            if (asked.s_addr != remote.s_addr) {
                naked[nnak++] = IPCP_ADDRESS;
                naked[nnak++] = 6;
                memcpy(naked + nnak, &remote.s_addr, 4);
                nnak += 4;
            }
        }
        if (!known) {
            memcpy(rejected + nrej, options + at, size);
            nrej += size;
        }
        at += size;
    }
    if (nrej) {
        send_packet(cp.protocol, CONF_REJ, id, rejected, nrej);
        return;
    }
    if (nnak) {
        send_packet(cp.protocol, CONF_NAK, id, naked, nnak);
        return;
    }
    if (cp.protocol == PROTO_LCP) {
        peer_pfc = peer_acfc = peer_accm_given = false;
        peer_auth = 0;
        for (size_t at = 0; at + 2 <= length; at += options[at + 1]) {
            const uint8_t type = options[at];
            if (type == LCP_AUTH)
                peer_auth = get16(options + at + 2);
            peer_pfc |= type == LCP_PFC;
            peer_acfc |= type == LCP_ACFC;
            if (type == LCP_ACCM) {
                peer_accm = uint32_t(options[at + 2]) << 24 | uint32_t(options[at + 3]) << 16 |
                            uint32_t(options[at + 4]) << 8 | options[at + 5];
                peer_accm_given = true;
            }
        }
        authenticated = peer_auth == 0;
    }
    if (cp.protocol == PROTO_IPCP) {
        peer_wants_vj = false;
        for (size_t at = 0; at + 2 <= length; at += options[at + 1])
            if (options[at] == IPCP_COMPRESSION) {
                peer_wants_vj = true;
                peer_max_slot = options[at + 4];
                peer_slot_compression = options[at + 5];
            }
    }
    send_packet(cp.protocol, CONF_ACK, id, options, length);
    cp.theirs_acked = true;
}

// The peer's answer to our request. A nak of our address gives us the one it names.
void answer_reply(control_protocol& cp, uint8_t code, uint8_t id, const uint8_t* options, size_t length)
{
    if (id != cp.id)
        return;
    if (code == CONF_ACK) {
        cp.ours_acked = true;
        if (cp.protocol == PROTO_IPCP)
            our_vj_acked = offer_vj;
        return;
    }
    // An option that runs past the packet ends the walk: its value would come from whatever lay there before.
    for (size_t at = 0; cp.protocol == PROTO_IPCP && at + 2 <= length && options[at + 1] >= 2 &&
                        at + options[at + 1] <= length;
         at += options[at + 1]) {
        if (code == CONF_NAK && options[at] == IPCP_ADDRESS && options[at + 1] == 6)
            memcpy(&local.s_addr, options + at + 2, 4);
        if (code == CONF_REJ && options[at] == IPCP_COMPRESSION)
            offer_vj = false;
    }
    send_configure_request(cp);
}

void set_unit_flags(uint32_t flags)
{
    unit_flags = flags;
    if (ioctl(line, PPPIOCSFLAGS, &unit_flags) != 0)
        fail("PPPIOCSFLAGS");
}

// CCP leaves the opened state. The unit stopped both compressors as the Configure-Request or Terminate
// packet went past it; it must not be told again that compressed frames may go until both ends agree anew.
void ccp_down()
{
    reset_asked = false;
    if (unit_flags & SC_CCP_UP) {
        set_unit_flags(unit_flags & ~SC_CCP_UP);
        printf("ccp down\n");
        flush_output();
    }
}

// CCP starts again from our request (RFC 1661's restart of an opened protocol): whatever the peer asked
// before is answered again, and both ends' histories and sequence numbers begin afresh with the two Acks.
void ccp_restart()
{
    ccp_down();
    ccp.ours_acked = ccp.theirs_acked = false;
    ccp.tries = 0;
    send_configure_request(ccp);
}

void send_reset_request()
{
    reset_asked = true;
    send_packet(PROTO_CCP, RESET_REQ, ++reset_id, nullptr, 0);
    restart_timer();
}

// The unit could not decompress a frame and handed it here. After a recoverable error (a frame lost before
// it, so that the sequence or the history is out of step) it decompresses nothing until a Reset-Ack has
// reset both histories (RFC 1962); after a fatal one (corrupt data) only CCP agreeing again starts it.
void decompression_failed()
{
    if (!ccp.up())
        return; // the negotiation under way starts both ends afresh
    uint32_t flags;
    if (ioctl(line, PPPIOCGFLAGS, &flags) != 0)
        fail("PPPIOCGFLAGS");
    if (flags & SC_DC_FERROR)
        ccp_restart();
    else if ((flags & SC_DC_ERROR) && !reset_asked)
        send_reset_request();
}

// Each restart interval: a Reset-Request or its Ack may have been lost on the line, so it goes again for
// as long as the unit still waits for the reset.
void reset_request_again()
{
    if (!reset_asked || !ccp.up())
        return;
    uint32_t flags;
    if (ioctl(line, PPPIOCGFLAGS, &flags) != 0)
        fail("PPPIOCGFLAGS");
    if (flags & SC_DC_ERROR)
        send_reset_request();
    else
        reset_asked = false;
}

void run(const char* const* words)
{
    const pid_t child = vfork();
    if (child == 0) {
        execvp(words[0], words);
        _exit(127);
    }
    int status;
    if (child < 0 || waitpid(child, &status, 0) < 0)
        fail(words[0]);
}

// Both sides agree: IPv4 goes through, with the fields the peer said it takes compressed.
void network_up()
{
    const uint32_t flags =
        (unit_flags & (SC_DEBUG | SC_CCP_OPEN | SC_CCP_UP)) | (peer_pfc ? SC_COMP_PROT : 0) |
        (peer_acfc ? SC_COMP_AC : 0) | (peer_wants_vj ? SC_COMP_TCP : 0) |
        (peer_wants_vj && !peer_slot_compression ? SC_NO_TCP_CCID : 0) | (our_vj_acked ? 0 : SC_REJ_COMP_TCP);
    if (peer_wants_vj && ioctl(line, PPPIOCSMAXCID, &peer_max_slot) != 0)
        fail("PPPIOCSMAXCID");
    set_unit_flags(flags);
    if (peer_accm_given && ioctl(line, PPPIOCSASYNCMAP, &peer_accm) != 0)
        fail("PPPIOCSASYNCMAP");
    npioctl mode = {.protocol = PROTO_IP, .mode = NPMODE_PASS};
    if (ioctl(line, PPPIOCSNPMODE, &mode) != 0)
        fail("PPPIOCSNPMODE");
    char name[IFNAMSIZ], here[16], there[16];
    snprintf(name, sizeof name, "ppp%d", unit);
    snprintf(here, sizeof here, "%s", inet_text(local));
    snprintf(there, sizeof there, "%s", inet_text(remote));
    const char* const words[] = {"ifconfig", name, "inet", here, there, "up", nullptr};
    run(words);
    printf("%s up %s %s\n", name, here, there);
    flush_output();
}

void network6_up()
{
    npioctl mode = {.protocol = PROTO_IPV6, .mode = NPMODE_PASS};
    if (ioctl(line, PPPIOCSNPMODE, &mode) != 0)
        fail("PPPIOCSNPMODE");
    char name[IFNAMSIZ], address[32];
    snprintf(name, sizeof name, "ppp%d", unit);
    snprintf(address, sizeof address, "fd00::%x/64", identifier[7]);
    const char* const words[] = {"ifconfig", name, "inet6", address, nullptr};
    run(words);
    printf("%s up %s\n", name, address);
    flush_output();
}

// The secret does not stay in buffers that are done with.
void wipe(void* buffer, size_t size)
{
    auto* bytes = static_cast<volatile uint8_t*>(buffer);
    for (size_t i = 0; i < size; i++)
        bytes[i] = 0;
}

// Once LCP is up and the peer satisfied: the network protocols.
void network_phase()
{
    send_configure_request(ipcp);
    if (with_ipv6)
        send_configure_request(ipv6cp);
    if (bsd_bits || deflate_bits) {
        set_unit_flags(unit_flags | SC_CCP_OPEN);
        send_configure_request(ccp);
    }
}

void authenticated_by_peer()
{
    if (authenticated)
        return;
    authenticated = true;
    printf("authenticated\n");
    flush_output();
    network_phase();
}

[[noreturn]] void refused_by_peer()
{
    dprintf(STDERR, "pppmini: the peer refused our authentication\n");
    exit(1);
}

void send_pap_request()
{
    uint8_t data[2 + 2 * AUTH_FIELD_MAX];
    const size_t name_length = strlen(auth_name), secret_length = strlen(auth_secret);
    data[0] = uint8_t(name_length);
    memcpy(data + 1, auth_name, name_length);
    data[1 + name_length] = uint8_t(secret_length);
    memcpy(data + 2 + name_length, auth_secret, secret_length);
    pap_tries++;
    send_packet(PROTO_PAP, PAP_REQ, ++pap_id, data, 2 + name_length + secret_length);
    restart_timer();
    wipe(data, sizeof data);
}

void receive_pap(uint8_t code, uint8_t id)
{
    if (peer_auth != PROTO_PAP || authenticated || id != pap_id)
        return;
    if (code == PAP_ACK)
        authenticated_by_peer();
    else if (code == PAP_NAK)
        refused_by_peer();
}

// A challenge is answered with MD5 over its identifier, our secret and its value; the peer may challenge
// again at any time.
void receive_chap(uint8_t code, uint8_t id, const uint8_t* data, size_t length)
{
    if (peer_auth != PROTO_CHAP)
        return;
    if (code == CHAP_CHALLENGE) {
        if (length < 1 || size_t(data[0]) + 1 > length)
            return;
        MD5_CTX context;
        MD5Init(&context);
        MD5Update(&context, &id, 1);
        MD5Update(&context, auth_secret, strlen(auth_secret));
        MD5Update(&context, data + 1, data[0]);
        uint8_t response[1 + MD5_DIGEST_LENGTH + AUTH_FIELD_MAX];
        response[0] = MD5_DIGEST_LENGTH;
        MD5Final(response + 1, &context);
        const size_t name_length = strlen(auth_name);
        memcpy(response + 1 + MD5_DIGEST_LENGTH, auth_name, name_length);
        send_packet(PROTO_CHAP, CHAP_RESPONSE, id, response, 1 + MD5_DIGEST_LENGTH + name_length);
        chap_id = id;
    } else if (id != chap_id) {
        return; // an answer to no response of ours, or to an earlier one
    } else if (code == CHAP_SUCCESS) {
        authenticated_by_peer();
    } else if (code == CHAP_FAILURE) {
        refused_by_peer();
    }
}

// The first line of the file: the name, a space, the secret.
void read_secret(const char* path)
{
    const int fd = open(path, O_RDONLY);
    if (fd < 0)
        fail(path);
    char text[2 * AUTH_FIELD_MAX + 3];
    const ssize_t got = read(fd, text, sizeof text - 1);
    close(fd);
    if (got < 0)
        fail(path);
    text[got] = '\0';
    if (char* end = strchr(text, '\n'))
        *end = '\0';
    char* space = strchr(text, ' ');
    if (!space || space == text || !space[1] || size_t(space - text) > AUTH_FIELD_MAX ||
        strlen(space + 1) > AUTH_FIELD_MAX) {
        wipe(text, sizeof text);
        errno = EINVAL;
        fail(path);
    }
    *space = '\0';
    strlcpy(auth_name, text, sizeof auth_name);
    strlcpy(auth_secret, space + 1, sizeof auth_secret);
    wipe(text, sizeof text);
    have_secret = true;
}

void receive(const uint8_t* frame, size_t length)
{
    if (length < HEADER)
        return;
    const uint16_t protocol = get16(frame + 2);
    if (protocol == PROTO_COMPRESSED) {
        decompression_failed(); // however short: the unit's error flags tell what went wrong
        return;
    }
    if (length < HEADER + CP_HEADER)
        return;
    const uint8_t code = frame[4], id = frame[5];
    const size_t size = get16(frame + 6);
    if (size < CP_HEADER || HEADER + size > length)
        return;
    const uint8_t* data = frame + HEADER + CP_HEADER;
    const size_t data_length = size - CP_HEADER;
    if ((protocol == PROTO_PAP || protocol == PROTO_CHAP) && lcp.up()) {
        if (protocol == PROTO_PAP)
            receive_pap(code, id);
        else
            receive_chap(code, id, data, data_length);
        return;
    }
    control_protocol* cp = protocol == PROTO_LCP                   ? &lcp
                           : protocol == PROTO_IPCP                ? &ipcp
                           : protocol == PROTO_CCP                 ? &ccp
                           : protocol == PROTO_IPV6CP && with_ipv6 ? &ipv6cp
                                                                   : nullptr;
    if (!cp)
        return;
    // Until the peer is satisfied, its network protocols are not heard.
    if (cp != &lcp && (!lcp.up() || !authenticated))
        return;
    if (cp == &ccp && (code == RESET_REQ || code == RESET_ACK)) {
        // The unit resets its dictionary as our Reset-Ack passes; the peer's resets the receiving one.
        if (code == RESET_REQ)
            send_packet(PROTO_CCP, RESET_ACK, id, nullptr, 0);
        else
            reset_asked = false;
        return;
    }
    const bool was_up = cp->up();
    switch (code) {
    case CONF_REQ:
        // A request while CCP is open: the peer starts afresh (its Ack may have been lost), and the unit has
        // stopped both ways as the request went past it. Both ends have to agree again, ours too.
        if (cp == &ccp && was_up)
            ccp_restart();
        answer_request(*cp, id, data, data_length);
        break;
    case CONF_ACK:
    case CONF_NAK:
    case CONF_REJ:
        answer_reply(*cp, code, id, data, data_length);
        break;
    case TERM_REQ:
        send_packet(cp->protocol, TERM_ACK, id, nullptr, 0);
        if (cp == &lcp) {
            printf("terminated by the peer\n");
            exit(0);
        }
        cp->ours_acked = cp->theirs_acked = false;
        if (cp == &ccp)
            ccp_down();
        break;
    case ECHO_REQ:
        if (cp == &lcp && lcp.up()) {
            uint8_t reply[FRAME_MAX];
            memcpy(reply, &magic, 4);
            const size_t rest = data_length > 4 ? data_length - 4 : 0;
            memcpy(reply + 4, data + 4, rest);
            send_packet(PROTO_LCP, ECHO_REP, id, reply, 4 + rest);
        }
        break;
    case TERM_ACK:
        if (cp == &ccp && was_up)
            ccp_restart(); // the unit stopped both ways as it went past
        break;
    case ECHO_REP:
    case DISCARD_REQ:
        break;
    default:
        send_packet(cp->protocol, CODE_REJ, cp->id, frame + HEADER, size);
        break;
    }
    if (!was_up && cp->up()) {
        if (cp == &lcp) {
            if (peer_auth == PROTO_PAP)
                send_pap_request();
            else if (authenticated)
                network_phase();
            // With CHAP the peer's challenge comes.
        } else if (cp == &ipv6cp) {
            network6_up();
        } else if (cp == &ccp) {
            set_unit_flags(unit_flags | SC_CCP_UP);
            printf("ccp up\n");
            flush_output();
        } else {
            network_up();
        }
    }
}

} // namespace

int main(int argc, char** argv)
{
    bool local_line = false;
    int speed = DEFAULT_SPEED;
    for (int option; (option = getopt(argc, argv, "ldv6b:z:s:a:")) != -1;) {
        switch (option) {
        case 'l':
            local_line = true;
            break;
        case 'd':
            debug_unit = true;
            break;
        case 'v':
            offer_vj = true;
            break;
        case '6':
            with_ipv6 = true;
            break;
        case 'b':
            bsd_bits = int(number_argument(optarg, INT32_MIN, INT32_MAX));
            break;
        case 'z':
            deflate_bits = int(number_argument(optarg, INT32_MIN, INT32_MAX));
            break;
        case 's':
            speed = int(number_argument(optarg, INT32_MIN, INT32_MAX));
            break;
        case 'a':
            read_secret(optarg);
            break;
        default:
            usage();
        }
    }
    if (optind != argc - 2)
        usage();
    char addresses[40];
    strlcpy(addresses, argv[optind + 1], sizeof addresses);
    char* colon = strchr(addresses, ':');
    if (!colon)
        usage();
    *colon = '\0';
    if (!inet_parse(addresses, &local) || !inet_parse(colon + 1, &remote)) {
        errno = EINVAL;
        fail(argv[optind + 1]);
    }
    identifier[7] = uint8_t(ntohl(local.s_addr));
    line = open(argv[optind], O_RDWR | O_NONBLOCK);
    if (line < 0)
        fail(argv[optind]);
    termios modes;
    if (ioctl(line, TIOCGETA, &modes) != 0)
        fail("TIOCGETA");
    modes.iflag = modes.oflag = modes.lflag = 0;
    modes.cflag = CREAD | CS8 | HUPCL | (local_line ? CLOCAL : 0);
    modes.ispeed = modes.ospeed = speed;
    if (ioctl(line, TIOCSETA, &modes) != 0)
        fail("TIOCSETA");
    ttyldisc_name discipline = {};
    strlcpy(discipline.text, "ppp", sizeof discipline.text);
    if (ioctl(line, TIOCSLINED, &discipline) != 0)
        fail("TIOCSLINED");
    if (ioctl(line, PPPIOCGUNIT, &unit) != 0)
        fail("PPPIOCGUNIT");
    if (debug_unit)
        set_unit_flags(SC_DEBUG);
    // The magic number only tells a looped-back line from a peer: it is no secret, and the link must not wait
    // for the entropy pool, which a machine just booted may take half a minute to fill.
    if (getrandom(&magic, sizeof magic, GRND_INSECURE) != ssize_t(sizeof magic))
        magic = uint32_t(getpid()) * 2654435761u;
    printf("ppp%d\n", unit);
    flush_output();

    send_configure_request(lcp);
    // The line is read on every pass, whatever poll says, and our request is sent again each second that
    // it goes unanswered, by the clock: neither a burst of frames nor a steady stream of them moves it.
    for (;;) {
        pollfd ready = {.fd = line, .events = POLLIN, .revents = 0};
        if (poll(&ready, 1, POLL_MS) < 0 && errno != EINTR)
            fail("poll");
        uint8_t frame[FRAME_MAX];
        const ssize_t got = read(line, frame, sizeof frame);
        if (got == 0) {
            dprintf(STDERR, "pppmini: the line hung up\n");
            return 1;
        }
        if (got > 0)
            receive(frame, size_t(got));
        if (now_ms() < restart_at)
            continue;
        restart_timer();
        reset_request_again();
        if (lcp.up() && peer_auth == PROTO_PAP && !authenticated) {
            if (pap_tries >= MAX_CONFIGURE) {
                dprintf(STDERR, "pppmini: no answer from the peer\n");
                return 1;
            }
            send_pap_request();
            continue;
        }
        for (control_protocol* cp : {&lcp, &ipcp, &ccp, &ipv6cp}) {
            if (cp->ours_acked || (cp != &lcp && (!lcp.up() || !authenticated)) ||
                (cp == &ccp && !bsd_bits && !deflate_bits) || (cp == &ipv6cp && !with_ipv6))
                continue;
            if (cp->tries >= MAX_CONFIGURE) {
                dprintf(STDERR, "pppmini: no answer from the peer\n");
                return 1;
            }
            send_configure_request(*cp);
            break;
        }
    }
}

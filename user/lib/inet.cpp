/*
 * Converts internet, Ethernet and socket addresses between text and bytes, and looks up interface
 * names through the kernel. The parsers take a whole string and return false on leftovers, working
 * in host order and storing addresses in network order. The text functions write into static
 * buffers chosen by slot, so one statement can print several addresses if it gives them different
 * slots. The route functions accept socket addresses cut short and read the absent bytes as zero.
 */
#include "inet.h"

#include "abi/if.h"
#include "abi/sockio.h"
#include "lib/cstring.h"
#include "lib/endian.h"
#include "runtime.h"

constexpr int TEXT_SLOTS = 4;

bool inet_parse(const char* text, in_addr* address)
{
    uint32_t value = 0;
    for (int part = 0; part < 4; part++) {
        if (!isdigit(*text))
            return false;
        unsigned byte = 0;
        for (int digits = 0; isdigit(*text); digits++) {
            // A fourth digit is refused even after leading zeros: 001 is read as 1, but 0001
            // fails.
            if (digits == 3)
                return false;
            byte = byte * 10 + unsigned(*text++ - '0');
        }
        if (byte > 255)
            return false;
        value = value << 8 | byte;
        if (part < 3 && *text++ != '.')
            return false;
    }
    if (*text)
        return false;
    address->s_addr = htonl(value);
    return true;
}

bool port_parse(const char* text, uint16_t* port, bool zero_allowed)
{
    unsigned value = 0;
    if (!*text)
        return false;
    for (; *text; text++) {
        // The range is tested before another digit is taken, so the value stays at or below 655359
        // and a long string cannot overflow it.
        if (!isdigit(*text) || value > 65535)
            return false;
        value = value * 10 + unsigned(*text - '0');
    }
    if (value > 65535 || (value == 0 && !zero_allowed))
        return false;
    *port = uint16_t(value);
    return true;
}

// One or two digits make a byte, so 0:1:2:a:b:c is accepted. Bytes are stored as they are read, so
// a failure can leave the first ones changed.
bool ether_parse(const char* text, uint8_t* bytes)
{
    for (int i = 0; i < 6; i++) {
        unsigned value = 0, digits = 0;
        while (digits < 2 && isxdigit(*text)) {
            value = value * 16 + unsigned(digit_value(*text++));
            digits++;
        }
        if (digits == 0)
            return false;
        bytes[i] = uint8_t(value);
        // A third digit is caught here, where a colon is due; after the last byte the end check
        // catches it.
        if (i < 5 && *text++ != ':')
            return false;
    }
    return *text == 0;
}

const char* inet_text(in_addr address, int slot)
{
    static char texts[TEXT_SLOTS][INET_ADDRSTRLEN];
    const uint32_t a = ntohl(address.s_addr);
    // The unsigned cast keeps the index in range even for a negative slot.
    char* text = texts[unsigned(slot) % TEXT_SLOTS];
    snprintf(text, INET_ADDRSTRLEN, "%u.%u.%u.%u", a >> 24, a >> 16 & 0xff, a >> 8 & 0xff, a & 0xff);
    return text;
}

const char* ether_text(const uint8_t* bytes, int slot)
{
    static char texts[TEXT_SLOTS][18];
    char* text = texts[unsigned(slot) % TEXT_SLOTS];
    snprintf(text, 18, "%02x:%02x:%02x:%02x:%02x:%02x", bytes[0], bytes[1], bytes[2], bytes[3], bytes[4],
             bytes[5]);
    return text;
}

// The port comes in host order and is swapped here; the address is already in network order and is
// copied as it is.
sockaddr_in inet_sockaddr(in_addr address, uint16_t port)
{
    sockaddr_in sin{};
    sin.sin_len = sizeof sin;
    sin.sin_family = AF_INET;
    sin.sin_port = htons(port);
    sin.sin_addr = address;
    return sin;
}

// Reads errno, so a caller must not let another call change it between the failure and this one.
void die_named(const char* program, const char* subject)
{
    dprintf(STDERR, "%s: %s: %s\n", program, subject, error_name(errno));
    exit(1);
}

// Collects the written groups in order and notes in `gap` how many came before "::", then spreads
// them over eight. For fe80::1, count is 2 and gap is 1, so fe80 goes to group 0 and 1 to group 7.
// `address` is written only after the whole text has passed.
bool inet6_parse(const char* text, in6_addr* address)
{
    constexpr int GROUPS = 8;
    uint16_t groups[GROUPS] = {};
    int count = 0, gap = -1;
    // A leading colon is valid only as half of "::".
    if (text[0] == ':') {
        if (text[1] != ':')
            return false;
        gap = 0;
        text += 2;
    }
    while (*text) {
        if (count == GROUPS)
            return false;
        // A dotted IPv4 address ends the text and fills two groups.
        const char* dot = strchr(text, '.');
        const char* colon = strchr(text, ':');
        // A dot before the next colon means that this piece, not a later one, is the dotted
        // address.
        if (dot && (!colon || dot < colon)) {
            in_addr v4;
            if (count > GROUPS - 2 || !inet_parse(text, &v4))
                return false;
            const uint32_t value = ntohl(v4.s_addr);
            groups[count++] = uint16_t(value >> 16);
            groups[count++] = uint16_t(value);
            text += strlen(text);
            break;
        }
        unsigned value = 0, digits = 0;
        while (isxdigit(*text)) {
            if (++digits > 4)
                return false;
            value = value * 16 + unsigned(digit_value(*text++));
        }
        if (digits == 0)
            return false;
        groups[count++] = uint16_t(value);
        if (!*text)
            break;
        if (*text++ != ':')
            return false;
        // A second colon here makes "::", allowed once because two gaps would leave their lengths
        // unknown. A single colon at the end is refused, while "1::" passes.
        if (*text == ':') {
            if (gap >= 0)
                return false;
            gap = count;
            text++;
        } else if (!*text)
            return false;
    }
    // Without a gap all eight groups must be written; with one, at least one group must be left
    // for it to fill.
    if (gap < 0 ? count != GROUPS : count >= GROUPS)
        return false;
    uint16_t full[GROUPS] = {};
    const int tail = gap < 0 ? 0 : count - gap;
    for (int i = 0; i < (gap < 0 ? count : gap); i++)
        full[i] = groups[i];
    for (int i = 0; i < tail; i++)
        full[GROUPS - tail + i] = groups[gap + i];
    for (int i = 0; i < GROUPS; i++) {
        address->s6_addr[2 * i] = uint8_t(full[i] >> 8);
        address->s6_addr[2 * i + 1] = uint8_t(full[i]);
    }
    return true;
}

const char* inet6_text(const in6_addr& address, int slot)
{
    static char texts[TEXT_SLOTS][INET6_ADDRSTRLEN];
    char* text = texts[unsigned(slot) % TEXT_SLOTS];
    const auto group = [&](int i) {
        return unsigned(address.s6_addr[2 * i]) << 8 | address.s6_addr[2 * i + 1];
    };
    // Stays -1 when no two neighbouring groups are zero; the print loop then never meets `start`
    // and writes all eight.
    int start = -1;
    for (int i = 0; i + 1 < 8 && start < 0; i++)
        if (group(i) == 0 && group(i + 1) == 0)
            start = i;
    int end = start;
    while (start >= 0 && end < 8 && group(end) == 0)
        end++;
    size_t used = 0;
    for (int i = 0; i < 8; i++) {
        if (i == start) {
            // The group before the run has already written its colon, so one more completes "::";
            // a run at the very start has to write both.
            used += size_t(snprintf(text + used, INET6_ADDRSTRLEN - used, "%s", i == 0 ? "::" : ":"));
            // The loop's own step then lands on `end`, the first group after the run.
            i = end - 1;
            continue;
        }
        used += size_t(snprintf(text + used, INET6_ADDRSTRLEN - used, "%x%s", group(i), i < 7 ? ":" : ""));
    }
    return text;
}

// Bytes fe80:3::1 give fe80::1%3. The address text is made in inet6_text's buffer of the same
// slot, so an earlier inet6_text result there is overwritten too.
const char* route6_text(const sockaddr* sa, int slot)
{
    static char texts[TEXT_SLOTS][INET6_ADDRSTRLEN + sizeof("%65535")];
    char* text = texts[unsigned(slot) % TEXT_SLOTS];
    constexpr size_t at = offsetof(sockaddr_in6, sin6_addr);
    in6_addr address{};
    // A length that ends before the address copies nothing; subtracting without the test would
    // wrap.
    memcpy(&address, reinterpret_cast<const uint8_t*>(sa) + at,
           min<size_t>(sizeof address, sa->sa_len > at ? sa->sa_len - at : 0));
    unsigned zone = 0;
    if (IN6_IS_ADDR_LINKLOCAL(address) || IN6_IS_ADDR_MC_LINKLOCAL(address) ||
        IN6_IS_ADDR_MC_INTFACELOCAL(address)) {
        zone = unsigned(address.s6_addr[2]) << 8 | address.s6_addr[3];
        // Cleared before printing, or the zone would also show up as a group of the address.
        address.s6_addr[2] = address.s6_addr[3] = 0;
    }
    if (zone)
        snprintf(text, sizeof texts[0], "%s%%%u", inet6_text(address, slot), zone);
    else
        strlcpy(text, inet6_text(address, slot), sizeof texts[0]);
    return text;
}

int route_mask_bits(const sockaddr* sa, int family)
{
    const size_t offset =
        family == AF_INET6 ? offsetof(sockaddr_in6, sin6_addr) : offsetof(sockaddr_in, sin_addr);
    const size_t length = family == AF_INET6 ? sizeof(in6_addr) : sizeof(in_addr);
    // No mask, or one cut off before its address part, counts as zero bits.
    if (!sa || sa->sa_len <= offset)
        return 0;
    uint8_t bytes[sizeof(in6_addr)] = {};
    memcpy(bytes, reinterpret_cast<const uint8_t*>(sa) + offset, min<size_t>(length, sa->sa_len - offset));
    int bits = 0;
    // A mask of ff ff f0 gives 8 + 8 + 4 = 20; the zero bytes that follow add nothing.
    for (uint8_t byte : bytes)
        for (int bit = 7; bit >= 0 && byte & 1 << bit; bit--)
            bits++;
    return bits;
}

bool interface_name_of(unsigned index, char* name)
{
    const int s = socket(AF_INET, SOCK_DGRAM, 0);
    if (s < 0)
        return false;
    ifconf list{};
    bool found = false;
    // Asked first without a buffer for the length, which sizes the block for the second call.
    if (ioctl(s, SIOCGIFCONF, &list) == 0) {
        char* records = static_cast<char*>(malloc(size_t(list.ifc_len) + 1));
        list.ifcu_buf = records;
        if (ioctl(s, SIOCGIFCONF, &list) == 0)
            for (int offset = 0; offset < list.ifc_len && !found;) {
                const auto* record = reinterpret_cast<const ifreq*>(records + offset);
                const sockaddr* sa = &record->ifr_ifru.ifru_addr;
                // Records vary in size: an address longer than the union stretches its record, so
                // the step to the next one depends on sa_len.
                offset += sa->sa_len > sizeof record->ifr_ifru ? int(offsetof(ifreq, ifr_ifru) + sa->sa_len)
                                                               : int(sizeof(ifreq));
                // The index is held by the link-level record of an interface, so its records of
                // other families are passed over.
                if (sa->sa_family == AF_LINK &&
                    reinterpret_cast<const sockaddr_dl*>(sa)->sdl_index == index) {
                    memcpy(name, record->ifr_name, IFNAMSIZ);
                    // A name may fill all IFNAMSIZ bytes without a terminator, which is why the
                    // caller's buffer has one more.
                    name[IFNAMSIZ] = 0;
                    found = true;
                }
            }
        free(records);
    }
    close(s);
    return found;
}

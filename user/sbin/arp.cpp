// arp: shows and changes the IPv4 neighbours that ARP knows.
//
//     arp -a
//     arp -s address ether-address [pub]
//     arp -d address
//
// -s makes a permanent entry, answered for on the host's behalf with "pub"; changes go through the routing
// socket and are the superuser's. Failures are reported by the error's name.
#include "abi/if_arp.h"
#include "abi/route.h"
#include "abi/sockio.h"
#include "abi/sysctl.h"
#include "inet.h"
#include "lib/endian.h"
#include "runtime.h"

namespace {

// Does one job per run: list prints the kernel's ARP table, while adding and deleting each send a
// single routing message through change. Listing and deleting both begin with fetch_table, which
// copies the whole table by sysctl; a deletion needs it to learn which interface the entry belongs
// to. main checks the arguments before anything is sent, and failures end the process through
// die_named or usage.
constexpr const char* PROGRAM = "arp";
constexpr const char* USAGE = "-a | -s address ether-address [pub] | -d address";

// The array is the caller's to free, as list does; the deletion in main leaves it to the end of
// the process.
arp_table_entry* fetch_table(size_t* count)
{
    const int path[] = {CTL_NET, AF_INET, INETCTL_ARP, ARPCTL_TABLE};
    size_t size = 0;
    auto* entries = static_cast<arp_table_entry*>(sysctl_fetch(path, 4, &size));
    if (!entries)
        die_named(PROGRAM, "net.inet.arp.table");
    *count = size / sizeof(arp_table_entry);
    return entries;
}

// The interfaces' names by index, from the kernel's list of interfaces.
void interface_name(unsigned index, char* name)
{
    // `name` must have room for IFNAMSIZ + 1 bytes. An index that yields no name is shown as "?",
    // so its entry is still listed.
    if (!interface_name_of(index, name))
        strlcpy(name, "?", IFNAMSIZ + 1);
}

int list()
{
    size_t count;
    arp_table_entry* entries = fetch_table(&count);
    for (size_t i = 0; i < count; i++) {
        const arp_table_entry& e = entries[i];
        char name[IFNAMSIZ + 1];
        interface_name(e.ifindex, name);
        printf("%s at %s on %s", inet_text(e.address),
               e.flags & ARP_ENTRY_VALID ? ether_text(e.lladdr) : "(incomplete)", name);
        if (e.flags & ARP_ENTRY_STATIC)
            printf(" permanent");
        if (e.flags & ARP_ENTRY_PROXY)
            printf(" published");
        printf("\n");
    }
    free(entries);
    return 0;
}

int change(uint8_t type, in_addr address, const uint8_t* ether, bool publish, unsigned ifindex)
{
    struct {
        rt_msghdr header;
        // A 16-byte sockaddr_in at offset 0, then the sockaddr_dl at 16, in the ascending order of
        // the bits in rtm_addrs. The braces zero the whole message, tail included.
        uint8_t addresses[16 + 32];
    } message{};
    message.header.rtm_version = RTM_VERSION;
    message.header.rtm_type = type;
    message.header.rtm_flags = RTF_HOST | RTF_LLDATA | RTF_STATIC | (publish ? RTF_PROXY : 0);
    message.header.rtm_addrs = RTA_DST | RTA_GATEWAY;
    message.header.rtm_seq = 1;
    const sockaddr_in dst = inet_sockaddr(address, 0);
    memcpy(message.addresses, &dst, sizeof dst);
    sockaddr_dl link{};
    link.sdl_len = sizeof link;
    link.sdl_family = AF_LINK;
    link.sdl_index = uint16_t(ifindex);
    link.sdl_alen = 6;
    // Null for a deletion, which leaves the link address as six zero bytes.
    if (ether)
        memcpy(link.sdl_data, ether, 6);
    memcpy(message.addresses + 16, &link, sizeof link);
    message.header.rtm_msglen = uint16_t(sizeof message);
    const int s = socket(AF_ROUTE, SOCK_RAW, 0);
    if (s < 0)
        die_named(PROGRAM, "socket");
    // The kernel's refusal comes back as the error of the write itself, so no reply is read.
    if (write(s, &message, sizeof message) < 0)
        die_named(PROGRAM, inet_text(address));
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc == 2 && strcmp(argv[1], "-a") == 0)
        return list();
    in_addr address;
    if ((argc == 4 || argc == 5) && strcmp(argv[1], "-s") == 0 && inet_parse(argv[2], &address)) {
        uint8_t ether[6];
        const bool publish = argc == 5 && strcmp(argv[4], "pub") == 0;
        if (!ether_parse(argv[3], ether) || (argc == 5 && !publish))
            usage(USAGE);
        return change(RTM_ADD, address, ether, publish, 0);
    }
    if (argc == 3 && strcmp(argv[1], "-d") == 0 && inet_parse(argv[2], &address)) {
        size_t count;
        arp_table_entry* entries = fetch_table(&count);
        // The first entry with this address is the one deleted, and its interface index goes into
        // the message.
        for (size_t i = 0; i < count; i++)
            if (entries[i].address.s_addr == address.s_addr)
                return change(RTM_DELETE, address, nullptr, false, entries[i].ifindex);
        // No call has failed here, so errno is set by hand for die_named to report.
        errno = ENOENT;
        die_named(PROGRAM, argv[2]);
    }
    usage(USAGE);
}

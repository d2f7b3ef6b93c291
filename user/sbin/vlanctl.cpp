// vlanctl: shows and changes the parent and tag of a VLAN interface.
//
//     vlanctl VLAN                      its tag and parent, or that it has none
//     vlanctl VLAN set TAG PARENT       gives it a parent interface and a tag (1-4094)
//     vlanctl VLAN unset                takes them away
//
// Each failure is reported with the name of its error.
#include "abi/if_vlan.h"
#include "abi/sockio.h"
#include "inet.h"
#include "runtime.h"

namespace {

int control = -1;
const char* vlan = nullptr;

[[noreturn]] void fail(const char* subject)
{
    dprintf(STDERR, "vlanctl: %s: %s\n", subject, error_name(errno));
    exit(1);
}

void vlan_call(uint32_t command, vlan_req* request, const char* subject)
{
    ifreq ifr = {};
    strlcpy(ifr.ifr_name, vlan, sizeof ifr.ifr_name);
    ifr.ifr_ifru.ifru_data = request;
    if (ioctl(control, command, &ifr) != 0)
        fail(subject);
}

[[noreturn]] void usage()
{
    dprintf(STDERR, "usage: vlanctl VLAN [set TAG PARENT | unset]\n");
    exit(2);
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2)
        usage();
    vlan = argv[1];
    control = socket(AF_INET, SOCK_DGRAM, 0);
    if (control < 0)
        fail("socket");
    vlan_req request = {};
    if (argc == 2) {
        vlan_call(SIOCGETVLAN, &request, vlan);
        if (request.vlr_parent[0])
            printf("%s: vlan %u parent %.*s\n", vlan, request.vlr_tag, int(IFNAMSIZ), request.vlr_parent);
        else
            printf("%s: no parent\n", vlan);
        return 0;
    }
    if (strcmp(argv[2], "unset") == 0 && argc == 3) {
        vlan_call(SIOCSETVLAN, &request, "unset");
        return 0;
    }
    if (strcmp(argv[2], "set") != 0 || argc != 5)
        usage();
    char* end = nullptr;
    const unsigned long tag = strtoul(argv[3], &end, 10);
    if (end == argv[3] || *end || tag > 0xffff) {
        dprintf(STDERR, "vlanctl: bad tag %s\n", argv[3]);
        return 2;
    }
    request.vlr_tag = uint16_t(tag);
    strlcpy(request.vlr_parent, argv[4], sizeof request.vlr_parent);
    vlan_call(SIOCSETVLAN, &request, argv[4]);
    return 0;
}

// agrctl: shows and changes the ports of a link aggregation interface.
//
//     agrctl AGR                        the ports, each with its collecting and distributing state
//     agrctl AGR addport IF | remport IF ...
//
// Each failure is reported with the name of its error.
#include "abi/if_agr.h"
#include "abi/sockio.h"
#include "inet.h"
#include "runtime.h"

namespace {

int control = -1;
const char* aggregation = nullptr;

[[noreturn]] void fail(const char* subject)
{
    dprintf(STDERR, "agrctl: %s: %s\n", subject, error_name(errno));
    exit(1);
}

bool agr_call(uint32_t command, agr_request* request)
{
    ifreq ifr = {};
    strlcpy(ifr.ifr_name, aggregation, sizeof ifr.ifr_name);
    ifr.ifr_ifru.ifru_data = request;
    return ioctl(control, command, &ifr) == 0;
}

void change_port(int32_t command, const char* port)
{
    char name[IFNAMSIZ] = {};
    strlcpy(name, port, sizeof name);
    agr_request request = {AGRREQ_VERSION, command, name, uint32_t(strlen(name))};
    if (!agr_call(SIOCSIFGENERIC, &request))
        fail(port);
}

// The list is asked for its size first; a port added meanwhile makes it too large for the buffer, and the
// size is asked again, a few times.
constexpr int LIST_TRIES = 8;

void show()
{
    char* buffer = nullptr;
    uint32_t length = 0;
    for (int tries = 1;; tries++) {
        agr_request request = {AGRREQ_VERSION, AGRCMD_PORTLIST, nullptr, 0};
        if (!agr_call(SIOCGIFGENERIC, &request))
            fail("portlist");
        length = request.ar_buflen;
        free(buffer);
        buffer = static_cast<char*>(malloc(length));
        if (!buffer) {
            errno = ENOMEM;
            fail("portlist");
        }
        request.ar_buf = buffer;
        if (agr_call(SIOCGIFGENERIC, &request))
            break;
        if (errno != E2BIG || tries == LIST_TRIES)
            fail("portlist");
    }
    uint32_t count;
    memcpy(&count, buffer, sizeof count);
    printf("%s: %u ports\n", aggregation, count);
    for (uint32_t i = 0; i < count && 4 + (i + 1) * sizeof(agr_port_info) <= length; i++) {
        agr_port_info info;
        memcpy(&info, buffer + 4 + i * sizeof info, sizeof info);
        printf("\t%s%s%s\n", info.api_ifname, info.api_flags & AGRPORTINFO_COLLECTING ? " collecting" : "",
               info.api_flags & AGRPORTINFO_DISTRIBUTING ? " distributing" : "");
    }
    free(buffer);
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        dprintf(STDERR, "usage: agrctl AGR [addport IF | remport IF]...\n");
        return 2;
    }
    aggregation = argv[1];
    control = socket(AF_INET, SOCK_DGRAM, 0);
    if (control < 0)
        fail("socket");
    if (argc == 2) {
        show();
        return 0;
    }
    for (int i = 2; i < argc; i += 2) {
        if (i + 1 >= argc) {
            dprintf(STDERR, "agrctl: %s needs an interface\n", argv[i]);
            return 2;
        }
        if (strcmp(argv[i], "addport") == 0)
            change_port(AGRCMD_ADDPORT, argv[i + 1]);
        else if (strcmp(argv[i], "remport") == 0)
            change_port(AGRCMD_REMPORT, argv[i + 1]);
        else {
            dprintf(STDERR, "agrctl: unknown command %s\n", argv[i]);
            return 2;
        }
    }
    return 0;
}

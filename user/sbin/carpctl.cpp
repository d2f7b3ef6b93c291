// carpctl: shows and changes a CARP virtual host.
//
//     carpctl IF                          its state, vhid, intervals and parent
//     carpctl IF [carpdev PARENT | -carpdev] [vhid N] [advbase N] [advskew N] [pass TEXT]
//                [state backup | master]  changes what is named, keeping the rest
//
// The pass is the key, zero-padded to 20 bytes. Each failure is reported with the name of its error.
#include "abi/ip_carp.h"
#include "abi/sockio.h"
#include "inet.h"
#include "runtime.h"

namespace {

// Reads the virtual host's configuration with SIOCGVH, then either prints it or applies the
// command's words to a copy and sends that back with a single SIOCSVH. A bad word or number
// therefore ends the run before anything has changed. `name` and `control` must be set before
// call, which uses both.
int control = -1;
const char* name = nullptr;

[[noreturn]] void usage()
{
    dprintf(STDERR,
            "usage: carpctl IF [carpdev PARENT | -carpdev] [vhid N] [advbase N] [advskew N] [pass TEXT] "
            "[state backup | master]\n");
    exit(2);
}

void call(uint32_t command, carp_config_request* request, const char* subject)
{
    // `request` is passed by pointer inside the ifreq: SIOCGVH fills it in, SIOCSVH reads it.
    ifreq ifr = {};
    strlcpy(ifr.ifr_name, name, sizeof ifr.ifr_name);
    ifr.ifr_ifru.ifru_data = request;
    if (ioctl(control, command, &ifr) != 0)
        die_named("carpctl", subject);
}

int32_t number(const char* text)
{
    const bool negative = text[0] == '-';
    const char* digits = negative ? text + 1 : text;
    char* end = nullptr;
    const unsigned long magnitude = strtoul(digits, &end, 10);
    const long value = negative ? -long(magnitude) : long(magnitude);
    // The magnitude is tested without its sign, so the range is -2147483647 to 2147483647. A
    // second dash is caught as well: "--5" leaves "-5" to strtoul, which wraps it to a huge value.
    // Empty text and trailing characters are refused too.
    if (end == digits || *end || magnitude > 0x7fffffff) {
        dprintf(STDERR, "carpctl: bad number %s\n", text);
        exit(2);
    }
    return int32_t(value);
}

const char* state_name(int32_t state)
{
    switch (state) {
    case CARP_STATE_INIT:
        return "INIT";
    case CARP_STATE_BACKUP:
        return "BACKUP";
    case CARP_STATE_MASTER:
        return "MASTER";
    default:
        return "?";
    }
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2)
        usage();
    name = argv[1];
    control = socket(AF_INET, SOCK_DGRAM, 0);
    if (control < 0)
        die_named("carpctl", "socket");
    carp_config_request current = {};
    call(SIOCGVH, &current, name);
    if (argc == 2) {
        printf("%s: %s vhid %d advbase %d advskew %d", name, state_name(current.carpr_state),
               current.carpr_vhid, current.carpr_advbase, current.carpr_advskew);
        if (current.carpr_carpdev[0])
            printf(" carpdev %.*s", int(IFNAMSIZ), current.carpr_carpdev);
        printf("\n");
        return 0;
    }
    carp_config_request request = current;
    // State, parent and key start out as they were read, but vhid and the intervals go out as 0
    // unless named.
    request.carpr_vhid = 0;
    request.carpr_advbase = request.carpr_advskew = 0;
    bool intervals = false;
    int32_t advbase = current.carpr_advbase, advskew = current.carpr_advskew;
    for (int i = 2; i < argc; i++) {
        const char* word = argv[i];
        // Handled ahead of the others because it takes no value; the check below would demand one.
        if (strcmp(word, "-carpdev") == 0) {
            memset(request.carpr_carpdev, 0, sizeof request.carpr_carpdev);
            continue;
        }
        if (i + 1 >= argc)
            usage();
        const char* value = argv[++i];
        if (strcmp(word, "carpdev") == 0) {
            memset(request.carpr_carpdev, 0, sizeof request.carpr_carpdev);
            strlcpy(request.carpr_carpdev, value, sizeof request.carpr_carpdev);
        } else if (strcmp(word, "vhid") == 0) {
            request.carpr_vhid = number(value);
        } else if (strcmp(word, "advbase") == 0) {
            advbase = number(value);
            intervals = true;
        } else if (strcmp(word, "advskew") == 0) {
            advskew = number(value);
            intervals = true;
        } else if (strcmp(word, "pass") == 0) {
            // Cleared first, or a shorter pass would keep the tail of the key that was read. Text
            // longer than the field is cut, and one that fills it has no terminating zero.
            memset(request.carpr_key, 0, sizeof request.carpr_key);
            memcpy(request.carpr_key, value, min(strlen(value), sizeof request.carpr_key));
        } else if (strcmp(word, "state") == 0) {
            if (strcmp(value, "backup") == 0)
                request.carpr_state = CARP_STATE_BACKUP;
            else if (strcmp(value, "master") == 0)
                request.carpr_state = CARP_STATE_MASTER;
            else
                usage();
        } else {
            usage();
        }
    }
    // The intervals travel as a pair, the unnamed one with its present value. From advbase 1 and
    // advskew 0, "advskew 100" sends 1 and 100, while "vhid 5" alone sends 0 and 0.
    if (intervals) {
        request.carpr_advbase = advbase;
        request.carpr_advskew = advskew;
    }
    call(SIOCSVH, &request, "set");
    return 0;
}

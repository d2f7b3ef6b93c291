// brconfig: shows and changes bridges.
//
//     brconfig BRIDGE                      members, spanning-tree values and learned addresses
//     brconfig BRIDGE COMMAND...           any number of:
//         add IF | delete IF               members
//         stp IF | -stp IF | learn IF | -learn IF | discover IF | -discover IF
//         ifpriority IF N | ifpathcost IF N
//         static IF ADDRESS | deladdr ADDRESS | flush | flushall
//         maxaddr N | timeout SECONDS | priority N | hellotime S | fwddelay S | maxage S
//         ipf | -ipf | up | down
//
// Each failure is reported with the name of its error.
#include "abi/if_bridge.h"
#include "abi/sockio.h"
#include "inet.h"
#include "runtime.h"

namespace {

// Works on the one bridge named by the first argument, through ioctls on a datagram socket. main
// fills in both globals before calling the helpers, which read them. Without further words show
// prints the bridge's state; otherwise each command is carried out as soon as it is read, so those
// ahead of a failing one stay in force. Bridge requests go through bridge_request, while set_up
// uses the ordinary interface flag ioctls.
int control = -1;
const char* bridge = nullptr;

// Reads errno, so it has to follow the failing call directly; checks made by the program itself
// store EINVAL there first.
[[noreturn]] void fail(const char* subject)
{
    dprintf(STDERR, "brconfig: %s: %s\n", subject, error_name(errno));
    exit(1);
}

// One driver-specific request; false with errno set when the kernel refuses it.
bool bridge_request(uint32_t command, void* record, size_t length, bool get)
{
    // The ifdrv is an envelope: it names the bridge and the command and points at the caller's
    // record. With `get` the answer arrives in that same record, so it must be writable and of the
    // type the command works on.
    ifdrv ifd = {};
    strlcpy(ifd.ifd_name, bridge, sizeof ifd.ifd_name);
    ifd.ifd_cmd = command;
    ifd.ifd_len = uint32_t(length);
    ifd.ifd_data = record;
    return ioctl(control, get ? SIOCGDRVSPEC : SIOCSDRVSPEC, &ifd) == 0;
}

void set(uint32_t command, void* record, size_t length, const char* subject)
{
    if (!bridge_request(command, record, length, false))
        fail(subject);
}

bridge_member_req member(const char* name)
{
    // Zeroed, so that fields a command does not fill in go out as 0 and not as whatever was on the
    // stack.
    bridge_member_req req = {};
    strlcpy(req.ifbr_ifsname, name, sizeof req.ifbr_ifsname);
    return req;
}

void set_value(uint32_t command, uint32_t value, const char* subject)
{
    bridge_param param = {};
    param.ifbrp_csize = value;
    set(command, &param, sizeof param, subject);
}

void set_seconds(uint32_t command, long long seconds, const char* subject)
{
    // Checked before the cast, as ifbrp_seconds is given a single byte: 300 would otherwise go out
    // as 300 - 256 = 44 seconds.
    if (seconds < 0 || seconds > 255) {
        errno = EINVAL;
        fail(subject);
    }
    bridge_param param = {};
    param.ifbrp_seconds = uint8_t(seconds);
    set(command, &param, sizeof param, subject);
}

void change_member_flag(const char* name, uint32_t flag, bool on)
{
    // The flags are written back as one word, so the present ones are read first and a single bit
    // is altered. Sending `flag` alone would drop the member's other flags. The same record serves
    // both calls and keeps the member's name.
    bridge_member_req req = member(name);
    if (!bridge_request(BRDGGIFFLGS, &req, sizeof req, true))
        fail(name);
    req.ifbr_ifsflags = on ? req.ifbr_ifsflags | flag : req.ifbr_ifsflags & ~flag;
    set(BRDGSIFFLGS, &req, sizeof req, name);
}

void set_up(bool up)
{
    ifreq ifr = {};
    strlcpy(ifr.ifr_name, bridge, sizeof ifr.ifr_name);
    if (ioctl(control, SIOCGIFFLAGS, &ifr) != 0)
        fail(bridge);
    // Here too the present flags are read first, so that only IFF_UP changes. The bit operations
    // produce an int, hence the cast back to 16 bits.
    ifr.ifr_ifru.ifru_flags =
        int16_t(up ? ifr.ifr_ifru.ifru_flags | IFF_UP : ifr.ifr_ifru.ifru_flags & ~IFF_UP);
    if (ioctl(control, SIOCSIFFLAGS, &ifr) != 0)
        fail(bridge);
}

// The length a list needs now: any length too small asks for it.
uint32_t last_length(uint32_t command)
{
    // One byte is too short for a record of either list, and the buffer pointer stays null: the
    // call is made for the length alone. A result of 0 means that there is nothing to fetch.
    bridge_list_req list = {};
    list.ifbc_len = 1;
    if (!bridge_request(command, &list, sizeof list, true))
        fail("list");
    return list.ifbc_len;
}

const char* state_name(uint8_t state)
{
    static constexpr const char* names[] = {"disabled", "listening", "learning", "forwarding", "blocking"};
    // States 0 to 4 index the table; from 5 on the text is "unknown", which keeps a new state from
    // reading past the end.
    return state < 5 ? names[state] : "unknown";
}

uint32_t get_value(uint32_t command)
{
    // The answer is read through ifbrp_csize whatever the command, so show masks the narrower
    // values: 16 bits of the priority, 8 of each time.
    bridge_param param = {};
    if (!bridge_request(command, &param, sizeof param, true))
        fail("get");
    return param.ifbrp_csize;
}

void show()
{
    const uint32_t priority = get_value(BRDGGPRI) & 0xffff;
    printf("%s: priority %u hellotime %u fwddelay %u maxage %u\n", bridge, priority,
           get_value(BRDGGHT) & 0xff, get_value(BRDGGFD) & 0xff, get_value(BRDGGMA) & 0xff);
    printf("\tmaxaddr %u timeout %u ipf %u\n", get_value(BRDGGCACHE), get_value(BRDGGTO),
           get_value(BRDGGFILT));

    printf("\tInterfaces:\n");
    // Both lists are fetched in the same two steps, length and then contents, and differ only in
    // how their records are printed. The casts give the braced list a single element type.
    for (uint32_t command : {uint32_t(BRDGGIFS), uint32_t(BRDGRTS)}) {
        const uint32_t length = last_length(command);
        if (length == 0) {
            // The second list's heading is normally printed at the end of the first pass. A bridge
            // without members skips that code, so the heading is printed here.
            if (command == BRDGGIFS)
                printf("\tAddress cache:\n");
            continue;
        }
        char* buffer = static_cast<char*>(malloc(length));
        // The length goes in as the buffer's size and comes back as what the list holds, so the
        // loops below go by list.ifbc_len and not by `length`.
        bridge_list_req list = {length, buffer};
        if (!bridge_request(command, &list, sizeof list, true))
            fail("list");
        if (command == BRDGGIFS) {
            // Takes whole records only: a remainder shorter than one record ends the loop without
            // being read.
            for (uint32_t at = 0; at + sizeof(bridge_member_req) <= list.ifbc_len;
                 at += sizeof(bridge_member_req)) {
                const auto* req = reinterpret_cast<const bridge_member_req*>(buffer + at);
                printf("\t\t%s flags=%x<%s%s%s>\n", req->ifbr_ifsname, req->ifbr_ifsflags,
                       req->ifbr_ifsflags & IFBIF_LEARNING ? "LEARNING," : "",
                       req->ifbr_ifsflags & IFBIF_DISCOVER ? "DISCOVER," : "",
                       req->ifbr_ifsflags & IFBIF_STP ? "STP," : "");
                printf("\t\t\tport %u priority %u path cost %u %s\n", req->ifbr_portno, req->ifbr_priority,
                       req->ifbr_path_cost, state_name(req->ifbr_state));
            }
            printf("\tAddress cache:\n");
        } else {
            for (uint32_t at = 0; at + sizeof(bridge_addr_req) <= list.ifbc_len;
                 at += sizeof(bridge_addr_req)) {
                const auto* req = reinterpret_cast<const bridge_addr_req*>(buffer + at);
                printf("\t\t%s %s %lld flags=%x<%s>\n", ether_text(req->ifba_dst), req->ifba_ifsname,
                       static_cast<long long>(req->ifba_expire), req->ifba_flags,
                       (req->ifba_flags & IFBAF_TYPEMASK) == IFBAF_STATIC ? "STATIC" : "DYNAMIC");
            }
        }
        free(buffer);
    }
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2)
        usage("bridge [command ...]");
    bridge = argv[1];
    control = socket(AF_INET, SOCK_DGRAM, 0);
    if (control < 0)
        fail("socket");
    if (argc == 2) {
        show();
        return 0;
    }
    for (int i = 2; i < argc; i++) {
        const char* word = argv[i];
        // Moves `i` onto the argument it returns, so the outer loop resumes at the following
        // command. A command with two arguments calls it in separate statements, which fixes their
        // order.
        const auto next = [&]() -> const char* {
            if (i + 1 >= argc)
                usage("bridge [command ...]");
            return argv[++i];
        };
        struct member_flag {
            const char* word;
            uint32_t flag;
        };
        static constexpr member_flag member_flags[] = {
            {"stp", IFBIF_STP}, {"learn", IFBIF_LEARNING}, {"discover", IFBIF_DISCOVER}};
        bool handled = false;
        for (const member_flag& f : member_flags) {
            // One leading dash is stripped for the comparison and means "off": "-learn" matches
            // "learn" and clears IFBIF_LEARNING. `word` was taken before next() moved `i`, so the
            // remaining names are still compared with the command and not with its argument.
            const bool negated = word[0] == '-';
            if (strcmp(negated ? word + 1 : word, f.word) == 0) {
                change_member_flag(next(), f.flag, !negated);
                handled = true;
            }
        }
        if (handled)
            continue;
        if (strcmp(word, "add") == 0 || strcmp(word, "delete") == 0) {
            bridge_member_req req = member(next());
            set(word[0] == 'a' ? BRDGADD : BRDGDEL, &req, sizeof req, req.ifbr_ifsname);
        } else if (strcmp(word, "ifpriority") == 0 || strcmp(word, "ifpathcost") == 0) {
            bridge_member_req req = member(next());
            const long long value = number_argument(next());
            if (value < 0 || value > 255) {
                errno = EINVAL;
                fail(word);
            }
            // Both fields get the value and the command sent decides which of them matters. The
            // two words first differ at word[3]: 'r' in "ifpriority", 'a' in "ifpathcost".
            req.ifbr_priority = req.ifbr_path_cost = uint8_t(value);
            set(word[2] == 'p' && word[3] == 'r' ? BRDGSIFPRIO : BRDGSIFCOST, &req, sizeof req,
                req.ifbr_ifsname);
        } else if (strcmp(word, "static") == 0) {
            bridge_addr_req req = {};
            // The interface comes first on the command line, then the address, so the calls of
            // next() must stay in this order.
            strlcpy(req.ifba_ifsname, next(), sizeof req.ifba_ifsname);
            const char* address = next();
            if (!ether_parse(address, req.ifba_dst)) {
                errno = EINVAL;
                fail(address);
            }
            req.ifba_flags = IFBAF_STATIC;
            set(BRDGSADDR, &req, sizeof req, address);
        } else if (strcmp(word, "deladdr") == 0) {
            bridge_addr_req req = {};
            const char* address = next();
            if (!ether_parse(address, req.ifba_dst)) {
                errno = EINVAL;
                fail(address);
            }
            set(BRDGDADDR, &req, sizeof req, address);
        } else if (strcmp(word, "flush") == 0 || strcmp(word, "flushall") == 0) {
            bridge_member_req req = {};
            // word[5] is the terminating zero in "flush" and 'a' in "flushall", which gives 0 and
            // 1.
            req.ifbr_ifsflags = word[5] == 'a' ? 1 : 0;
            set(BRDGFLUSH, &req, sizeof req, word);
        } else if (strcmp(word, "maxaddr") == 0) {
            set_value(BRDGSCACHE, uint32_t(number_argument(next(), 0, UINT32_MAX)), word);
        } else if (strcmp(word, "timeout") == 0) {
            set_value(BRDGSTO, uint32_t(number_argument(next(), 0, UINT32_MAX)), word);
        } else if (strcmp(word, "priority") == 0) {
            set_value(BRDGSPRI, uint32_t(number_argument(next(), 0, UINT16_MAX)), word);
        } else if (strcmp(word, "hellotime") == 0) {
            set_seconds(BRDGSHT, number_argument(next()), word);
        } else if (strcmp(word, "fwddelay") == 0) {
            set_seconds(BRDGSFD, number_argument(next()), word);
        } else if (strcmp(word, "maxage") == 0) {
            set_seconds(BRDGSMA, number_argument(next()), word);
        } else if (strcmp(word, "ipf") == 0 || strcmp(word, "-ipf") == 0) {
            set_value(BRDGSFILT, word[0] == '-' ? 0 : IFBF_FILT_USEIPF, word);
        } else if (strcmp(word, "up") == 0 || strcmp(word, "down") == 0) {
            set_up(word[0] == 'u');
        } else {
            usage("bridge [command ...]");
        }
    }
    return 0;
}

// pppoectl: configures a PPPoE interface and the PPP link over it, and shows their state.
//
//     pppoectl IF                                the session, the phases and automata, the settings
//     pppoectl -e ETH [-a AC] [-s SERVICE] IF    the Ethernet interface, access concentrator and service
//     pppoectl IF SETTING...                     PPP settings, each as NAME=VALUE or a bare flag:
//         myauthproto=, hisauthproto=            none, pap or chap
//         myauthname=, hisauthname=              the names
//         myauthsecret-file=, hisauthsecret-file=  files whose first line is the secret
//         passiveauthproto nocallout norechallenge
//         lcp-timeout=TICKS idle-timeout=SECONDS max-auth-failure=N query-dns=MASK
//         max-alive=N max-noreceive=SECONDS alive-interval=N ncp=ipcp,ipv6cp|none
//
// Secrets come from files only, so that they never appear in a command line, and are never shown. The
// authentication settings are replaced as a whole: give them all in one call.
#include "abi/if_sppp.h"
#include "abi/sockio.h"
#include "inet.h"
#include "lib/endian.h"
#include "runtime.h"

namespace {

// The datagram socket behind every ioctl here. main() opens it once the options are parsed, before
// anything can call request(), and it stays open until the program exits.
int control = -1;
// The interface named on the command line. request() copies it into each record, so main() has to
// set it before the first request.
const char* interface = nullptr;

// Takes the reason from errno, so call it straight after the failing call, before anything else
// can change errno. The exit status is 1 here and 2 for a bad setting word.
[[noreturn]] void fail(const char* subject)
{
    dprintf(STDERR, "pppoectl: %s: %s\n", subject, error_name(errno));
    exit(1);
}

// T can be any ioctl record with a character array called ifname; it must be an array, because its
// sizeof bounds the copy. A failure is returned with errno untouched, which lets show() pass over
// optional queries and lets must() report the rest.
template <typename T>
bool request(uint32_t command, T* record)
{
    // The name is written on each call, so callers zero a record and fill in only their own
    // fields.
    strlcpy(record->ifname, interface, sizeof record->ifname);
    return ioctl(control, command, record) == 0;
}

// For requests the program can't go on without: a failure prints the subject with the error and
// exits, so code after a must() can rely on the record.
template <typename T>
void must(uint32_t command, T* record, const char* subject)
{
    if (!request(command, record))
        fail(subject);
}

// The value is the index into the table, so the order of the names is part of the meaning. It is
// signed, hence the test at both ends, and the bound 5 has to change along with the table: 4 gives
// "network", 5 and -1 give "illegal".
const char* phase_name(int32_t phase)
{
    static constexpr const char* names[] = {"dead", "establish", "terminate", "authenticate", "network"};
    return phase >= 0 && phase < 5 ? names[phase] : "illegal";
}

// Serves the LCP, IPCP and IPv6CP automata alike. The state is the index, from 0 for "initial" to
// 9 for "opened", and the bound 10 must match the table.
const char* state_name(int32_t state)
{
    static constexpr const char* names[] = {"initial",  "starting", "closed",   "stopped",  "closing",
                                            "stopping", "req-sent", "ack-rcvd", "ack-sent", "opened"};
    return state >= 0 && state < 10 ? names[state] : "illegal";
}

// The state is unsigned, so one upper bound is enough; it must stay equal to the number of names.
const char* session_state_name(uint32_t state)
{
    static constexpr const char* names[] = {"initial", "PADI sent", "PADR sent", "session", "closing"};
    return state < 5 ? names[state] : "unknown";
}

// The reverse of auth_proto() for display, except that any value other than PAP or CHAP is shown
// as "none".
const char* auth_name(uint32_t proto)
{
    switch (proto) {
    case SPPP_AUTHPROTO_PAP:
        return "pap";
    case SPPP_AUTHPROTO_CHAP:
        return "chap";
    default:
        return "none";
    }
}

// Prints eight bytes as four groups of two, keeping leading zeros: the bytes 02 00 00 ff fe 00 00
// 01 come out as 0200:00ff:fe00:0001.
void print_ifid(const uint8_t* ifid)
{
    for (int i = 0; i < 8; i += 2)
        printf("%s%02x%02x", i ? ":" : "", ifid[i], ifid[i + 1]);
}

// Prints each part as soon as it is fetched. Queries made with request() may fail, and then just
// their line is left out; those made with must() end the program, with the lines before them
// already printed.
void show()
{
    pppoeconnectionstate session = {};
    if (request(PPPOEGETSESSION, &session))
        printf("%s: state %s, session 0x%x, PADI retries %u, PADR retries %u\n", interface,
               session_state_name(session.state), session.session_id, session.padi_retry_no,
               session.padr_retry_no);
    // ifname carries the PPPoE interface into the call and is read again after it, so the line
    // shows what the call left there. An empty name prints nothing.
    pppoediscparms parms = {};
    if (request(PPPOEGETPARMS, &parms) && parms.ifname[0])
        printf("\tethernet %.16s\n", parms.ifname);

    spppstatusncp status = {};
    must(SPPPGETSTATUSNCP, &status, "status");
    printf("\tphase %s, ncp %s\n", phase_name(status.phase), status.ncpup ? "up" : "down");
    sppplcpstatus lcp = {};
    must(SPPPGETLCPSTATUS, &lcp, "lcp");
    printf("\tlcp %s, options 0x%x, magic 0x%08x, mru %u\n", state_name(lcp.state), lcp.opts, lcp.magic,
           lcp.mru);
    spppipcpstatus ipcp = {};
    must(SPPPGETIPCPSTATUS, &ipcp, "ipcp");
    // An in_addr holds network byte order. myaddr goes in unchanged, whereas the DNS addresses
    // below are converted with htonl() first.
    printf("\tipcp %s, options 0x%x, address %s\n", state_name(ipcp.state), ipcp.opts,
           inet_text(in_addr{ipcp.myaddr}));
    spppipv6cpstatus ipv6cp = {};
    must(SPPPGETIPV6CPSTATUS, &ipv6cp, "ipv6cp");
    printf("\tipv6cp %s, ifid ", state_name(ipv6cp.state));
    print_ifid(ipv6cp.my_ifid);
    printf(", peer ifid ");
    print_ifid(ipv6cp.his_ifid);
    printf("\n");
    spppdnsaddrs dns = {};
    must(SPPPGETDNSADDRS, &dns, "dns");
    // Both texts must be alive in the same printf, so the two calls differ in their last argument,
    // 0 and 1.
    printf("\tdns %s %s\n", inet_text(in_addr{htonl(dns.dns[0])}, 0),
           inet_text(in_addr{htonl(dns.dns[1])}, 1));

    spppauthfailurestats failures = {};
    must(SPPPGETAUTHFAILURES, &failures, "auth failures");
    printf("\tauthentication failures %d of %d\n", failures.auth_failures, failures.max_failures);
    spppkeepalivesettings keepalive = {};
    must(SPPPGETKEEPALIVE, &keepalive, "keepalive");
    printf("\tkeepalive max-alive %u, max-noreceive %lld, alive-interval %u\n", keepalive.maxalive,
           (long long)keepalive.max_noreceive, keepalive.alive_interval);

    // The rest needs the privilege to read private settings.
    spppauthcfg auth = {};
    // The caller provides the room for the names and states its size in the length fields. The
    // extra byte and the zero fill leave space for a terminator. The secret pointers stay null, so
    // no secret is asked for.
    char myname[SPPP_NAME_MAX + 1] = {}, hisname[SPPP_NAME_MAX + 1] = {};
    auth.myname = myname;
    auth.myname_length = sizeof myname;
    auth.hisname = hisname;
    auth.hisname_length = sizeof hisname;
    // A refusal is not reported: without the privilege the output just ends earlier.
    if (request(SPPPGETAUTHCFG, &auth)) {
        printf("\tmyauthproto %s myauthname \"%s\" hisauthproto %s hisauthname \"%s\"\n",
               auth_name(auth.myauth), auth.myname_length ? myname : "", auth_name(auth.hisauth),
               auth.hisname_length ? hisname : "");
    }
    spppidletimeout idle = {};
    if (request(SPPPGETIDLETO, &idle))
        printf("\tidle-timeout %lld\n", (long long)idle.idle_seconds);
    spppcommon common = {};
    if (request(SPPPGETLCPCFG, &common))
        printf("\tlcp-timeout %u\n", common.value);
}

// Returns only for a known word; anything else exits with status 2. The word "none" is an explicit
// choice and differs from the "no change" value that settings() starts with.
uint32_t auth_proto(const char* text)
{
    if (strcmp(text, "pap") == 0)
        return SPPP_AUTHPROTO_PAP;
    if (strcmp(text, "chap") == 0)
        return SPPP_AUTHPROTO_CHAP;
    if (strcmp(text, "none") == 0)
        return SPPP_AUTHPROTO_NONE;
    dprintf(STDERR, "pppoectl: unknown authentication protocol %s\n", text);
    exit(2);
}

// The first line of a file, in a malloc() block; forget_secret() clears and frees it.
char* read_secret(const char* path)
{
    const int fd = open(path, O_RDONLY);
    if (fd < 0)
        fail(path);
    // Reading goes through a line_reader, whose buffer then holds the secret too and has to be
    // cleared as well as the copy.
    line_reader lines(fd);
    size_t length;
    const char* line = lines.next(&length);
    if (line == nullptr)
        fail(path);
    // One byte more than the line, for the terminator that string_length() and forget_secret()
    // depend on.
    char* secret = static_cast<char*>(malloc(length + 1));
    if (secret == nullptr)
        fail(path);
    // The copy has to be made before the reader's buffer is cleared below.
    memcpy(secret, line, length);
    secret[length] = '\0';
    // The reader's buffer goes back to the heap when it does: without the secret.
    explicit_memset(lines.buffer, 0, lines.capacity);
    close(fd);
    return secret;
}

// Accepts null, so settings() can call it whether or not a secret was read. The pointer is dead
// afterwards and must be replaced or dropped.
void forget_secret(char* secret)
{
    if (secret == nullptr)
        return;
    // A plain memset() just before free() may be removed as a dead store; explicit_memset() is
    // not. The length is measured before the bytes are wiped.
    explicit_memset(secret, 0, strlen(secret));
    free(secret);
}

// Sends all three values in one request. One that was not given goes out as an empty Ethernet
// name, or as a null pointer with length 0. The lengths leave out the terminator, unlike those in
// settings().
void set_parameters(const char* ethernet, const char* concentrator, const char* service)
{
    pppoediscparms parms = {};
    strlcpy(parms.eth_ifname, ethernet ? ethernet : "", sizeof parms.eth_ifname);
    if (concentrator) {
        // The cast is there because the record's field is not const; the string itself belongs to
        // argv.
        parms.ac_name = const_cast<char*>(concentrator);
        parms.ac_name_len = uint32_t(strlen(concentrator));
    }
    if (service) {
        parms.service_name = const_cast<char*>(service);
        parms.service_name_len = uint32_t(strlen(service));
    }
    must(PPPOESETPARMS, &parms, "parameters");
}

// For the settings whose record is a single number; the command alone decides which one is set.
void set_number(uint32_t command, uint32_t value, const char* subject)
{
    spppcommon common = {};
    common.value = value;
    must(command, &common, subject);
}

// Goes through the words once, left to right. Plain numbers and the ncp mask are sent at once,
// while authentication and keepalive words are collected and sent after the loop. With
// "lcp-timeout=5 max-alive=3 bogus" the timeout is therefore already set when the last word ends
// the program, but the keepalive settings are not.
void settings(int count, char** words)
{
    spppauthcfg auth = {};
    bool auth_given = false;
    // A side whose protocol is not named is sent as "no change"; switching it off takes an
    // explicit "none".
    auth.myauth = auth.hisauth = SPPP_AUTHPROTO_NOCHG;
    spppkeepalivesettings keepalive = {};
    bool keepalive_given = false;
    // Counts the terminator as well: "bob" gives 4, and an empty string gives 1.
    auto string_length = [](const char* text) { return uint32_t(strlen(text) + 1); };
    for (int i = 0; i < count; i++) {
        char* word = words[i];
        // The word is split in place at the first '=', so a value may hold further ones:
        // "myauthname=a=b" becomes "myauthname" and "a=b". Without '=' the value is null;
        // "myauthname=" gives an empty value, which needs_value() accepts.
        char* value = strchr(word, '=');
        if (value)
            *value++ = '\0';
        auto needs_value = [&] {
            if (value == nullptr) {
                dprintf(STDERR, "pppoectl: %s needs a value\n", word);
                exit(2);
            }
        };
        if (strcmp(word, "myauthproto") == 0) {
            needs_value();
            auth.myauth = auth_proto(value);
            auth_given = true;
        } else if (strcmp(word, "hisauthproto") == 0) {
            needs_value();
            auth.hisauth = auth_proto(value);
            auth_given = true;
        } else if (strcmp(word, "myauthname") == 0) {
            needs_value();
            // The record points into argv, which outlives the request, so names are neither copied
            // nor freed.
            auth.myname = value;
            auth.myname_length = string_length(value);
            auth_given = true;
        } else if (strcmp(word, "hisauthname") == 0) {
            needs_value();
            auth.hisname = value;
            auth.hisname_length = string_length(value);
            auth_given = true;
        } else if (strcmp(word, "myauthsecret-file") == 0) {
            needs_value();
            // If the setting is given twice, the earlier secret is wiped and freed before its
            // pointer is overwritten, and the last file counts. On the first use the pointer is
            // null.
            forget_secret(auth.mysecret);
            auth.mysecret = read_secret(value);
            auth.mysecret_length = string_length(auth.mysecret);
            auth_given = true;
        } else if (strcmp(word, "hisauthsecret-file") == 0) {
            needs_value();
            forget_secret(auth.hissecret);
            auth.hissecret = read_secret(value);
            auth.hissecret_length = string_length(auth.hissecret);
            auth_given = true;
        } else if (strcmp(word, "passiveauthproto") == 0) {
            auth.myauthflags |= SPPP_AUTHFLAG_PASSIVEAUTHPROTO;
            auth_given = true;
        } else if (strcmp(word, "nocallout") == 0) {
            auth.hisauthflags |= SPPP_AUTHFLAG_NOCALLOUT;
            auth_given = true;
        } else if (strcmp(word, "norechallenge") == 0) {
            auth.hisauthflags |= SPPP_AUTHFLAG_NORECHALLENGE;
            auth_given = true;
        } else if (strcmp(word, "lcp-timeout") == 0) {
            needs_value();
            // The limits match uint32_t, so the cast loses nothing. The word is passed on as the
            // subject of a possible error message.
            set_number(SPPPSETLCPCFG, uint32_t(number_argument(value, 0, UINT32_MAX)), word);
        } else if (strcmp(word, "idle-timeout") == 0) {
            needs_value();
            spppidletimeout idle = {};
            idle.idle_seconds = number_argument(value);
            must(SPPPSETIDLETO, &idle, word);
        } else if (strcmp(word, "max-auth-failure") == 0) {
            needs_value();
            set_number(SPPPSETAUTHFAILURE, uint32_t(number_argument(value, 0, UINT32_MAX)), word);
        } else if (strcmp(word, "query-dns") == 0) {
            needs_value();
            set_number(SPPPSETDNSOPTS, uint32_t(number_argument(value, 0, UINT32_MAX)), word);
        } else if (strcmp(word, "ncp") == 0) {
            needs_value();
            uint32_t mask = 0;
            // The two searches can't be confused, because "ipv6cp" does not contain "ipcp". A
            // value with neither name, such as "none", leaves the mask at 0.
            if (strstr(value, "ipv6cp"))
                mask |= SPPP_NCP_IPV6CP;
            if (strstr(value, "ipcp"))
                mask |= SPPP_NCP_IPCP;
            set_number(SPPPSETNCPCFG, mask, word);
        } else if (strcmp(word, "max-alive") == 0 || strcmp(word, "max-noreceive") == 0 ||
                   strcmp(word, "alive-interval") == 0) {
            needs_value();
            // The kernel takes the three keepalive values together, so the first such word fetches
            // the current ones and each word then changes its own field. With max-alive=5 alone,
            // the other two go back as they were read.
            if (!keepalive_given) {
                must(SPPPGETKEEPALIVE, &keepalive, "keepalive");
                keepalive_given = true;
            }
            if (strcmp(word, "max-noreceive") == 0)
                keepalive.max_noreceive = number_argument(value);
            else if (strcmp(word, "max-alive") == 0)
                keepalive.maxalive = uint32_t(number_argument(value, 0, UINT32_MAX));
            else
                keepalive.alive_interval = uint32_t(number_argument(value, 0, UINT32_MAX));
        } else {
            dprintf(STDERR, "pppoectl: unknown setting %s\n", word);
            exit(2);
        }
    }
    // Sent after the loop, so that one request carries everything the words said, whatever their
    // order.
    if (keepalive_given)
        must(SPPPSETKEEPALIVE, &keepalive, "keepalive");
    if (auth_given)
        must(SPPPSETAUTHCFG, &auth, "authentication");
    // The kernel keeps its own copies.
    forget_secret(auth.mysecret);
    forget_secret(auth.hissecret);
}

} // namespace

int main(int argc, char** argv)
{
    const char* ethernet = nullptr;
    const char* concentrator = nullptr;
    const char* service = nullptr;
    for (int option; (option = getopt(argc, argv, "e:a:s:")) != -1;) {
        switch (option) {
        case 'e':
            ethernet = optarg;
            break;
        case 'a':
            concentrator = optarg;
            break;
        case 's':
            service = optarg;
            break;
        default:
            usage("[-e ethernet] [-a concentrator] [-s service] interface [setting...]");
        }
    }
    if (optind >= argc)
        usage("[-e ethernet] [-a concentrator] [-s service] interface [setting...]");
    interface = argv[optind];
    // The socket is only a handle for ioctl(): the requests name their interface, and no address
    // is bound.
    control = socket(AF_INET, SOCK_DGRAM, 0);
    if (control < 0)
        fail("socket");
    // Discovery parameters go first, then the settings. The state is shown only when neither was
    // given, so setting something prints nothing.
    if (ethernet || concentrator || service)
        set_parameters(ethernet, concentrator, service);
    // For "pppoectl -e eth0 pppoe0 myauthproto=pap", argc is 5 and optind is 3, so one word is
    // passed, starting at argv[4].
    if (optind + 1 < argc)
        settings(argc - optind - 1, argv + optind + 1);
    else if (!ethernet && !concentrator && !service)
        show();
    return 0;
}

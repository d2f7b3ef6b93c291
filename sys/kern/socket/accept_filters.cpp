// The two accept filters: "dataready" waits for any data, "httpready" for the head of a GET or HEAD request.
#include "kern/module/module.h"
#include "kern/socket/accept_filter.h"
#include "kern/sysctl/sysctl.h"
#include "lib/string.h"

// Whether a request line that names no version, and so has no header lines, is told apart.
static int parse_http_version = 1;

namespace {

// Takes a request a character at a time, and says when there is no point in waiting for more.
class request_scanner {
public:
    bool complete_with(char c);

private:
    char method[sizeof("HEAD ")] = {};
    size_t method_length = 0;
    int spaces = 0;
    bool first_line = true, line_empty = false;
};

} // namespace

bool request_scanner::complete_with(char c)
{
    if (spaces == 0) {
        method[method_length++] = c;
        spaces = c == ' ';
        return strncmp(method, "GET ", method_length) != 0 && strncmp(method, "HEAD ", method_length) != 0;
    }
    if (c != '\n') {
        spaces += c == ' ';
        line_empty &= c == '\r';
        return false;
    }
    const bool versionless = std::exchange(first_line, false) && spaces == 1 && parse_http_version;
    return std::exchange(line_empty, true) || versionless;
}

static bool has_ended(const socket* so) { return (so->state & SS_CANTRCVMORE) || so->error; }

static void sohasdata(socket* so, void*, int, mbuf_wait)
{
    if (so->rcv.first || has_ended(so))
        soisready(so);
}

static bool has_request_head(const socket_buffer* sb)
{
    request_scanner scanner;
    for (const mbuf* record = sb->first; record; record = record->nextpkt)
        for (const mbuf* m = record; m; m = m->next)
            for (int i = 0; m->type == MBT_DATA && i < m->len; i++)
                if (scanner.complete_with(m->data[i]))
                    return true;
    return false;
}

// The sender of a very long head may need the server to start reading before it can finish.
static void sohashttpget(socket* so, void*, int, mbuf_wait)
{
    if (has_ended(so) || sbspace(&so->rcv) <= so->rcv.hiwat / 2 || has_request_head(&so->rcv))
        soisready(so);
}

static constinit accept_filter accf_data_filter = {"dataready", sohasdata};
static constinit accept_filter accf_http_filter = {"httpready", sohashttpget};

template <accept_filter* Filter>
static int filter_command(module_cmd command, void*)
{
    return command == MODULE_CMD_INIT   ? accept_filt_add(Filter)
           : command == MODULE_CMD_FINI ? accept_filt_del(Filter)
                                        : ENOTTY;
}

MODULE_WITH_COMMAND(MODULE_CLASS_MISC, accf_dataready, nullptr, filter_command<&accf_data_filter>);
MODULE_WITH_COMMAND(MODULE_CLASS_MISC, accf_httpready, nullptr, filter_command<&accf_http_filter>);

SYSCTL_SETUP(accf_sysctl_setup)
{
    sysctl_dir(log, {CTL_NET})
        .node("inet", nullptr, {.number = AF_INET})
        .node("accf", "Accept filters", {.number = SO_ACCEPTFILTER})
        .node("http", "HTTP accept filter")
        .value("parsehttpversion", "Tell requests without a version apart", &parse_http_version,
               {.flags = SYSCTL_F_READWRITE});
}

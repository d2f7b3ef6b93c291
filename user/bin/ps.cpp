// ps [-alx] [-o field[,field...]]: processes. Without -a only the caller's own, without -x only those with
// a terminal; -l shows more of each, and -o chooses the columns: pid ppid pgid sid uid user stat wchan
// rss time tty comm.
#include "abi/lwp.h"
#include "abi/procinfo.h"
#include "abi/sysctl.h"
#include "runtime.h"

namespace {

// The terminal value of a process that has none. Both the filter in main and the tty column test
// for it.
constexpr int NO_TERMINAL = -1;

const char* state_of(const proc2_info& process)
{
    // This test comes before the state, because a process with no threads left is a zombie
    // whatever its state field says.
    if (process.lwp_count == 0)
        return "zombie";
    switch (process.state) {
    case LWP_SLEEPING:
        return "sleep";
    case LWP_STOPPED:
    case LWP_SUSPENDED:
        return "stop";
    case LWP_ZOMBIE:
        return "zombie";
    // Every other state counts as running, so a state value this switch does not name still prints
    // a word.
    default:
        return "run";
    }
}

// Columns print with a width, negative for text aligned to the left, as "%*s" takes it.
struct column {
    const char* name;
    const char* heading;
    // Heading and values are both printed with this width, which keeps them aligned. 0 pads
    // nothing, which suits comm as a last column.
    int width;
    void (*show)(const proc2_info& p, int width);
};

constexpr column columns[] = {
    {"pid", "PID", 5, [](const proc2_info& p, int w) { put_format("%*d", w, p.pid); }},
    {"ppid", "PPID", 5, [](const proc2_info& p, int w) { put_format("%*d", w, p.ppid); }},
    {"pgid", "PGID", 5, [](const proc2_info& p, int w) { put_format("%*d", w, p.pgid); }},
    {"sid", "SID", 5, [](const proc2_info& p, int w) { put_format("%*d", w, p.sid); }},
    {"uid", "UID", 5, [](const proc2_info& p, int w) { put_format("%*u", w, p.euid); }},
    {"user", "USER", -8,
     [](const proc2_info& p, int w) {
         // A user id without a name is shown as its number in the same width, so the columns after
         // it stay in line.
         const char* name = user_name(p.euid);
         if (name)
             put_format("%*s", w, name);
         else
             put_format("%*u", w, p.euid);
     }},
    {"stat", "STATE", -6, [](const proc2_info& p, int w) { put_format("%*s", w, state_of(p)); }},
    {"wchan", "WAIT", -8,
     [](const proc2_info& p, int w) { put_format("%*.*s", w, static_cast<int>(sizeof(p.wmesg)), p.wmesg); }},
    {"rss", "PAGES", 6, [](const proc2_info& p, int w) { put_format("%*d", w, p.resident_pages); }},
    {"pri", "PRI", 3, [](const proc2_info& p, int w) { put_format("%*u", w, p.priority); }},
    {"nice", "NI", 3, [](const proc2_info& p, int w) { put_format("%*d", w, int(p.nice) - NZERO); }},
    {"time", "TIME", 8,
     [](const proc2_info& p, int w) {
         // The time is put together here first, so that the width applies to the whole of it and
         // not to the seconds alone. 3 seconds and 50000 microseconds give 50000 / 10000 = 5,
         // printed as "3.05".
         char text[24];
         snprintf(text, sizeof(text), "%u.%02u", p.run_time.seconds, p.run_time.microseconds / 10000);
         put_format("%*s", w, text);
     }},
    {"tty", "TTY", 5,
     [](const proc2_info& p, int w) {
         if (p.terminal == NO_TERMINAL)
             put_format("%*s", w, "-");
         else
             put_format("%*d", w, p.terminal & 0xff);
     }},
    {"comm", "COMMAND", 0, [](const proc2_info& p, int) { put(p.comm); }},
};

// The name points into the field list and ends at a comma, not at a null, so its length comes with
// it. Comparing lengths first keeps "p" from matching "pid". Returns null for an unknown or empty
// name.
const column* find_column(const char* name, size_t length)
{
    for (const column& c : columns)
        if (strlen(c.name) == length && strncmp(c.name, name, length) == 0)
            return &c;
    return nullptr;
}

} // namespace

int main(int argc, char** argv)
{
    bool all_users = false, without_terminal = false;
    // -l and -o both replace this list, so the later of them on the command line wins.
    const char* chosen = "pid,ppid,uid,rss,stat,wchan,time,comm";
    for (int option; (option = getopt(argc, argv, "alxo:AE")) != -1;) {
        switch (option) {
        case 'a':
            all_users = true;
            break;
        case 'A':
        case 'E':
            all_users = without_terminal = true;
            break;
        case 'l':
            chosen = "uid,pid,ppid,pri,nice,rss,stat,wchan,tty,time,comm";
            break;
        case 'x':
            without_terminal = true;
            break;
        case 'o':
            chosen = optarg;
            break;
        default:
            usage("[-alx] [-o field[,field...]]");
        }
    }
    // As many columns as the list names, a field named twice shown twice.
    size_t most = 1;
    // One more than the number of commas: "pid,tty" gives 2. The loop below stores at most one
    // column for each such part, so it cannot run past the array.
    for (const char* at = chosen; (at = strchr(at, ',')); ++at)
        ++most;
    auto shown = static_cast<const column**>(calloc(most, sizeof(column*)));
    if (!shown)
        die("-o");
    size_t shown_count = 0;
    // Steps over one name and its comma at a time. For "pid,tty" the first length is 3 and at
    // moves on by 4, then by 3 to the end. "pid,,tty" stops at the empty name as unknown, while a
    // comma at the very end is accepted.
    for (const char* at = chosen; *at;) {
        const char* comma = strchr(at, ',');
        const size_t length = comma ? size_t(comma - at) : strlen(at);
        const column* c = find_column(at, length);
        if (!c) {
            dprintf(STDERR, "ps: %.*s: unknown field\n", static_cast<int>(length), at);
            return 1;
        }
        shown[shown_count++] = c;
        at += length + (comma != nullptr);
    }

    // Asks for all processes; the choice among them is made below. The size of proc2_info is part
    // of the request, so that the records come spaced as the loop steps through them.
    static constexpr int path[] = {CTL_KERN, KERN_PROC2, KERN_PROC_ALL, 0, sizeof(proc2_info), INT32_MAX};
    size_t size;
    auto processes = static_cast<const proc2_info*>(sysctl_fetch(path, countof(path), &size));
    if (!processes)
        die("kern.proc2");
    for (size_t i = 0; i < shown_count; ++i) {
        const int width = shown[i]->width;
        // The last column gets no space after it, here and in the rows.
        put_format(i + 1 < shown_count ? "%*s " : "%*s", width, shown[i]->heading);
    }
    put('\n');
    const uid_t me = geteuid();
    for (const proc2_info* p = processes; p < processes + size / sizeof(*p); ++p) {
        // The two filters are independent: -a alone still leaves out processes without a terminal,
        // and -x alone still shows only the caller's own.
        if (!all_users && p->euid != me)
            continue;
        if (!without_terminal && p->terminal == NO_TERMINAL)
            continue;
        for (size_t i = 0; i < shown_count; ++i) {
            shown[i]->show(*p, shown[i]->width);
            if (i + 1 < shown_count)
                put(' ');
        }
        put('\n');
    }
    // Output that could not be written makes the status 1.
    return flush_output() ? 0 : 1;
}

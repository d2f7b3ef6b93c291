// uname [-amnrsv]: the system's name, the node's, the release, the version and the machine.
#include "runtime.h"

// Collects the wanted fields as flags, then prints them in one fixed order, whatever the order of
// the options. Each field comes from lookup, which reads a named kernel value and cuts it at its
// first newline.
static const char* lookup(const char* name)
{
    static char values[5][256];
    static int used;
    // Five buffers are used in turn, so a result holds until the fifth call after it.
    char* value = values[used++ % 5];
    // One byte is kept back for the null written at value[size]; sysctlbyname sets size to the
    // length it stored.
    size_t size = sizeof(values[0]) - 1;
    if (sysctlbyname(name, value, &size, nullptr, 0) != 0)
        die(name);
    value[size] = '\0';
    // The version is several lines; the first is its name.
    if (char* newline = strchr(value, '\n'))
        *newline = '\0';
    return value;
}

int main(int argc, char** argv)
{
    bool system = false, node = false, release = false, version = false, machine = false;
    for (int option; (option = getopt(argc, argv, "amnrsvp")) != -1;) {
        switch (option) {
        case 'a':
            system = node = release = version = machine = true;
            break;
        case 'm':
        case 'p':
            machine = true;
            break;
        case 'n':
            node = true;
            break;
        case 'r':
            release = true;
            break;
        case 's':
            system = true;
            break;
        case 'v':
            version = true;
            break;
        default:
            usage("[-amnrsv]");
        }
    }
    if (!node && !release && !version && !machine)
        system = true;
    const char* separator = "";
    // The value is looked up only if wanted, so one that cannot be read ends the program only when
    // asked for.
    auto show = [&](bool wanted, const char* name) {
        if (wanted) {
            put_format("%s%s", separator, lookup(name));
            separator = " ";
        }
    };
    show(system, "kern.ostype");
    show(node, "kern.hostname");
    show(release, "kern.osrelease");
    show(version, "kern.version");
    show(machine, "hw.machine");
    put('\n');
    return flush_output() ? 0 : 1;
}

// zfwctl: switches the packet filter on and off, loads, shows and saves its configuration, edits its
// dynamic groups and tables, and reads its counters, all through /dev/zfw.
#include "abi/if.h"
#include "abi/sockio.h"
#include "abi/zfw.h"
#include "lib/libnv/nv.h"
#include "runtime.h"
#include "zfwctl.h"

namespace {

// Turns one command line into one or more ioctl requests on the packet filter's device and reports
// the outcome as text and an exit status. Most commands build an nvlist, from the configuration
// language, a saved file or the arguments, and pass it to transact, which packs it, sends it and
// unpacks the reply. Such a request can fail twice: the ioctl itself may fail, which transact
// reports, or the reply may carry an error, which reply_ok reports. The switch, version,
// statistics and table entry commands use plain structures or integers instead. Both die and usage
// are relied on not to return, so the code after them assumes their check passed.
constexpr const char* DEVICE = "/dev/zfw";
constexpr const char* DEFAULT_CONFIG = "/etc/zfw.conf";
constexpr size_t READ_CHUNK = 4096;

// Indexed by counter number, so the order here must follow the order of stats.counters. A name
// left out would shift the later labels onto the wrong counters and leave a null pointer at the
// end for printf.
const char* const stat_names[ZFW_STATS_COUNT] = {
    "passed by default",
    "passed by a rule",
    "passed by state",
    "blocked by default",
    "blocked by a rule",
    "connections created",
    "connections destroyed",
    "translations created",
    "translations destroyed",
    "out of state",
    "TCP window check 1",
    "TCP window check 2",
    "TCP window check 3",
    "connection races lost",
    "translation races lost",
    "fragments kept",
    "packets reassembled",
    "reassembly failures",
    "reserved",
    "reserved",
    "reserved",
};

// Returns a descriptor the caller must close. Failure ends the program, so callers don't test the
// result.
int open_device()
{
    const int fd = open(DEVICE, O_RDWR);
    if (fd < 0)
        die(DEVICE);
    return fd;
}

// The whole file, NUL-terminated, in a malloc() block.
char* read_file(const char* path, size_t* size)
{
    const int fd = open(path, O_RDONLY);
    if (fd < 0)
        return nullptr;
    // room counts text bytes only; the block is always one byte larger, which leaves a place for
    // the final NUL even when the file fills the room exactly.
    size_t used = 0, room = READ_CHUNK;
    char* text = static_cast<char*>(malloc(room + 1));
    for (;;) {
        // Growing has to come before the read: with no room left, read would be asked for 0 bytes
        // and return 0, which the loop takes for the end of the file. A 5000 byte file fills 4096,
        // doubles the room to 8192 and then reads the remaining 904.
        if (used == room) {
            room *= 2;
            text = static_cast<char*>(realloc(text, room + 1));
        }
        const ssize_t got = read(fd, text + used, room - used);
        if (got < 0) {
            free(text);
            close(fd);
            return nullptr;
        }
        if (got == 0)
            break;
        used += size_t(got);
    }
    close(fd);
    text[used] = '\0';
    *size = used;
    return text;
}

// The old content is gone as soon as the open succeeds, so a failed write leaves a short file
// behind. Mode 0600 applies only when the file is created; an existing file keeps its mode.
bool write_file(const char* path, const void* bytes, size_t size)
{
    const int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0)
        return false;
    const bool written = write_all(fd, bytes, size);
    // close comes first in the test so that the descriptor is released even when the write failed.
    // A failing close counts as a failed write, since some file systems report write errors only
    // then.
    return close(fd) == 0 && written;
}

// Returns 0 when the name is too long, is unknown or cannot be looked up. It is also handed to
// zfwctl_parse as a callback, so its signature is fixed by that function.
unsigned interface_index(const char* name)
{
    ifreq request = {};
    // Without this check strlcpy would cut a long name short, and the cut name could match a
    // different interface.
    if (strlen(name) >= sizeof request.ifr_name)
        return 0;
    strlcpy(request.ifr_name, name, sizeof request.ifr_name);
    // The socket carries no traffic; it only gives the interface ioctl a descriptor to work on.
    const int s = socket(AF_INET, SOCK_DGRAM, 0);
    if (s < 0)
        return 0;
    const int result = ioctl(s, SIOCGIFINDEX, &request);
    close(s);
    return result == 0 ? request.ifr_ifru.ifru_value : 0;
}

// Sends a request and returns the kernel's reply, or null after saying why.
nvlist* transact(ioctl_word command, const nvlist* request, const char* what)
{
    // The request stays the caller's to destroy, and so does a reply that is returned. A null
    // result has already been explained on standard error, so callers just return a failure
    // status.
    size_t size;
    void* packed = nvlist_pack(request, &size);
    if (!packed) {
        dprintf(STDERR, "zfwctl: %s: out of memory\n", what);
        return nullptr;
    }
    // On success the kernel overwrites the buffer, length and flags with those of its reply. That
    // is why the packed request is freed through its own pointer and not through ref.buffer.
    nvlist_ioctl_ref ref = {packed, size, 0};
    const int fd = open_device();
    const int result = ioctl(fd, command, &ref);
    // Saved at once, because close and free may change errno before the message is printed.
    const int error = errno;
    close(fd);
    free(packed);
    if (result < 0) {
        dprintf(STDERR, "zfwctl: %s: %s\n", what, error_name(error));
        return nullptr;
    }
    nvlist* reply = nvlist_unpack(ref.buffer, ref.length, ref.flags);
    // The reply arrives as a mapping in this process, not as a malloc block, so it takes munmap.
    // It can go as soon as the list is unpacked, and goes even when unpacking failed.
    munmap(ref.buffer, ref.length);
    if (!reply)
        dprintf(STDERR, "zfwctl: %s: the reply cannot be read\n", what);
    return reply;
}

// The reply's own result, printed when it is an error. True for success.
bool reply_ok(const nvlist* reply, const char* what)
{
    // A reply without an "errno" entry counts as success. The message and rule id are optional
    // extras, so each is tested before it is fetched: libnv's plain getters abort the program on a
    // missing name.
    const int error = int(dnvlist_get_number(reply, "errno", 0));
    if (!error)
        return true;
    dprintf(STDERR, "zfwctl: %s: %s", what, error_name(error));
    if (nvlist_exists_string(reply, "error-msg"))
        dprintf(STDERR, ": %s", nvlist_get_string(reply, "error-msg"));
    if (nvlist_exists_number(reply, "id"))
        dprintf(STDERR, " (rule %llu)", static_cast<unsigned long long>(nvlist_get_number(reply, "id")));
    dprintf(STDERR, "\n");
    return false;
}

// Declared ahead because print_pair and print_list call each other for nested lists.
void print_list(const nvlist* list, int depth);

void print_indent(int depth)
{
    for (int i = 0; i < depth; i++)
        printf("  ");
}

// The type must be the one nvlist_next gave for this name, since it chooses the getter and libnv
// aborts when the type doesn't match the stored value.
void print_pair(const nvlist* list, const char* name, nv_type type, int depth)
{
    print_indent(depth);
    switch (type) {
    case NV_TYPE_BOOL:
        printf("%s %s\n", name, nvlist_get_bool(list, name) ? "true" : "false");
        break;
    case NV_TYPE_NUMBER:
        printf("%s %llu\n", name, static_cast<unsigned long long>(nvlist_get_number(list, name)));
        break;
    case NV_TYPE_STRING:
        printf("%s \"%s\"\n", name, nvlist_get_string(list, name));
        break;
    case NV_TYPE_BINARY: {
        size_t size;
        const uint8_t* bytes = static_cast<const uint8_t*>(nvlist_get_binary(list, name, &size));
        printf("%s <", name);
        // A space goes before each fourth byte except the first, so the six bytes 1 to 6 print as
        // <01020304 0506>.
        for (size_t i = 0; i < size; i++)
            printf("%s%02x", i && i % 4 == 0 ? " " : "", bytes[i]);
        printf(">\n");
        break;
    }
    case NV_TYPE_NVLIST:
        printf("%s {\n", name);
        // The nested list prints one level deeper, then the closing brace returns to this entry's
        // own indent.
        print_list(nvlist_get_nvlist(list, name), depth + 1);
        print_indent(depth);
        printf("}\n");
        break;
    case NV_TYPE_NVLIST_ARRAY: {
        size_t count;
        const nvlist* const* items = nvlist_get_nvlist_array(list, name, &count);
        for (size_t i = 0; i < count; i++) {
            // The indent for element 0 was already printed at the top of the function; later
            // elements start on fresh lines and need their own.
            if (i)
                print_indent(depth);
            printf("%s [%zu] {\n", name, i);
            print_list(items[i], depth + 1);
            print_indent(depth);
            printf("}\n");
        }
        break;
    }
    // Other types show only the name and the type, so a list holding them can still be printed to
    // its end.
    default:
        printf("%s (%s)\n", name, nvpair_type_string(type));
    }
}

void print_list(const nvlist* list, int depth)
{
    // A null cookie starts the walk at the first entry; nvlist_next then keeps its position there
    // and returns null at the end.
    void* cookie = nullptr;
    nv_type type;
    while (const char* name = nvlist_next(list, &type, &cookie))
        print_pair(list, name, type, depth);
}

// An unreadable file ends the program, while a file that fails to parse gives null after a message
// with its line. The caller owns the returned request.
nvlist* parse_file(const char* path)
{
    size_t size;
    char* text = read_file(path, &size);
    if (!text)
        die(path);
    // The parser reads to the first NUL: what followed one would be left out without a word.
    if (const char* nul = static_cast<const char*>(memchr(text, '\0', size))) {
        unsigned line = 1;
        for (const char* at = text; at < nul; at++)
            line += *at == '\n';
        dprintf(STDERR, "zfwctl: %s:%u: a NUL byte\n", path, line);
        free(text);
        return nullptr;
    }
    zfwctl_error error;
    // read_file and interface_index go in as callbacks, which leaves file access and interface
    // lookups to this program and not to the parser.
    nvlist* request = zfwctl_parse(text, read_file, &error, interface_index);
    free(text);
    if (!request)
        dprintf(STDERR, "zfwctl: %s:%u: %s\n", path, error.line, error.message);
    return request;
}

// A saved file is a packed reply; anything else is the configuration language.
nvlist* load_request(const char* path)
{
    size_t size;
    char* bytes = read_file(path, &size);
    if (!bytes)
        die(path);
    // An empty file skips the unpacking and goes straight to the language parser. A file that
    // doesn't unpack is read a second time by parse_file, so the path should name something that
    // can be read twice, not a pipe.
    nvlist* saved = size ? nvlist_unpack(bytes, size, 0) : nullptr;
    free(bytes);
    return saved ? saved : parse_file(path);
}

// Takes ownership of the request and destroys it. Null is accepted and gives status 1, so the
// result of load_request can be passed in directly, its error having been printed already.
int run_load(nvlist* request, const char* what)
{
    if (!request)
        return 1;
    nvlist* reply = transact(IOC_ZFW_LOAD, request, what);
    nvlist_destroy(request);
    if (!reply)
        return 1;
    const bool ok = reply_ok(reply, what);
    nvlist_destroy(reply);
    return ok ? 0 : 1;
}

// Returns the active configuration as a list the caller must destroy, or null after a message. The
// save, show, connection listing and table replace commands all start from it.
nvlist* save()
{
    nvlist* request = nvlist_create(0);
    nvlist* reply = transact(IOC_ZFW_SAVE, request, "save");
    nvlist_destroy(request);
    // A reply that carries an error is destroyed here, so callers need only one null test.
    if (reply && !reply_ok(reply, "save")) {
        nvlist_destroy(reply);
        return nullptr;
    }
    return reply;
}

// A request whose argument is one int. False after saying why it failed.
bool int_request(ioctl_word command, int32_t* value, const char* what)
{
    // The integer travels both ways: command_switch passes a value in, while command_version reads
    // out what the kernel stored there.
    const int fd = open_device();
    const int result = ioctl(fd, command, value);
    const int error = errno;
    close(fd);
    if (result < 0)
        dprintf(STDERR, "zfwctl: %s: %s\n", what, error_name(error));
    return result >= 0;
}

// The address taken is that of the parameter, a local copy, so the ioctl may write to it without
// affecting the caller.
int command_switch(int32_t on) { return int_request(IOC_ZFW_SWITCH, &on, on ? "start" : "stop") ? 0 : 1; }

int command_stats()
{
    zfw_stats stats = {};
    const int fd = open_device();
    uint32_t address = uint32_t(reinterpret_cast<uintptr_t>(&stats));
    const int result = ioctl(fd, IOC_ZFW_STATS, &address);
    // Kept before close, which may replace errno.
    const int error = errno;
    close(fd);
    if (result < 0) {
        dprintf(STDERR, "zfwctl: stats: %s\n", error_name(error));
        return 1;
    }
    // The index is printed beside the name, which keeps the entries labelled "reserved"
    // distinguishable.
    for (unsigned i = 0; i < ZFW_STATS_COUNT; i++)
        printf("%2u %-24s %llu\n", i, stat_names[i], static_cast<unsigned long long>(stats.counters[i]));
    return 0;
}

int command_version()
{
    int32_t version = 0;
    if (!int_request(IOC_ZFW_VERSION, &version, "version"))
        return 1;
    printf("%d\n", version);
    return 0;
}

int command_save(const char* path)
{
    nvlist* reply = save();
    if (!reply)
        return 1;
    size_t size;
    // Packs the reply again just as it was received, which is the form load_request tries first
    // when the file is loaded later.
    void* packed = nvlist_pack(reply, &size);
    nvlist_destroy(reply);
    // Without a packed block the file is never opened, so a failure to pack leaves an existing
    // file untouched. free accepts the null in that case.
    const bool written = packed && write_file(path, packed, size);
    free(packed);
    if (!written)
        die(path);
    return 0;
}

int command_show()
{
    nvlist* reply = save();
    if (!reply)
        return 1;
    print_list(reply, 0);
    nvlist_destroy(reply);
    return 0;
}

// A rule command on a dynamic group.
int command_rule(int argc, char** argv)
{
    // argv starts at the group name here, with the verb in argv[1], because main has already
    // skipped the program and command names.
    if (argc < 2)
        usage("rule GROUP add RULE... | rem ID | rem-key KEY | list | flush");
    nvlist* request = nvlist_create(0);
    nvlist_add_number(request, "version", ZFW_VERSION);
    nvlist_add_string(request, "ruleset-name", argv[0]);
    const char* verb = argv[1];
    if (strcmp(verb, "add") == 0) {
        // The rest of the line is one rule of the language, made a dynamic member.
        size_t length = 0;
        // One extra byte per word pays for the space after it: "pass in" given as two words needs
        // 5 + 3 = 8 bytes, and the allocation adds one more for the NUL.
        for (int i = 2; i < argc; i++)
            length += strlen(argv[i]) + 1;
        // The zero fill makes the block an empty string, which the first strlcat needs to find
        // where to append.
        char* text = static_cast<char*>(calloc(1, length + 1));
        for (int i = 2; i < argc; i++) {
            strlcat(text, argv[i], length + 1);
            strlcat(text, " ", length + 1);
        }
        zfwctl_error error;
        nvlist* parsed = zfwctl_parse(text, read_file, &error, interface_index);
        free(text);
        if (!parsed) {
            dprintf(STDERR, "zfwctl: rule: %s\n", error.message);
            return 1;
        }
        // count stays 0 when the text held no rules, so the test below also covers a null array.
        size_t count = 0;
        const nvlist* const* rules = nvlist_exists_nvlist_array(parsed, "rules")
                                         ? nvlist_get_nvlist_array(parsed, "rules", &count)
                                         : nullptr;
        // Nothing but the rule travels, so nothing else may be said: a table declared with it would be
        // numbered as the active configuration's table at that place.
        bool alone = count == 1;
        // Looks at the top-level names of the parsed list and accepts only "version" and "rules";
        // one other entry is enough to refuse the command.
        void* part = nullptr;
        nv_type part_type;
        while (const char* name = nvlist_next(parsed, &part_type, &part))
            alone = alone && (strcmp(name, "version") == 0 || strcmp(name, "rules") == 0);
        if (!alone) {
            dprintf(STDERR, "zfwctl: rule: give one rule\n");
            return 1;
        }
        // The rule's fields are copied to the top level of the request, beside the group name and
        // command. Only "attr" is rebuilt, to add the dynamic flag to the bits the parser set.
        // nvlist_add_nvpair stores a copy, so the parsed list can be destroyed right after the
        // loop.
        void* cookie = nullptr;
        nv_type type;
        while (const char* name = nvlist_next(rules[0], &type, &cookie)) {
            if (strcmp(name, "attr") == 0)
                nvlist_add_number(request, "attr", nvlist_get_number(rules[0], "attr") | ZFW_RULE_DYNAMIC);
            else
                nvlist_add_nvpair(request, nvlist_get_nvpair(rules[0], name));
        }
        nvlist_destroy(parsed);
        nvlist_add_number(request, "command", ZFW_CMD_RULE_ADD);
    } else if (strcmp(verb, "rem") == 0 && argc == 3) {
        nvlist_add_number(request, "command", ZFW_CMD_RULE_REMOVE);
        nvlist_add_number(request, "id", uint64_t(number_argument(argv[2])));
    } else if (strcmp(verb, "rem-key") == 0 && argc == 3) {
        nvlist_add_number(request, "command", ZFW_CMD_RULE_REMKEY);
        // The key is sent as raw bytes without its NUL, so its length is exactly that of the
        // argument.
        nvlist_add_binary(request, "key", argv[2], strlen(argv[2]));
    } else if (strcmp(verb, "list") == 0) {
        nvlist_add_number(request, "command", ZFW_CMD_RULE_LIST);
    } else if (strcmp(verb, "flush") == 0) {
        nvlist_add_number(request, "command", ZFW_CMD_RULE_FLUSH);
    } else {
        usage("rule GROUP add RULE... | rem ID | rem-key KEY | list | flush");
    }
    nvlist* reply = transact(IOC_ZFW_RULE, request, "rule");
    nvlist_destroy(request);
    if (!reply)
        return 1;
    const bool ok = reply_ok(reply, "rule");
    // An id in the reply is printed bare on standard output, which lets a script keep it for a
    // later "rem".
    if (ok && nvlist_exists_number(reply, "id"))
        printf("%llu\n", static_cast<unsigned long long>(nvlist_get_number(reply, "id")));
    if (ok && nvlist_exists_nvlist_array(reply, "rules")) {
        size_t count;
        const nvlist* const* rules = nvlist_get_nvlist_array(reply, "rules", &count);
        for (size_t i = 0; i < count; i++) {
            // The id heads the block and appears again inside it, since print_list shows the
            // rule's whole list.
            printf("rule %llu {\n", static_cast<unsigned long long>(dnvlist_get_number(rules[i], "id", 0)));
            print_list(rules[i], 1);
            printf("}\n");
        }
    }
    nvlist_destroy(reply);
    return ok ? 0 : 1;
}

// alen is in bytes: 4 selects dotted decimal, and other values are printed as 16 bytes in eight
// groups. Zero groups are not shortened to "::", so the loopback address prints as
// 0:0:0:0:0:0:0:1.
void print_address(const zfw_table_entry& entry)
{
    if (entry.alen == 4) {
        printf("%u.%u.%u.%u", entry.addr[0], entry.addr[1], entry.addr[2], entry.addr[3]);
    } else {
        for (int i = 0; i < 16; i += 2)
            printf(i ? ":%x" : "%x", unsigned(entry.addr[i] << 8 | entry.addr[i + 1]));
    }
    // Whole addresses list with prefix length 0.
    if (entry.mask != 0 && entry.mask < entry.alen * 8)
        printf("/%u", entry.mask);
    printf("\n");
}

int command_table(int argc, char** argv)
{
    constexpr const char* table_usage = "table NAME add|rem|test ADDRESS | list | flush | replace FILE";
    if (argc < 2)
        usage(table_usage);
    const char* name = argv[0];
    const char* verb = argv[1];
    // Replacing goes through an nvlist request and returns from inside this block; the other verbs
    // share the fixed structure below.
    if (strcmp(verb, "replace") == 0) {
        if (argc != 3)
            usage(table_usage);
        // The file holds one table statement of the language, naming this table.
        nvlist* parsed = parse_file(argv[2]);
        if (!parsed)
            return 1;
        size_t count = 0;
        const nvlist* const* tables = nvlist_exists_nvlist_array(parsed, "tables")
                                          ? nvlist_get_nvlist_array(parsed, "tables", &count)
                                          : nullptr;
        // The count is tested first, which keeps tables[0] from being read when the file declared
        // no table and the pointer is null.
        if (count != 1 || strcmp(dnvlist_get_string(tables[0], "name", ""), name) != 0) {
            dprintf(STDERR, "zfwctl: table: %s must declare the table %s alone\n", argv[2], name);
            return 1;
        }
        // The table keeps its place: find its id in the active configuration.
        nvlist* current = save();
        if (!current)
            return 1;
        // -1 stands for "not found", because 0 is a possible id. The ids belong to the running
        // configuration, so the one the parser gave the table in the file cannot be used.
        int64_t id = -1;
        size_t ncurrent = 0;
        const nvlist* const* active = nvlist_exists_nvlist_array(current, "tables")
                                          ? nvlist_get_nvlist_array(current, "tables", &ncurrent)
                                          : nullptr;
        for (size_t i = 0; i < ncurrent; i++)
            if (strcmp(dnvlist_get_string(active[i], "name", ""), name) == 0)
                id = int64_t(dnvlist_get_number(active[i], "id", 0));
        nvlist_destroy(current);
        if (id < 0) {
            dprintf(STDERR, "zfwctl: table: no table %s\n", name);
            return 1;
        }
        // tables[0] belongs to the parsed list and is read-only, so a clone is made before that
        // list is destroyed.
        nvlist* request = nvlist_clone(tables[0]);
        nvlist_destroy(parsed);
        // The parser's id has to be removed before the active one is added, since an nvlist
        // refuses a second entry of the same name by default.
        nvlist_free_number(request, "id");
        nvlist_add_number(request, "id", uint64_t(id));
        nvlist_add_number(request, "version", ZFW_VERSION);
        nvlist* reply = transact(IOC_ZFW_TABLE_REPLACE, request, "table replace");
        nvlist_destroy(request);
        if (!reply)
            return 1;
        const bool ok = reply_ok(reply, "table replace");
        nvlist_destroy(reply);
        return ok ? 0 : 1;
    }

    zfw_table_request request = {};
    request.name = name;
    // Stays null for the other verbs, which is how the code after the ioctl knows whether there is
    // a listing to print and free.
    zfw_table_entry* listing = nullptr;
    size_t room = 0;
    if (strcmp(verb, "add") == 0 || strcmp(verb, "rem") == 0 || strcmp(verb, "test") == 0) {
        if (argc != 3)
            usage(table_usage);
        // The first letter is enough to tell the verbs apart, as the condition above admits only
        // "add", "rem" and "test".
        request.command = verb[0] == 'a'   ? ZFW_TABLE_ADD
                          : verb[0] == 'r' ? ZFW_TABLE_REMOVE
                                           : ZFW_TABLE_LOOKUP;
        unsigned alen, prefix;
        if (!zfwctl_parse_address(argv[2], request.entry.addr, &alen, &prefix)) {
            dprintf(STDERR, "zfwctl: table: not an address: %s\n", argv[2]);
            return 1;
        }
        request.entry.alen = int32_t(alen);
        request.entry.mask = uint8_t(prefix == alen * 8 ? ZFW_NO_NETMASK : prefix);
    } else if (strcmp(verb, "list") == 0) {
        request.command = ZFW_TABLE_LIST;
        // The room, in entries, must be counted in bytes as the kernel is told it.
        room = argc == 3 ? size_t(number_argument(argv[2], 0, SIZE_MAX / sizeof(zfw_table_entry))) : 1024;
        // A room of 0 still allocates one entry, because calloc may return null for an empty block
        // and that would be mistaken for lack of memory. The kernel is still told 0 bytes.
        listing = static_cast<zfw_table_entry*>(calloc(room ? room : 1, sizeof(zfw_table_entry)));
        if (!listing) {
            dprintf(STDERR, "zfwctl: table: %s\n", error_name(ENOMEM));
            return 1;
        }
        request.listing = {listing, room * sizeof(zfw_table_entry)};
    } else if (strcmp(verb, "flush") == 0) {
        request.command = ZFW_TABLE_FLUSH;
    } else {
        usage(table_usage);
    }
    const int fd = open_device();
    const int result = ioctl(fd, IOC_ZFW_TABLE, &request);
    const int error = errno;
    close(fd);
    if (listing) {
        // Entries that were not filled in keep the zeros from calloc, so an alen of 0 marks the
        // end of a short listing; a full one ends at room.
        for (size_t i = 0; i < room && listing[i].alen; i++)
            print_address(listing[i]);
        free(listing);
    }
    if (result < 0) {
        // For "test", ENOENT is an answer and not a failure: it goes to standard output, though
        // the status is still 1 so that scripts can branch on it.
        if (request.command == ZFW_TABLE_LOOKUP && error == ENOENT) {
            printf("not found\n");
            return 1;
        }
        dprintf(STDERR, "zfwctl: table: %s\n", error_name(error));
        return 1;
    }
    if (request.command == ZFW_TABLE_LOOKUP)
        printf("found\n");
    return 0;
}

} // namespace

// ---- Connections ----

constexpr struct {
    // The table serves both directions: names typed on the command line become numbers, and
    // numbers from the kernel become names. The numbers are the IP protocol numbers.
    const char* name;
    unsigned number;
} protocols[] = {{"icmp", 1}, {"tcp", 6}, {"udp", 17}, {"icmp6", 58}};

// A port as the kernel keeps it: the header's two bytes read as a host word.
uint16_t raw_port(unsigned port) { return uint16_t(((port & 0xff) << 8) | (port >> 8 & 0xff)); }

// Addresses that are not 4 bytes long are put in brackets, since a port follows after a colon and
// would otherwise read as one more group.
void print_bytes_address(const uint8_t* addr, size_t alen)
{
    if (alen == 4) {
        printf("%u.%u.%u.%u", addr[0], addr[1], addr[2], addr[3]);
        return;
    }
    printf("[");
    // Written as i + 1 < alen so that a length of 0 prints "[]"; alen - 1 would wrap round to a
    // huge unsigned value. The same test keeps an odd length from reading past the end.
    for (size_t i = 0; i + 1 < alen; i += 2)
        printf(i ? ":%x" : "%x", unsigned(addr[i] << 8 | addr[i + 1]));
    printf("]");
}

void print_key_end(const nvlist* key, const char* addr, const char* port)
{
    // A missing address prints as nothing and a missing port as 0, so a partial key still gives a
    // readable ":0".
    size_t alen = 0;
    const uint8_t* bytes = static_cast<const uint8_t*>(dnvlist_get_binary(key, addr, &alen, nullptr, 0));
    if (bytes)
        print_bytes_address(bytes, alen);
    // Swapping the two bytes is its own inverse, so the function that prepares ports for the
    // kernel also makes them readable: 20480 (0x5000) prints as 80 (0x0050).
    printf(":%u", unsigned(raw_port(unsigned(dnvlist_get_number(key, port, 0)))));
}

// One line a connection: protocol, the forward key, its interface and direction, the state and any NAT.
void print_connection(const nvlist* conn)
{
    // Fields are read with defaults or tested first, so an entry that lacks some of them prints a
    // shorter line. This matters because the function is used both for saved connections and for
    // the reply to a lookup.
    const unsigned proto = unsigned(dnvlist_get_number(conn, "proto", 0));
    const char* name = nullptr;
    for (const auto& known : protocols)
        if (known.number == proto)
            name = known.name;
    if (name)
        printf("%s ", name);
    else
        printf("proto %u ", proto);
    if (const nvlist* key = dnvlist_get_nvlist(conn, "forw-key", nullptr)) {
        print_key_end(key, "saddr", "sport");
        printf(" -> ");
        print_key_end(key, "daddr", "dport");
    }
    if (nvlist_exists_string(conn, "ifname"))
        printf(" on %s", nvlist_get_string(conn, "ifname"));
    const unsigned flags = unsigned(dnvlist_get_number(conn, "flags", 0));
    // The direction sits in the low two bits of flags. Whatever is not ZFW_DIR_IN there is shown
    // as "out".
    printf(" %s", (flags & 0x3) == ZFW_DIR_IN ? "in" : "out");
    size_t size = 0;
    const void* state = dnvlist_get_binary(conn, "state", &size, nullptr, 0);
    uint32_t number = 0;
    // Only the first four bytes of the state are shown, as a host-order number. memcpy is used
    // because the bytes in the list need not be aligned for a uint32_t; a shorter state leaves the
    // number at 0.
    if (state && size >= sizeof number)
        memcpy(&number, state, sizeof number);
    printf(" state %u flags 0x%x", number, flags);
    if (const nvlist* nat = dnvlist_get_nvlist(conn, "nat", nullptr)) {
        size_t alen = 0;
        const uint8_t* taddr =
            static_cast<const uint8_t*>(dnvlist_get_binary(nat, "taddr", &alen, nullptr, 0));
        printf(" nat ");
        if (taddr)
            print_bytes_address(taddr, alen);
        printf(":%u", unsigned(raw_port(unsigned(dnvlist_get_number(nat, "tport", 0)))));
    }
    printf("\n");
}

// "conn" lists the connections; "conn lookup PROTO SADDR SPORT DADDR DPORT [on IFNAME] [in|out]" finds one
// by the key a packet would have and prints what the kernel says of it.
int command_conn(int argc, char** argv)
{
    constexpr const char* form = "conn [lookup PROTO SADDR SPORT DADDR DPORT [on IFNAME] [in|out]]";
    // Without further words the connections come from the same reply that "save" and "show" use;
    // an absent "conn-list" simply prints nothing.
    if (argc == 0) {
        nvlist* reply = save();
        if (!reply)
            return 1;
        size_t count = 0;
        const nvlist* const* conns = nvlist_exists_nvlist_array(reply, "conn-list")
                                         ? nvlist_get_nvlist_array(reply, "conn-list", &count)
                                         : nullptr;
        for (size_t i = 0; i < count; i++)
            print_connection(conns[i]);
        nvlist_destroy(reply);
        return 0;
    }
    // Six words are the least a lookup needs: "lookup" itself, the protocol, and two address and
    // port pairs.
    if (strcmp(argv[0], "lookup") != 0 || argc < 6)
        usage(form);
    // 256 lies outside the one-byte protocol range, so it marks that no name matched and the word
    // must be a number: "udp" gives 17 from the table, while "47" goes through number_argument.
    unsigned proto = 256;
    for (const auto& known : protocols)
        if (strcmp(argv[1], known.name) == 0)
            proto = known.number;
    if (proto > 255) {
        const long long number = number_argument(argv[1]);
        if (number < 0 || number > 255)
            usage(form);
        proto = unsigned(number);
    }
    uint8_t saddr[16], daddr[16];
    unsigned salen, dalen, prefix;
    // Both addresses must be of the same family, hence the comparison of lengths. The prefix is
    // required by the parser's signature but is not used here.
    if (!zfwctl_parse_address(argv[2], saddr, &salen, &prefix) ||
        !zfwctl_parse_address(argv[4], daddr, &dalen, &prefix) || salen != dalen)
        usage(form);
    const long long sport = number_argument(argv[3]), dport = number_argument(argv[5]);
    if (sport < 0 || sport > 65535 || dport < 0 || dport > 65535)
        usage(form);

    nvlist* key = nvlist_create(0);
    nvlist_add_number(key, "proto", proto);
    nvlist_add_binary(key, "saddr", saddr, salen);
    nvlist_add_binary(key, "daddr", daddr, dalen);
    // Ports go in with their bytes swapped to match the kernel's form: 443 (0x01bb) is stored as
    // 0xbb01, or 47873.
    nvlist_add_number(key, "sport", raw_port(unsigned(sport)));
    nvlist_add_number(key, "dport", raw_port(unsigned(dport)));
    for (int i = 6; i < argc; i++) {
        // "on" consumes the following word as well. As the last word it has no name to take, fails
        // this test and ends in the usage message.
        if (strcmp(argv[i], "on") == 0 && i + 1 < argc)
            nvlist_add_string(key, "ifname", argv[++i]);
        else if (strcmp(argv[i], "in") == 0)
            nvlist_add_number(key, "di", ZFW_DIR_IN);
        else if (strcmp(argv[i], "out") == 0)
            nvlist_add_number(key, "di", ZFW_DIR_OUT);
        else
            usage(form);
    }
    nvlist* request = nvlist_create(0);
    nvlist_add_number(request, "version", ZFW_VERSION);
    // The move hands the key over to the request, so destroying the request frees both and the key
    // must not be touched afterwards.
    nvlist_move_nvlist(request, "key", key);
    nvlist* reply = transact(IOC_ZFW_CONN_LOOKUP, request, "conn lookup");
    nvlist_destroy(request);
    if (!reply)
        return 1;
    const bool ok = reply_ok(reply, "conn lookup");
    if (ok) {
        // The summary line comes first, followed by the full reply with the fields the summary
        // leaves out.
        print_connection(reply);
        print_list(reply, 0);
    }
    nvlist_destroy(reply);
    return ok ? 0 : 1;
}

int main(int argc, char** argv)
{
    constexpr const char* commands = "start | stop | version | flush | load [FILE] | validate FILE | debug "
                                     "FILE | show | stats | save FILE | "
                                     "rule GROUP ... | table NAME ... | conn [lookup ...]";
    if (argc < 2)
        usage(commands);
    const char* command = argv[1];
    if (strcmp(command, "start") == 0)
        return command_switch(1);
    if (strcmp(command, "stop") == 0)
        return command_switch(0);
    if (strcmp(command, "version") == 0)
        return command_version();
    if (strcmp(command, "stats") == 0)
        return command_stats();
    if (strcmp(command, "show") == 0)
        return command_show();
    // Flushing is a load request that holds only the version and a "flush" flag, so it shares the
    // reporting and clean-up of run_load.
    if (strcmp(command, "flush") == 0) {
        nvlist* request = nvlist_create(0);
        nvlist_add_number(request, "version", ZFW_VERSION);
        nvlist_add_bool(request, "flush", true);
        return run_load(request, "flush");
    }
    if (strcmp(command, "load") == 0)
        return run_load(load_request(argc > 2 ? argv[2] : DEFAULT_CONFIG), "load");
    // Parses without opening the filter's device, so the running configuration is not affected.
    // After the destroy only the pointer's being null or not is looked at; nvlist_destroy accepts
    // null.
    if (strcmp(command, "validate") == 0 && argc == 3) {
        nvlist* request = parse_file(argv[2]);
        nvlist_destroy(request);
        return request ? 0 : 1;
    }
    // Shows the request the parser built from the file, in the same layout as "show", and sends
    // nothing to the filter.
    if (strcmp(command, "debug") == 0 && argc == 3) {
        nvlist* request = parse_file(argv[2]);
        if (!request)
            return 1;
        print_list(request, 0);
        nvlist_destroy(request);
        return 0;
    }
    if (strcmp(command, "save") == 0 && argc == 3)
        return command_save(argv[2]);
    // The counts and pointers skip the program and command names, so the handlers see their first
    // own argument as argv[0] and may receive an argc of 0.
    if (strcmp(command, "rule") == 0)
        return command_rule(argc - 2, argv + 2);
    if (strcmp(command, "table") == 0)
        return command_table(argc - 2, argv + 2);
    if (strcmp(command, "conn") == 0)
        return command_conn(argc - 2, argv + 2);
    // Reached by unknown commands and also by known ones whose argument count didn't match above,
    // such as "save" without a file.
    usage(commands);
}

// Makes, inspects and looks after software RAID arrays: parvane SUBCOMMAND raidN ...
//
// A configuration file has one setting a line:
//     level 5
//     columns /dev/sd1e /dev/sd2e absent
//     spares /dev/sd4e
//     layout 32 1 1          (sectors per stripe unit, stripe units per parity unit and per reconstruction
//     unit) queue fifo 100 debug NAME VALUE
// A fresh array is configured with "force", given labels, and then its parity is rewritten.
#include "abi/parvane.h"
#include "runtime.h"

// Turns one subcommand line into ioctl requests on a RAID unit's raw device and prints what comes
// back. main() opens the unit first, then picks the subcommand, so a bad unit name is reported
// before a bad subcommand. Requests go through request(), which ends the program on the first
// failure; the label query in status() is the exception. Configuring reads a text file into
// memory, cuts it up in place and fills a zeroed rf_config for the kernel. The variable below is
// set by open_unit() and read by fail(), so fail() belongs after open_unit() has accepted the
// name.
static const char* program_unit;

[[noreturn]] static void fail(const char* what)
{
    dprintf(STDERR, "parvane: %s: %s: %s\n", program_unit, what, error_name(errno));
    exit(1);
}

// For errors found by the program itself: unlike fail() it uses neither errno nor the unit's name,
// so it also works before a unit has been accepted.
[[noreturn]] static void refuse(const char* what)
{
    dprintf(STDERR, "parvane: %s\n", what);
    exit(1);
}

// The pointer is const, yet the same path serves requests that the kernel answers by filling the
// structure, as with the parity status. An object read back afterwards must therefore not be
// declared const by the caller.
static void request(int fd, uint32_t word, const void* data, const char* what)
{
    if (ioctl(fd, word, data) != 0)
        fail(what);
}

static int open_unit(const char* unit)
{
    // A match on the first four characters proves that unit[4] can be read; it is the terminator
    // when the argument is just "raid", which has no number and is refused.
    if (strncmp(unit, "raid", 4) != 0 || !unit[4])
        refuse("a unit is named raidN");
    // Only digits may follow, which also keeps slashes and dots out of the device path built
    // below.
    for (const char* p = unit + 4; *p; p++)
        if (*p < '0' || *p > '9')
            refuse("a unit is named raidN");
    program_unit = unit;
    char path[32];
    // raid0 becomes /dev/rraid0c: the first r marks the raw device, the second begins the unit's
    // own name.
    snprintf(path, sizeof(path), "/dev/r%sc", unit);
    const int fd = open(path, O_RDWR);
    if (fd < 0)
        fail("open");
    return fd;
}

// Configuration files

static char* read_file(const char* path)
{
    const int fd = open(path, O_RDONLY);
    if (fd < 0) {
        dprintf(STDERR, "parvane: %s: %s\n", path, error_name(errno));
        exit(1);
    }
    size_t size = 0, capacity = 4096;
    // The extra byte, here and in the realloc below, is kept outside capacity so that the
    // terminator fits even when the text fills the buffer exactly.
    char* text = static_cast<char*>(malloc(capacity + 1));
    for (;;) {
        // Growing as soon as the buffer is full, from 4096 to 8192 and so on, keeps the count
        // given to read() above zero. A read of zero bytes would return 0 and be taken for the end
        // of the file.
        if (size == capacity)
            text = static_cast<char*>(realloc(text, (capacity *= 2) + 1));
        const ssize_t got = read(fd, text + size, capacity - size);
        if (got < 0) {
            dprintf(STDERR, "parvane: %s: %s\n", path, error_name(errno));
            exit(1);
        }
        if (got == 0)
            break;
        size += size_t(got);
    }
    close(fd);
    text[size] = '\0';
    return text;
}

static bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r'; }

// Splits a line into words in place.
static int split(char* line, char** words, int max)
{
    // The words are pointers into the line itself, so they last only as long as the file's text.
    // Returns 0 for a blank line or one holding only a comment.
    int count = 0;
    for (char* p = line; *p;) {
        while (is_space(*p))
            p++;
        // A # starts a comment only where a word would begin; inside a word, as in sd1e#2, it is
        // an ordinary character.
        if (!*p || *p == '#')
            break;
        if (count == max)
            refuse("too many words on a line");
        words[count++] = p;
        while (*p && !is_space(*p))
            p++;
        // The separator is overwritten to end the word. At the end of the line p stays on the
        // terminator, so the outer loop stops there.
        if (*p)
            *p++ = '\0';
    }
    return count;
}

static void copy_name(char* to, size_t size, const char* from)
{
    // The size includes the terminator: a field of 32 bytes takes a name of at most 31 characters.
    // After this check strlcpy() cannot cut the name short.
    if (strlen(from) >= size)
        refuse("a component name is too long");
    strlcpy(to, from, size);
}

// A column, unit or count: one too large for its field is refused, not cut to another.
static int32_t int32_argument(const char* text)
{
    return int32_t(number_argument(text, INT32_MIN, INT32_MAX));
}

// Expects a zeroed config: settings with no line in the file, such as the spares, keep their zero.
// If a setting is repeated the later line wins, except that debug lines add up. The text is
// modified while it is read.
static void parse_config(char* text, rf_config* config)
{
    config->cfgSUsPerPU = config->cfgSUsPerRU = 1;
    strlcpy(config->cfgQueueType, "fifo", sizeof(config->cfgQueueType));
    config->cfgQueueDepth = 100;
    int debug_count = 0;
    bool have_level = false, have_columns = false, have_layout = false;
    for (char* line = text; line;) {
        char* next = strchr(line, '\n');
        if (next)
            *next++ = '\0';
        // Room for the key and RF_MAXCOL + 1 more words, so a columns line slightly too long
        // reaches its own check below instead of the general one in split().
        char* words[RF_MAXCOL + 2];
        const int count = split(line, words, RF_MAXCOL + 2);
        // Must come before the continue below, or a blank line would be read again forever. It is
        // null after a last line without a newline, which ends the loop.
        line = next;
        if (count == 0)
            continue;
        const char* key = words[0];
        if (strcmp(key, "level") == 0 && count == 2 && strlen(words[1]) == 1) {
            // The level is kept as its character, '5' and not 5, which is why the test above wants
            // exactly one character.
            config->cfgParityConfig = words[1][0];
            have_level = true;
        } else if (strcmp(key, "columns") == 0 && count >= 2) {
            // The count leaves out the key, so at most RF_MAXCOL - 1 columns are accepted; spares
            // are limited in the same way by RF_MAXSPARE.
            if (count - 1 >= RF_MAXCOL)
                refuse("too many columns");
            config->cfgColumns = count - 1;
            for (int i = 1; i < count; i++)
                copy_name(config->cfgNames[0][i - 1], RF_PATH_LEN, words[i]);
            have_columns = true;
        } else if (strcmp(key, "spares") == 0) {
            if (count - 1 >= RF_MAXSPARE)
                refuse("too many spares");
            config->cfgSpares = count - 1;
            for (int i = 1; i < count; i++)
                copy_name(config->cfgSpareNames[i - 1], RF_PATH_LEN, words[i]);
        } else if (strcmp(key, "layout") == 0 && count == 4) {
            config->cfgSectPerSU = number_argument(words[1]);
            config->cfgSUsPerPU = number_argument(words[2]);
            config->cfgSUsPerRU = number_argument(words[3]);
            have_layout = true;
        } else if (strcmp(key, "queue") == 0 && count == 3) {
            copy_name(config->cfgQueueType, sizeof(config->cfgQueueType), words[1]);
            // The range is checked against eight bits before the cast, so a depth of 200 does not
            // turn into -56.
            config->cfgQueueDepth = int8_t(number_argument(words[2], INT8_MIN, INT8_MAX));
        } else if (strcmp(key, "debug") == 0 && count == 3) {
            if (debug_count == RF_MAXDBGV)
                refuse("too many debug settings");
            snprintf(config->cfgDebugVars[debug_count++], RF_MAXDBGVLEN, "%s %s", words[1], words[2]);
        } else {
            // A known key with the wrong number of words also ends up here, since the tests above
            // check the key and the count together.
            dprintf(STDERR, "parvane: cannot make sense of the line starting with \"%s\"\n", key);
            exit(1);
        }
    }
    // Queue, spares and debug lines may be left out, but these three have no usable default.
    if (!have_level || !have_columns || !have_layout)
        refuse("a configuration needs level, columns and layout lines");
}

// Reporting

static const char* status_name(int status)
{
    // Indexed by the status value itself, so the names must stay in the order of the COMP_
    // constants, with COMP_REBUILDING_SPARE as the last.
    static const char* const names[] = {"optimal", "failed", "reconstructing", "dormant",
                                        "spared",  "spare",  "used_spare",     "rebuilding_spare"};
    return status >= 0 && status <= COMP_REBUILDING_SPARE ? names[status] : "unknown";
}

static void print_component(const rf_component& c)
{
    printf("  %s: %s (%llu blocks of %u bytes)\n", c.componentName, status_name(c.compStatus),
           (unsigned long long)c.numBlocks, c.blockSize);
}

static void print_label(const rf_label& l)
{
    printf("  label: version %d serial %d mod %d column %d/%d level %c clean %d status %d\n", l.labelVersion,
           l.labelSerial, l.labelModCount, l.labelColumn, l.labelColumns, char(l.labelParityConfig),
           l.labelClean, l.labelStatus);
    // The sector count is stored in two halves. The high one is widened before the shift, or its
    // bits would be lost: high 1 and low 0 give 4294967296.
    printf("  label: %d/%d/%d sectors %llu autoconfig %d root %d last unit %d\n", l.labelSectPerSU,
           l.labelSUsPerPU, l.labelSUsPerRU,
           (unsigned long long)(uint64_t{l.numBlocksHi} << 32 | l.numBlocks), l.labelAutoconfigure,
           l.labelRootPartition, l.labelLastUnit);
}

static void status(int fd)
{
    auto* info = static_cast<rf_device_config*>(calloc(1, sizeof(rf_device_config)));
    // This request carries the address of the structure, not the structure, so what is passed on
    // is a pointer to a variable holding that address. The kernel's answer is then read from info.
    const rf_user_address address = uint32_t(reinterpret_cast<uintptr_t>(info));
    request(fd, RFIOC_GET_INFO, &address, "status");
    printf("Components:\n");
    for (int c = 0; c < info->dcColumns; c++) {
        print_component(info->dcDevs[c]);
        rf_label label = {};
        label.labelColumn = c;
        // Calls ioctl() directly because a component whose label cannot be read must not end the
        // report; its label line is just left out. The column set above tells the kernel which
        // label is wanted.
        if (ioctl(fd, RFIOC_GET_LABEL, &label) == 0)
            print_label(label);
    }
    printf("Spares:\n");
    for (int s = 0; s < info->dcSpares; s++)
        print_component(info->dcSpareDevs[s]);
    int32_t parity = 0;
    request(fd, RFIOC_PARITY_STATUS, &parity, "parity status");
    printf("Parity status: %s\n", parity == PARITY_CLEAN ? "clean" : "dirty");
    free(info);
}

static void print_progress(int fd, uint32_t word, const char* name)
{
    rf_progress progress = {};
    request(fd, word, &progress, name);
    printf("%s: %llu of %llu (%llu remaining)\n", name, (unsigned long long)progress.completed,
           (unsigned long long)progress.total, (unsigned long long)progress.remaining);
}

using ull = unsigned long long;

// The buckets of a histogram that counted something, as "first-millisecond:count".
static void print_histogram(const char* name, const uint32_t* buckets)
{
    constexpr unsigned BUCKET_MS = 5;
    printf("%s (ms):", name);
    // Bucket i starts at i * 5 ms, so 12 accesses in bucket 3 print as "15:12". The last bucket
    // has no upper end and is marked ">=".
    for (int i = 0; i < RF_HIST_BUCKETS; i++)
        if (buckets[i])
            printf(" %s%u:%u", i == RF_HIST_BUCKETS - 1 ? ">=" : "", unsigned(i) * BUCKET_MS, buckets[i]);
    printf("\n");
}

static void print_totals(const rf_acc_totals& t)
{
    printf("accesses %llu total time %llu us disk wait %llu us transfers %llu\n", ull(t.userRecords),
           ull(t.totalTime), ull(t.diskWaitTime), ull(t.physIoCount));
    printf(
        "suspend %llu map %llu lock %llu build %llu exec %llu engine %llu cleanup %llu xor %llu queue %llu "
        "us\n",
        ull(t.suspendTime), ull(t.mapTime), ull(t.lockTime), ull(t.dagBuildTime), ull(t.execTime),
        ull(t.engineTime), ull(t.cleanupTime), ull(t.xorTime), ull(t.queueTime));
    printf("records %llu big disk waits %llu rebuild records %llu transfers %llu disk wait %llu us\n",
           ull(t.logEntries), ull(t.bigValues), ull(t.reconRecords), ull(t.reconPhysIoCount),
           ull(t.reconDiskWaitTime));
    print_histogram("total time", t.totalHist);
    print_histogram("disk wait", t.diskWaitHist);
}

static void map(int fd, int argc, char** argv)
{
    // main() only guarantees three arguments, so this check must precede the use of argv[3].
    if (argc < 4)
        usage("map raidN status|params COOLDOWN TICKMS REGIONS|disable|enable");
    const char* what = argv[3];
    if (strcmp(what, "status") == 0) {
        rf_paritymap_stat stat = {};
        request(fd, RFIOC_PARITYMAP_STATUS, &stat, "map status");
        if (!stat.enabled) {
            printf("parity map disabled\n");
            return;
        }
        printf("cooldown %d tickms %d regions %d region size %llu\n", stat.cooldown, stat.tickms,
               stat.regions, (unsigned long long)stat.region_size);
        printf("dirty:");
        // One bit for each region, lowest bit first: region 10 is bit 2 of byte 1.
        for (int r = 0; r < stat.regions; r++)
            if (stat.map[r / 8] & (1u << (r % 8)))
                printf(" %d", r);
        printf("\nbegins %llu syncs %llu clearing writes %llu\n", (unsigned long long)stat.regionBegins,
               (unsigned long long)stat.cacheSyncs, (unsigned long long)stat.clearingWrites);
    } else if (strcmp(what, "params") == 0 && argc == 7) {
        const rf_paritymap_params params = {int32_argument(argv[4]), int32_argument(argv[5]),
                                            int32_argument(argv[6])};
        request(fd, RFIOC_PARITYMAP_SET_PARAMS, &params, "map params");
    } else if (strcmp(what, "disable") == 0 || strcmp(what, "enable") == 0) {
        // The kernel is told whether to disable, so "disable" sends 1 and "enable" sends 0. The
        // first letter is enough, as only these two words get here.
        const int32_t disable = what[0] == 'd';
        request(fd, RFIOC_PARITYMAP_SET_DISABLE, &disable, "map");
    } else {
        usage("map raidN status|params COOLDOWN TICKMS REGIONS|disable|enable");
    }
}

// Shared by requests that name a component by column and by path. A null name leaves scName empty,
// as for a rebuild in place; adding a spare passes column 0 with the path.
static void single_component(int fd, uint32_t word, int column, const char* name, const char* what)
{
    rf_single_component component = {};
    component.scColumn = column;
    if (name)
        copy_name(component.scName, sizeof(component.scName), name);
    request(fd, word, &component, what);
}

int main(int argc, char** argv)
{
    if (argc < 3)
        usage("configure|shutdown|status|labels|parity|fail|rebuild|addspare|copyback|progress|autoconfig|"
              "lastunit|map|totals raidN ...");
    const char* command = argv[1];
    const int fd = open_unit(argv[2]);
    auto is = [&](const char* name) { return strcmp(command, name) == 0; };

    if (is("configure")) {
        if (argc < 4 || argc > 5 || (argc == 5 && strcmp(argv[4], "force") != 0))
            usage("configure raidN FILE [force]");
        auto* config = static_cast<rf_config*>(calloc(1, sizeof(rf_config)));
        parse_config(read_file(argv[3]), config);
        // The argument check above lets a fifth argument through only if it is "force", so the
        // count alone decides.
        config->cfgForce = argc == 5;
        const rf_user_address address = uint32_t(reinterpret_cast<uintptr_t>(config));
        request(fd, RFIOC_CONFIGURE, &address, "configure");
    } else if (is("shutdown")) {
        request(fd, RFIOC_SHUTDOWN, nullptr, "shutdown");
    } else if (is("status")) {
        status(fd);
    } else if (is("labels") && argc == 4) {
        rf_label label = {};
        // Either reading of the serial number's bits, signed or not, is taken.
        label.labelSerial = int32_t(number_argument(argv[3], INT32_MIN, UINT32_MAX));
        request(fd, RFIOC_INIT_LABELS, &label, "labels");
    } else if (is("parity") && argc <= 4) {
        if (argc == 4 && strcmp(argv[3], "rewrite") != 0)
            usage("parity raidN [rewrite]");
        if (argc == 4) {
            request(fd, RFIOC_REWRITE_PARITY, nullptr, "parity rewrite");
        } else {
            int32_t parity = 0;
            request(fd, RFIOC_PARITY_STATUS, &parity, "parity status");
            printf("%s: parity is %s\n", argv[2], parity == PARITY_CLEAN ? "clean" : "dirty");
        }
    } else if (is("fail") && argc >= 4) {
        // The flags start at zero and the words after the column may come in either order;
        // repeating one changes nothing.
        rf_fail_request failure = {int32_argument(argv[3]), 0};
        for (int i = 4; i < argc; i++) {
            if (strcmp(argv[i], "rebuild") == 0)
                failure.frFlags |= FAIL_RECONSTRUCT;
            else if (strcmp(argv[i], "force") == 0)
                failure.frFlags |= FAIL_FORCE;
            else
                usage("fail raidN COLUMN [rebuild] [force]");
        }
        request(fd, RFIOC_FAIL_DISK, &failure, "fail");
    } else if (is("rebuild") && argc == 4) {
        single_component(fd, RFIOC_REBUILD_IN_PLACE, int32_argument(argv[3]), nullptr, "rebuild");
    } else if (is("addspare") && argc == 4) {
        single_component(fd, RFIOC_ADD_SPARE, 0, argv[3], "addspare");
    } else if (is("copyback")) {
        request(fd, RFIOC_COPYBACK, nullptr, "copyback");
    } else if (is("progress")) {
        // A failed request ends the program, so the later progress lines are printed only if the
        // earlier ones succeeded.
        print_progress(fd, RFIOC_RECON_PROGRESS, "reconstruction");
        print_progress(fd, RFIOC_PARITY_PROGRESS, "parity rewrite");
        print_progress(fd, RFIOC_COPYBACK_PROGRESS, "copyback");
    } else if (is("autoconfig") && argc == 4) {
        const char* value = argv[3];
        const bool yes = strcmp(value, "yes") == 0, no = strcmp(value, "no") == 0;
        const bool root = strcmp(value, "root") == 0, root_if_boot = strcmp(value, "root-if-boot") == 0;
        if (!yes && !no && !root && !root_if_boot)
            usage("autoconfig raidN yes|no|root|root-if-boot");
        // Everything but "no" turns autoconfiguration on, both root forms included.
        int32_t autoconfigure = !no;
        request(fd, RFIOC_SET_AUTOCONFIG, &autoconfigure, "autoconfig");
        // Sent for every value, so "yes" and "no" also reset an earlier root setting to 0. It is a
        // second request: if it fails, the autoconfiguration change before it has already been
        // accepted.
        int32_t rootable = root ? 1 : root_if_boot ? 2 : 0;
        request(fd, RFIOC_SET_ROOT, &rootable, "autoconfig root");
    } else if (is("lastunit") && argc == 4) {
        const int32_t unit = int32_argument(argv[3]);
        request(fd, RFIOC_SET_LAST_UNIT, &unit, "lastunit");
    } else if (is("map")) {
        map(fd, argc, argv);
    } else if (is("totals")) {
        if (argc == 3) {
            auto* totals = static_cast<rf_acc_totals*>(calloc(1, sizeof(rf_acc_totals)));
            // Here the structure is passed itself, unlike in status() and configure, which pass a
            // variable holding its address.
            request(fd, RFIOC_GET_TOTALS, totals, "totals");
            print_totals(*totals);
        } else if (argc == 4 && strcmp(argv[3], "reset") == 0) {
            request(fd, RFIOC_RESET_TOTALS, nullptr, "totals reset");
        } else if (argc == 5 && strcmp(argv[3], "keep") == 0) {
            const int32_t keep = int32_argument(argv[4]);
            request(fd, RFIOC_KEEP_TOTALS, &keep, "totals keep");
        } else {
            usage("totals raidN [reset|keep N]");
        }
    } else {
        usage("configure|shutdown|status|labels|parity|fail|rebuild|addspare|copyback|progress|autoconfig|"
              "lastunit|map|totals raidN ...");
    }
    close(fd);
    return 0;
}

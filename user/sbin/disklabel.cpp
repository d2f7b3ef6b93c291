// disklabel disk | disklabel -R [-n] disk prototype: prints a disk's label, or writes one made from a
// prototype file. The disk is a name such as sd1 (meaning /dev/rsd1c) or a path.
//
// What is printed is itself a prototype. In one, a line "name: value" sets a field of the label; fields
// left out keep what the disk has now. A partition's line is
//     p: size offset type [fragment-size fragments-per-block cylinders-per-group]
// with sizes and offsets in sectors, or with a suffix K, M or G; a size of "*" takes the rest of the disk
// and an offset of "*" starts where the partition before it ends. A partition left out is unused, except
// the whole disk's, which is always there. '#' starts a comment.
#include "abi/disklabel.h"
#include "abi/disk.h"
#include "abi/ioctl.h"
#include "runtime.h"

namespace {

constexpr char ARGUMENTS[] = "disk | -R [-n] disk prototype";

// Pairs a label's stored number with its word in prototypes. A number missing from its table is
// still printed and read, as plain digits, so an unfamiliar type survives printing and restoring.
struct named {
    uint32_t value;
    const char* name;
};

// A name here has to be one word, since split() cuts a partition's line at blanks. Matching is
// exact as to case.
constexpr named fstypes[] = {{FSTYPE_UNUSED, "unused"}, {FSTYPE_SWAP, "swap"},       {FSTYPE_FFS, "ffs"},
                             {FSTYPE_LFS, "lfs"},       {FSTYPE_ISO9660, "iso9660"}, {FSTYPE_RAID, "raid"},
                             {FSTYPE_UDF, "udf"}};
constexpr named drive_types[] = {{DISKTYPE_UNKNOWN, "unknown"}, {DISKTYPE_SCSI, "SCSI"},
                                 {DISKTYPE_CCD, "ccd"},         {DISKTYPE_VND, "vnd"},
                                 {DISKTYPE_ATAPI, "ATAPI"},     {DISKTYPE_RAID, "raid"}};

template <size_t N>
const char* name_of(const named (&table)[N], uint32_t value)
{
    for (const named& entry : table)
        if (entry.value == value)
            return entry.name;
    return nullptr;
}

// On failure *value is left unset, so a caller must fill it some other way before using it; both
// callers then try the word as a number.
template <size_t N>
bool value_of(const named (&table)[N], const char* name, uint32_t* value)
{
    for (const named& entry : table)
        if (strcmp(entry.name, name) == 0) {
            *value = entry.value;
            return true;
        }
    return false;
}

// The 16-bit words up to the last partition in use XOR to 0.
void seal(disklabel* label)
{
    // The old checksum lies among the words summed, so it is zeroed first. For words 0x1234 and
    // 0x00ff the sum is 0x12cb, and storing that makes all three XOR to 0.
    label->checksum = 0;
    const auto* word = reinterpret_cast<const uint16_t*>(label);
    const auto* end = reinterpret_cast<const uint16_t*>(label->partitions + label->partition_count);
    uint16_t sum = 0;
    while (word < end)
        sum ^= *word++;
    label->checksum = sum;
}

// Trailing blanks, as drives pad their names with, are left out: the prototype's reader drops them too.
void put_text_field(const char* name, const char* text, size_t size)
{
    // A name that fills its field has no NUL after it, hence the bounded length here and the
    // explicit precision when it is printed.
    size = strnlen(text, size);
    while (size && text[size - 1] == ' ')
        size--;
    put_format("%s: %.*s\n", name, static_cast<int>(size), text);
}

void print_label(const char* device, const disklabel& label)
{
    // This line and the column headings below start with '#', so that the reader skips them when
    // the output is used as a prototype.
    put_format("# %s\n", device);
    if (const char* type = name_of(drive_types, label.drive_type))
        put_format("type: %s\n", type);
    else
        put_format("type: %u\n", label.drive_type);
    put_text_field("disk", label.type_name, sizeof label.type_name);
    put_text_field("label", label.pack_name, sizeof label.pack_name);
    // With no flag set this prints a bare "flags:", which set_field() reads back as clearing them
    // all.
    put_format("flags:%s%s\n", label.flags & DISKLABEL_REMOVABLE ? " removable" : "",
               label.flags & DISKLABEL_MULTIMEDIA ? " multimedia" : "");
    put_format("bytes/sector: %u\n", label.sector_size);
    put_format("sectors/track: %u\n", label.sectors_per_track);
    put_format("tracks/cylinder: %u\n", label.tracks_per_cylinder);
    put_format("sectors/cylinder: %u\n", label.sectors_per_cylinder);
    put_format("cylinders: %u\n", label.cylinders);
    put_format("total sectors: %u\n", label.total_sectors);
    put_format("rpm: %u\n", label.rpm);
    put_format("interleave: %u\n", label.interleave);
    // read_prototype() passes over this line: the count is worked out again from the letters that
    // are given.
    put_format("\n%u partitions:\n", label.partition_count);
    put("#        size     offset  type     fsize  frag  cpg\n");
    // The count comes from the disk when a label is merely shown, so the array's own size bounds
    // the loop as well.
    for (unsigned i = 0; i < label.partition_count && i < DISK_NPARTITIONS; i++) {
        const disk_partition& p = label.partitions[i];
        put_format(" %c: %10u %10u  ", 'a' + i, p.size, p.offset);
        if (const char* type = name_of(fstypes, p.fstype))
            put_format("%-7s", type);
        else
            put_format("%-7u", p.fstype);
        // The last three columns go together or not at all, because read_partition() accepts three
        // words or six and nothing between.
        if (p.fstype == FSTYPE_FFS || p.fstype == FSTYPE_LFS)
            put_format("  %5u  %4u  %3u", p.fragment_size, p.fragments_per_block, p.cylinders_per_group);
        put('\n');
    }
}

// The prototype's reader: it names the line of a mistake and gives up.
struct prototype {
    const char* path;
    // Stays 0 where the mistake belongs to no single line, as in place_partitions(); fail() then
    // leaves the line number out.
    unsigned line = 0;

    // Callers count on this not returning: they go on to use a value without testing it again. The
    // prototype is read in full before write_label() runs, so a mistake leaves the disk's label as
    // it was.
    [[noreturn]] void fail(const char* what) const
    {
        if (line)
            dprintf(STDERR, "%s: %s, line %u: %s\n", program_name(), path, line, what);
        else
            dprintf(STDERR, "%s: %s: %s\n", program_name(), path, what);
        exit(1);
    }

    // A count of sectors, perhaps with a suffix that scales it.
    uint32_t sectors(const char* word, uint32_t sector_size) const
    {
        uint64_t value = 0;
        const char* c = word;
        if (!*c)
            fail("a number is missing");
        for (; *c >= '0' && *c <= '9'; c++) {
            value = value * 10 + uint64_t(*c - '0');
            // Tested at each digit, so the value is below 2^32 before it is multiplied by 10 and a
            // long run of digits cannot wrap the 64-bit total.
            if (value > UINT32_MAX)
                fail("a number is too large");
        }
        uint64_t scale = 0;
        switch (*c) {
        case '\0':
            scale = 1;
            break;
        case 'K':
        case 'k':
            scale = 1024;
            break;
        case 'M':
        case 'm':
            scale = 1024 * 1024;
            break;
        case 'G':
        case 'g':
            scale = 1024 * 1024 * 1024;
            break;
        default:
            fail("a number is not one");
        }
        // Refuses a suffix with no digits before it, such as "K", and anything after the suffix,
        // such as "10MB".
        if (c == word || (*c && c[1]))
            fail("a number is not one");
        if (scale == 1)
            return uint32_t(value);
        // Only a suffix needs the sector size, so this comes after the return for plain numbers;
        // it also keeps the division below from dividing by 0.
        if (!sector_size)
            fail("the label needs bytes/sector before a size in bytes");
        // Cannot overflow: a value below 2^32 times at most 2^30 stays below 2^62.
        const uint64_t bytes = value * scale;
        // Nothing is rounded: 1K on a disk with 2048-byte sectors is refused.
        if (bytes % sector_size)
            fail("a size is not a whole number of sectors");
        if (bytes / sector_size > UINT32_MAX)
            fail("a number is too large");
        return uint32_t(bytes / sector_size);
    }
};

// Splits a line into at most `most` words; returns how many there are.
unsigned split(char* text, char** words, unsigned most)
{
    unsigned count = 0;
    while (true) {
        while (*text == ' ' || *text == '\t')
            text++;
        if (!*text)
            return count;
        if (count == most)
            return most + 1;
        words[count++] = text;
        while (*text && *text != ' ' && *text != '\t')
            text++;
        if (*text)
            *text++ = '\0';
    }
}

// Stand for "*" until place_partitions() knows the disk's size and where the partition before
// ends.
constexpr uint32_t TO_THE_END = 0xffffffff, AFTER_THE_LAST = 0xffffffff;

// What a prototype asks of one partition, held back until every line is read, because "total
// sectors" may come after the partitions. The size and offset inside `fields` stay unused until
// the final copy.
struct wanted_partition {
    bool given = false;
    uint32_t size = 0, offset = 0;
    disk_partition fields{};
};

void set_field(const prototype& reader, disklabel* label, const char* name, char* value)
{
    struct number_field {
        const char* name;
        uint32_t* field;
    };
    // Only the label's 32-bit fields can be in this table; rpm and interleave are 16 bits wide and
    // get a range check of their own below.
    const number_field numbers[] = {{"bytes/sector", &label->sector_size},
                                    {"sectors/track", &label->sectors_per_track},
                                    {"tracks/cylinder", &label->tracks_per_cylinder},
                                    {"sectors/cylinder", &label->sectors_per_cylinder},
                                    {"cylinders", &label->cylinders},
                                    {"total sectors", &label->total_sectors}};
    for (const number_field& field : numbers)
        if (strcmp(name, field.name) == 0) {
            *field.field = reader.sectors(value, 1);
            return;
        }
    if (strcmp(name, "rpm") == 0 || strcmp(name, "interleave") == 0) {
        const uint32_t n = reader.sectors(value, 1);
        if (n > UINT16_MAX)
            reader.fail("a number is too large");
        (name[0] == 'r' ? label->rpm : label->interleave) = uint16_t(n);
    } else if (strcmp(name, "type") == 0) {
        uint32_t type;
        if (!value_of(drive_types, value, &type))
            type = reader.sectors(value, 1);
        if (type > UINT16_MAX)
            reader.fail("no such drive type");
        label->drive_type = uint16_t(type);
    } else if (strcmp(name, "disk") == 0 || strcmp(name, "label") == 0) {
        char* field = name[0] == 'd' ? label->type_name : label->pack_name;
        // Exactly 16 characters are allowed and leave no NUL, which put_text_field() copes with.
        if (strlen(value) > sizeof label->type_name)
            reader.fail("a name is longer than 16 characters");
        // Clears the whole field first, or the tail of a longer old name would show after a
        // shorter new one.
        memset(field, 0, sizeof label->type_name);
        memcpy(field, value, strlen(value));
    } else if (strcmp(name, "flags") == 0) {
        char* words[3];
        const unsigned count = split(value, words, 2);
        if (count > 2)
            reader.fail("too many flags");
        // The line replaces the flags rather than adding to them, so any flag it does not name is
        // dropped.
        label->flags = 0;
        for (unsigned i = 0; i < count; i++) {
            if (strcmp(words[i], "removable") == 0)
                label->flags |= DISKLABEL_REMOVABLE;
            else if (strcmp(words[i], "multimedia") == 0)
                label->flags |= DISKLABEL_MULTIMEDIA;
            else
                reader.fail("no such flag");
        }
    } else {
        reader.fail("no such field");
    }
}

void read_partition(const prototype& reader, const disklabel& label, char* text, wanted_partition* wanted)
{
    char* words[7];
    const unsigned count = split(text, words, 6);
    if (count < 3 || count > 6 || count == 4 || count == 5)
        reader.fail("a partition wants size, offset and type, and then all three of fsize, frag and cpg");
    wanted->given = true;
    // A suffix is converted with the sector size known at this point: that of the disk, or of a
    // "bytes/sector" line already read. A "bytes/sector" line further down does not change it.
    wanted->size = strcmp(words[0], "*") == 0 ? TO_THE_END : reader.sectors(words[0], label.sector_size);
    wanted->offset =
        strcmp(words[1], "*") == 0 ? AFTER_THE_LAST : reader.sectors(words[1], label.sector_size);
    uint32_t type;
    if (!value_of(fstypes, words[2], &type))
        type = reader.sectors(words[2], 1);
    if (type > UINT8_MAX)
        reader.fail("no such partition type");
    wanted->fields.fstype = uint8_t(type);
    if (count == 6) {
        const uint32_t frag = reader.sectors(words[4], 1), cpg = reader.sectors(words[5], 1);
        if (frag > UINT8_MAX || cpg > UINT16_MAX)
            reader.fail("a number is too large");
        wanted->fields.fragment_size = reader.sectors(words[3], 1);
        wanted->fields.fragments_per_block = uint8_t(frag);
        wanted->fields.cylinders_per_group = uint16_t(cpg);
    }
}

// Lays the partitions out in order of their letters, and checks that they fit and do not overlap.
void place_partitions(const char* path, disklabel* label, wanted_partition* wanted)
{
    const prototype reader{path};
    const uint32_t total = label->total_sectors;
    // Put in before the loop, so the whole disk is always present and covers exactly the total
    // size, whatever the old label held.
    wanted[DISK_RAW_PARTITION] = {true, total, 0, {}};
    uint32_t next = 0;
    // The count runs to the highest letter in use and takes in the whole disk's c at least: with
    // only a given it is 3, with e given it is 5.
    unsigned used = DISK_RAW_PARTITION + 1;
    for (unsigned i = 0; i < DISK_NPARTITIONS; i++) {
        wanted_partition& w = wanted[i];
        if (!w.given)
            continue;
        used = i + 1 > used ? i + 1 : used;
        if (w.offset == AFTER_THE_LAST)
            w.offset = next;
        // Must come before the subtraction below, which would wrap for an offset past the end. An
        // offset equal to the total passes, leaving room only for an empty partition.
        if (w.offset > total)
            reader.fail("a partition starts beyond the end of the disk");
        if (w.size == TO_THE_END)
            w.size = total - w.offset;
        // Added in 64 bits, as two 32-bit numbers could wrap round to a small sum and pass.
        if (uint64_t{w.offset} + w.size > total) {
            char message[64];
            snprintf(message, sizeof message, "partition %c ends beyond the end of the disk", 'a' + i);
            reader.fail(message);
        }
        // The whole disk is left out, or a "*" offset for d would start at the end of the disk
        // instead of after b.
        if (i != DISK_RAW_PARTITION)
            next = w.offset + w.size;
    }
    // Waits until all offsets are settled. The whole disk overlaps everything by design and an
    // empty partition holds nothing, so both are passed over.
    for (unsigned i = 0; i < DISK_NPARTITIONS; i++)
        for (unsigned j = i + 1; j < DISK_NPARTITIONS; j++) {
            const wanted_partition &a = wanted[i], &b = wanted[j];
            if (i == DISK_RAW_PARTITION || j == DISK_RAW_PARTITION || !a.given || !b.given || !a.size ||
                !b.size)
                continue;
            // Ends are exclusive, so partitions that merely touch are fine: 0 + 100 and 100 + 50
            // do not overlap. The sums cannot wrap, being at most the total by now.
            if (a.offset < b.offset + b.size && b.offset < a.offset + a.size) {
                char message[64];
                snprintf(message, sizeof message, "partitions %c and %c overlap", 'a' + i, 'a' + j);
                reader.fail(message);
            }
        }
    // Wipes the disk's old partitions, so that a letter the prototype leaves out does not keep its
    // former place.
    memset(label->partitions, 0, sizeof label->partitions);
    for (unsigned i = 0; i < used; i++) {
        disk_partition& p = label->partitions[i];
        if (!wanted[i].given)
            continue;
        p = wanted[i].fields;
        p.size = wanted[i].size;
        p.offset = wanted[i].offset;
    }
    label->partition_count = uint16_t(used);
}

// The label comes in holding what the disk has now, and lines overwrite it one by one; the
// partitions are only gathered, and laid out at the end.
void read_prototype(const char* path, disklabel* label)
{
    const int fd = open_input(path);
    if (fd < 0)
        exit(1);
    prototype reader{path};
    line_reader lines(fd);
    wanted_partition wanted[DISK_NPARTITIONS];
    size_t length;
    for (const char* text; (text = lines.next(&length));) {
        reader.line++;
        char line[256];
        // Leaves room for the NUL. Comments count towards the length, as they are cut off only
        // afterwards.
        if (length >= sizeof line)
            reader.fail("the line is too long");
        memcpy(line, text, length);
        line[length] = '\0';
        if (char* comment = strchr(line, '#'))
            *comment = '\0';
        char* start = line;
        while (*start == ' ' || *start == '\t')
            start++;
        size_t end = strlen(start);
        while (end && (start[end - 1] == ' ' || start[end - 1] == '\t'))
            start[--end] = '\0';
        if (!*start)
            continue;
        // Splits at the first colon, so a value may hold others. Blanks before the colon stay part
        // of the name, and then match no field.
        char* colon = strchr(start, ':');
        if (!colon)
            // "8 partitions:" has its colon; a line with none is a mistake.
            reader.fail("a line wants a name and a colon");
        *colon = '\0';
        char* value = colon + 1;
        while (*value == ' ' || *value == '\t')
            value++;
        if (start[0] >= 'a' && start[0] < char('a' + DISK_NPARTITIONS) && !start[1]) {
            if (start[0] - 'a' == DISK_RAW_PARTITION)
                continue; // the whole disk's is made from the size
            read_partition(reader, *label, value, &wanted[start[0] - 'a']);
        } else if (strstr(start, " partitions") && !*value) {
            continue;
        } else {
            set_field(reader, label, start, value);
        }
    }
    // The loop ends alike at the end of the file and on a read error; without this test a
    // half-read prototype would be written to the disk.
    if (lines.failed)
        die(path);
    close_input(fd);
    if (!label->sector_size || label->sector_size % 512 || !label->total_sectors)
        reader.fail("the label needs bytes/sector and total sectors");
    // Derived only when neither the disk nor the prototype gives it: 32 sectors/track and 64
    // tracks/cylinder make 2048.
    if (!label->sectors_per_cylinder)
        label->sectors_per_cylinder = label->sectors_per_track * label->tracks_per_cylinder;
    if (!label->sectors_per_cylinder)
        reader.fail("the label needs sectors/cylinder");
    place_partitions(path, label, wanted);
}

// "sd1" names the raw whole disk /dev/rsd1c.
const char* device_path(const char* name)
{
    const size_t length = strlen(name);
    // A path, or a name that already ends in a partition letter such as sd1a, goes through as it
    // is. The length is tested before the last character is looked at.
    if (strchr(name, '/') || !length || name[length - 1] < '0' || name[length - 1] > '9')
        return raw_device_path(name);
    // Static, so that the name outlives this call should the returned path refer to it.
    static char whole[32];
    snprintf(whole, sizeof whole, "%s%c", name, 'a' + DISK_RAW_PARTITION);
    return raw_device_path(whole);
}

// The kernel replaces a label only where one lies already; the first goes into the label sector here, with
// the driver's guard over that sector lifted meanwhile.
void write_label(int fd, const char* device, disklabel* label)
{
    if (ioctl(fd, DIOCWDINFO, label) == 0)
        return;
    // ESRCH is the one error taken to mean that no label is there yet; any other ends the program
    // before the sector is touched.
    if (errno != ESRCH)
        die(device);
    if (ioctl(fd, DIOCSDINFO, label) != 0)
        die(device);
    const size_t size = label->sector_size;
    auto* sector = static_cast<char*>(calloc(1, size));
    const off_t where = off_t{LABELSECTOR} * size;
    int on = 1, off = 0;
    if (ioctl(fd, DIOCWLABEL, &on) != 0)
        die(device);
    // The sector is read first and only the label's bytes in it replaced, so whatever shares the
    // sector is kept. If the read fails, neither the copy nor the write takes place.
    const bool written = pread(fd, sector, size, where) == ssize_t(size) &&
                         (memcpy(sector + LABELOFFSET, label, sizeof *label),
                          pwrite(fd, sector, size, where) == ssize_t(size));
    // Saved because the ioctl that restores the guard may change errno. The guard goes back on
    // before a failure is reported, as die() would end the program with it lifted.
    const int error = errno;
    (void)ioctl(fd, DIOCWLABEL, &off);
    if (!written) {
        errno = error;
        die(device);
    }
    free(sector);
}

} // namespace

int main(int argc, char** argv)
{
    bool restore = false, dry_run = false;
    take_options(argc, argv, "Rn", {&restore, &dry_run}, ARGUMENTS);
    // -n has a meaning only with -R, so it is refused alone.
    if (argc - optind != (restore ? 2 : 1) || (dry_run && !restore))
        usage(ARGUMENTS);

    const char* device = device_path(argv[optind]);
    // Opened for writing only when a label is really to be written; a dry run needs no more than
    // reading.
    const int fd = open(device, restore && !dry_run ? O_RDWR : O_RDONLY);
    if (fd < 0)
        die(device);
    disklabel label{};
    // Needed for a restore too: fields that the prototype leaves out keep these values.
    if (ioctl(fd, DIOCGDINFO, &label) != 0)
        die(device);
    if (restore) {
        read_prototype(argv[optind + 1], &label);
        // The magic numbers go in before the seal, which sums them too. A dry run passes through
        // the same steps, so it shows the very label that would be written.
        label.magic = label.magic2 = DISKLABEL_MAGIC;
        seal(&label);
        if (dry_run) {
            print_label(device, label);
            return flush_output() ? 0 : 1;
        }
        write_label(fd, device, &label);
        return 0;
    }
    print_label(device, label);
    return flush_output() ? 0 : 1;
}

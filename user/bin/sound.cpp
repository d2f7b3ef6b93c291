// sound: plays and records through an audio device, shows and changes its settings, and lists and sets the
// controls of its mixer by name.
//
//     sound [-d DEVICE] [-r RATE] [-c CHANNELS] [-p PRECISION] [-e ENCODING] play [FILE]
//     sound [-d DEVICE] [FORMAT...] record SECONDS [FILE]
//     sound [-d DEVICE] info
//     sound [-d DEVICE] [FORMAT...] set
//     sound [-m MIXER] mixer [NAME=VALUE...]
//
// FILE is standard input or output when left out. An encoding is a name such as "slinear_le" or a number. A
// mixer value is a level, "LEFT,RIGHT", or the name of a member; a control is named "class.name".
#include "abi/audio.h"
#include "runtime.h"

#include <array>

static constexpr size_t CHUNK = 4096;

static uint32_t encoding_argument(const char* text)
{
    // Names are tried first, and text that matches none is read as a number.
    for (uint32_t i = 0; i <= AUDIO_ENCODING_LAST; i++)
        if (strcmp(text, AUDIO_ENCODING_NAMES[i]) == 0)
            return i;
    return uint32_t(number_argument(text, 0, UINT32_MAX));
}

static const char* encoding_name(uint32_t encoding)
{
    // The table ends at AUDIO_ENCODING_LAST, so a larger number from the device must not index it.
    return encoding <= AUDIO_ENCODING_LAST ? AUDIO_ENCODING_NAMES[encoding] : "?";
}

static void print_direction(const char* name, const audio_direction_settings& d)
{
    printf("%s: %u Hz, %u ch, %u bits, %s, gain %u, balance %u, port 0x%x of 0x%x, %s%s%s\n", name,
           d.sample_rate, d.channels, d.precision, encoding_name(d.encoding), d.gain, d.balance, d.port,
           d.avail_ports, d.open ? "open" : "closed", d.pause ? ", paused" : "", d.active ? ", active" : "");
    printf("%s: buffer %u, seek %u, samples %u, eof %u, error %u\n", name, d.buffer_size, d.seek, d.samples,
           d.eof, d.error);
}

// Sends one direction's settings to the device. Fields that no option named are still all ones, as
// main filled them, which by the BSD audio convention leaves a setting as it is.
static void apply_format(int fd, const audio_direction_settings& wanted, bool record)
{
    audio_settings ai = {};
    // Fills the other direction and the common fields too, so that only the chosen direction is
    // changed. Zeros here would be taken as real settings.
    memset(&ai, 0xff, sizeof ai);
    (record ? ai.record : ai.play) = wanted;
    if (ioctl(fd, AUIOC_SET_INFO, &ai) != 0)
        die("AUIOC_SET_INFO");
}

static int play(int fd, const audio_direction_settings& format, const char* path)
{
    const int in = path ? open(path, O_RDONLY) : STDIN;
    if (in < 0)
        die(path);
    apply_format(fd, format, false);
    static char buffer[CHUNK];
    for (;;) {
        const ssize_t n = read(in, buffer, sizeof buffer);
        if (n < 0)
            die(path ? path : "standard input");
        if (n == 0)
            break;
        // Only the n bytes just read are passed on, as a read may return less than a full buffer.
        if (!write_all(fd, buffer, size_t(n)))
            die("write");
    }
    // Waits until the device has played what is queued, since the program ends right after this.
    if (ioctl(fd, AUIOC_DRAIN, nullptr) != 0)
        die("AUIOC_DRAIN");
    return 0;
}

// Applies the format, then reads it back to learn how many bytes the wanted seconds take.
static int record(int fd, audio_direction_settings format, long long seconds, const char* path)
{
    const int out = path ? open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644) : STDOUT;
    if (out < 0)
        die(path);
    apply_format(fd, format, true);
    audio_settings ai = {};
    // The format passed in may hold all ones where no option was given, so the count below must
    // use the device's own figures.
    if (ioctl(fd, AUIOC_GET_INFO, &ai) != 0)
        die("AUIOC_GET_INFO");
    const audio_direction_settings& r = ai.record;
    // Bytes still to record. 10 seconds at 8000 Hz, 1 channel and 8 bits are 10 * 8000 * 1 * 1 =
    // 80000. A precision below 8 bits would divide to 0, so it counts as one byte.
    uint64_t left = uint64_t(seconds) * r.sample_rate * r.channels * (r.precision / 8 ? r.precision / 8 : 1);
    static char buffer[CHUNK];
    while (left > 0) {
        // The last read is cut to what is left: 80000 bytes can be 19 full chunks and then 2176
        // bytes.
        const ssize_t n = read(fd, buffer, size_t(min<uint64_t>(left, sizeof buffer)));
        // Since left is not yet zero, an end of data here is a failure as much as an error is.
        if (n <= 0)
            die("read");
        if (!write_all(out, buffer, size_t(n)))
            die(path ? path : "standard output");
        left -= uint64_t(n);
    }
    return 0;
}

static int info(int fd)
{
    audio_settings ai = {};
    if (ioctl(fd, AUIOC_GET_INFO, &ai) != 0)
        die("AUIOC_GET_INFO");
    print_direction("play", ai.play);
    print_direction("record", ai.record);
    printf("monitor_gain %u, blocksize %u, hiwat %u, lowat %u, mode 0x%x\n", ai.monitor_gain, ai.blocksize,
           ai.hiwat, ai.lowat, ai.mode);
    return 0;
}

// Mixer controls.

static bool control_info(int fd, int index, mixer_device_info* info)
{
    // Clears what an earlier index left, which matters because callers reuse one structure while
    // they count up. The index must be set after this.
    memset(info, 0, sizeof *info);
    info->index = index;
    // False also serves as the end of the list: callers go up from 0 until an index is refused.
    return ioctl(fd, MIXIOC_DEVICE_INFO, info) == 0;
}

// Builds "class.name". A class is itself an entry of the mixer, and mixer_class is its index, so a
// second query gets its label. If that fails, "?" stands for the class.
static void full_name(int fd, const mixer_device_info& info, char* name, size_t size)
{
    mixer_device_info cls = {};
    const char* prefix = control_info(fd, info.mixer_class, &cls) ? cls.label.name : "?";
    snprintf(name, size, "%s.%s", prefix, info.label.name);
}

static void print_control(int fd, const mixer_device_info& info)
{
    // Room for two names, the dot and the terminating null.
    char name[2 * MIXER_NAME_LENGTH + 2];
    full_name(fd, info, name, sizeof name);
    mixer_control control = {};
    control.dev = info.index;
    control.type = info.type;
    // The number of channels has to be filled in before the read, as it is part of the request.
    if (info.type == MIXER_VALUE)
        control.un.value.num_channels = info.un.v.num_channels;
    // A control that cannot be read is shown as unknown, and the listing goes on.
    if (ioctl(fd, MIXIOC_READ, &control) != 0) {
        printf("%s=?\n", name);
        return;
    }
    if (info.type == MIXER_VALUE) {
        printf("%s=%u", name, control.un.value.level[0]);
        // Channel 0 is already printed, so this starts at 1. The second bound keeps a count from
        // the device inside the level array.
        for (int ch = 1; ch < control.un.value.num_channels && ch < int(MIXER_MAX_CHANNELS); ch++)
            printf(",%u", control.un.value.level[ch]);
        printf("\n");
        return;
    }
    printf("%s=", name);
    bool first = true;
    for (int m = 0; m < info.un.e.num_mem && m < int(MIXER_MEMBERS); m++) {
        const mixer_member& member = info.un.e.member[m];
        // An enumeration has one current value, compared whole. A set has a bit for each member,
        // so several can be on and are joined by commas.
        const bool on =
            info.type == MIXER_ENUM ? control.un.ord == member.value : (control.un.mask & member.value);
        if (on) {
            printf("%s%s", first ? "" : ",", member.name);
            first = false;
        }
    }
    printf("\n");
}

// Finds the control by its full name, writes the value and returns at the first match. The value
// is read according to the control's type.
static void set_control(int fd, const char* assignment)
{
    const char* equals = strchr(assignment, '=');
    if (!equals)
        usage("mixer [NAME=VALUE...]");
    const size_t name_length = size_t(equals - assignment);
    const char* value = equals + 1;
    mixer_device_info info = {};
    for (int index = 0; control_info(fd, index, &info); index++) {
        char name[2 * MIXER_NAME_LENGTH + 2];
        full_name(fd, info, name, sizeof name);
        // The name in the assignment ends at the equals sign and not at a null, so the lengths
        // must agree before strncmp. Class entries only supply prefixes and are passed over.
        if (info.type == MIXER_CLASS || strlen(name) != name_length ||
            strncmp(name, assignment, name_length) != 0)
            continue;
        mixer_control control = {};
        control.dev = index;
        control.type = info.type;
        if (info.type == MIXER_VALUE) {
            const char* comma = strchr(value, ',');
            // With a comma exactly two channels are written, otherwise as many as the control has.
            control.un.value.num_channels = comma ? 2 : info.un.v.num_channels;
            char first[16] = {};
            // Copies the part before the comma and leaves the last byte of first zero as its end.
            // "100,50" gives "100", which goes to both channels, and then level[1] becomes 50.
            memcpy(first, value, min(sizeof first - 1, size_t(comma ? comma - value : strlen(value))));
            const long long left = number_argument(first, AUDIO_MIN_GAIN, AUDIO_MAX_GAIN);
            for (int ch = 0; ch < control.un.value.num_channels; ch++)
                control.un.value.level[ch] = uint8_t(left);
            if (comma)
                control.un.value.level[1] =
                    uint8_t(number_argument(comma + 1, AUDIO_MIN_GAIN, AUDIO_MAX_GAIN));
        } else {
            bool found = false;
            for (int m = 0; m < info.un.e.num_mem && m < int(MIXER_MEMBERS); m++) {
                if (strcmp(info.un.e.member[m].name, value) == 0) {
                    control.un.ord = info.un.e.member[m].value;
                    found = true;
                }
            }
            // A value that names no member is taken as a number.
            if (!found)
                control.un.ord = int32_t(number_argument(value, INT32_MIN, INT32_MAX));
        }
        if (ioctl(fd, MIXIOC_WRITE, &control) != 0)
            die(assignment);
        return;
    }
    // The loop ended because an index was refused, so the error is set to say that no control has
    // this name.
    errno = ENOENT;
    die(assignment);
}

static int mixer(const char* device, int count, char** assignments)
{
    const int fd = open(device, O_RDWR);
    if (fd < 0)
        die(device);
    if (count == 0) {
        mixer_device_info info = {};
        for (int index = 0; control_info(fd, index, &info); index++)
            if (info.type != MIXER_CLASS)
                print_control(fd, info);
    }
    // Assignments take effect in order, so those before a failing one stay in force.
    for (int i = 0; i < count; i++)
        set_control(fd, assignments[i]);
    return 0;
}

int main(int argc, char** argv)
{
    const char* device = "/dev/sound";
    const char* mixer_device = "/dev/mixer";
    audio_direction_settings format;
    // All ones marks a setting as not given. The options below overwrite only their own fields.
    memset(&format, 0xff, sizeof format);
    int i = 1;
    // Each option takes two arguments, the letter and its value, so i moves by 2. The first
    // argument without a dash is the command.
    for (; i + 1 < argc && argv[i][0] == '-'; i += 2) {
        const char* value = argv[i + 1];
        switch (argv[i][1]) {
        case 'd':
            device = value;
            break;
        case 'm':
            mixer_device = value;
            break;
        case 'r':
            format.sample_rate = uint32_t(number_argument(value, 0, UINT32_MAX));
            break;
        case 'c':
            format.channels = uint32_t(number_argument(value, 0, UINT32_MAX));
            break;
        case 'p':
            format.precision = uint32_t(number_argument(value, 0, UINT32_MAX));
            break;
        case 'e':
            format.encoding = encoding_argument(value);
            break;
        default:
            usage("[-d device] [-m mixer] [-r rate] [-c channels] [-p precision] [-e encoding] "
                  "play [file] | record seconds [file] | info | set | mixer [name=value...]");
        }
    }
    if (i >= argc)
        usage("play [file] | record seconds [file] | info | set | mixer [name=value...]");
    const char* command = argv[i++];
    // Handled before the audio device is opened, since the mixer has a device of its own.
    if (strcmp(command, "mixer") == 0)
        return mixer(mixer_device, argc - i, argv + i);

    const bool records = strcmp(command, "record") == 0;
    // play opens the device only for writing and record only for reading; other commands ask for
    // both.
    const int fd = open(device, records ? O_RDONLY : strcmp(command, "play") == 0 ? O_WRONLY : O_RDWR);
    if (fd < 0)
        die(device);
    if (strcmp(command, "play") == 0)
        return play(fd, format, i < argc ? argv[i] : nullptr);
    // record without its seconds falls through to the usage message at the end.
    if (records && i < argc)
        return record(fd, format, number_argument(argv[i], 0, INT32_MAX),
                      i + 1 < argc ? argv[i + 1] : nullptr);
    if (strcmp(command, "info") == 0)
        return info(fd);
    if (strcmp(command, "set") == 0) {
        // The format goes to the play direction, and info then shows the settings the device now
        // reports.
        apply_format(fd, format, false);
        return info(fd);
    }
    usage("play [file] | record seconds [file] | info | set | mixer [name=value...]");
}

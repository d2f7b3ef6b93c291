// touch [-acm] [-r file | -t [[CC]YY]MMDDhhmm[.SS]] file...
#include "abi/time.h"
#include "lib/calendar.h"
#include "runtime.h"

namespace {

// Turns the options into one pair of times, access first and modification second, and applies that
// pair to each operand. parse_stamp reads the fields of a -t stamp through two_digits, which is
// plain arithmetic with no checks of its own. main starts with both times meaning now, lets -r or
// -t overwrite them, and only then marks the one that -a or -m leaves alone. An operand that fails
// is warned about and the loop goes on to the next.
int two_digits(const char* at) { return 10 * (at[0] - '0') + (at[1] - '0'); }

// [[CC]YY]MMDDhhmm[.SS], in the machine's clock (UTC).
bool parse_stamp(const char* text, time_t* seconds)
{
    const char* dot = strchr(text, '.');
    const size_t length = dot ? size_t(dot - text) : strlen(text);
    for (size_t i = 0; i < length; ++i)
        if (!isdigit(text[i]))
            return false;
    // The length picks the form: 8 digits are MMDDhhmm, 10 put YY in front and 12 put CCYY.
    // strlen(dot) counts the dot itself, so 3 means two characters after it.
    if ((length != 8 && length != 10 && length != 12) || (dot && (strlen(dot) != 3 || !isdigit(dot[1]))))
        return false;
    timespec now;
    clock_ymdhms when;
    // The current date supplies the year, which the 8-digit form leaves untouched.
    if (clock_gettime(CLOCK_REALTIME, &now) != 0 || clock_secs_to_ymdhms(now.tv_sec, &when) != 0)
        return false;
    const char* at = text;
    if (length == 12) {
        when.year = two_digits(at) * 100 + two_digits(at + 2);
        at += 4;
    } else if (length == 10) {
        const int year = two_digits(at);
        // 68 gives 2068 and 69 gives 1969.
        when.year = year < 69 ? 2000 + year : 1900 + year;
        at += 2;
    }
    const int month = two_digits(at), day = two_digits(at + 2), hour = two_digits(at + 4);
    const int minute = two_digits(at + 6), second = dot ? two_digits(dot + 1) : 0;
    if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60)
        return false;
    when.month = static_cast<uint8_t>(month);
    when.day = static_cast<uint8_t>(day);
    when.hour = static_cast<uint8_t>(hour);
    when.minute = static_cast<uint8_t>(minute);
    // The seconds are added only after the day has been checked below. A second of 60 at 23:59
    // moves into the next day, and would fail that check if it were included here.
    when.second = 0;
    *seconds = clock_ymdhms_to_secs(&when);
    // A day that the month does not have (0231) would run on into the next month.
    clock_ymdhms back;
    if (*seconds < 0 || clock_secs_to_ymdhms(*seconds, &back) != 0 || back.day != when.day)
        return false;
    *seconds += second;
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    bool access_only = false, modification_only = false, no_create = false;
    timespec times[2] = {{0, UTIME_NOW}, {0, UTIME_NOW}};
    for (int option; (option = getopt(argc, argv, "acmr:t:")) != -1;) {
        switch (option) {
        case 'a':
            access_only = true;
            break;
        case 'c':
            no_create = true;
            break;
        case 'm':
            modification_only = true;
            break;
        case 'r': {
            struct stat reference;
            if (stat(optarg, &reference) != 0)
                die(optarg);
            times[0] = reference.st_atim;
            times[1] = reference.st_mtim;
            break;
        }
        case 't': {
            time_t seconds;
            if (!parse_stamp(optarg, &seconds)) {
                dprintf(STDERR, "touch: bad time: %s\n", optarg);
                return 1;
            }
            times[0] = times[1] = {seconds, 0};
            break;
        }
        default:
            usage("[-acm] [-r file | -t [[CC]YY]MMDDhhmm[.SS]] file...");
        }
    }
    if (optind == argc)
        usage("[-acm] [-r file | -t [[CC]YY]MMDDhhmm[.SS]] file...");
    // This has to wait until the options are all read, since -r and -t write both times. With -a
    // and -m together neither time is omitted.
    if (access_only && !modification_only)
        times[1].tv_nsec = UTIME_OMIT;
    if (modification_only && !access_only)
        times[0].tv_nsec = UTIME_OMIT;

    for (int i = optind; i < argc; ++i) {
        struct stat st;
        if (stat(argv[i], &st) != 0) {
            if (no_create)
                continue;
            // There is no O_TRUNC, so a file that appears after the stat keeps its contents. A new
            // file goes on to utimensat too, and so gets the -r or -t time.
            const int fd = open(argv[i], O_WRONLY | O_CREAT, 0666);
            if (fd < 0) {
                warn(argv[i]);
                continue;
            }
            close(fd);
        }
        if (utimensat(AT_FDCWD, argv[i], times, 0) != 0)
            warn(argv[i]);
    }
    return exit_status();
}

// date [-u] [+format] | date [-u] mmddhhmm[[cc]yy][.ss] | date @seconds
// The machine keeps UTC, so -u changes nothing. Without a format the time shows as 2000-02-29 12:34:56 UTC.
#include "lib/calendar.h"
#include "runtime.h"

namespace {

// Takes the operands from left to right: one with a + replaces the format, any other sets the
// clock. The time is printed once, after them all, in the last format given. parse_setting turns
// the digits into seconds and checks them by converting back, while format expands the conversions
// and calls itself for those made up of others.
constexpr const char* DAYS[] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};
constexpr const char* MONTHS[] = {"January", "February", "March",     "April",   "May",      "June",
                                  "July",    "August",   "September", "October", "November", "December"};

// Checks nothing itself: parse_setting has made sure that both characters are digits.
int two_digits(const char* at) { return 10 * (at[0] - '0') + (at[1] - '0'); }

int day_of_year(const clock_ymdhms& when)
{
    // Days before each month in a common year. The leap day is added from March on, so 1 March
    // 2000 is 59 + 1 + 1 = 61.
    static constexpr int before_month[] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};
    const bool leap = (when.year % 4 == 0 && when.year % 100 != 0) || when.year % 400 == 0;
    return before_month[when.month - 1] + when.day + (leap && when.month > 2);
}

// `seconds` serves only %s and `when` all the rest, so both must describe the same moment.
void format(const char* text, time_t seconds, const clock_ymdhms& when)
{
    for (const char* at = text; *at; ++at) {
        // A '%' that ends the text is printed as it stands; this also keeps the ++at below from
        // stepping onto the terminator and the loop from running past it.
        if (*at != '%' || !at[1]) {
            put(*at);
            continue;
        }
        switch (*++at) {
        case 'a':
            put(DAYS[when.weekday], 3);
            break;
        case 'A':
            put(DAYS[when.weekday]);
            break;
        case 'b':
        case 'h':
            put(MONTHS[when.month - 1], 3);
            break;
        case 'B':
            put(MONTHS[when.month - 1]);
            break;
        case 'c':
            // The texts passed on here and in the other composite cases hold only simple
            // conversions, so the recursion goes one level deep.
            format("%a %b %e %H:%M:%S %Y", seconds, when);
            break;
        case 'C':
            put_format("%02d", static_cast<int>(when.year / 100));
            break;
        case 'd':
            put_format("%02d", when.day);
            break;
        case 'D':
            format("%m/%d/%y", seconds, when);
            break;
        case 'e':
            put_format("%2d", when.day);
            break;
        case 'F':
            format("%Y-%m-%d", seconds, when);
            break;
        case 'H':
            put_format("%02d", when.hour);
            break;
        case 'I':
            // Hours 0 and 12 both show as 12, and 13 as 01.
            put_format("%02d", when.hour % 12 ? when.hour % 12 : 12);
            break;
        case 'j':
            put_format("%03d", day_of_year(when));
            break;
        case 'm':
            put_format("%02d", when.month);
            break;
        case 'M':
            put_format("%02d", when.minute);
            break;
        case 'n':
            put('\n');
            break;
        case 'p':
            put(when.hour < 12 ? "AM" : "PM");
            break;
        case 'r':
            format("%I:%M:%S %p", seconds, when);
            break;
        case 's':
            put_format("%lld", static_cast<long long>(seconds));
            break;
        case 'S':
            put_format("%02d", when.second);
            break;
        case 't':
            put('\t');
            break;
        case 'T':
            format("%H:%M:%S", seconds, when);
            break;
        case 'u':
            // Here Sunday is 7, while %w leaves it at 0.
            put_format("%d", when.weekday ? when.weekday : 7);
            break;
        case 'w':
            put_format("%d", when.weekday);
            break;
        case 'x':
            format("%m/%d/%y", seconds, when);
            break;
        case 'X':
            format("%H:%M:%S", seconds, when);
            break;
        case 'y':
            put_format("%02d", static_cast<int>(when.year % 100));
            break;
        case 'Y':
            put_format("%d", static_cast<int>(when.year));
            break;
        case 'Z':
            put("UTC");
            break;
        case '%':
            put('%');
            break;
        // An unknown conversion is printed unchanged, percent sign included.
        default:
            put('%');
            put(*at);
        }
    }
}

// mmddhhmm[[cc]yy][.ss]
bool parse_setting(const char* text, time_t now, time_t* seconds)
{
    // The length before the dot tells the forms apart. In 022912342000.56 it is 12: 29 February,
    // 12:34, year 2000, second 56.
    const char* dot = strchr(text, '.');
    const size_t length = dot ? size_t(dot - text) : strlen(text);
    for (size_t i = 0; i < length; ++i)
        if (!isdigit(text[i]))
            return false;
    // A dot, if there is one, must be followed by exactly two digits, which makes three characters
    // with the dot.
    if ((length != 8 && length != 10 && length != 12) ||
        (dot && (strlen(dot) != 3 || !isdigit(dot[1]) || !isdigit(dot[2]))))
        return false;
    // Starts from the current time, so that the form with eight digits keeps the current year.
    clock_ymdhms when;
    if (clock_secs_to_ymdhms(now, &when) != 0)
        return false;
    const int month = two_digits(text), day = two_digits(text + 2), hour = two_digits(text + 4);
    const int minute = two_digits(text + 6);
    // Two-digit years from 69 to 99 fall in the 1900s, and 00 to 68 in the 2000s.
    if (length == 12)
        when.year = two_digits(text + 8) * 100 + two_digits(text + 10);
    else if (length == 10)
        when.year = two_digits(text + 8) < 69 ? 2000 + two_digits(text + 8) : 1900 + two_digits(text + 8);
    const int second = dot ? two_digits(dot + 1) : 0;
    // Hour, minute and second need no lower bound, as two digits cannot be negative. Second 60 is
    // let through for a leap second.
    if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60)
        return false;
    when.month = static_cast<uint8_t>(month);
    when.day = static_cast<uint8_t>(day);
    when.hour = static_cast<uint8_t>(hour);
    when.minute = static_cast<uint8_t>(minute);
    // The seconds are added only after the check of the day. Otherwise 23:59 with second 60 would
    // already lie in the next day and be refused.
    when.second = 0;
    *seconds = clock_ymdhms_to_secs(&when);
    // A day that the month does not have (0231) would run on into the next month.
    clock_ymdhms back;
    // A negative result is refused too.
    if (*seconds < 0 || clock_secs_to_ymdhms(*seconds, &back) != 0 || back.day != when.day)
        return false;
    *seconds += second;
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    for (int option; (option = getopt(argc, argv, "u")) != -1;) {
        if (option != 'u')
            usage("[-u] [+format] | [-u] mmddhhmm[[cc]yy][.ss] | @seconds");
    }
    const char* format_text = "%Y-%m-%d %H:%M:%S UTC";
    timespec now;
    if (clock_gettime(CLOCK_REALTIME, &now) != 0)
        die("clock");
    for (int i = optind; i < argc; ++i) {
        if (argv[i][0] == '+') {
            format_text = argv[i] + 1;
            continue;
        }
        time_t wanted;
        if (argv[i][0] == '@') {
            char* end;
            wanted = static_cast<time_t>(strtoll(argv[i] + 1, &end, 10));
            // Refuses an @ with no number after it, trailing characters as in @12x, and negative
            // times.
            if (end == argv[i] + 1 || *end || wanted < 0)
                usage("[-u] [+format] | [-u] mmddhhmm[[cc]yy][.ss] | @seconds");
        } else if (!parse_setting(argv[i], now.tv_sec, &wanted)) {
            usage("[-u] [+format] | [-u] mmddhhmm[[cc]yy][.ss] | @seconds");
        }
        const timespec set = {.tv_sec = wanted};
        if (clock_settime(CLOCK_REALTIME, &set) != 0)
            die("clock");
        // The time printed is the one just set, without reading the clock again, and a later
        // operand without a year takes its year from it.
        now = set;
    }
    clock_ymdhms when;
    if (clock_secs_to_ymdhms(now.tv_sec, &when) != 0)
        die("clock");
    format(format_text, now.tv_sec, when);
    put('\n');
    return flush_output() ? 0 : 1;
}

/*
 * Runs a command prompt that lists, changes, enables and disables entries of cfdata_initial in
 * place. userconf_prompt reads a line, userconf_parse looks its first word up in userconf_cmds,
 * and the command gets the rest as its argument. Device commands take a table index or a pattern
 * such as sd2; for a pattern userconf_common_dev walks the table and lets userconf_more pause at
 * the end of a page. userconf_init has to run first, because index checks and table walks rely on
 * userconf_maxdev.
 */
#include "kern/device/userconf.h"

#include <optional>

#include "kern/device/configuration.h"
#include "kern/device/device.h"
#include "kern/log/printf.h"
#include "kern/tty/cons.h"
#include "lib/string.h"

static constexpr int LINE_SIZE = 40;
static constexpr int NOT_PAGING = -1;

// Index of the last entry, not a count; -1 when the table is empty.
static int userconf_maxdev;
static int userconf_base = 16;
static int userconf_lines = 12;
static int userconf_cnt = NOT_PAGING; // lines on this page

void userconf_init()
{
    // The table ends at an entry with a null name. Counting starts from -1, so three named entries
    // leave 2.
    for (userconf_maxdev = -1; cfdata_initial[userconf_maxdev + 1].name;)
        ++userconf_maxdev;
}

// Input

static const char* skip_blanks(const char* text)
{
    while (isspace(*text))
        ++text;
    return text;
}

static const char* word_end(const char* text)
{
    while (*text && !isspace(*text))
        ++text;
    return text;
}

// The lengths must agree as well, so "dis" does not select "disable", though "DISABLE" does.
static bool word_is(const char* word, const char* end, const char* name)
{
    return strlen(name) == static_cast<size_t>(end - word) && strncasecmp(word, name, end - word) == 0;
}

static int read_key()
{
    cnpollc(true);
    const int key = tolower(cngetc());
    cnpollc(false);
    return key;
}

// The result points into the caller's buffer, which has to outlive it. Taking the array by
// reference makes sizeof give LINE_SIZE and not the size of a pointer.
static const char* read_line(char (&line)[LINE_SIZE])
{
    line[0] = '\0';
    cngetsn(line, sizeof(line));
    return skip_blanks(line);
}

static std::optional<int> userconf_number(const char* text)
{
    char* end;
    const long long value = strtoll(text, &end, 0);
    // The number must fill its word, so "2x" is refused, and so is empty text. The upper bound
    // lets any 32-bit value through: 0xffffffff passes and becomes -1 in the int result.
    if (end == text || end != word_end(text) || value < -INT32_MAX || value > UINT32_MAX)
        return std::nullopt;
    return value;
}

// "sd", "sd*" or "sd2".
struct device_pattern {
    // Both point into the operator's line, so the name is not terminated at name_end.
    const char *name, *name_end;
    enum { ANY_UNIT, STAR, ONE_UNIT } kind;
    unsigned unit;

    bool matches(const cfdata& entry) const
    {
        if (!word_is(name, name_end, entry.name))
            return false;
        if (kind == STAR)
            return entry.state == CFSTATE_STAR || entry.state == CFSTATE_DISABLED_STAR;
        // A unit number does not select a starred entry, whatever its unit field holds; the state
        // has to fit too.
        return kind == ANY_UNIT || (entry.unit == unit && (entry.state == CFSTATE_NOT_FOUND ||
                                                           entry.state == CFSTATE_DISABLED_NOT_FOUND));
    }
};

static std::optional<device_pattern> userconf_device(const char* text)
{
    const char *end = word_end(text), *unit = end;
    // Walks back over digits and stars: "sd12" splits into "sd" and "12", "sd*" into "sd" and "*".
    while (unit != text && (isdigit(unit[-1]) || unit[-1] == '*'))
        --unit;
    if (*skip_blanks(end))
        return std::nullopt;
    if (unit == end)
        return device_pattern{text, unit, device_pattern::ANY_UNIT};
    if (word_is(unit, end, "*"))
        return device_pattern{text, unit, device_pattern::STAR};

    char* digits_end;
    const unsigned number = strtoul(unit, &digits_end, 10);
    // Turns away mixtures such as "sd1*", where strtoul stops at the star.
    if (digits_end != end)
        return std::nullopt;
    return device_pattern{text, unit, device_pattern::ONE_UNIT, number};
}

// Output

// True if the operator has seen enough.
static bool userconf_more()
{
    // With 12 lines to a page, counts 0 to 11 pass and the thirteenth line asks first.
    if (userconf_cnt == NOT_PAGING || userconf_cnt++ < userconf_lines)
        return false;

    printf("-- more --");
    const bool quit = read_key() == 'q';
    printf("\r            \r");
    // One, not zero, because the line the caller is about to print belongs to the new page.
    userconf_cnt = 1;
    return quit;
}

static void userconf_pdevnam(int index)
{
    const cfdata& entry = cfdata_initial[index];

    printf("[%3d] %s", index, entry.name);
    switch (entry.state) {
    case CFSTATE_NOT_FOUND:
    case CFSTATE_DISABLED_NOT_FOUND:
        printf("%d", entry.unit);
        break;
    case CFSTATE_FOUND:
        printf("*FOUND*");
        break;
    case CFSTATE_STAR:
    case CFSTATE_DISABLED_STAR:
        printf("*");
        break;
    default: // only a damaged table gets here
        printf("*UNKNOWN*");
    }
}

static void print_locator(const cflocdesc& locator, int value)
{
    // The default wins over any number. In base 16, 15 prints as 15, 16 as 0x10 and -2 as
    // 0xfffffffe.
    if (locator.default_text && value == locator.default_value)
        printf("?");
    else if ((value >= -1 && value < 16) || userconf_base == 10)
        printf("%d", value);
    else
        printf(userconf_base == 8 ? "0%o" : "0x%x", value);
}

static void for_each_locator(const cfdata& entry, void (*visit)(const cflocdesc& locator, int* value))
{
    // Names come from the parent's attribute and values from the entry, paired by position. An
    // entry at root has no parent, so nothing is visited.
    const cfiattrdata* attribute = entry.parent ? cfiattr_lookup(entry.parent->iattr, nullptr) : nullptr;
    for (int i = 0; attribute && i < attribute->locator_count; ++i)
        visit(attribute->locators[i], &entry.locators[i]);
}

static bool is_disabled(const cfdata& entry)
{
    return entry.state == CFSTATE_DISABLED_STAR || entry.state == CFSTATE_DISABLED_NOT_FOUND;
}

static void userconf_pdev(int index)
{
    const cfdata& entry = cfdata_initial[index];

    userconf_pdevnam(index);
    if (!entry.parent)
        printf(" at root");
    else if (entry.parent->driver && entry.parent->unit != CFUNIT_ANY)
        printf(" at %s%d", entry.parent->driver, entry.parent->unit);
    else
        printf(" at %s?", entry.parent->driver ?: entry.parent->iattr);
    if (is_disabled(entry))
        printf(" disable");

    for_each_locator(entry, [](const cflocdesc& locator, int* value) {
        printf(" %s ", locator.name);
        print_locator(locator, *value);
    });
    printf("\n");
}

// Changes

static void set_disabled(int index, bool disabled)
{
    cfdata& entry = cfdata_initial[index];
    if (entry.state == CFSTATE_FOUND) {
        printf("Error unknown state\n");
        return;
    }

    userconf_pdevnam(index);
    // Looks at the old state, so it has to come before the assignment below.
    printf("%s%s", is_disabled(entry) == disabled ? " already" : "", disabled ? " disabled\n" : " enabled\n");
    // Starred entries stay starred and the others stay tied to their unit, so enabling undoes
    // disabling.
    if (entry.state == CFSTATE_STAR || entry.state == CFSTATE_DISABLED_STAR)
        entry.state = disabled ? CFSTATE_DISABLED_STAR : CFSTATE_STAR;
    else
        entry.state = disabled ? CFSTATE_DISABLED_NOT_FOUND : CFSTATE_NOT_FOUND;
}

static void userconf_disable(int index) { set_disabled(index, true); }
static void userconf_enable(int index) { set_disabled(index, false); }

static void ask_for_locator(const cflocdesc& locator, int* value)
{
    // Asks until the answer is usable. An empty line keeps the present value, and "?" takes the
    // default if the locator has one.
    for (char line[LINE_SIZE];;) {
        printf("%s [", locator.name);
        print_locator(locator, *value);
        printf("] ? ");

        const char* answer = read_line(line);
        if (!*answer)
            return;
        const auto chosen = *answer != '?'         ? userconf_number(answer)
                            : locator.default_text ? std::optional(locator.default_value)
                                                   : std::nullopt;
        if (chosen) {
            *value = *chosen;
            return;
        }
        printf(*answer == '?' ? "No default\n" : "Unknown argument\n");
    }
}

static void userconf_change(int index)
{
    userconf_pdev(index);
    for (int key = 0; key != 'y';) {
        printf("change (y/n) ?");
        key = read_key();
        printf("\n");
        if (key == 'n')
            return;
    }

    for_each_locator(cfdata_initial[index], ask_for_locator);
    userconf_pdevnam(index);
    printf(" changed\n");
    userconf_pdev(index);
}

// Commands

// Without a pattern, every entry.
static void userconf_common_dev(const device_pattern* pattern, void (*action)(int index))
{
    // Changing holds a dialogue for each entry, so it is not paged; the other actions start a
    // fresh page.
    userconf_cnt = action == userconf_change ? NOT_PAGING : 0;
    for (int index = 0; index <= userconf_maxdev; ++index) {
        if (pattern && !pattern->matches(cfdata_initial[index]))
            continue;
        if (userconf_more())
            break;
        action(index);
    }
    userconf_cnt = NOT_PAGING;
}

// As a template argument the action yields a plain function that fits the run member of
// userconf_cmds. A number is tried before a pattern: "5" is table index 5, "sd5" is unit 5 of sd.
template <void Action(int index)>
static void act_on_devices(const char* argument)
{
    if (!*argument) {
        printf(Action == userconf_disable || Action == userconf_enable ? "Attr, DevNo or Dev expected\n"
                                                                       : "DevNo or Dev expected\n");
    } else if (const auto index = userconf_number(argument)) {
        // Input above INT32_MAX has turned negative by now, so the lower bound catches it.
        if (*index < 0 || *index > userconf_maxdev)
            printf("Unknown devno (max is %d)\n", userconf_maxdev);
        else
            Action(*index);
    } else if (const auto pattern = userconf_device(argument)) {
        userconf_common_dev(&*pattern, Action);
    } else {
        printf("Unknown argument\n");
    }
}

static void set_base(const char* argument)
{
    const auto base = userconf_number(argument);
    // An empty optional equals none of these. A number such as 12, or no argument, gets the list
    // of bases; text that is no number gets the other message.
    if (base == 8 || base == 10 || base == 16)
        userconf_base = *base;
    else
        printf(*argument && !base ? "Unknown argument\n" : "8|10|16 expected\n");
}

static void set_lines(const char* argument)
{
    if (const auto lines = userconf_number(argument))
        userconf_lines = *lines;
    else
        printf(*argument ? "Unknown argument\n" : "Argument expected\n");
}

static void list_entries(const char* argument)
{
    if (*argument)
        printf("Unknown argument\n");
    else
        userconf_common_dev(nullptr, userconf_pdev);
}

// Declared ahead because the table names it and its body walks the table.
static void show_help(const char*);

static constexpr struct {
    const char* name;
    void (*run)(const char* argument); // null: leave the editor
    const char* help;
} userconf_cmds[] = {
    {"base", set_base, "8|10|16             base on large numbers"},
    {"change", act_on_devices<userconf_change>, "devno|dev           change devices"},
    {"disable", act_on_devices<userconf_disable>, "devno|dev           disable devices"},
    {"enable", act_on_devices<userconf_enable>, "devno|dev           enable devices"},
    {"exit", nullptr, "                    leave userconf"},
    {"find", act_on_devices<userconf_pdev>, "devno|dev           find devices"},
    {"help", show_help, "                    this message"},
    {"list", list_entries, "                    list configuration"},
    {"lines", set_lines, "[count]             number of lines before more"},
    {"quit", nullptr, "                    leave userconf"},
    {"?", show_help, "                    this message"},
};

static void show_help(const char*)
{
    printf("command   args                description\n");
    for (const auto& command : userconf_cmds)
        printf("%-10s%s\n", command.name, command.help);
}

// False to leave the editor.
static bool userconf_parse(const char* line)
{
    const char* end = word_end(line);
    for (const auto& command : userconf_cmds) {
        if (word_is(line, end, command.name)) {
            if (command.run)
                command.run(skip_blanks(end));
            return command.run != nullptr;
        }
    }
    if (*line)
        printf("Unknown command, try help\n");
    return true;
}

void userconf_prompt()
{
    printf("userconf: configure system autoconfiguration:\n");
    char line[LINE_SIZE];
    do
        printf("uc> ");
    while (userconf_parse(read_line(line)));
    printf("Continuing...\n");
}

// Word expansion: tilde, parameters, command substitution and arithmetic, then field splitting, globbing
// and quote removal, in the order POSIX gives.
#include "directory.h"
#include "shell.h"

namespace {

// A character of an expanded word and how it got there.
enum piece_flags : uint8_t {
    QUOTED = 1,       // matches itself and is never split
    SPLITTABLE = 2,   // the result of an unquoted expansion: IFS applies
    FIELD_BREAK = 4,  // between the parameters of "$@"
    EMPTY_QUOTES = 8, // "" or '': the word has a field even if it is empty
};

// Flags of 0 mean a character written unquoted in the word itself: it may act as a pattern, but
// IFS does not split at it. Pieces marked FIELD_BREAK or EMPTY_QUOTES carry a null and are signs,
// not text.
struct piece {
    char c;
    uint8_t flags;
};

const char* field_separators()
{
    // An unset IFS gives the default separators, but an empty one is returned as it is, and then
    // nothing is split.
    const char* ifs = variable("IFS");
    return ifs ? ifs : " \t\n";
}

bool is_ifs_space(char c) { return c == ' ' || c == '\t' || c == '\n'; }

} // namespace

// After the first error of a command nothing more of it is expanded, so its command substitutions do not run
// and it says no more.
void expansion_error(const char* name, const char* message)
{
    if (shell.abandoning)
        return;
    dprintf(STDERR, "sh: %s: %s\n", name, message);
    // A script or a subshell ends here. Only an interactive shell returns to the caller, which
    // must therefore still be able to finish cleanly after an error.
    if (!shell.interactive || shell.in_subshell)
        exit_shell(SYNTAX_ERROR);
    shell.abandoning = true;
    shell.abandoned_status = shell.last_status = SYNTAX_ERROR;
}

namespace {

long long evaluate_arithmetic(const char* text);

// Turns the text of a word into pieces in an array that the caller owns. The functions that take a
// position return the one just past what they consumed, and they stop at the closing null if a
// quote or bracket is left open.
class expander {
public:
    explicit expander(array<piece>& out) : out_(out) {}

    // The top level of a word. `tilde` applies at its start.
    void expand(const char* word)
    {
        const char* at = word;
        if (*at == '~')
            at = expand_tilde(at);
        while (*at)
            at = expand_unit(at, false);
    }

    // A here-document: no quotes, and backslash quotes only $ ` \ and newline.
    void expand_here(const char* body)
    {
        for (const char* at = body; *at;) {
            if (*at == '\\' && strchr("$`\\\n", at[1])) {
                if (at[1] != '\n')
                    put(at[1], QUOTED);
                at += 2;
            } else if (*at == '$' || *at == '`') {
                at = expand_unit(at, true);
            } else {
                put(*at++, QUOTED);
            }
        }
    }

private:
    void put(char c, uint8_t flags) { out_.push({c, flags}); }
    void put_text(const char* text, uint8_t flags)
    {
        for (; *text; ++text)
            put(*text, flags);
    }

    const char* expand_tilde(const char* at)
    {
        // Finds the end of the login name. `~/x` has an empty one and uses HOME; `~bob/x` looks up
        // bob.
        const char* end = at + 1;
        while (*end && *end != '/' && !strchr("'\"\\$`", *end))
            ++end;
        if (*end && *end != '/')
            return at; // quoted or expanded: not a login name
        const char* home = end == at + 1 ? variable("HOME") : home_of(at + 1, end - at - 1);
        // With no home directory known, the position does not move, and the tilde is then put out
        // as an ordinary character.
        if (!home)
            return at;
        // Marked as quoted, so that a space or a star in the directory's name is neither split nor
        // matched.
        put_text(home, QUOTED);
        return end;
    }

    // The home directory from /etc/passwd, in a buffer the next call reuses.
    static const char* home_of(const char* login, size_t length)
    {
        static char home[PATH_MAX];
        const int fd = open("/etc/passwd", O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            return nullptr;
        const char* found = nullptr;
        line_reader lines(fd);
        size_t size;
        for (const char* line; (line = lines.next(&size));) {
            // The colon must follow right after the name: looking for `ro` must not stop at the
            // line of `root`. The size is compared first, so that the line is long enough to look
            // at that place.
            if (size <= length || strncmp(line, login, length) != 0 || line[length] != ':')
                continue;
            // name:password:uid:gid:gecos:home:shell
            const char* const end = line + size;
            const char* field = line + length;
            // Starts at the colon after the name and moves on four times, to the fifth colon,
            // after which the home directory begins. A line with too few fields gives null.
            for (int i = 1; i < 5 && field; ++i)
                field = static_cast<const char*>(memchr(field + 1, ':', end - field - 1));
            if (field) {
                const char* const start = field + 1;
                const char* const colon = static_cast<const char*>(memchr(start, ':', end - start));
                snprintf(home, sizeof(home), "%.*s", static_cast<int>((colon ? colon : end) - start), start);
                found = home;
            }
            break;
        }
        close(fd);
        return found;
    }

    // Expands one unit: a quoted part, a substitution, an escaped character or a plain one.
    // `quoted` says that it stands inside double quotes, so its result is not split or matched.
    const char* expand_unit(const char* at, bool quoted)
    {
        // After an error the end of the text is returned, which ends the loops of all callers at
        // once.
        if (shell.abandoning)
            return at + strlen(at);
        switch (*at) {
        case '\'': {
            mark_empty_quotes();
            const char* c = at + 1;
            for (; *c && *c != '\''; ++c)
                put(*c, QUOTED);
            return *c ? c + 1 : c;
        }
        case '"':
            return expand_double_quoted(at + 1);
        case '\\':
            // A backslash before a newline joins the lines: both vanish.
            if (at[1] == '\n')
                return at + 2;
            // A backslash at the very end has nothing to quote and stands for itself.
            if (!at[1])
                return put('\\', QUOTED), at + 1;
            put(at[1], QUOTED);
            return at + 2;
        case '$':
            return expand_dollar(at + 1, quoted);
        case '`':
            return expand_back_quoted(at + 1, quoted);
        default:
            put(*at, quoted ? QUOTED : 0);
            return at + 1;
        }
    }

    // The mark comes before the quoted text, so that `""` still makes a field although it adds no
    // character.
    void mark_empty_quotes() { out_.push({'\0', EMPTY_QUOTES}); }

    const char* expand_double_quoted(const char* at)
    {
        mark_empty_quotes();
        while (*at && *at != '"') {
            if (*at == '\\') {
                if (at[1] == '\n') {
                    at += 2;
                } else if (at[1] && strchr("$`\"\\", at[1])) {
                    put(at[1], QUOTED);
                    at += 2;
                } else {
                    put(*at++, QUOTED);
                }
            } else if (*at == '$' || *at == '`') {
                at = expand_unit(at, true);
            } else {
                put(*at++, QUOTED);
            }
        }
        return *at ? at + 1 : at;
    }

    const char* expand_back_quoted(const char* at, bool quoted)
    {
        string_builder command;
        for (; *at && *at != '`'; ++at) {
            // One level of backslashes is removed before the command is parsed. An escaped back
            // quote thereby reaches the inner command as a real one, which lets substitutions
            // nest.
            if (*at == '\\' && at[1] && strchr("$`\\", at[1]))
                ++at;
            command.put(*at);
        }
        put_substitution(command_output(command.text()), quoted);
        return *at ? at + 1 : at;
    }

    // Takes over the output and frees it.
    void put_substitution(char* output, bool quoted)
    {
        put_text(output, quoted ? QUOTED : SPLITTABLE);
        free(output);
    }

    static bool starts_substitution(const char* at) { return at[0] == '$' && (at[1] == '(' || at[1] == '{'); }

    // Just past the quoted text or substitution that starts at `at`, taken whole as the parser took it, so
    // that a bracket inside it does not count.
    static const char* skip_whole(const char* at)
    {
        if (*at == '\'') {
            const char* end = strchr(at + 1, '\'');
            return end ? end + 1 : at + strlen(at);
        }
        if (*at == '`') {
            for (++at; *at && *at != '`'; ++at)
                if (*at == '\\' && at[1])
                    ++at;
            return *at ? at + 1 : at;
        }
        if (*at == '"') {
            // Inside double quotes a substitution may hold quotes of its own, so it is skipped
            // whole by recursion and its quotes do not end the outer text.
            for (++at; *at && *at != '"';) {
                if (*at == '\\' && at[1])
                    at += 2;
                else if (*at == '`' || starts_substitution(at))
                    at = skip_whole(at);
                else
                    ++at;
            }
            return *at ? at + 1 : at;
        }
        const char open = at[1], close = open == '(' ? ')' : '}';
        int depth = 0;
        // The step past `$` lands on the opening bracket, which raises the depth to 1. For `$(a
        // (b) c)` the depth goes 1, 2, 1, 0, and the loop ends after the last bracket.
        for (++at; *at;) {
            // An apostrophe quotes inside `$(...)` but is an ordinary character inside `${...}`. A
            // substitution of the other kind is skipped whole; one of the same kind is covered by
            // the depth.
            if ((*at == '\'' && open == '(') || *at == '"' || *at == '`' ||
                (starts_substitution(at) && at[1] != open)) {
                at = skip_whole(at);
            } else if (*at == '\\' && at[1]) {
                at += 2;
            } else {
                depth += (*at == open) - (*at == close);
                ++at;
                if (depth == 0)
                    break;
            }
        }
        return at;
    }

    // The text between balanced brackets; `at` is just past the opening one.
    static const char* find_close(const char* at, char open, char close, string_builder& inside)
    {
        // The opening bracket has already been passed, so the count starts at 1. The closing one
        // is not copied into `inside`.
        int depth = 1;
        for (; *at; ++at) {
            if (*at == '\\' && at[1]) {
                // The backslash is copied here and the character after it below, so the quoting is
                // still there when the text is expanded later.
                inside.put(*at++);
            } else if ((*at == '\'' && open == '(') || *at == '"' || *at == '`' ||
                       (starts_substitution(at) && at[1] != open)) {
                const char* end = skip_whole(at);
                inside.put(at, end - at);
                // The loop's own step adds the one taken off here.
                at = end - 1;
                continue;
            } else if (*at == open) {
                ++depth;
            } else if (*at == close && --depth == 0) {
                return at + 1;
            }
            inside.put(*at);
        }
        return at;
    }

    // `at` is just past the `$`. The arithmetic form must be tried before the command
    // substitution, since both begin with a bracket.
    const char* expand_dollar(const char* at, bool quoted)
    {
        if (at[0] == '(' && at[1] == '(') {
            string_builder inside;
            const char* end = find_close(at + 2, '(', ')', inside);
            // find_close stops after the first of the two closing brackets; this passes the
            // second. For `$((1+2))` the inside is `1+2`.
            if (*end == ')')
                ++end;
            // The expression itself is expanded first, like a double-quoted word.
            char* expression = expand_word_quoted(inside.text());
            // The longest 64-bit number has 20 characters with its sign, so 24 are enough.
            char digits[24];
            snprintf(digits, sizeof(digits), "%lld", evaluate_arithmetic(expression));
            free(expression);
            put_text(digits, quoted ? QUOTED : SPLITTABLE);
            return end;
        }
        if (*at == '(') {
            string_builder inside;
            const char* end = find_close(at + 1, '(', ')', inside);
            put_substitution(command_output(inside.text()), quoted);
            return end;
        }
        if (*at == '{')
            return expand_braced(at + 1, quoted);

        if (isalpha(*at) || *at == '_') {
            const char* end = at;
            // The longest possible name is taken: `$ab` is the variable ab, not a followed by b.
            while (isalnum(*end) || *end == '_')
                ++end;
            char* name = copy_string(at, end - at);
            put_value(name, lookup(name), quoted);
            free(name);
            return end;
        }
        // Without braces a number is one digit long: `$10` is `$1` followed by a 0.
        if (isdigit(*at) || is_special_parameter(*at)) {
            const char name[2] = {*at, '\0'};
            if (*at == '@' || *at == '*')
                put_all_parameters(*at == '@', quoted);
            else
                put_value(name, lookup(name), quoted);
            return at + 1;
        }
        // A `$` that begins nothing stands for itself, and what follows it is expanded on its own.
        put('$', quoted ? QUOTED : 0);
        return at;
    }

    void put_value(const char* name, const char* value, bool quoted)
    {
        // An unset parameter is an error only under that option; otherwise it adds nothing, and an
        // unquoted word made of it alone gives no field.
        if (!value && shell.options.unset_is_error)
            expansion_error(name, "parameter not set");
        if (value)
            put_text(value, quoted ? QUOTED : SPLITTABLE);
    }

    void put_all_parameters(bool separate, bool quoted)
    {
        const char* ifs = field_separators();
        for (int i = 0; i < parameters.count; ++i) {
            if (i > 0) {
                // With parameters a and b, `"$@"` puts a break between them and gives two fields.
                // `"$*"` puts the first character of IFS there instead, or nothing if IFS is
                // empty.
                if (separate && quoted)
                    put('\0', FIELD_BREAK);
                else if (quoted && *ifs)
                    put(*ifs, QUOTED);
                else if (!quoted)
                    put(' ', SPLITTABLE);
            }
            // Each parameter gets its own mark, so an empty one still makes a field.
            if (quoted && separate)
                mark_empty_quotes();
            put_text(parameters.values[i], quoted ? QUOTED : SPLITTABLE);
        }
        if (quoted && separate && parameters.count == 0)
            drop_empty_quotes_marker();
    }

    // "$@" with no parameters makes no field, even inside quotes.
    void drop_empty_quotes_marker()
    {
        // Only a mark that is the last piece goes. In `"$@"` that is the one set by the opening
        // quote; in `"a$@"` the last piece is the a, and it stays.
        if (out_.count && out_.last().flags == EMPTY_QUOTES)
            --out_.count;
    }

    // The null is ruled out first, because strchr would find it at the end of the list.
    static bool is_special_parameter(char c) { return c && strchr("@*#?-$!", c); }
    static bool is_all_parameters(const char* name) { return (*name == '@' || *name == '*') && !name[1]; }

    // "$*" as one string: the parameters joined by the first character of IFS.
    static char* joined_parameters()
    {
        const char* ifs = field_separators();
        string_builder joined;
        for (int i = 0; i < parameters.count; ++i) {
            if (i > 0 && *ifs)
                joined.put(*ifs);
            joined.put(parameters.values[i]);
        }
        return joined.take();
    }

    // A parameter that is set, as the operators give it: $@ and $* keep their fields.
    void put_set(const char* name, const char* value, bool quoted)
    {
        if (is_all_parameters(name))
            put_all_parameters(*name == '@', quoted);
        else
            put_text(value, quoted ? QUOTED : SPLITTABLE);
    }

    // ${NAME}, ${#NAME}, and the forms with a word: - = ? + and the pattern removals % %% # ##.
    const char* expand_braced(const char* at, bool quoted)
    {
        string_builder inside;
        const char* end = find_close(at, '{', '}', inside);
        const char* text = inside.text();

        // ${#} is $#, as ${#-x} and ${##x} are $# with an operator; ${#-} and ${##} are lengths.
        const char first = text[0] == '#' ? text[1] : '\0';
        // In `${#-}` nothing follows the `-`, so it asks for the length of `$-`. In `${#-x}`
        // text[2] is the x, so the name is `#` and `-x` is its operator.
        const bool length = isalnum(first) || first == '_' || (is_special_parameter(first) && !text[2]);
        if (length)
            ++text;
        const char* after = text;
        // Inside braces a number is read whole, so `${10}` is the tenth parameter. A special
        // parameter is a single character.
        if (isalpha(*after) || *after == '_')
            while (isalnum(*after) || *after == '_')
                ++after;
        else if (isdigit(*after))
            while (isdigit(*after))
                ++after;
        else if (is_special_parameter(*after))
            ++after;
        // Nothing that could be a name was found, as in `${}`.
        if (after == text) {
            expansion_error(text, "bad substitution");
            return end;
        }

        char* name = copy_string(text, after - text);
        // $@ and $* are always set; they are null when they join to nothing.
        char* joined = is_all_parameters(name) ? joined_parameters() : nullptr;
        const char* value = joined ? joined : lookup(name);
        // A length takes no operator, so `${#x:-y}` is an error. The digits put out after an error
        // do no harm, since the command is abandoned.
        if (length) {
            if (*after)
                expansion_error(text, "bad substitution");
            else if (!value && shell.options.unset_is_error)
                expansion_error(name, "parameter not set");
            char digits[16];
            snprintf(digits, sizeof(digits), "%zu", value ? strlen(value) : 0);
            put_text(digits, quoted ? QUOTED : SPLITTABLE);
        } else if (!*after) {
            if (joined)
                put_all_parameters(*name == '@', quoted);
            else
                put_value(name, value, quoted);
        } else {
            apply_operator(name, value, after, quoted);
        }
        // Freed only now: value may point to this string, and the operators above still use it.
        free(joined);
        free(name);
        return end;
    }

    void apply_operator(const char* name, const char* value, const char* op, bool quoted)
    {
        const bool colon = *op == ':';
        if (colon)
            ++op;
        // The colon makes an empty value count as unset. With x set but empty, `${x-a}` gives
        // nothing and `${x:-a}` gives a.
        const bool unset = !value || (colon && !*value);
        const char* word = op + 1;
        switch (*op) {
        case '-':
            if (unset)
                expand_operand(word, quoted);
            else
                put_set(name, value, quoted);
            return;
        case '+':
            if (!unset)
                expand_operand(word, quoted);
            return;
        case '=':
            if (unset) {
                // Only a variable can be assigned: `${1:=x}` names a positional parameter and is
                // refused.
                if (!is_name(name))
                    return expansion_error(name, "cannot assign in this way");
                char* assigned = expand_word_quoted(word);
                set_variable(name, assigned);
                put_text(assigned, quoted ? QUOTED : SPLITTABLE);
                free(assigned);
            } else {
                put_set(name, value, quoted);
            }
            return;
        case '?':
            if (unset) {
                char* message = expand_word_quoted(word);
                // The word after `?` serves as the message; the fixed text is used when it expands
                // to nothing.
                expansion_error(name, *message ? message : "parameter null or not set");
                free(message);
                return;
            }
            put_set(name, value, quoted);
            return;
        case '%':
        case '#':
            // A colon before a pattern removal has no meaning, so it leaves the switch for the
            // error below, as an unknown operator does.
            if (colon)
                break;
            put_trimmed(value ? value : "", op, quoted);
            return;
        }
        expansion_error(name, "bad substitution");
    }

    void expand_operand(const char* word, bool quoted)
    {
        // Inside quotes the word becomes plain text that is not split. Outside them it is expanded
        // like the top level of a word, so its own quotes and a leading tilde keep their effect.
        if (quoted) {
            char* text = expand_word_quoted(word);
            put_text(text, QUOTED);
            free(text);
        } else {
            expand(word);
        }
    }

    // The value is taken before the pattern is expanded: that may assign the variable, freeing the value, or
    // expand another special parameter into the buffer that holds it.
    void put_trimmed(const char* value, const char* op, bool quoted)
    {
        const bool suffix = *op == '%';
        const bool longest = op[1] == *op;
        char* copy = copy_string(value);
        value = copy;
        // `longest` counts as 1, so the pattern begins after one operator character or after two.
        char* pattern = expand_pattern(op + 1 + longest);
        const size_t length = strlen(value);
        // If no cut matches, these bounds keep the whole value.
        size_t keep_from = 0, keep_to = length;
        for (size_t i = 0; i <= length; ++i) {
            // Shortest first, or longest first.
            const size_t cut = longest ? (suffix ? i : length - i) : (suffix ? length - i : i);
            bool matched;
            if (suffix) {
                matched = pattern_matches(pattern, value + cut);
                if (matched) {
                    keep_to = cut;
                    break;
                }
            } else {
                // The matcher reads up to a null, so the copy is ended at the cut for the moment
                // of the test. A suffix needs no such step, as it already ends with the value.
                const char saved = copy[cut];
                copy[cut] = '\0';
                matched = pattern_matches(pattern, copy);
                copy[cut] = saved;
                if (matched) {
                    keep_from = cut;
                    break;
                }
            }
        }
        for (size_t i = keep_from; i < keep_to; ++i)
            put(value[i], quoted ? QUOTED : SPLITTABLE);
        free(copy);
        free(pattern);
    }

    // Expands a text as if it stood in double quotes and returns one plain string, which the
    // caller frees. A tilde is not expanded here.
    static char* expand_word_quoted(const char* word)
    {
        array<piece> pieces;
        expander inner(pieces);
        for (const char* at = word; *at;)
            at = inner.expand_unit(at, true);
        string_builder text;
        for (const piece& p : pieces)
            if (!(p.flags & (EMPTY_QUOTES | FIELD_BREAK)))
                text.put(p.c);
        return text.take();
    }

    static const char* lookup(const char* name)
    {
        // Shared by the special parameters: the next lookup of one overwrites it. The caller must
        // use or copy the result before that and must not free it.
        static char number[24];
        if (isdigit(*name)) {
            // Compared whole: a number past the parameters names none, however large.
            const long long index = strtoll(name, nullptr, 10);
            if (index == 0)
                return shell.name;
            // Parameters count from 1 and the array from 0. With two parameters, `$2` is
            // values[1], and `${3}` gives null, which means unset.
            return index <= parameters.count ? parameters.values[index - 1] : nullptr;
        }
        if (name[1] == '\0') {
            switch (*name) {
            case '#':
                snprintf(number, sizeof(number), "%d", parameters.count);
                return number;
            case '?':
                snprintf(number, sizeof(number), "%d", shell.last_status);
                return number;
            case '$':
                snprintf(number, sizeof(number), "%d", shell.pid);
                return number;
            case '!':
                if (!shell.last_background)
                    return nullptr;
                snprintf(number, sizeof(number), "%d", shell.last_background);
                return number;
            // Lists the options in force as letters; with none set the result is an empty string,
            // not null.
            case '-': {
                char* flag = number;
                if (shell.options.exit_on_error)
                    *flag++ = 'e';
                if (shell.interactive)
                    *flag++ = 'i';
                if (shell.options.unset_is_error)
                    *flag++ = 'u';
                if (shell.options.trace)
                    *flag++ = 'x';
                *flag = '\0';
                return number;
            }
            }
        }
        return variable(name);
    }

    array<piece>& out_;
};

// Splitting at IFS, as POSIX has it: IFS white space around at most one other separator is one separator.
// Calls finished(field) for each field.
template <typename Finished>
void split_fields(const array<piece>& pieces, Finished finished)
{
    enum class last_delimiter { none, space, other } last = last_delimiter::none;
    const char* ifs = field_separators();
    array<piece> current;
    // True while a field is under way. The current pieces cannot tell, since a field made by empty
    // quotes has none.
    bool have = false;

    auto finish = [&] {
        finished(current);
        current.clear();
        have = false;
    };

    for (const piece& p : pieces) {
        if (p.flags & FIELD_BREAK) {
            finish();
            last = last_delimiter::none;
        } else if (p.flags & EMPTY_QUOTES) {
            have = true;
        } else if ((p.flags & SPLITTABLE) && !(p.flags & QUOTED) && p.c && strchr(ifs, p.c)) {
            if (is_ifs_space(p.c)) {
                // White space ends a field that has begun and otherwise does nothing, so leading
                // and repeated spaces make no empty fields.
                if (have) {
                    finish();
                    last = last_delimiter::space;
                }
            } else if (have || last != last_delimiter::space) {
                finish();
                last = last_delimiter::other;
            } else {
                last = last_delimiter::other;
            }
        } else {
            current.push(p);
            have = true;
            last = last_delimiter::none;
        }
    }
    // A separator at the end leaves no field under way, so `a:` gives one field and not two.
    if (have)
        finish();
}

bool is_glob_character(char c) { return c == '*' || c == '?' || c == '['; }

// Results of unquoted expansions count too: a variable that holds `*.c` is matched against files
// unless it is quoted.
bool has_glob(const array<piece>& field)
{
    for (const piece& p : field)
        if (!(p.flags & QUOTED) && is_glob_character(p.c))
            return true;
    return false;
}

// A pattern in which quoted characters are escaped with a backslash.
char* as_pattern(const array<piece>& field)
{
    string_builder pattern;
    for (const piece& p : field) {
        if (p.flags & (EMPTY_QUOTES | FIELD_BREAK))
            continue;
        // A backslash that came from a variable is escaped as well, so it matches itself instead
        // of quoting the next character. The word `a"*"*` becomes `a\**`.
        if ((p.flags & QUOTED) || p.c == '\\')
            pattern.put('\\');
        pattern.put(p.c);
    }
    return pattern.take();
}

char* as_text(const array<piece>& field)
{
    string_builder text;
    for (const piece& p : field)
        if (!(p.flags & (EMPTY_QUOTES | FIELD_BREAK)))
            text.put(p.c);
    return text.take();
}

// Globbing.

void sort_strings(array<char*>& names)
{
    // Room for one element, which the sort uses while moving the others.
    char* scratch;
    kheapsort(
        names.items, names.count, sizeof(char*),
        [](const void* a, const void* b) {
            return strcmp(*static_cast<char* const*>(a), *static_cast<char* const*>(b));
        },
        &scratch);
}

bool component_has_glob(const char* pattern, size_t length)
{
    for (size_t i = 0; i < length; ++i) {
        // The escaped character is stepped over, so a quoted star does not count as a pattern.
        if (pattern[i] == '\\')
            ++i;
        else if (is_glob_character(pattern[i]))
            return true;
    }
    return false;
}

// Takes the backslashes out of a component without a pattern, which gives the name as it is on
// disk.
void unescape_into(string_builder& out, const char* pattern, size_t length)
{
    for (size_t i = 0; i < length; ++i) {
        if (pattern[i] == '\\' && i + 1 < length)
            ++i;
        out.put(pattern[i]);
    }
}

void glob_into(const char* directory, const char* rest, array<char*>& matches)
{
    const char* slash = strchr(rest, '/');
    const size_t length = slash ? slash - rest : strlen(rest);
    const char* after = slash ? slash + 1 : nullptr;
    // Several slashes in a row count as one.
    while (after && *after == '/')
        ++after;

    auto descend = [&](const char* path) {
        // No slash followed, so this was the last component and the path is a match.
        if (!after) {
            matches.push(copy_string(path));
            return;
        }
        struct stat st;
        // The pattern ended in a slash, so only directories match, and the slash is kept in the
        // result.
        if (*after == '\0') {
            if (stat(path, &st) == 0 && S_ISDIR(st.st_mode)) {
                string_builder with_slash;
                with_slash.put(path);
                with_slash.put('/');
                matches.push(with_slash.take());
            }
            return;
        }
        glob_into(path, after, matches);
    };
    auto join = [&](string_builder& path, const char* name, size_t name_length) {
        if (*directory) {
            path.put(directory);
            // The root already ends in a slash, and a second one is not added.
            if (directory[strlen(directory) - 1] != '/')
                path.put('/');
        }
        path.put(name, name_length);
    };

    // A component without a pattern needs no reading of its directory, so it is also found where
    // searching is allowed but listing is not.
    if (!component_has_glob(rest, length)) {
        string_builder path;
        string_builder name;
        unescape_into(name, rest, length);
        join(path, name.text(), name.length());
        struct stat st;
        // For the last component the link itself is enough, so one that points nowhere still
        // matches. One in the middle is followed, since the path goes on through it.
        if (after ? stat(path.text(), &st) == 0 : lstat(path.text(), &st) == 0)
            descend(path.text());
        return;
    }

    char* component = copy_string(rest, length);
    array<char*> names;
    // An empty directory string means the current directory, but it is not put in front of the
    // names found.
    for_each_entry(*directory ? directory : ".", [&](const dirent& entry) {
        // Hidden names are given only to a component that begins with a dot itself, plain or
        // escaped.
        if (entry.d_name[0] == '.' && component[0] != '.' && !(component[0] == '\\' && component[1] == '.'))
            return;
        if (is_dot_or_dot_dot(entry.d_name) && component[0] != '.')
            return;
        if (pattern_matches(component, entry.d_name))
            names.push(copy_string(entry.d_name));
    });
    free(component);
    // The names are collected and sorted before the descent, so the results come in byte order,
    // one directory after another.
    sort_strings(names);
    for (char* name : names) {
        string_builder path;
        join(path, name, strlen(name));
        descend(path.text());
        free(name);
    }
}

void glob_field(const array<piece>& field, array<char*>& fields)
{
    char* pattern = as_pattern(field);
    array<char*> matches;
    if (pattern[0] == '/')
        glob_into("/", pattern + 1, matches);
    else
        glob_into("", pattern, matches);
    free(pattern);
    // A pattern that matches no file stays in the command as its own text, without the quotes.
    if (matches.count == 0) {
        fields.push(as_text(field));
        return;
    }
    for (char* match : matches)
        fields.push(match);
}

// Arithmetic: integers, the C operators with ?: and the assignments, and variables by name. Sums and products
// wrap at 64 bits.
class arithmetic {
public:
    explicit arithmetic(const char* text) : at_(text), text_(text) {}

    // Each parse function handles one level of precedence and calls the next tighter one for its
    // operands, from assignment down to primary. They compute while they read, so no tree is
    // built. Text left over at the end, as in `1 2`, is an error.
    long long evaluate()
    {
        const long long value = parse_assignment();
        skip();
        if (*at_)
            fail();
        return value;
    }

private:
    void skip()
    {
        while (isspace(*at_))
            ++at_;
    }
    bool take(const char* op)
    {
        // White space is consumed even if the operator does not match. The operator itself stays,
        // so the caller can try another.
        skip();
        const size_t length = strlen(op);
        if (strncmp(at_, op, length) != 0)
            return false;
        // "<" is not the start of "<=", "&" not of "&&", "+" not of "+=".
        if (length == 1 && at_[1] && strchr("=&|<>", at_[1]) && (at_[1] == '=' || at_[1] == at_[0]))
            return false;
        at_ += length;
        return true;
    }
    // An error abandons the rest: nothing more is evaluated or assigned.
    void fail() { expansion_error(text_, "arithmetic syntax error"); }
    // Skipped parts are still read for their syntax, but they must not assign, report a missing
    // variable or divide.
    bool skipping() const { return skipping_ || shell.abandoning; }

    // The length of the assignment operator at `at`, 0 if there is none.
    static size_t assignment_operator(const char* at)
    {
        for (const char* op : {"=", "*=", "/=", "%=", "+=", "-=", "<<=", ">>=", "&=", "^=", "|="}) {
            const size_t length = strlen(op);
            // `==` is a comparison, so a single `=` followed by another is not an assignment.
            if (strncmp(at, op, length) == 0 && !(length == 1 && at[1] == '='))
                return length;
        }
        return 0;
    }

    // Parentheses, unary operators, assignments and ?: recurse: each counts as a level of nesting.
    struct nesting {
        int& depth;
        // Counts up in the parser's own counter, and the destructor counts down again, so every
        // way out of a function restores it.
        explicit nesting(int& counter) : depth(++counter) {}
        ~nesting() { --depth; }
        bool too_deep() const { return depth > MAX_NESTING; }
    };
    long long too_deep()
    {
        expansion_error(text_, "expression nested too deeply");
        return 0;
    }

    // NAME op value, right to left, below every other operator.
    long long parse_assignment()
    {
        const nesting level(depth_);
        if (level.too_deep())
            return too_deep();
        skip();
        // Looks ahead without moving at_. If no assignment operator follows the name, the name is
        // read again as an ordinary operand.
        if (isalpha(*at_) || *at_ == '_') {
            const char* end = at_;
            while (isalnum(*end) || *end == '_')
                ++end;
            const char* op = end;
            while (isspace(*op))
                ++op;
            if (const size_t length = assignment_operator(op)) {
                char* name = copy_string(at_, end - at_);
                at_ = op + length;
                long long value = parse_assignment();
                // The first character of the operator selects the operation: `+` for `+=`, `<` for
                // `<<=`. The old value is read after the right side is evaluated: with x at 1, `x
                // += (x = 3)` gives 6.
                if (*op != '=')
                    value = binary(*op, variable_value(name), value);
                // `0 && (x = 1)` arrives here but must leave x as it was.
                if (!skipping()) {
                    char digits[24];
                    snprintf(digits, sizeof(digits), "%lld", value);
                    set_variable(name, digits);
                }
                free(name);
                return value;
            }
        }
        return parse_conditional();
    }

    // The side that ?: does not choose is parsed but not evaluated.
    long long parse_conditional()
    {
        const nesting level(depth_);
        if (level.too_deep())
            return too_deep();
        const long long test = parse_or();
        if (!take("?"))
            return test;
        const long long chosen = skipped_unless(test != 0, [&] { return parse_assignment(); });
        if (!take(":")) {
            fail();
            return 0;
        }
        // The last part may be another ?: by itself, so `a ? b : c ? d : e` groups to the right.
        const long long other = skipped_unless(test == 0, [&] { return parse_conditional(); });
        return test ? chosen : other;
    }

    // The right side of && and || is parsed but not evaluated when the left decides: it may not fail.
    long long parse_or()
    {
        long long value = parse_and();
        while (take("||"))
            value = skipped_unless(!value, [&] { return parse_and(); }) || value ? 1 : 0;
        return value;
    }
    long long parse_and()
    {
        long long value = parse_bit_or();
        while (take("&&"))
            value = skipped_unless(value, [&] { return parse_bit_or(); }) && value ? 1 : 0;
        return value;
    }
    template <typename Parse>
    long long skipped_unless(bool evaluated, Parse parse)
    {
        // A counter rather than a flag: a skipped part may contain others, and leaving the inner
        // one must not switch evaluation back on.
        skipping_ += !evaluated;
        const long long value = parse();
        skipping_ -= !evaluated;
        return value;
    }

    // The operators that also assign, by their first character: "<" and ">" are the shifts.
    long long binary(char op, long long left, long long right)
    {
        const auto wrapped = [](unsigned long long value) { return static_cast<long long>(value); };
        // Signed overflow is undefined in C++, unsigned arithmetic wraps, so sums, products and
        // left shifts are worked out on these.
        const unsigned long long a = left, b = right;
        switch (op) {
        case '*':
            return wrapped(a * b);
        case '+':
            return wrapped(a + b);
        case '-':
            return wrapped(a - b);
        case '<':
            // A shift by 64 or more is undefined in C++. The mask keeps the count from 0 to 63, so
            // `1 << 64` shifts by 0 and gives 1.
            return wrapped(a << (right & 63));
        case '>':
            return left >> (right & 63);
        case '&':
            return left & right;
        case '^':
            return left ^ right;
        case '|':
            return left | right;
        }
        // Only division and remainder get this far. In a skipped part variables read as 0, so a
        // zero divisor there is no error.
        if (right == 0) {
            if (!skipping())
                expansion_error(text_, "division by zero");
            return 0;
        }
        // The one quotient that does not fit wraps like the rest.
        if (right == -1)
            return op == '/' ? wrapped(-a) : 0;
        return op == '/' ? left / right : left % right;
    }

    long long parse_bit_or()
    {
        long long value = parse_bit_xor();
        // take refuses a `|` that is followed by another or by `=`, so `||` is left for parse_or.
        while (take("|"))
            value = binary('|', value, parse_bit_xor());
        return value;
    }
    long long parse_bit_xor()
    {
        long long value = parse_bit_and();
        while (take("^"))
            value = binary('^', value, parse_bit_and());
        return value;
    }
    long long parse_bit_and()
    {
        long long value = parse_equality();
        while (take("&"))
            value = binary('&', value, parse_equality());
        return value;
    }
    long long parse_equality()
    {
        long long value = parse_relation();
        for (;;) {
            if (take("=="))
                value = value == parse_relation();
            else if (take("!="))
                value = value != parse_relation();
            else
                return value;
        }
    }
    // A comparison gives 1 or 0, and a chain goes from the left: `3 > 2 > 1` compares 1 with 1 and
    // gives 0.
    long long parse_relation()
    {
        long long value = parse_shift();
        for (;;) {
            if (take("<="))
                value = value <= parse_shift();
            else if (take(">="))
                value = value >= parse_shift();
            else if (take("<"))
                value = value < parse_shift();
            else if (take(">"))
                value = value > parse_shift();
            else
                return value;
        }
    }
    long long parse_shift()
    {
        long long value = parse_sum();
        for (;;) {
            if (take("<<"))
                value = binary('<', value, parse_sum());
            else if (take(">>"))
                value = binary('>', value, parse_sum());
            else
                return value;
        }
    }
    // The loop applies each operator as soon as its right operand is read, which groups to the
    // left: `10 - 3 - 2` is 7 - 2, thus 5.
    long long parse_sum()
    {
        long long value = parse_product();
        for (;;) {
            if (take("+"))
                value = binary('+', value, parse_product());
            else if (take("-"))
                value = binary('-', value, parse_product());
            else
                return value;
        }
    }
    long long parse_product()
    {
        long long value = parse_unary();
        for (;;) {
            if (take("*"))
                value = binary('*', value, parse_unary());
            else if (take("/"))
                value = binary('/', value, parse_unary());
            else if (take("%"))
                value = binary('%', value, parse_unary());
            else
                return value;
        }
    }
    // Calls itself for the operand, so signs may be stacked: `- -3` gives 3. Each one counts as a
    // level of nesting.
    long long parse_unary()
    {
        const nesting level(depth_);
        if (level.too_deep())
            return too_deep();
        if (take("-"))
            return binary('-', 0, parse_unary());
        if (take("+"))
            return parse_unary();
        if (take("!"))
            return !parse_unary();
        if (take("~"))
            return ~parse_unary();
        return parse_primary();
    }
    long long parse_primary()
    {
        skip();
        if (take("(")) {
            // Inside brackets the grammar starts again at the top, so an assignment is allowed
            // there.
            const long long value = parse_assignment();
            if (!take(")"))
                fail();
            return value;
        }
        if (isdigit(*at_)) {
            char* end;
            // Base 0 reads the prefix as C does: `010` is 8 and `0x10` is 16.
            const long long value = strtoll(at_, &end, 0);
            at_ = end;
            return value;
        }
        if (isalpha(*at_) || *at_ == '_') {
            const char* start = at_;
            while (isalnum(*at_) || *at_ == '_')
                ++at_;
            char* name = copy_string(start, at_ - start);
            const long long value = variable_value(name);
            free(name);
            return value;
        }
        fail();
        return 0;
    }

    // A variable as a number: unset or empty is 0.
    long long variable_value(const char* name)
    {
        // A skipped part must not complain about an unset variable or one that is not a number.
        if (skipping())
            return 0;
        const char* value = variable(name);
        if (!value && shell.options.unset_is_error)
            expansion_error(name, "parameter not set");
        if (!value || !*value)
            return 0;
        char* end;
        const long long number = strtoll(value, &end, 0);
        // The whole value must be one number. A variable that holds `1+2` is an error and is not
        // evaluated as an expression.
        if (*end)
            expansion_error(value, "not a number");
        return number;
    }

    const char* at_;
    // The start of the expression, kept for the error messages while at_ moves on.
    const char* text_;
    int skipping_ = 0; // inside a side that &&, || or ?: leaves out
    int depth_ = 0;    // levels of nesting
};

long long evaluate_arithmetic(const char* text) { return arithmetic(text).evaluate(); }

} // namespace

// Adds the fields of all words to `fields` as new strings, to be freed with free_fields. One word
// may give none, one or several: an unset `$x` gives none, `""` gives one empty field, and `*.c`
// one for each match.
void expand_words(const array<const char*>& words, array<char*>& fields)
{
    for (const char* word : words) {
        array<piece> pieces;
        expander(pieces).expand(word);
        // Splitting comes before globbing, so each part of a split value is matched against files
        // by itself.
        split_fields(pieces, [&](const array<piece>& field) {
            if (has_glob(field))
                glob_field(field, fields);
            else
                fields.push(as_text(field));
        });
    }
}

void free_fields(array<char*>& fields)
{
    for (char* field : fields)
        free(field);
    // Cleared as well, so that freeing the same list again does nothing.
    fields.clear();
}

// Expands to exactly one string, without splitting or globbing, for places such as assignments and
// redirection targets. The caller frees it.
char* expand_word(const char* word)
{
    array<piece> pieces;
    expander(pieces).expand(word);
    // There are no fields here to separate, so `"$@"` with a and b becomes `a b`.
    for (piece& p : pieces)
        if (p.flags & FIELD_BREAK)
            p = {' ', QUOTED};
    return as_text(pieces);
}

// Quoted characters stay escaped in the result, so `"*"` matches only a star while an unquoted `*`
// matches any text. The caller frees it.
char* expand_pattern(const char* word)
{
    array<piece> pieces;
    expander(pieces).expand(word);
    return as_pattern(pieces);
}

char* expand_here_document(const char* body)
{
    array<piece> pieces;
    expander(pieces).expand_here(body);
    return as_text(pieces);
}

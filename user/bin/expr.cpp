// expr expression: the value of the expression, whose operators and operands are separate arguments.
// The status is 0 for a value neither null nor zero, 1 for null or zero, 2 for a bad expression, 3 when
// memory runs out.
#include "regex.h"

namespace {

constexpr int TRUE_VALUE = 0, NULL_VALUE = 1, BAD_EXPRESSION = 2, TROUBLE = 3;

char** tokens;
// The index of the next unread token. All the parse functions share it and move it only forward.
int token_count, at;

[[noreturn]] void bad(const char* why)
{
    dprintf(STDERR, "expr: %s\n", why);
    exit(BAD_EXPRESSION);
}

[[noreturn]] void out_of_memory()
{
    dprintf(STDERR, "expr: out of memory\n");
    exit(TROUBLE);
}

char* allocate(size_t size)
{
    char* block = static_cast<char*>(malloc(size));
    if (!block)
        out_of_memory();
    return block;
}

// A value is a string; numbers are strings that read as integers.
struct value {
    // Copies of a value share this text and nothing frees it, so a parse function can hand back an
    // operand as it is.
    char* text;
};

value make_number(long long number)
{
    // The longest result, -9223372036854775808, takes 20 characters and a terminator.
    char* text = allocate(24);
    snprintf(text, 24, "%lld", number);
    return {text};
}

value make_text(const char* text, size_t length)
{
    char* copy = allocate(length + 1);
    memcpy(copy, text, length);
    copy[length] = '\0';
    return {copy};
}

bool is_integer(const value& v)
{
    // One leading minus is skipped, but no plus: -5 is an integer, while +5, a lone - and the
    // empty string are not.
    const char* text = v.text + (*v.text == '-');
    if (!*text)
        return false;
    for (const char* c = text; *c; ++c)
        if (!isdigit(*c))
            return false;
    return true;
}

// False for text that is no integer, or one with more digits than 64 bits hold: that is a string.
bool as_number(const value& v, long long* number)
{
    if (!is_integer(v))
        return false;
    const bool negative = *v.text == '-';
    // Digits of a negative number are subtracted as they come, so -12 goes 0, -1, -12. Building
    // the positive number and negating it would overflow for the least number, whose magnitude
    // doesn't fit.
    long long value = 0;
    for (const char* c = v.text + negative; *c; ++c) {
        const int digit = *c - '0';
        if (__builtin_mul_overflow(value, 10, &value) ||
            __builtin_add_overflow(value, negative ? -digit : digit, &value))
            return false;
    }
    *number = value;
    return true;
}

bool is_null(const value& v)
{
    long long number;
    // The empty string, 0, -0 and 000 are all null. Digits too many for 64 bits are not, as
    // as_number fails on them.
    return !*v.text || (as_number(v, &number) && number == 0);
}

bool is(const char* op) { return at < token_count && strcmp(tokens[at], op) == 0; }

value parse_or();

// Every token but an opening parenthesis is taken as an operand here, even one spelled like an
// operator: a lone + is the string "+". Operators are recognised only by the callers, after an
// operand.
value parse_primary()
{
    if (at >= token_count)
        bad("syntax error");
    if (is("(")) {
        ++at;
        value inner = parse_or();
        if (!is(")"))
            bad("syntax error");
        ++at;
        return inner;
    }
    const char* token = tokens[at++];
    return make_text(token, strlen(token));
}

value parse_match()
{
    value left = parse_primary();
    while (is(":")) {
        ++at;
        value pattern = parse_primary();
        const char* error;
        // Matches are anchored at the start of the string.
        char* anchored = allocate(strlen(pattern.text) + 2);
        // The two extra bytes allocated are for this caret and the terminator.
        anchored[0] = '^';
        strcpy(anchored + 1, pattern.text);
        regex* compiled = regex_compile(anchored, 0, &error);
        free(anchored);
        if (!compiled && error == REGEX_OUT_OF_MEMORY)
            out_of_memory();
        if (!compiled)
            bad(error);
        regex_match groups[REGEX_GROUPS];
        const regex_result result = regex_search(compiled, left.text, strlen(left.text), 0, groups);
        if (result == regex_result::out_of_memory)
            out_of_memory();
        const bool found = result == regex_result::match;
        // The pattern, not the outcome, decides the kind of result. With a group, the result is
        // the text of the first one, or an empty string if nothing matched: for abc, a group at 1
        // to 2 gives "b". Without groups it is the end of the match, which is also its length as
        // the match starts at 0, or 0 on failure. Both failures count as null.
        if (regex_groups(compiled) > 0)
            left = found && groups[1].start >= 0
                       ? make_text(left.text + groups[1].start, groups[1].end - groups[1].start)
                       : make_text("", 0);
        else
            left = make_number(found ? groups[0].end : 0);
        regex_free(compiled);
    }
    return left;
}

long long number_operand(const value& v)
{
    long long number;
    // as_number fails for two reasons; is_integer tells them apart for the message, since digits
    // that don't fit still read as an integer.
    if (!as_number(v, &number))
        bad(is_integer(v) ? "integer too large" : "non-integer argument");
    return number;
}

value parse_product()
{
    value left = parse_match();
    while (is("*") || is("/") || is("%")) {
        const char op = tokens[at++][0];
        // The left operand is converted before the right one is parsed, so its error is reported
        // first. Conversion happens only once an operator is seen, which lets a lone operand be
        // any string.
        const long long a = number_operand(left), b = number_operand(parse_match());
        if (op != '*' && b == 0)
            bad("division by zero");
        long long result;
        if (op == '*') {
            if (__builtin_mul_overflow(a, b, &result))
                bad("integer overflow");
        } else if (b == -1) {
            // The quotient is the negation, which the least number has not; the remainder is 0.
            result = 0;
            if (op == '/' && __builtin_sub_overflow(0, a, &result))
                bad("integer overflow");
        } else {
            // Here b is neither 0 nor -1, so both operations are defined. They truncate toward
            // zero: -7 / 2 is -3 and -7 % 2 is -1.
            result = op == '/' ? a / b : a % b;
        }
        left = make_number(result);
    }
    return left;
}

value parse_sum()
{
    value left = parse_product();
    while (is("+") || is("-")) {
        const char op = tokens[at++][0];
        const long long a = number_operand(left), b = number_operand(parse_product());
        long long result;
        if (op == '+' ? __builtin_add_overflow(a, b, &result) : __builtin_sub_overflow(a, b, &result))
            bad("integer overflow");
        // The result becomes the next left operand, so 10 - 3 - 2 goes to 7 and then 5.
        left = make_number(result);
    }
    return left;
}

value parse_comparison()
{
    value left = parse_sum();
    while (is("=") || is("!=") || is("<") || is("<=") || is(">") || is(">=")) {
        // The operator is kept because parse_sum moves at past the right operand.
        const char* op = tokens[at++];
        value right = parse_sum();
        long long a, b;
        int order;
        // The comparison is numeric only if both sides are numbers: 10 < 9 is 0, but 10 < 9a
        // compares strings and is 1. Likewise 1 = 01 is 1.
        if (as_number(left, &a) && as_number(right, &b))
            order = a < b ? -1 : a > b ? 1 : 0;
        else
            order = strcmp(left.text, right.text);
        bool result;
        if (strcmp(op, "=") == 0)
            result = order == 0;
        else if (strcmp(op, "!=") == 0)
            result = order != 0;
        else if (strcmp(op, "<") == 0)
            result = order < 0;
        else if (strcmp(op, "<=") == 0)
            result = order <= 0;
        else if (strcmp(op, ">") == 0)
            result = order > 0;
        else
            result = order >= 0;
        // A chain compares this 0 or 1 with the next operand: 3 > 2 > 1 becomes 1 > 1, which is 0.
        left = make_number(result);
    }
    return left;
}

value parse_and()
{
    value left = parse_comparison();
    while (is("&")) {
        ++at;
        // The right side is evaluated even when the left is null, so 0 & 1 / 0 still ends with a
        // division by zero. If neither side is null, left stays as the result.
        value right = parse_comparison();
        if (is_null(left) || is_null(right))
            left = make_number(0);
    }
    return left;
}

// The loosest operator, and the entry point for the whole expression and for parentheses. Each
// level calls the next tighter one for its operands, so 2 + 3 * 4 multiplies first and gives 14. A
// left operand that isn't null is returned unchanged; otherwise the right one is, or 0 if both are
// null.
value parse_or()
{
    value left = parse_and();
    while (is("|")) {
        ++at;
        value right = parse_and();
        if (is_null(left))
            left = is_null(right) ? make_number(0) : right;
    }
    return left;
}

} // namespace

int main(int argc, char** argv)
{
    set_failure_status(TROUBLE);
    tokens = argv + 1;
    token_count = argc - 1;
    if (token_count > 0 && strcmp(tokens[0], "--") == 0)
        ++tokens, --token_count;
    if (token_count == 0)
        bad("syntax error");
    const value result = parse_or();
    // parse_or stops at the first token that can't continue the expression, so 1 2 leaves the 2
    // unread and is rejected here.
    if (at != token_count)
        bad("syntax error");
    put(result.text);
    put('\n');
    if (!flush_output())
        return BAD_EXPRESSION;
    return is_null(result) ? NULL_VALUE : TRUE_VALUE;
}

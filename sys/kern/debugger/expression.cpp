// Expressions, by recursive descent. The arithmetic is that of a 32-bit word, and wraps.
#include "kern/debugger/private.h"
#include "lib/string.h"

using word = uint32_t;

// The debugger may be entered with little stack to spare.
static constexpr unsigned DEEPEST_NESTING = 8;

// Declared ahead because term() comes back to this loosest level for what stands in parentheses.
static bool shift_expression(word* value, unsigned depth);

// For places where an operand must follow: an operator has been read, so its absence is an error
// and not the end of the expression.
static void require(bool parsed)
{
    if (!parsed)
        db_error("Syntax error\n");
}

// A name that is no symbol may be a number whose first digit is a letter.
static word identifier_value()
{
    // Symbols win: in radix 16 a symbol called "beef" hides the number.
    if (db_expr_t value; db_value_of_name(db_tok_string, &value))
        return value;
    word value = 0;
    for (const char* c = db_tok_string; *c; c++) {
        if (!isdigit(*c) && !(db_radix == 16 && isxdigit(*c)))
            db_error("Symbol not found\n");
        // In radix 16, "ff" gives 15 * 16 + 15 = 255.
        value = value * db_radix + digit_value(*c);
    }
    return value;
}

static bool term(word* value, unsigned depth)
{
    switch (const int token = db_read_token()) {
    case TOKEN_NUMBER:
        *value = db_tok_number;
        return true;
    case TOKEN_IDENTIFIER:
        *value = identifier_value();
        return true;
    case '.':
        *value = db_dot;
        return true;
    case '+':
        *value = db_next;
        return true;
    case TOKEN_DOT_DOT:
        *value = db_prev;
        return true;
    case '"':
        *value = db_last_addr;
        return true;
    case '$': {
        db_expr_t variable;
        db_get_variable(&variable);
        *value = variable;
        return true;
    }
    case '(':
        require(shift_expression(value, depth + 1) && db_accept(')'));
        return true;
    default:
        // Put back for the caller: a search without a mask still finds the comma before its count.
        db_unread_token(token);
        return false;
    }
}

static bool unary(word* value, unsigned depth)
{
    // Parentheses and prefix operators both come through here one level deeper, so this one check
    // bounds the recursion. Eight levels pass, the ninth is refused.
    if (depth > DEEPEST_NESTING)
        db_error("Expression too deep\n");
    if (db_accept('-')) {
        require(unary(value, depth + 1));
        *value = -*value;
    } else if (db_accept('*')) {
        require(unary(value, depth + 1));
        *value = db_get_value(*value, sizeof(word), false);
    } else {
        return term(value, depth);
    }
    return true;
}

static word quotient(word left, word right)
{
    if (right == 0)
        db_error("Divide by 0\n");
    // Signed, rounding toward zero: -7 / 2 is -3. The 64-bit dividend lets 0x80000000 / -1 wrap
    // back to 0x80000000 where a 32-bit division would overflow.
    return int64_t{int32_t(left)} / int32_t(right);
}

static bool multiplicative(word* value, unsigned depth)
{
    if (!unary(value, depth))
        return false;
    int op;
    // '#' rounds up to a multiple: 10 # 8 is (10 + 7) / 8 * 8 = 16. The remainder takes the left
    // side's sign: -7 % 4 is -3.
    while ((op = db_read_token()) == '*' || op == '/' || op == '%' || op == '#') {
        word right;
        // A term, not a unary: a negative right operand needs parentheses, as in 6 * (-2).
        require(term(&right, depth));
        if (op == '*')
            *value *= right;
        else if (op == '/')
            *value = quotient(*value, right);
        else if (op == '%')
            *value -= quotient(*value, right) * right;
        else
            *value = quotient(*value + right - 1, right) * right;
    }
    // The token that ended the loop belongs to an outer level or to the command.
    db_unread_token(op);
    return true;
}

static bool additive(word* value, unsigned depth)
{
    if (!multiplicative(value, depth))
        return false;
    int op;
    // After an operand '+' adds; where an operand is due, term() reads it as db_next.
    while ((op = db_read_token()) == '+' || op == '-') {
        word right;
        require(multiplicative(&right, depth));
        *value += op == '+' ? right : -right;
    }
    db_unread_token(op);
    return true;
}

static bool shift_expression(word* value, unsigned depth)
{
    if (!additive(value, depth))
        return false;
    int op;
    while ((op = db_read_token()) == TOKEN_SHIFT_LEFT || op == TOKEN_SHIFT_RIGHT) {
        word amount;
        // Sums bind tighter than shifts: 1 << 2 + 1 is 8.
        require(additive(&amount, depth));
        // Refused because the reduction modulo 32 would turn -1 into 31. Large amounts do get
        // reduced: 33 shifts by 1.
        if (int32_t(amount) < 0)
            db_error("Negative shift amount\n");
        *value = op == TOKEN_SHIFT_LEFT ? *value << amount % 32 : *value >> amount % 32;
    }
    db_unread_token(op);
    return true;
}

bool db_expression(db_expr_t* value)
{
    word result;
    // On false `value` is untouched, so a caller can preset a default.
    if (!shift_expression(&result, 0))
        return false;
    *value = result;
    return true;
}

db_expr_t db_require_expression(const char* complaint)
{
    db_expr_t value;
    if (!db_expression(&value))
        db_error(complaint);
    return value;
}

/*
 * Splits the current command line into tokens, with room for one token pushed back. The line is
 * not copied: db_set_line() keeps pointers into the caller's buffer, which must stay valid while
 * tokens are read. A number or identifier leaves its value in a global that the next such token
 * overwrites.
 */
#include "kern/debugger/private.h"
#include "lib/string.h"

char db_tok_string[DB_LINE_MAX];
db_expr_t db_tok_number;

static const char* db_lp;
static const char* db_endlp;
static int db_look_token;

void db_set_line(const char* start, const char* end)
{
    db_lp = start;
    db_endlp = end;
    db_look_token = TOKEN_NONE;
}

// A token pushed back is not reflected in the position, so restoring it through db_set_line()
// loses that token.
void db_get_line(const char** position, const char** end)
{
    *position = db_lp;
    *end = db_endlp;
}

void db_flush_lex() { db_set_line(db_endlp, db_endlp); }

// Past its end, the line reads as newlines.
static int peek() { return db_lp < db_endlp ? uint8_t(*db_lp) : '\n'; }

static int take()
{
    const int c = peek();
    db_lp += db_lp < db_endlp;
    return c;
}

static bool take_if(int wanted) { return peek() == wanted && take(); }

static int read_number(int first)
{
    unsigned radix = db_radix;
    if (const int prefix = tolower(peek());
        first == '0' && (prefix == 'o' || prefix == 't' || prefix == 'x')) {
        radix = prefix == 'o' ? 8 : prefix == 't' ? 10 : 16;
        take();
    }
    // For "0x1f" the value goes from 0 to 1, then 1 * 16 + 15 = 31; overflow wraps.
    unsigned value = first - '0';
    while (digit_value(peek()) < min(radix, 16u))
        value = value * radix + digit_value(take());
    if (isalnum(peek()) || peek() == '_')
        db_error("Bad character in number\n");
    db_tok_number = value;
    return TOKEN_NUMBER;
}

static int read_identifier()
{
    size_t length = 0;
    while (isalnum(peek()) || peek() == '_' || peek() == ':' || peek() == '\\') {
        // A backslash takes the next character literally: a\+b reads as "a+b".
        if (take_if('\\') && peek() == '\n')
            db_error("Bad escape\n");
        if (length == sizeof(db_tok_string) - 1)
            db_error("String too long\n");
        db_tok_string[length++] = take();
    }
    db_tok_string[length] = '\0';
    return TOKEN_IDENTIFIER;
}

int db_read_token()
{
    if (db_look_token != TOKEN_NONE)
        return std::exchange(db_look_token, TOKEN_NONE);
    // A newline must stop this loop: it is not printable, and at the end of the line take() no
    // longer advances.
    while (peek() != '\n' && (peek() == ' ' || !isprint(peek())))
        take();
    if (isalpha(peek()) || peek() == '_' || peek() == '\\')
        return read_identifier();

    const int c = take();
    if (isdigit(c))
        return read_number(c);
    if (c == '.' && take_if('.'))
        return TOKEN_DOT_DOT;
    if ((c == '<' || c == '>') && take_if(c))
        return c == '<' ? TOKEN_SHIFT_LEFT : TOKEN_SHIFT_RIGHT;
    // strchr() would also match a NUL, but the loop above has skipped those. A lone < or > is
    // refused.
    if (strchr("\n+-.*/=()%#,\"$!", c))
        return c;
    db_printf("Bad character\n");
    // Later reads then give TOKEN_EOL.
    db_flush_lex();
    return TOKEN_BAD;
}

void db_unread_token(int token) { db_look_token = token; }

bool db_accept(int wanted)
{
    const int token = db_read_token();
    if (token != wanted)
        db_unread_token(token);
    return token == wanted;
}

void db_skip_to_eol()
{
    while (db_read_token() != TOKEN_EOL)
        continue;
}

void db_expect_eol()
{
    if (db_read_token() != TOKEN_EOL)
        db_error("?\n");
}

// The parser: tokens by the rules of the shell's grammar, and a tree by recursive descent.
#include "shell.h"

// Turns shell text into a tree of nodes by recursive descent with one token of lookahead. Words
// are copied as written, quotes and substitutions included, so the tree does not depend on the
// text it came from. The first error is latched: from then on the scanner stands still, the
// grammar methods unwind, and what they had built is freed from flat lists rather than through the
// tree. Text that merely ends too early is marked incomplete, so that a caller can add a line and
// parse again. A finished tree belongs to the caller, who releases it with one of the two
// functions at the end.
char* copy_string(const char* text, size_t length)
{
    char* copy = static_cast<char*>(malloc(length + 1));
    if (!copy)
        die("sh: out of memory");
    memcpy(copy, text, length);
    copy[length] = '\0';
    return copy;
}

// Hands the buffer over with its terminator; the caller releases it with free(). An empty builder
// gives an allocated empty string, not null.
char* string_builder::take()
{
    bytes.push('\0');
    return bytes.release();
}

namespace {

enum class token_kind : uint8_t { word, newline, op, end };

// The order matters: is_redirection() tests for the range from here_strip to output, so a
// redirection operator belongs inside it and any other outside.
enum class op : uint8_t {
    none,
    and_if,
    or_if,
    double_semicolon,
    semicolon,
    ampersand,
    pipe,
    open_paren,
    close_paren,
    here_strip,
    here,
    read_write,
    dup_input,
    input,
    append,
    dup_output,
    clobber,
    output,
};

// Longest first, so that a prefix never hides a longer operator.
constexpr struct {
    const char* text;
    op code;
} operators[] = {
    {"&&", op::and_if},     {"||", op::or_if},      {";;", op::double_semicolon}, {"<<-", op::here_strip},
    {"<<", op::here},       {"<>", op::read_write}, {"<&", op::dup_input},        {">>", op::append},
    {">&", op::dup_output}, {">|", op::clobber},    {";", op::semicolon},         {"&", op::ampersand},
    {"|", op::pipe},        {"(", op::open_paren},  {")", op::close_paren},       {"<", op::input},
    {">", op::output},
};

// A default token is an end token, which is what next() leaves when it meets the end of the text.
struct token {
    token_kind kind = token_kind::end;
    op code = op::none;
    const char* text = nullptr; // a word, as written
    // -1 when there were none, which leaves the descriptor to the operator's default.
    int io_number = -1;         // the digits before a redirection operator
    unsigned line = 0;
    // Points into the source text, before any io_number digits; parse_pipeline() cuts a pipeline's
    // text out between two of these.
    const char* start = nullptr;
};

// A here-document whose operator has been parsed but whose body, which starts after the next
// newline, has not been read.
struct pending_here_document {
    redirect* target;
    char* delimiter;
    bool strip_tabs;
};

// The test of c itself is needed because strchr() also finds the terminating zero of its string,
// which would make the end of the text a metacharacter.
bool is_metacharacter(char c) { return c == ' ' || c == '\t' || c == '\n' || (c && strchr(";&|<>()", c)); }
bool is_redirection(op code) { return code >= op::here_strip && code <= op::output; }

// The grammar methods share a convention: each starts with its first token in current_ and leaves
// there the first token it did not use. They may return null or a half-built node after an error,
// so error_ decides whether a result counts.
class parser {
public:
    parser(const char* text, unsigned first_line) : at_(text), line_(first_line) {}
    parser(const parser&) = delete;
    parser& operator=(const parser&) = delete;
    ~parser()
    {
        for (const pending_here_document& pending : pending_)
            free(pending.delimiter);
    }

    // The first complete command from where the parser stands: a list up to the newline that ends it, with
    // the here-documents that follow that line. Null at the end of the text, or after a syntax error.
    node* parse_complete_command()
    {
        // Loads the first token. On a later call current_ still holds the newline that ended the
        // command before, and at_ is already past it, so nothing is skipped.
        next();
        skip_newlines();
        if (error_ || current_.kind == token_kind::end)
            return nullptr;
        node* list = parse_list(true);
        // The list stopped at something that cannot continue it, such as a stray ")" or "done".
        if (!error_ && current_.kind != token_kind::end && current_.kind != token_kind::newline)
            unexpected();
        // The text ended on the line of the << itself, so no newline token came to read the body.
        // This counts as incomplete, and more lines may follow.
        if (!error_ && pending_.count != 0)
            fail_at_end("here-document");
        return error_ ? nullptr : list;
    }

    program parse_program()
    {
        node* body = nullptr;
        // Commands are chained to the left: a, b and c on three lines give sequence(sequence(a,
        // b), c), the shape free_nodes() walks without recursion.
        while (node* command = parse_complete_command())
            body = body ? binary(node_kind::sequence, body, command) : command;
        return result(body);
    }

    // After an error, what was built is freed: the shell parses an unfinished command on its standard input
    // again with each line that is added to it.
    program result(node* body)
    {
        if (error_)
            free_what_was_made();
        return {error_ ? nullptr : body, error_, error_line_, incomplete_};
    }

    // Where the next command starts.
    const char* rest() const { return at_; }
    unsigned line() const { return line_; }

private:
    // Tokens.

    void skip_blanks()
    {
        // A # starts a comment just here, between tokens, so a#b stays one word. The newline after
        // a comment is left to become a token, as it may end the command.
        for (;;) {
            if (*at_ == ' ' || *at_ == '\t')
                ++at_;
            else if (at_[0] == '\\' && at_[1] == '\n')
                at_ += 2, ++line_;
            else if (*at_ == '#') {
                while (*at_ && *at_ != '\n')
                    ++at_;
            } else
                return;
        }
    }

    void next()
    {
        // After an error the token stays as it is, so a loop that waits for a different token must
        // test error_ as well or it would not end.
        if (error_)
            return;
        skip_blanks();
        current_ = token{.line = line_, .start = at_};
        // at_ stays on the terminating zero, so further calls give the end token again.
        if (!*at_)
            return;
        if (*at_ == '\n') {
            ++at_, ++line_;
            current_.kind = token_kind::newline;
            // The bodies start right after this newline and must be taken before another token is
            // read, or they would be parsed as commands.
            read_here_documents();
            return;
        }

        // Digits count as a descriptor just when < or > follows directly: in "2>f" the 2 is an
        // io_number, while in "2 >f" at_ does not move and the 2 is scanned as a word.
        const char* digits = at_;
        while (isdigit(*digits))
            ++digits;
        if (digits != at_ && (*digits == '<' || *digits == '>')) {
            current_.io_number = static_cast<int>(number_of(at_, digits));
            at_ = digits;
        }
        for (const auto& known : operators) {
            const size_t length = strlen(known.text);
            if (strncmp(at_, known.text, length) == 0) {
                at_ += length;
                current_.kind = token_kind::op;
                current_.code = known.code;
                return;
            }
        }
        // The word has at least one character: blanks, newlines and the end are dealt with above,
        // and every other metacharacter starts an operator in the table.
        current_.kind = token_kind::word;
        current_.text = scan_word();
    }

    static long number_of(const char* from, const char* to)
    {
        // Stops once the value reaches 1000, so a long run of digits cannot overflow: 99999 gives
        // 9999.
        long value = 0;
        for (; from != to && value < 1000; ++from)
            value = 10 * value + digit_value(*from);
        return value;
    }

    // A word runs to an unquoted metacharacter; quotes and substitutions are taken whole.
    const char* scan_word()
    {
        const char* start = at_;
        while (*at_ && !is_metacharacter(*at_) && !error_)
            scan_unit();
        // Copied and kept even when the scan failed, so that result() frees it with the rest.
        return kept(copy_string(start, at_ - start));
    }

    void scan_unit()
    {
        switch (*at_) {
        case '\\':
            if (at_[1] == '\n')
                ++line_;
            // A backslash takes the next character with it, whatever that is; at the end of the
            // text it stands alone, so that at_ does not pass the terminating zero.
            at_ += at_[1] ? 2 : 1;
            return;
        case '\'':
            scan_until_quote('\'');
            return;
        case '"':
            scan_double_quoted();
            return;
        case '`':
            scan_back_quoted();
            return;
        case '$':
            scan_dollar();
            return;
        default:
            ++at_;
        }
    }

    void scan_until_quote(char quote)
    {
        // Starts on the opening quote and ends after the closing one. A backslash has no meaning
        // in between.
        for (++at_; *at_ != quote; ++at_) {
            if (!*at_)
                return fail_at_end("quote");
            line_ += *at_ == '\n';
        }
        ++at_;
    }

    void scan_double_quoted()
    {
        for (++at_; *at_ != '"' && !error_;) {
            if (!*at_)
                return fail_at_end("quote");
            // Taking both characters keeps \" from closing the string. A backslash at the very end
            // goes to the last branch, and the next round reports the missing quote.
            if (*at_ == '\\' && at_[1])
                line_ += at_[1] == '\n', at_ += 2;
            else if (*at_ == '`')
                scan_back_quoted();
            else if (*at_ == '$')
                scan_dollar();
            else
                line_ += *at_++ == '\n';
        }
        if (*at_ == '"') // not after an error inside, which leaves at_ on the end of the text
            ++at_;
    }

    void scan_back_quoted()
    {
        for (++at_; *at_ != '`'; ++at_) {
            if (!*at_)
                return fail_at_end("`");
            // Steps over an escaped character, so that \` does not end the substitution; the line
            // count below then looks at the escaped character.
            if (*at_ == '\\' && at_[1])
                ++at_;
            line_ += *at_ == '\n';
        }
        ++at_;
    }

    // $( ) and ${ } nest, with quotes inside; $(( )) balances the same way.
    void scan_dollar()
    {
        ++at_;
        // For $name just the $ is taken here; the name follows as ordinary characters of the word.
        if (*at_ != '(' && *at_ != '{')
            return;
        const char open = *at_, close = open == '(' ? ')' : '}';
        int depth = 0;
        // The first round stands on the opening bracket and raises depth to 1, hence the test at
        // the end. In $((1+2)) depth goes 1, 2, 1, 0.
        do {
            if (!*at_)
                return fail_at_end(open == '(' ? ")" : "}");
            // Inside ${ } a single quote is an ordinary character, so ${x:-it's} ends at its
            // brace.
            if (*at_ == '\'' && open == '(')
                scan_until_quote('\'');
            else if (*at_ == '"')
                scan_double_quoted();
            else if (*at_ == '`')
                scan_back_quoted();
            else if (*at_ == '\\' && at_[1])
                at_ += 2;
            else if (*at_ == '$' && (at_[1] == '(' || at_[1] == '{') && at_[1] != open)
                scan_dollar();
            else {
                depth += (*at_ == open) - (*at_ == close);
                line_ += *at_++ == '\n';
            }
        } while (depth > 0 && !error_);
    }

    void read_here_documents()
    {
        // In the order of the operators: after "cat <<A <<B" the body for A comes first.
        for (const pending_here_document& pending : pending_) {
            string_builder body;
            for (;;) {
                if (!*at_)
                    return fail_at_end("here-document");
                const char* start = at_;
                while (*at_ && *at_ != '\n')
                    ++at_;
                const char* text = start;
                // With <<- the tabs go before the comparison, so the delimiter line may be
                // indented too.
                if (pending.strip_tabs)
                    while (*text == '\t')
                        ++text;
                const size_t length = at_ - text;
                // False on a last line without a newline, which may still be the delimiter.
                const bool ended = *at_ == '\n';
                at_ += ended;
                ++line_;
                // The lengths must agree as well: with the delimiter EOF, strncmp() alone over the
                // two characters of a line "EO" would report a match.
                if (length == strlen(pending.delimiter) && strncmp(text, pending.delimiter, length) == 0)
                    break;
                body.put(text, length);
                if (ended)
                    body.put('\n');
            }
            pending.target->target = kept(body.take());
            free(pending.delimiter);
        }
        pending_.clear();
    }

    // The grammar.

    bool is_word(const char* reserved) const
    {
        // Compares the word as written, so a quoted 'if' is not reserved. A word is reserved just
        // where the grammar asks, which is why "echo if" prints if.
        return current_.kind == token_kind::word && strcmp(current_.text, reserved) == 0;
    }
    bool is_op(op code) const { return current_.kind == token_kind::op && current_.code == code; }

    void skip_newlines()
    {
        while (current_.kind == token_kind::newline && !error_)
            next();
    }

    void expect_word(const char* reserved)
    {
        if (is_word(reserved))
            next();
        else
            expected(reserved);
    }

    // The node takes the line of the current token, so a caller that wants the line where a
    // construct starts calls this before next().
    node* make(node_kind kind)
    {
        node* made = static_cast<node*>(calloc(1, sizeof(node)));
        if (!made)
            die("sh: out of memory");
        // The memory comes from calloc() but the node is constructed in place; to release one, run
        // its destructor and then free().
        new (made) node{};
        // Listed at once, so that a node not yet attached to the tree is freed after an error too.
        nodes_.push(made);
        made->kind = kind;
        made->line = current_.line;
        return made;
    }

    node* binary(node_kind kind, node* left, node* right)
    {
        node* made = make(kind);
        made->left = left;
        made->right = right;
        return made;
    }

    // list: and-or lists separated by ; and &, up to a newline (at the top) or a closing word.
    node* parse_list(bool top)
    {
        // For "a; b & c" the result is sequence(sequence(a, background(b)), c): the & applies to
        // the and-or list before it, not to the whole list.
        node* list = nullptr;
        for (;;) {
            node* item = parse_and_or();
            if (error_)
                return nullptr;
            bool separated = is_op(op::semicolon) || is_op(op::ampersand);
            if (is_op(op::ampersand)) {
                node* background = make(node_kind::background);
                background->left = item;
                item = background;
            }
            if (separated)
                next();
            list = list ? binary(node_kind::sequence, list, item) : item;
            // Inside a compound command a newline separates like a semicolon. At the top it ends
            // the list and stays in current_, so that this command can run before the next is
            // parsed.
            if (!top && current_.kind == token_kind::newline) {
                skip_newlines();
                separated = true;
            }
            // A separator may also end the list, as in "a;" or before "done".
            if (!separated || !starts_command())
                return list;
        }
    }

    // A compound list: newlines allowed before and between; at least one command.
    node* parse_compound_list()
    {
        // An empty body is an error: "if then" fails on the word then.
        skip_newlines();
        if (!starts_command()) {
            unexpected();
            return nullptr;
        }
        return parse_list(false);
    }

    // A redirection alone counts as a command, as in "> file". The closing words count as none,
    // which is how a list inside a compound command finds its end.
    bool starts_command() const
    {
        if (current_.kind == token_kind::end || current_.kind == token_kind::newline)
            return false;
        if (current_.kind == token_kind::op)
            return is_op(op::open_paren) || is_redirection(current_.code);
        for (const char* closing : {"then", "else", "elif", "fi", "do", "done", "esac", "}"}) {
            if (is_word(closing))
                return false;
        }
        return true;
    }

    node* parse_and_or()
    {
        node* left = parse_pipeline();
        // Both operators have the same precedence and group to the left: "a || b && c" is
        // and(or(a, b), c).
        while (!error_ && (is_op(op::and_if) || is_op(op::or_if))) {
            const node_kind kind = is_op(op::and_if) ? node_kind::and_list : node_kind::or_list;
            next();
            // The right side may be on a later line. If the text ends after the &&,
            // parse_pipeline() meets the end token and the result is incomplete.
            skip_newlines();
            left = binary(kind, left, parse_pipeline());
        }
        return left;
    }

    node* parse_pipeline()
    {
        // Taken before the "!" is skipped, so the kept text includes it.
        const char* start = current_.start;
        const bool negated = is_word("!");
        if (negated)
            next();
        node* pipeline = make(node_kind::pipeline);
        do {
            // From the second round on, current_ is the | that kept the loop going.
            if (pipeline->commands.count)
                next(), skip_newlines();
            pipeline->commands.push(parse_command());
        } while (!error_ && is_op(op::pipe));
        // Runs up to the token after the pipeline, less the space before it: "ls | wc ; x" gives
        // "ls | wc". A single command gets a pipeline node and a text as well.
        pipeline->text = kept(copy_string(start, trimmed_length(start, current_.start)));

        if (!negated)
            return pipeline;
        node* negation = make(node_kind::negation);
        negation->left = pipeline;
        return negation;
    }

    static size_t trimmed_length(const char* start, const char* end)
    {
        while (end > start && isspace(end[-1]))
            --end;
        return end - start;
    }

    node* parse_command()
    {
        // Subshells, groups, loops and function bodies come back through here for the commands
        // inside them, so this bounds the recursion they cause. The count goes down again on
        // return, so commands side by side do not add up.
        if (depth_ == MAX_NESTING) {
            fail("commands nested too deeply");
            return nullptr;
        }
        ++depth_;
        node* command = parse_unbounded_command();
        --depth_;
        return command;
    }

    node* parse_unbounded_command()
    {
        if (error_)
            return nullptr;
        node* command = nullptr;
        // The reserved words are tried before starts_command(), which is true for them as well and
        // would make "if" the name of a simple command.
        if (is_op(op::open_paren)) {
            next();
            command = make(node_kind::subshell);
            command->left = parse_compound_list();
            expect_op(op::close_paren, ")");
        } else if (is_word("{")) {
            next();
            command = make(node_kind::group);
            command->left = parse_compound_list();
            expect_word("}");
        } else if (is_word("if")) {
            command = parse_if();
        } else if (is_word("while") || is_word("until")) {
            // The kind is chosen before next() replaces the word.
            command = make(is_word("while") ? node_kind::while_loop : node_kind::until_loop);
            next();
            command->left = parse_compound_list();
            command->right = parse_do_group();
        } else if (is_word("for")) {
            command = parse_for();
        } else if (is_word("case")) {
            command = parse_case();
        } else if (starts_command()) {
            // Returns past parse_redirections() because a simple command collects its redirections
            // among its words.
            return parse_simple();
        } else {
            unexpected();
            return nullptr;
        }
        parse_redirections(command);
        return command;
    }

    void expect_op(op code, const char* text)
    {
        if (is_op(code))
            next();
        else
            expected(text);
    }

    node* parse_if()
    {
        // Called on "if" and again on "elif". In "if a; then b; elif c; then d; fi" the second
        // call builds an if clause for c and d, which becomes the otherwise of the first.
        node* clause = make(node_kind::if_clause);
        next();
        clause->left = parse_compound_list();
        expect_word("then");
        clause->right = parse_compound_list();
        // After an error the parser stays on the word it failed at, which may be this elif.
        if (!error_ && is_word("elif")) {
            clause->otherwise = parse_if();
            return clause; // the inner clause took the fi
        }
        if (is_word("else")) {
            next();
            clause->otherwise = parse_compound_list();
        }
        expect_word("fi");
        return clause;
    }

    node* parse_do_group()
    {
        // Reached on the newline when "do" is on its own line; a semicolon before it has been
        // taken by the caller or its list.
        skip_newlines();
        expect_word("do");
        node* body = parse_compound_list();
        expect_word("done");
        return body;
    }

    node* parse_for()
    {
        node* loop = make(node_kind::for_loop);
        next();
        // The half-built loop may be returned, since nodes_ lists it and the error makes result()
        // free it.
        if (current_.kind != token_kind::word || !is_name(current_.text))
            return expected("a name"), loop;
        loop->name = current_.text;
        next();
        skip_newlines();
        if (is_word("in")) {
            // Tells "for x in; do", a list with no words, from "for x; do", where no list was
            // written.
            loop->words_given = true;
            // After an error next() stays on the word it failed in.
            for (next(); current_.kind == token_kind::word && !error_; next())
                loop->words.push(current_.text);
            if (is_op(op::semicolon))
                next();
            else if (current_.kind != token_kind::newline)
                return expected("do"), loop;
        } else if (is_op(op::semicolon)) {
            next();
        }
        loop->right = parse_do_group();
        return loop;
    }

    node* parse_case()
    {
        node* clause = make(node_kind::case_clause);
        next();
        if (current_.kind != token_kind::word)
            return expected("a word"), clause;
        clause->name = current_.text;
        next();
        skip_newlines();
        expect_word("in");
        skip_newlines();
        // Points at the link to fill next, so the items stay in the order written, the order in
        // which they are chained through next.
        case_item** tail = &clause->items;
        while (!error_ && !is_word("esac")) {
            case_item* item = static_cast<case_item*>(calloc(1, sizeof(case_item)));
            if (!item)
                die("sh: out of memory");
            new (item) case_item{};
            items_.push(item);
            // The opening parenthesis before the patterns is optional.
            if (is_op(op::open_paren))
                next();
            for (;;) {
                if (current_.kind != token_kind::word)
                    return expected("a pattern"), clause;
                // One item may have several patterns: "a|b)" gives two.
                item->patterns.push(current_.text);
                next();
                if (!is_op(op::pipe))
                    break;
                next();
            }
            expect_op(op::close_paren, ")");
            skip_newlines();
            // An item may be empty: for "a) ;;" the body stays null.
            if (!is_op(op::double_semicolon) && !is_word("esac"))
                item->body = parse_list(false);
            *tail = item;
            tail = &item->next;
            // The last item may go without ;; if esac follows.
            if (is_op(op::double_semicolon)) {
                next();
                skip_newlines();
            } else if (!is_word("esac")) {
                expected("esac");
            }
        }
        expect_word("esac");
        return clause;
    }

    node* parse_simple()
    {
        node* command = make(node_kind::simple);
        for (;;) {
            if (current_.kind == token_kind::op && is_redirection(current_.code)) {
                parse_redirection(command);
            } else if (current_.kind == token_kind::word) {
                const char* equals = strchr(current_.text, '=');
                // Assignments count just before the first word: "A=1 cmd B=2" gives one
                // assignment, A=1, and the words cmd and B=2. "=x" and "1a=b" are words, as no
                // name stands before the equals sign.
                if (command->words.count == 0 && equals && equals != current_.text &&
                    is_name(current_.text, equals - current_.text))
                    command->assignments.push(current_.text);
                else
                    command->words.push(current_.text);
                next();
                // A name followed by ( is a function definition, provided that nothing else came
                // before it in the command.
                if (command->words.count == 1 && command->assignments.count == 0 && !command->redirects &&
                    is_op(op::open_paren))
                    return parse_function(command->words[0]);
            } else {
                break;
            }
            // next() no longer moves after an error, so the same word would be pushed without end.
            if (error_)
                break;
        }
        return command;
    }

    node* parse_function(const char* name)
    {
        if (!is_name(name)) {
            fail("bad function name");
            return nullptr;
        }
        next();
        // The parentheses must be empty; the body may start on a later line.
        expect_op(op::close_paren, ")");
        skip_newlines();
        node* function = make(node_kind::function);
        function->name = name;
        // Redirections after the body, as in "f() { a; } >log", are taken by this call and belong
        // to the body. A simple command is refused as a body.
        function->left = parse_command();
        if (function->left && function->left->kind == node_kind::simple)
            unexpected();
        return function;
    }

    void parse_redirections(node* command)
    {
        while (!error_ && current_.kind == token_kind::op && is_redirection(current_.code))
            parse_redirection(command);
    }

    void parse_redirection(node* command)
    {
        // Saved first, because next() overwrites current_ with the target word.
        const op code = current_.code;
        const int io_number = current_.io_number;
        next();
        if (current_.kind != token_kind::word)
            return expected("a file name");

        redirect* added = static_cast<redirect*>(calloc(1, sizeof(redirect)));
        if (!added)
            die("sh: out of memory");
        // Kept as a plain block, since a redirection is released with free() alone.
        kept(added);
        static constexpr struct {
            op code;
            redirect_kind kind;
            int fd;
        } kinds[] = {
            {op::input, redirect_kind::input, STDIN},
            {op::output, redirect_kind::output, STDOUT},
            {op::clobber, redirect_kind::output, STDOUT},
            {op::append, redirect_kind::append, STDOUT},
            {op::read_write, redirect_kind::read_write, STDIN},
            {op::dup_input, redirect_kind::dup_input, STDIN},
            {op::dup_output, redirect_kind::dup_output, STDOUT},
            {op::here, redirect_kind::here, STDIN},
            {op::here_strip, redirect_kind::here, STDIN},
        };
        for (const auto& kind : kinds) {
            if (kind.code == code) {
                added->kind = kind.kind;
                // "2>f" gives descriptor 2, while ">f" takes the table's default, STDOUT.
                added->fd = io_number >= 0 ? io_number : kind.fd;
            }
        }
        added->target = current_.text;
        // Must come before next(): if the following token is the newline, next() reads the bodies
        // at once and this one has to be in the queue by then.
        if (added->kind == redirect_kind::here)
            add_here_document(added, code == op::here_strip);
        next();

        // Added at the end, as the order counts: ">f 2>&1" and "2>&1 >f" send the errors to
        // different places.
        redirect** tail = &command->redirects;
        while (*tail)
            tail = &(*tail)->next;
        *tail = added;
    }

    void add_here_document(redirect* target, bool strip_tabs)
    {
        string_builder delimiter;
        bool quoted = false;
        // Removes the quoting from the delimiter. Any of it turns expansion of the body off: <<E
        // and <<'E' both end at a line E, but just the first has expand_body set.
        for (const char* c = target->target; *c; ++c) {
            if (*c == '\'' || *c == '"') {
                quoted = true;
            } else if (*c == '\\' && c[1]) {
                quoted = true;
                delimiter.put(*++c);
            } else {
                delimiter.put(*c);
            }
        }
        target->expand_body = !quoted;
        target->target = "";
        pending_.push({target, delimiter.take(), strip_tabs});
    }

    // Errors.

    void fail(const char* error)
    {
        // The first error is kept, as later ones tend to follow from it. Before the first token
        // current_.line is 0 and line_ stands in.
        if (!error_) {
            error_ = error;
            error_line_ = current_.line ? current_.line : line_;
        }
    }

    void fail_at_end(const char* what)
    {
        // Static, because the program result carries the pointer and its reader prints it after
        // the parser is gone. The next such failure overwrites it.
        static char message[64];
        snprintf(message, sizeof(message), "end of file inside a %s", what);
        incomplete_ = true;
        error_line_ = line_;
        error_ = error_ ?: message;
    }

    void unexpected()
    {
        // Running out of text is not a wrong token: it makes the result incomplete, so that
        // run_standard_input() asks for another line.
        if (current_.kind == token_kind::end)
            return fail_at_end("command");
        static char message[80];
        snprintf(message, sizeof(message), "unexpected %s", describe(current_));
        fail(message);
    }

    void expected(const char* what)
    {
        if (current_.kind == token_kind::end)
            return fail_at_end(what);
        static char message[96];
        snprintf(message, sizeof(message), "unexpected %s (expecting %s)", describe(current_), what);
        fail(message);
    }

    static const char* describe(const token& found)
    {
        // Holds the text until the next call. Of a long word 40 characters are shown, which with
        // the quotes and the terminator makes 43 of the 48. Callers turn an end token away first,
        // as it has no description here.
        static char text[48];
        if (found.kind == token_kind::newline)
            return "newline";
        if (found.kind == token_kind::word)
            snprintf(text, sizeof(text), "\"%.40s\"", found.text);
        else
            for (const auto& known : operators)
                if (known.code == found.code)
                    snprintf(text, sizeof(text), "\"%s\"", known.text);
        return text;
    }

    // Every block the tree is made of, so that a text with an error leaves nothing behind.
    template <typename T>
    T* kept(T* block)
    {
        blocks_.push(block);
        return block;
    }

    // Goes through the lists instead of the tree, since after an error some nodes hang on nothing.
    // Words need no walk of their own: the nodes hold just pointers to blocks listed in blocks_.
    void free_what_was_made()
    {
        for (node* made : nodes_) {
            made->~node();
            free(made);
        }
        for (case_item* item : items_) {
            item->~case_item();
            free(item);
        }
        for (void* block : blocks_)
            free(block);
        nodes_.clear();
        items_.clear();
        blocks_.clear();
    }

    // The first character after current_.
    const char* at_;
    // The line of at_, which may be past that of current_: after a newline token it is already the
    // next line.
    unsigned line_;
    token current_;
    array<pending_here_document> pending_;
    // Null until something fails; then a literal or one of the static buffers, so it is not freed.
    const char* error_ = nullptr;
    unsigned error_line_ = 0;
    // Set when the text ended too early, in which case error_ is set as well.
    bool incomplete_ = false;
    int depth_ = 0; // of parse_command
    array<node*> nodes_;
    array<case_item*> items_;
    array<void*> blocks_; // words, texts and redirections
};

} // namespace

program parse(const char* text, unsigned first_line) { return parser(text, first_line).parse_program(); }

// Parses one command and moves at and line past it, so that the caller can run it before the rest
// is parsed. A null body without an error means that the text is finished.
program parse_next(const char*& at, unsigned& line)
{
    parser reader(at, line);
    node* command = reader.parse_complete_command();
    at = reader.rest();
    line = reader.line();
    return reader.result(command);
}

static void free_words(const array<const char*>& words)
{
    for (const char* word : words)
        free(const_cast<char*>(word));
}

// With keep_functions a function node is left allocated with everything below it, so a definition
// can outlive the command line that made it. A null tree is accepted.
static void free_nodes(node* tree, bool keep_functions)
{
    // A long list is a chain of sequences down its left side: walked rather than recursed into, so that a
    // line of many thousand commands does not run the stack out.
    while (tree && tree->kind == node_kind::sequence) {
        free_nodes(tree->right, keep_functions);
        node* left = tree->left;
        tree->~node();
        free(tree);
        tree = left;
    }
    if (!tree || (keep_functions && tree->kind == node_kind::function))
        return;
    for (redirect* r = tree->redirects; r;) {
        // A here-document's target is a constant empty word until its body has been read.
        if (r->target && *r->target)
            free(const_cast<char*>(r->target));
        // Moves r on to the next redirection before the old one is freed.
        free(std::exchange(r, r->next));
    }
    // Not every node has a text or a name; free() ignores the null.
    free(const_cast<char*>(tree->text));
    free(const_cast<char*>(tree->name));
    free_words(tree->assignments);
    free_words(tree->words);
    for (node* command : tree->commands)
        free_nodes(command, keep_functions);
    free_nodes(tree->left, keep_functions);
    free_nodes(tree->right, keep_functions);
    free_nodes(tree->otherwise, keep_functions);
    for (case_item* item = tree->items; item;) {
        free_words(item->patterns);
        free_nodes(item->body, keep_functions);
        // Read before the item is freed.
        case_item* next = item->next;
        item->~case_item();
        free(item);
        item = next;
    }
    tree->~node();
    free(tree);
}

// For a tree that has been run: functions defined in it stay.
void free_tree(node* tree) { free_nodes(tree, true); }

// Frees the functions too, so nothing may still refer to one in this tree.
void discard_tree(node* tree) { free_nodes(tree, false); }

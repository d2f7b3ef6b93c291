#include "shell.h"

namespace {

class parser {
public:
    parser(const char*& line, pipeline& parsed) : at_(line), parsed_(parsed) {}

    // Null, or what is wrong.
    const char* parse()
    {
        zero(parsed_);
        do {
            if (parsed_.command_count == MAX_COMMANDS)
                return "too many commands";
            parse_command(parsed_.commands[parsed_.command_count++]);
        } while (!error_ && !looking_at("||") && consume("|"));

        parsed_.next = consume("&&")   ? connector::and_then
                       : consume("||") ? connector::or_else
                       : consume("&")  ? connector::background
                                       : connector::sequence;
        if (parsed_.next == connector::sequence)
            consume(";");

        for (size_t i = 0; parsed_.command_count > 1 && i < parsed_.command_count; ++i) {
            if (parsed_.commands[i].word_count == 0)
                fail("a pipe needs a command on each side");
        }
        return error_;
    }

private:
    void parse_command(command& parsed)
    {
        for (skip_blanks(); !error_ && !strchr("|&;", *at_); skip_blanks()) {
            if (is_arrow(at_[isdigit(*at_)]))
                parse_redirection(parsed);
            else if (parsed.word_count < MAX_WORDS)
                parsed.words[parsed.word_count++] = parse_word();
            else
                fail("too many words");
        }
    }

    void parse_redirection(command& parsed)
    {
        if (parsed.redirection_count == MAX_REDIRECTIONS)
            return fail("too many redirections");

        redirection& added = parsed.redirections[parsed.redirection_count++];
        added.fd = isdigit(*at_) ? digit_value(*at_++) : *at_ == '<' ? STDIN : STDOUT;
        if (consume(">>"))
            added.open_flags = O_WRONLY | O_CREAT | O_APPEND;
        else
            added.open_flags = *at_++ == '<' ? O_RDONLY : O_WRONLY | O_CREAT | O_TRUNC;
        added.duplicates = consume("&");

        skip_blanks();
        if (ends_word(*at_))
            return fail("a redirection needs a target");
        added.target = parse_word();
    }

    const char* parse_word()
    {
        const char* word = parsed_.text + used_;
        for (char quote = '\0'; !error_ && (quote || !ends_word(*at_));) {
            if (!*at_)
                fail("unterminated quote");
            else if (quote ? *at_ == quote : *at_ == '\'' || *at_ == '"')
                quote ^= *at_++;
            else if (quote == '\'')
                put(*at_++);
            else
                parse_character(quote);
        }
        put('\0');
        return word;
    }

    void parse_character(bool quoted)
    {
        if (consume("$?"))
            put_number(shell.last_status);
        else if (consume("$!"))
            put_number(shell.last_background);
        else if (consume("$$"))
            put_number(getpid());
        else if (*at_ == '\\' && at_[1] && (!quoted || strchr("\"\\$", at_[1])))
            put(*++at_), ++at_;
        else
            put(*at_++);
    }

    void put_number(int number)
    {
        char digits[12];
        snprintf(digits, sizeof(digits), "%d", number);
        for (const char* digit = digits; *digit; ++digit)
            put(*digit);
    }

    void put(char character)
    {
        if (used_ == sizeof(parsed_.text))
            return fail("line too long");
        parsed_.text[used_++] = character;
    }

    void skip_blanks()
    {
        while (isspace(*at_))
            ++at_;
        if (*at_ == '#')
            at_ += strlen(at_);
    }

    static bool is_arrow(char c) { return c == '<' || c == '>'; }
    static bool ends_word(char c) { return isspace(c) || strchr("|&;<>", c); }
    bool looking_at(const char* token) const { return strncmp(at_, token, strlen(token)) == 0; }
    void fail(const char* error) { error_ = error_ ?: error; }

    bool consume(const char* token)
    {
        const bool found = looking_at(token);
        if (found)
            at_ += strlen(token);
        return found;
    }

    const char*& at_;
    pipeline& parsed_;
    size_t used_ = 0;
    const char* error_ = nullptr;
};

} // namespace

bool parse_pipeline(const char** line, pipeline* parsed)
{
    const char* error = parser(*line, *parsed).parse();
    if (error)
        dprintf(STDERR, "sh: syntax error: %s\n", error);
    return !error;
}

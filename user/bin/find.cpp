// find path... [expression]: walks the trees and evaluates the expression for each file. Primaries -name,
// -type, -newer, -size, -perm, -exec (with ; or +), -print, -prune and -depth; operators ! -a -o and ( ).
#include "directory.h"

namespace {

enum class kind : uint8_t {
    name,
    type,
    newer,
    size,
    perm,
    exec,
    print,
    prune,
    truth,
    negation,
    conjunction,
    disjunction
};

// The paths that an -exec ... {} + has gathered.
struct batch {
    // Each path is an owned copy, freed by run_batch; the array itself is kept for the next batch.
    char** paths = nullptr;
    int count = 0, capacity = 0;
    size_t cost = 0; // of the paths, as exec counts it
};

// A node of the expression tree, where what decides which of the other fields count. Negation uses
// only left; conjunction and disjunction use both children.
struct expression {
    kind what;
    const char* text = nullptr; // name pattern, type letter
    long long number = 0;       // size
    int sign = 0;               // -1 less than, 0 exactly, 1 more than
    bool in_bytes = false;      // size with a c suffix
    mode_t mode = 0;            // perm
    bool at_least = false;      // perm with a leading -
    timespec time{};            // newer
    // Points into the program's own arguments, so it is neither copied nor freed.
    char** command = nullptr;   // exec, with its {} in place
    int command_length = 0;
    bool batched = false; // exec ... {} +
    batch pending;        // of a batched exec: each has its own command
    expression* next_batched = nullptr;
    expression *left = nullptr, *right = nullptr;
};

constexpr int COMMAND_NOT_FOUND = 127;

expression* batched_execs; // the expression's -exec ... {} +, in their order
// The address of the link that the next batched -exec fills, which appends without walking the
// list.
expression** batched_tail = &batched_execs;

char** tokens;
int token_count, at;
// Both are set while parsing, not while evaluating. An -exec or -print therefore turns off the
// implicit printing even for files on which it is never reached, and -depth changes the whole walk
// wherever it stands.
bool printed_by_action, depth_first;

[[noreturn]] void bad(const char* why, const char* what)
{
    dprintf(STDERR, "find: %s%s%s\n", why, what ? ": " : "", what ? what : "");
    exit(1);
}

expression* make(kind what)
{
    // The zero bytes from calloc stand in for the field initializers, which don't run here. A
    // field that needs another starting value must be set explicitly.
    auto* made = static_cast<expression*>(calloc(1, sizeof(expression)));
    made->what = what;
    return made;
}

const char* argument_of(const char* primary)
{
    if (at >= token_count)
        bad("missing argument", primary);
    // The next token is taken whatever it looks like, so -name -print looks for files named
    // -print.
    return tokens[at++];
}

expression* parse_or();

expression* parse_primary()
{
    if (at >= token_count)
        bad("expression expected", nullptr);
    const char* token = tokens[at++];
    if (strcmp(token, "(") == 0) {
        expression* inner = parse_or();
        if (at >= token_count || strcmp(tokens[at], ")") != 0)
            bad("missing )", nullptr);
        ++at;
        return inner;
    }
    if (strcmp(token, "!") == 0) {
        expression* negation = make(kind::negation);
        // The recursion takes a single primary, so ! -name a -type f negates only the name test.
        negation->left = parse_primary();
        return negation;
    }
    if (strcmp(token, "-name") == 0) {
        expression* e = make(kind::name);
        e->text = argument_of(token);
        return e;
    }
    if (strcmp(token, "-type") == 0) {
        expression* e = make(kind::type);
        e->text = argument_of(token);
        if (!strchr("bcdflps", e->text[0]) || e->text[1])
            bad("unknown type", e->text);
        return e;
    }
    if (strcmp(token, "-newer") == 0) {
        expression* e = make(kind::newer);
        const char* reference = argument_of(token);
        struct stat st;
        // The reference time is read once, before the walk. stat follows a symbolic link, while
        // visit uses lstat for the files it compares.
        if (stat(reference, &st) != 0)
            die(reference);
        e->time = st.st_mtim;
        return e;
    }
    if (strcmp(token, "-size") == 0) {
        expression* e = make(kind::size);
        const char* text = argument_of(token);
        // The sign is stripped before strtoll, which would otherwise read -10 as a negative size.
        // So +10 becomes sign 1 and number 10, and -10 becomes sign -1 and number 10.
        e->sign = *text == '+' ? 1 : *text == '-' ? -1 : 0;
        if (e->sign)
            ++text;
        char* end;
        e->number = strtoll(text, &end, 10);
        e->in_bytes = *end == 'c';
        if (end == text || (*end && strcmp(end, "c") != 0))
            bad("bad size", text);
        return e;
    }
    if (strcmp(token, "-perm") == 0) {
        expression* e = make(kind::perm);
        const char* text = argument_of(token);
        e->at_least = *text == '-';
        // The mode is built on a template of no bits, which the umask does not limit as it limits chmod's.
        const mode_t mask = umask(0);
        const bool parsed = parse_mode(text + e->at_least, 0, false, &e->mode);
        // The old mask must come back, even after a failed parse, since commands started by -exec
        // inherit it.
        umask(mask);
        if (!parsed)
            bad("bad mode", text);
        return e;
    }
    if (strcmp(token, "-exec") == 0) {
        expression* e = make(kind::exec);
        e->command = tokens + at;
        // A + closes the command only straight after {}; elsewhere it is an ordinary argument, as
        // in -exec expr 1 + 2 ;.
        while (at < token_count && strcmp(tokens[at], ";") != 0 &&
               !(strcmp(tokens[at], "+") == 0 && at > 0 && strcmp(tokens[at - 1], "{}") == 0))
            ++at;
        if (at >= token_count)
            bad("-exec needs ; or +", nullptr);
        e->batched = strcmp(tokens[at], "+") == 0;
        if (e->batched) {
            *batched_tail = e;
            batched_tail = &e->next_batched;
        }
        // The closing ; or + is not counted, but the {} before a + is: rm -f {} + has length 3.
        e->command_length = static_cast<int>(tokens + at - e->command);
        ++at;
        if (e->command_length == 0)
            bad("-exec needs a command", nullptr);
        printed_by_action = true;
        return e;
    }
    if (strcmp(token, "-print") == 0) {
        printed_by_action = true;
        return make(kind::print);
    }
    if (strcmp(token, "-prune") == 0)
        return make(kind::prune);
    if (strcmp(token, "-depth") == 0) {
        depth_first = true;
        return make(kind::truth);
    }
    bad("unknown primary", token);
}

// Whatever is not a closing parenthesis or -o continues a conjunction. That includes -a, which
// parse_and then skips, so writing -a or leaving it out builds the same tree.
bool starts_primary()
{
    return at < token_count && strcmp(tokens[at], ")") != 0 && strcmp(tokens[at], "-o") != 0;
}

expression* parse_and()
{
    expression* left = parse_primary();
    while (starts_primary()) {
        if (strcmp(tokens[at], "-a") == 0)
            ++at;
        expression* both = make(kind::conjunction);
        both->left = left;
        both->right = parse_primary();
        left = both;
    }
    return left;
}

// -o binds loosest: -name a -o -name b -print groups the -print with the second name only.
expression* parse_or()
{
    expression* left = parse_and();
    while (at < token_count && strcmp(tokens[at], "-o") == 0) {
        ++at;
        expression* either = make(kind::disjunction);
        either->left = left;
        either->right = parse_and();
        left = either;
    }
    return left;
}

// Runs a command and waits; true if it exited with 0.
bool run(char** argv)
{
    // Pending output is written before the fork, so that it comes ahead of the command's own and
    // the child doesn't hold a copy of it.
    flush_output();
    const pid_t pid = fork();
    if (pid == 0) {
        execvp(argv[0], argv);
        warn(argv[0]);
        // _exit ends the child without the exit processing inherited from the parent. The status
        // isn't 0, so run reports a command that couldn't be started as false.
        _exit(COMMAND_NOT_FOUND);
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) < 0)
        return false;
    // A command ended by a signal counts as failed, whatever its status bits hold.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool batch_failed;

void run_batch(expression* e)
{
    batch& pending = e->pending;
    if (pending.count == 0)
        return;
    // For rm -f {} + with paths a and b this is 2, and the command becomes rm -f a b. The {}
    // itself is dropped, and calloc's extra slot supplies the closing null.
    const int before = e->command_length - 1; // the words before {}
    char** argv = static_cast<char**>(calloc(before + pending.count + 1, sizeof(char*)));
    memcpy(argv, e->command, before * sizeof(char*));
    memcpy(argv + before, pending.paths, pending.count * sizeof(char*));
    // Unlike -exec ... ;, which is a test, a batch that fails makes find's status.
    batch_failed |= !run(argv);
    for (int i = 0; i < pending.count; ++i)
        free(pending.paths[i]);
    free(argv);
    // The capacity is left alone, as the array is still allocated and will be refilled.
    pending.count = 0;
    pending.cost = 0;
}

// A batch runs on reaching this many paths, even if exec has room for more.
constexpr int BATCH_LIMIT = 256;

// Whether one more path keeps the batch's command line within what exec takes.
bool batch_has_room(const expression* e, const char* path)
{
    // The room is worked out on the first call and reused for every later path.
    static const size_t room = exec_argument_room();
    size_t used = e->pending.cost + exec_cost(path);
    for (int i = 0; i < e->command_length - 1; ++i)
        used += exec_cost(e->command[i]);
    return used <= room;
}

bool evaluate(expression* e, const char* path, const struct stat& st, bool* prune)
{
    switch (e->what) {
    case kind::name:
        return pattern_matches(e->text, base_name(path));
    case kind::type: {
        static constexpr struct {
            char letter;
            mode_t type;
        } types[] = {{'b', S_IFBLK}, {'c', S_IFCHR}, {'d', S_IFDIR}, {'f', S_IFREG},
                     {'l', S_IFLNK}, {'p', S_IFIFO}, {'s', S_IFSOCK}};
        for (const auto& t : types)
            if (t.letter == e->text[0])
                return (st.st_mode & S_IFMT) == t.type;
        return false;
    }
    case kind::newer:
        // Nanoseconds count only when the seconds are equal, and a file with exactly the reference
        // time is not newer.
        return st.st_mtim.tv_sec > e->time.tv_sec ||
               (st.st_mtim.tv_sec == e->time.tv_sec && st.st_mtim.tv_nsec > e->time.tv_nsec);
    case kind::size: {
        // Without the c suffix, sizes are in blocks of 512 bytes, rounded up: 1 byte is 1 block
        // and 513 bytes are 2. So -size -1 accepts only empty files.
        const long long size = e->in_bytes ? st.st_size : (st.st_size + 511) / 512;
        return e->sign > 0 ? size > e->number : e->sign < 0 ? size < e->number : size == e->number;
    }
    case kind::perm: {
        const mode_t mode = st.st_mode & 07777;
        // With a leading -, the bits asked for must all be set and others may be: mode 0755 passes
        // -644 but not a plain 644. The mask keeps the set-id and sticky bits in the comparison.
        return e->at_least ? (mode & e->mode) == e->mode : mode == e->mode;
    }
    case kind::exec: {
        if (e->batched) {
            batch& pending = e->pending;
            // A full batch runs first and this path starts the next one. An empty batch takes the
            // path without the check, since running it would free no room.
            if (pending.count > 0 && !batch_has_room(e, path))
                run_batch(e);
            if (pending.count == pending.capacity) {
                pending.capacity = pending.capacity ? 2 * pending.capacity : 64;
                pending.paths = static_cast<char**>(realloc(pending.paths, pending.capacity * sizeof(char*)));
            }
            // The path must be copied, because it may lie in the buffer of a visit that returns
            // before the batch runs.
            pending.paths[pending.count++] = strcpy(static_cast<char*>(malloc(strlen(path) + 1)), path);
            pending.cost += exec_cost(path);
            if (pending.count == BATCH_LIMIT)
                run_batch(e);
            // The command may not have run yet, so the primaries that follow it in a conjunction
            // go on as if it had succeeded.
            return true;
        }
        char** argv = static_cast<char**>(calloc(e->command_length + 1, sizeof(char*)));
        // Holds only the words allocated below. The other slots stay null, so the cleanup frees
        // nothing that belongs to the program's arguments.
        char** replaced = static_cast<char**>(calloc(e->command_length, sizeof(char*)));
        for (int i = 0; i < e->command_length; ++i) {
            const char* word = e->command[i];
            const char* braces = strstr(word, "{}");
            if (!braces) {
                argv[i] = const_cast<char*>(word);
                continue;
            }
            // Every {} in the word stands for the path.
            size_t length = 0;
            // The first pass measures the word and the second fills it. For a{}b and the path x/y
            // the length is 1 + 3 + 1 = 5.
            for (const char* c = word; *c;)
                length += strncmp(c, "{}", 2) == 0 ? (c += 2, strlen(path)) : (++c, 1);
            char* text = static_cast<char*>(malloc(length + 1));
            char* out = text;
            for (const char* c = word; *c;) {
                if (strncmp(c, "{}", 2) == 0) {
                    strcpy(out, path);
                    out += strlen(path);
                    c += 2;
                } else {
                    *out++ = *c++;
                }
            }
            *out = '\0';
            argv[i] = replaced[i] = text;
        }
        const bool ok = run(argv);
        for (int i = 0; i < e->command_length; ++i)
            free(replaced[i]);
        free(replaced);
        free(argv);
        return ok;
    }
    case kind::print:
        put(path);
        put('\n');
        return true;
    case kind::prune:
        *prune = true;
        return true;
    case kind::truth:
        return true;
    case kind::negation:
        // Only the truth value is inverted; a prune flag set inside the operand stays set.
        return !evaluate(e->left, path, st, prune);
    case kind::conjunction:
        // Evaluation stops at the first false side here, and at the first true side of a
        // disjunction. Actions rely on this: in -name x -prune -o -print, the -print is not
        // reached for x.
        return evaluate(e->left, path, st, prune) && evaluate(e->right, path, st, prune);
    case kind::disjunction:
        return evaluate(e->left, path, st, prune) || evaluate(e->right, path, st, prune);
    }
    return false;
}

expression* whole;

void visit(const char* path, const walk_step* above = nullptr)
{
    struct stat st;
    // lstat describes a symbolic link itself, so a link to a directory fails the S_ISDIR test
    // below and is not entered.
    if (lstat(path, &st) != 0)
        return warn(path);
    bool prune = false;
    auto apply = [&] {
        // The implicit print, used when the expression has no -print or -exec. The whole
        // expression is evaluated either way, for its actions and for prune.
        if (evaluate(whole, path, st, &prune) && !printed_by_action) {
            put(path);
            put('\n');
        }
    };
    // Evaluation must come before the descent for prune to have an effect. With -depth it comes
    // after the contents, too late to keep the walk out.
    if (!depth_first)
        apply();
    if (S_ISDIR(st.st_mode) && !(prune && !depth_first) && !walks_round(above, path, st)) {
        // Each active visit keeps its device and inode on the stack, linked to its parent's. The
        // chain gives walks_round the directories above and is valid because the parents outlive
        // the recursion.
        const walk_step here{st.st_dev, st.st_ino, above};
        if (!for_each_entry(path, [&](const dirent& entry) {
                // These two entries would lead back to this directory and its parent.
                if (is_dot_or_dot_dot(entry.d_name))
                    return;
                char child[PATH_MAX];
                // An entry for which no child path could be built is passed over, and the walk
                // goes on with the next.
                if (child_path(child, path, entry.d_name))
                    visit(child, &here);
            }))
            warn(path);
    }
    if (depth_first)
        apply();
}

} // namespace

int main(int argc, char** argv)
{
    int first_expression = 1;
    // Paths end at the first argument that starts with - or is exactly ( or !. At least one path
    // is required.
    while (first_expression < argc && argv[first_expression][0] != '-' &&
           strcmp(argv[first_expression], "(") != 0 && strcmp(argv[first_expression], "!") != 0)
        ++first_expression;
    if (first_expression == 1)
        usage("path... [expression]");
    tokens = argv + first_expression;
    token_count = argc - first_expression;
    // With no expression, a node that is true for every file makes apply print everything.
    whole = token_count ? parse_or() : make(kind::truth);
    // A leftover token, such as an unmatched closing parenthesis, stops the program before
    // anything is visited.
    if (at != token_count)
        bad("unexpected", tokens[at]);
    for (int i = 1; i < first_expression; ++i)
        visit(argv[i]);
    // Paths still gathered after the last visit run here. This has to come before batch_failed is
    // read, since these commands can set it too.
    for (expression* e = batched_execs; e; e = e->next_batched)
        run_batch(e);
    return flush_output() && !batch_failed ? exit_status() : 1;
}

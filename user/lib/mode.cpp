// File modes and owners given by name.
#include "runtime.h"

namespace {

// The nine permission bits plus setuid, setgid and sticky; parse_mode() refuses an octal value
// above this.
constexpr mode_t ALL_PERMISSIONS = 07777;
// The sticky bit belongs to none of these three, so a clause reaches it only through `a` or with
// no class given: "+t" sets it, "o+t" changes nothing.
constexpr mode_t USER_BITS = S_ISUID | S_IRWXU, GROUP_BITS = S_ISGID | S_IRWXG, OTHER_BITS = S_IRWXO;

// One clause of a symbolic mode: who, then operators each with their permissions.
const char* apply_clause(const char* at, mode_t* mode, bool directory, mode_t mask, bool* ok)
{
    mode_t who = 0;
    // strchr() also finds the terminating NUL, hence the test of *at first; without it the scan
    // would run past the end of the text.
    for (; *at && strchr("ugoa", *at); ++at)
        who |= *at == 'u' ? USER_BITS : *at == 'g' ? GROUP_BITS : *at == 'o' ? OTHER_BITS : ALL_PERMISSIONS;
    const bool who_given = who != 0;
    if (!who_given)
        who = ALL_PERMISSIONS;
    if (!*at || !strchr("+-=", *at)) {
        *ok = false;
        return at;
    }
    // Several operators may follow one class list, each working on the mode the one before it
    // left: "u=r+w" first cuts the user down to r, then adds w.
    while (*at && strchr("+-=", *at)) {
        const char op = *at++;
        mode_t permissions = 0;
        for (; *at && strchr("rwxXstugo", *at); ++at) {
            switch (*at) {
            case 'r':
                permissions |= S_IRUSR | S_IRGRP | S_IROTH;
                break;
            case 'w':
                permissions |= S_IWUSR | S_IWGRP | S_IWOTH;
                break;
            case 'x':
                permissions |= S_IXUSR | S_IXGRP | S_IXOTH;
                break;
            case 'X':
                // This looks at the mode as changed so far. On a plain file "a+X" leaves 0644
                // alone but turns 0744 into 0755.
                if (directory || (*mode & (S_IXUSR | S_IXGRP | S_IXOTH)))
                    permissions |= S_IXUSR | S_IXGRP | S_IXOTH;
                break;
            case 's':
                permissions |= S_ISUID | S_ISGID;
                break;
            case 't':
                permissions |= S_ISVTX;
                break;
            default: {
                // A copy of another class's permissions.
                const int shift = *at == 'u' ? 6 : *at == 'g' ? 3 : 0;
                // For "g=u" on 0750 the user's 7 is spread to 0777, of which `who` keeps 070,
                // giving 0770.
                const mode_t bits = (*mode >> shift) & 7;
                permissions |= bits << 6 | bits << 3 | bits;
            }
            }
        }
        // The letters above set bits for all classes, and `who` narrows them. With no class given
        // the umask also applies: "+w" on 0444 under umask 022 adds only 0200, giving 0644.
        mode_t affected = permissions & who;
        if (!who_given)
            affected &= ~mask;
        if (op == '+') {
            *mode |= affected;
        } else if (op == '-') {
            *mode &= ~affected;
        } else {
            // The umask limits what is added, not what is cleared: "=r" on 0666 under umask 077
            // leaves 0400. The sticky bit survives unless the clause names it.
            const mode_t cleared = who_given ? who & ~S_ISVTX : ALL_PERMISSIONS & ~S_ISVTX;
            *mode = (*mode & ~cleared) | affected;
        }
    }
    return at;
}

// The numeric field of a line of /etc/passwd or /etc/group whose first field is `name`.
bool lookup(const char* file, const char* name, unsigned* id)
{
    const int fd = open(file, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    line_reader lines(fd);
    size_t length;
    const size_t name_length = strlen(name);
    bool found = false;
    for (const char* line; !found && (line = lines.next(&length));) {
        // The length test comes first so that line[name_length] lies within the line; the colon
        // keeps "ro" from matching "root:".
        if (length <= name_length || strncmp(line, name, name_length) != 0 || line[name_length] != ':')
            continue;
        // name:password:id:...
        const char* field =
            static_cast<const char*>(memchr(line + name_length + 1, ':', length - name_length - 1));
        if (field && isdigit(field[1])) {
            *id = static_cast<unsigned>(strtoul(field + 1, nullptr, 10));
            found = true;
        }
    }
    close(fd);
    return found;
}

bool numeric_id(const char* text, unsigned* id)
{
    // strtoul() would also take leading blanks and a sign, so the first character must be a digit.
    if (!isdigit(*text))
        return false;
    char* end;
    *id = static_cast<unsigned>(strtoul(text, &end, 10));
    return *end == '\0';
}

} // namespace

bool parse_mode(const char* text, mode_t old, bool directory, mode_t* result)
{
    if (isdigit(*text)) {
        char* end;
        // An octal mode is absolute, so `old` plays no part. "789" fails because the conversion
        // stops at its first digit.
        const unsigned long value = strtoul(text, &end, 8);
        if (*end || value > ALL_PERMISSIONS)
            return false;
        *result = static_cast<mode_t>(value);
        return true;
    }
    // The mask can be read only by setting it, so it is put back at once.
    const mode_t mask = umask(0);
    umask(mask);
    mode_t mode = old & ALL_PERMISSIONS;
    bool ok = true;
    for (const char* at = text; ok;) {
        // A clause ends at the first character it cannot use. Only a comma leads on to another
        // clause, and a trailing comma fails on the empty clause after it.
        at = apply_clause(at, &mode, directory, mask, &ok);
        if (!*at)
            break;
        if (*at != ',')
            ok = false;
        ++at;
    }
    *result = mode;
    return ok;
}

bool user_id(const char* name, uid_t* id)
{
    unsigned value;
    // The name is looked up first, so an account whose name is all digits wins over the number.
    if (!lookup("/etc/passwd", name, &value) && !numeric_id(name, &value))
        return false;
    *id = value;
    return true;
}

bool group_id(const char* name, gid_t* id)
{
    unsigned value;
    if (!lookup("/etc/group", name, &value) && !numeric_id(name, &value))
        return false;
    *id = value;
    return true;
}

// The first field of the line of `file` whose third field is `id`.
static const char* name_by_id(const char* file, unsigned id)
{
    // One buffer serves user_name() and group_name(), so a later successful call to either
    // overwrites the earlier result.
    static char name[64];
    const int fd = open(file, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return nullptr;
    line_reader lines(fd);
    size_t length;
    const char* found = nullptr;
    for (const char* line; !found && (line = lines.next(&length));) {
        const char* first = static_cast<const char*>(memchr(line, ':', length));
        const char* second =
            first ? static_cast<const char*>(memchr(first + 1, ':', line + length - first - 1)) : nullptr;
        if (!second || !isdigit(second[1]) || strtoul(second + 1, nullptr, 10) != id)
            continue;
        const size_t name_length = min(static_cast<size_t>(first - line), sizeof(name) - 1);
        memcpy(name, line, name_length);
        name[name_length] = '\0';
        found = name;
    }
    close(fd);
    return found;
}

const char* user_name(uid_t id) { return name_by_id("/etc/passwd", id); }
const char* group_name(gid_t id) { return name_by_id("/etc/group", id); }

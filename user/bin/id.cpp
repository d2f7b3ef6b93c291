// id [-G | -g | -u [-nr]]: the real and effective user and group, and the supplementary groups.
#include "abi/ucred.h"
#include "runtime.h"

// Prints the caller's ids, either one short form chosen by an option or the full listing, which
// this helper builds from label=number parts with the name in brackets when there is one. The
// short forms go through the lambda in main instead, which prints a bare number or name.
static void show(const char* label, unsigned id, const char* name)
{
    put_format("%s=%u", label, id);
    if (name)
        put_format("(%s)", name);
}

int main(int argc, char** argv)
{
    bool groups_only = false, group_only = false, user_only = false, names = false, real = false;
    for (int option; (option = getopt(argc, argv, "Ggunr")) != -1;) {
        switch (option) {
        case 'G':
            groups_only = true;
            break;
        case 'g':
            group_only = true;
            break;
        case 'u':
            user_only = true;
            break;
        case 'n':
            names = true;
            break;
        case 'r':
            real = true;
            break;
        default:
            usage("[-G | -g | -u [-nr]]");
        }
    }
    // Names and real ids belong to one of the short forms; the full listing shows both already.
    const int forms = groups_only + group_only + user_only;
    // The sum counts the forms given: "id -gu" makes 2 and "id -n" makes 0 with names set, and
    // both are refused.
    if (forms > 1 || ((names || real) && forms == 0) || argc != optind)
        usage("[-G | -g | -u [-nr]]");
    // Only the short forms use these two; -r switches them from the effective to the real id.
    const uid_t user = real ? getuid() : geteuid();
    const gid_t group = real ? getgid() : getegid();
    gid_t groups[NGROUPS];
    const int group_count = getgroups(NGROUPS, groups);

    // An id without a name is shown as its number even with -n, so no group drops out of the list.
    auto one = [&](unsigned id, const char* name) {
        if (names && name)
            put(name);
        else
            put_format("%u", id);
    };
    if (user_only) {
        one(user, user_name(user));
    } else if (group_only) {
        one(group, group_name(group));
    } else if (groups_only) {
        one(group, group_name(group));
        // The group already printed is skipped here. If getgroups fails, its -1 keeps the loop
        // from running.
        for (int i = 0; i < group_count; ++i)
            if (groups[i] != group)
                put(' '), one(groups[i], group_name(groups[i]));
    } else {
        show("uid", getuid(), user_name(getuid()));
        put(' ');
        show("gid", getgid(), group_name(getgid()));
        // The effective ids appear only where they differ from the real ones, as in a set-user-ID
        // program.
        if (geteuid() != getuid())
            put(' '), show("euid", geteuid(), user_name(geteuid()));
        if (getegid() != getgid())
            put(' '), show("egid", getegid(), group_name(getegid()));
        // The groups, the effective one first, each once.
        put(" groups=");
        put_format("%u", getegid());
        if (const char* name = group_name(getegid()))
            put_format("(%s)", name);
        for (int i = 0; i < group_count; ++i) {
            if (groups[i] == getegid())
                continue;
            put_format(",%u", groups[i]);
            if (const char* name = group_name(groups[i]))
                put_format("(%s)", name);
        }
    }
    put('\n');
    return flush_output() ? 0 : 1;
}

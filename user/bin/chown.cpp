// chown [-hR] owner[:group] file... | chgrp [-hR] group file...: one program under two names. A link named
// as an operand has what it leads to changed, unless -h or -R asks for the link itself; a link inside a tree
// is changed itself and not followed.
#include "directory.h"

static uid_t new_owner = static_cast<uid_t>(-1);
static gid_t new_group = static_cast<gid_t>(-1);

static void change(const char* path, bool recursive, bool follow = false, const walk_step* above = nullptr)
{
    if ((follow ? chown : lchown)(path, new_owner, new_group) != 0)
        warn(path);
    struct stat st;
    if (!recursive || lstat(path, &st) != 0 || !S_ISDIR(st.st_mode) || walks_round(above, path, st))
        return;
    const walk_step here{st.st_dev, st.st_ino, above};
    if (!for_each_entry(path, [&](const dirent& entry) {
            if (is_dot_or_dot_dot(entry.d_name))
                return;
            char child[PATH_MAX];
            if (child_path(child, path, entry.d_name))
                change(child, true, false, &here);
        }))
        warn(path);
}

int main(int argc, char** argv)
{
    const bool group_only = strcmp(program_name(), "chgrp") == 0;
    const char* arguments = group_only ? "[-hR] group file..." : "[-hR] owner[:group] file...";
    bool recursive = false, links_themselves = false;
    take_options(argc, argv, "hR", {&links_themselves, &recursive}, arguments);
    if (argc - optind < 2)
        usage(arguments);
    char* spec = argv[optind];
    char* group = group_only ? spec : strchr(spec, ':');
    if (!group_only && group)
        *group++ = '\0';
    if (!group_only && !user_id(spec, &new_owner)) {
        dprintf(STDERR, "%s: %s: no such user\n", program_name(), spec);
        return 1;
    }
    if (group && *group && !group_id(group, &new_group)) {
        dprintf(STDERR, "%s: %s: no such group\n", program_name(), group);
        return 1;
    }
    for (int i = optind + 1; i < argc; ++i)
        change(argv[i], recursive, !recursive && !links_themselves);
    return exit_status();
}

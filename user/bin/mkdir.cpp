// mkdir [-p] [-m mode] directory...: with -p, the missing parents too, and no complaint if it exists.
#include "runtime.h"

// False, with errno set, on an error; *made tells whether the directory is a new one.
static bool make(char* path, mode_t mode, bool parents, bool* made)
{
    *made = false;
    if (!parents)
        return *made = mkdir(path, mode) == 0;
    // Each missing parent with the default mode, allowing its owner to go on below it.
    for (char* slash = path + 1; (slash = strchr(slash, '/')); ++slash) {
        *slash = '\0';
        struct stat st;
        const bool ok = stat(path, &st) == 0 || mkdir(path, ACCESSPERMS) == 0 || errno == EEXIST;
        *slash = '/';
        if (!ok)
            return false;
    }
    struct stat st;
    if (mkdir(path, mode) == 0)
        return *made = true;
    return errno == EEXIST && stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

int main(int argc, char** argv)
{
    bool parents = false;
    const char* mode_text = nullptr;
    take_options(argc, argv, "pm:", {&parents, &mode_text}, "[-p] [-m mode] directory...");
    if (optind == argc)
        usage("[-p] [-m mode] directory...");
    mode_t mode = ACCESSPERMS;
    if (mode_text && !parse_mode(mode_text, ACCESSPERMS, true, &mode)) {
        dprintf(STDERR, "mkdir: bad mode: %s\n", mode_text);
        return 1;
    }
    for (int i = optind; i < argc; ++i) {
        bool made;
        if (!make(argv[i], mode, parents, &made))
            warn(argv[i]);
        // The umask does not apply to an explicit mode; a directory that was there already keeps its own.
        else if (made && mode_text && chmod(argv[i], mode) != 0)
            warn(argv[i]);
    }
    return exit_status();
}

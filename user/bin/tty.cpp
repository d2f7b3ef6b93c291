// tty [-s]: the name of the terminal on the standard input; status 1 if it is none.
#include "directory.h"

static constexpr int NOT_A_TERMINAL = 1, TROUBLE = 2;

int main(int argc, char** argv)
{
    bool silent = false;
    for (int option; (option = getopt(argc, argv, "s")) != -1;) {
        if (option != 's')
            return dprintf(STDERR, "usage: tty [-s]\n"), TROUBLE;
        silent = true;
    }
    struct stat input;
    if (!isatty(STDIN) || fstat(STDIN, &input) != 0) {
        if (!silent)
            put("not a tty\n");
        flush_output();
        return NOT_A_TERMINAL;
    }
    if (silent)
        return 0;
    // The terminal's name is that of the node in /dev (or /dev/pts) with its device number.
    char found[PATH_MAX] = "";
    for (const char* folder : {"/dev", "/dev/pts"}) {
        for_each_entry(folder, [&](const dirent& entry) {
            char path[PATH_MAX];
            struct stat st;
            snprintf(path, sizeof(path), "%s/%s", folder, entry.d_name);
            if (!found[0] && stat(path, &st) == 0 && S_ISCHR(st.st_mode) && st.st_rdev == input.st_rdev &&
                strcmp(entry.d_name, "tty") != 0) // the alias of every process's own terminal
                strlcpy(found, path, sizeof(found));
        });
    }
    if (!found[0]) {
        put("not a tty\n");
        flush_output();
        return NOT_A_TERMINAL;
    }
    put_format("%s\n", found);
    return flush_output() ? 0 : TROUBLE;
}

// Paths, and finding programs.
#include <initializer_list>

#include "abi/exec.h"
#include "runtime.h"

// The result points into `path` and is empty when the path ends in a slash.
const char* base_name(const char* path)
{
    const char* slash = strrchr(path, '/');
    return slash ? slash + 1 : path;
}

const char* destination_path(const char* source, const char* target)
{
    // Static so that the result outlives the call; the next call that joins a path overwrites it.
    static char joined[2 * PATH_MAX];

    struct stat status;
    if (stat(target, &status) != 0 || !S_ISDIR(status.st_mode))
        return target;
    snprintf(joined, sizeof(joined), "%s/%s", target, base_name(source));
    return joined;
}

namespace {

constexpr size_t ARGUMENT_HEADROOM = 2048; // left of the exec limit, as POSIX asks

} // namespace

size_t exec_cost(const char* word) { return strlen(word) + 1 + sizeof(char*); }

size_t exec_argument_room()
{
    size_t used = ARGUMENT_HEADROOM;
    for (char** variable = environ; *variable; ++variable)
        used += exec_cost(*variable);
    // The subtraction is unsigned, so an environment beyond the limit must give 0 here rather than
    // wrap to a huge room.
    return used < ARG_MAX ? ARG_MAX - used : 0;
}

int execvp(const char* name, const char* const* argv)
{
    if (strchr(name, '/'))
        return execve(name, argv, environ);

    for (const char* directory : {"/bin", "/sbin"}) {
        char path[2 * PATH_MAX];
        snprintf(path, sizeof(path), "%s/%s", directory, name);
        execve(path, argv, environ);
        // A missing file moves the search on to the next directory; another error ends it, with
        // errno left for the caller.
        if (errno != ENOENT)
            break;
    }
    return -1;
}

#include "abi/sysctl.h"
#include "runtime.h"

// Answers may grow between asking for the size and asking for the value.
static void* fetch(const int* path, unsigned length, size_t* size, const void* request, size_t request_size)
{
    do {
        if (sysctl(path, length, nullptr, size, request, request_size) != 0)
            return nullptr;
        void* answer = calloc(1, *size + 1);
        if (!answer || sysctl(path, length, answer, size, request, request_size) == 0)
            return answer;
        free(answer);
    } while (errno == ENOMEM);
    return nullptr;
}

void* sysctl_fetch(const int* path, unsigned length, size_t* size)
{
    return fetch(path, length, size, nullptr, 0);
}

sysctlnode* sysctl_children(const int* path, unsigned length, size_t* count)
{
    int query[SYSCTL_MAX_DEPTH + 1];
    memcpy(query, path, length * sizeof(*path));
    query[length] = SYSCTL_OP_QUERY;

    const sysctlnode request = {.sysctl_flags = SYSCTL_VERSION};
    size_t size = 0;
    void* children = fetch(query, length + 1, &size, &request, sizeof(request));
    *count = children ? size / sizeof(sysctlnode) : 0;
    return static_cast<sysctlnode*>(children);
}

// The child with this name, or with this number when the name is null.
static bool find_child(const int* path, unsigned length, const char* name, size_t name_length, int number,
                       sysctlnode* found)
{
    size_t count;
    sysctlnode* children = sysctl_children(path, length, &count);
    scope_exit release([&] { free(children); });

    for (size_t i = 0; i < count; ++i) {
        if (name ? strlen(children[i].sysctl_name) == name_length &&
                       memcmp(children[i].sysctl_name, name, name_length) == 0
                 : children[i].sysctl_number == number) {
            *found = children[i];
            return true;
        }
    }
    return false;
}

// A component that is a number stands for itself. Where the node is asked for, the number is looked up
// among its parent's children as a name is, so that its type is known. An empty component, or a number
// wider than a node's, names nothing: neither is taken for some other node's number.
int sysctl_resolve(const char* name, int* path, unsigned* length, sysctlnode* node)
{
    sysctlnode found = {};
    for (*length = 0; *name; ++*length) {
        const char* end = strchr(name, '.') ?: name + strlen(name);
        char* number_end;
        const long long number = strtoll(name, &number_end, 10);
        found = {.sysctl_number = static_cast<int>(number)};
        if (*length == SYSCTL_MAX_DEPTH || end == name ||
            (number_end == end && number != found.sysctl_number) ||
            (number_end != end && !find_child(path, *length, name, end - name, 0, &found))) {
            errno = ENOENT;
            return -1;
        }
        if (number_end == end && node &&
            !find_child(path, *length, nullptr, 0, found.sysctl_number, &found)) {
            errno = ENOENT;
            return -1;
        }
        path[*length] = found.sysctl_number;
        name = *end ? end + 1 : end;
    }
    if (node)
        *node = found;
    return 0;
}

int sysctlbyname(const char* name, void* old_value, size_t* old_size, const void* new_value, size_t new_size)
{
    int path[SYSCTL_MAX_DEPTH];
    unsigned length;
    if (sysctl_resolve(name, path, &length) != 0)
        return -1;
    return sysctl(path, length, old_value, old_size, new_value, new_size);
}

// Shows sysctl nodes, with everything below them, and sets them.
#include "abi/sysctl.h"
#include "runtime.h"

static uint32_t type_of(const sysctlnode& node) { return node.sysctl_flags & SYSCTL_TYPE_MASK; }

static bool print_value(const char* name, const int* path, unsigned length, const sysctlnode& node)
{
    size_t size;
    void* value = sysctl_fetch(path, length, &size);
    if (!value)
        return false;

    if (type_of(node) == SYSCTL_TYPE_STRING) {
        printf("%s = %s\n", name, static_cast<char*>(value));
    } else if (type_of(node) == SYSCTL_TYPE_STRUCT || size > sizeof(int64_t)) {
        printf("%s = (%zu bytes)\n", name, size);
    } else {
        int64_t number = 0;
        memcpy(&number, value, size);
        if (size == sizeof(int32_t) && !(node.sysctl_flags & (SYSCTL_F_UNSIGNED | SYSCTL_F_HEX)))
            number = static_cast<int32_t>(number);
        printf(node.sysctl_flags & SYSCTL_F_HEX ? "%s = 0x%llx\n" : "%s = %lld\n", name, number);
    }
    free(value);
    return true;
}

// Leaves out records and whatever cannot be read.
static void print_tree(const char* name, int* path, unsigned length)
{
    size_t count = 0;
    sysctlnode* children = length < SYSCTL_MAX_DEPTH ? sysctl_children(path, length, &count) : nullptr;

    for (const sysctlnode* child = children; child != children + count; ++child) {
        if (child->sysctl_flags & SYSCTL_F_HIDDEN || type_of(*child) == SYSCTL_TYPE_STRUCT)
            continue;

        char child_name[SYSCTL_MAX_DEPTH * SYSCTL_NAME_SIZE];
        snprintf(child_name, sizeof(child_name), "%s%s%s", name, length != 0 ? "." : "", child->sysctl_name);
        path[length] = child->sysctl_number;
        if (type_of(*child) == SYSCTL_TYPE_NODE)
            print_tree(child_name, path, length + 1);
        else
            print_value(child_name, path, length + 1, *child);
    }
    free(children);
}

static bool set_value(const int* path, unsigned length, const sysctlnode& node, const char* text)
{
    if (type_of(node) == SYSCTL_TYPE_STRING)
        return sysctl(path, length, nullptr, nullptr, text, strlen(text) + 1) == 0;

    const int64_t number = number_argument(text);
    // A truth is any number but 0, as the kernel reads its byte; the number's low byte alone would make 256
    // false.
    if (type_of(node) == SYSCTL_TYPE_BOOL) {
        const bool truth = number != 0;
        return sysctl(path, length, nullptr, nullptr, &truth, sizeof(truth)) == 0;
    }
    const size_t size = type_of(node) == SYSCTL_TYPE_QUAD ? sizeof(int64_t) : sizeof(int32_t);
    // A number too wide for an integer node is refused, not cut to its low bits; either reading of the
    // bits, signed or not, is taken.
    if (size == sizeof(int32_t) && (number < INT32_MIN || number > int64_t{UINT32_MAX})) {
        errno = EINVAL;
        return false;
    }
    return sysctl(path, length, nullptr, nullptr, &number, size) == 0;
}

static bool handle(char* name)
{
    char* value = strchr(name, '=');
    if (value)
        *value++ = '\0';

    int path[SYSCTL_MAX_DEPTH];
    unsigned length;
    sysctlnode node;
    if (sysctl_resolve(name, path, &length, &node) != 0)
        return false;
    if (value)
        return set_value(path, length, node, value);
    if (length != 0 && type_of(node) != SYSCTL_TYPE_NODE)
        return print_value(name, path, length, node);
    print_tree(name, path, length);
    return true;
}

int main(int argc, char** argv)
{
    if (argc < 2)
        usage("-a | name[=value]...");

    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "-a") == 0)
            argv[i][0] = '\0';
        if (strcmp(argv[i], "-w") != 0 && !handle(argv[i]))
            warn(argv[i]);
    }
    return exit_status();
}

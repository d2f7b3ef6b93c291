// Shell variables, the environment, and the positional parameters.
#include "shell.h"

namespace {

// Keeps the shell's variables in one unordered list, and the positional parameters in a separate
// global. Setting, assigning and exporting go through find_or_add, so a name has one entry.
// import_environment fills the list from environ through assign, and make_environment goes the
// other way, from the list to a null-terminated array for a command. The list owns its name and
// value strings.
struct shell_variable {
    char* name;
    char* value; // null: declared (by export) but unset
    bool exported;
};

growable<shell_variable> variables;

shell_variable* find(const char* name, size_t length)
{
    for (shell_variable& known : variables)
        if (strlen(known.name) == length && strncmp(known.name, name, length) == 0)
            return &known;
    return nullptr;
}

shell_variable* find(const char* name) { return find(name, strlen(name)); }

shell_variable& find_or_add(const char* name, size_t length)
{
    if (shell_variable* known = find(name, length))
        return *known;
    variables.push({copy_string(name, length), nullptr, false});
    return variables.last();
}

// Single quotes, for output that the shell can read back.
void print_quoted(const char* value)
{
    dprintf(STDOUT, "'");
    for (const char* c = value; *c; ++c) {
        if (*c == '\'')
            dprintf(STDOUT, "'\\''");
        else
            dprintf(STDOUT, "%c", *c);
    }
    dprintf(STDOUT, "'");
}

int compare_names(const void* a, const void* b)
{
    return strcmp(static_cast<const shell_variable*>(a)->name, static_cast<const shell_variable*>(b)->name);
}

} // namespace

positional_parameters parameters;

bool is_name(const char* text, size_t length)
{
    if (length == 0 || isdigit(*text))
        return false;
    for (size_t i = 0; i < length; ++i)
        if (!isalnum(text[i]) && text[i] != '_')
            return false;
    return true;
}

// Null means either an unknown name or one that was exported without a value; callers cannot tell
// the two apart here.
const char* variable(const char* name)
{
    const shell_variable* known = find(name);
    return known ? known->value : nullptr;
}

void set_variable(const char* name, const char* value)
{
    shell_variable& target = find_or_add(name, strlen(name));
    // The copy is made before the old value is freed, so `value` may point into the variable's own
    // current value.
    char* copy = copy_string(value);
    free(std::exchange(target.value, copy));
}

bool assign(const char* assignment, bool exported)
{
    const char* equals = strchr(assignment, '=');
    if (!equals || !is_name(assignment, equals - assignment))
        return false;
    shell_variable& target = find_or_add(assignment, equals - assignment);
    char* copy = copy_string(equals + 1);
    free(std::exchange(target.value, copy));
    // Or-ed in, so a plain assignment to an exported variable leaves it exported.
    target.exported |= exported;
    return true;
}

void export_variable(const char* name) { find_or_add(name, strlen(name)).exported = true; }

void unset_variable(const char* name)
{
    for (size_t i = 0; i < variables.count; ++i) {
        if (strcmp(variables[i].name, name) == 0) {
            free(variables[i].name);
            free(variables[i].value);
            // The last entry fills the hole, so removal does not keep the order; when the removed
            // entry is itself the last, this copies it onto itself and the count drops it.
            variables[i] = variables.last();
            --variables.count;
            return;
        }
    }
}

void print_variables(bool exported_only)
{
    // Room for one element, which kheapsort uses while it moves entries. The sort reorders the
    // shared list itself.
    char scratch[sizeof(shell_variable)];
    kheapsort(variables.items, variables.count, sizeof(shell_variable), compare_names, scratch);
    for (const shell_variable& known : variables) {
        if (exported_only && !known.exported)
            continue;
        if (exported_only)
            dprintf(STDOUT, "export %s", known.name);
        else if (!known.value)
            continue;
        else
            dprintf(STDOUT, "%s", known.name);
        if (known.value) {
            dprintf(STDOUT, "=");
            print_quoted(known.value);
        }
        dprintf(STDOUT, "\n");
    }
}

char** make_environment(const array<char*>& assignments)
{
    array<char*> environment;
    for (const shell_variable& known : variables) {
        if (!known.exported || !known.value)
            continue;
        bool overridden = false;
        for (const char* assignment : assignments) {
            // Each assignment must contain "=": the length of its name is measured from there.
            const char* equals = strchr(assignment, '=');
            overridden |= size_t(equals - assignment) == strlen(known.name) &&
                          strncmp(assignment, known.name, equals - assignment) == 0;
        }
        if (overridden)
            continue;
        string_builder entry;
        entry.put(known.name);
        entry.put('=');
        entry.put(known.value);
        environment.push(entry.take());
    }
    // These go in as the caller's own pointers, while the entries above are newly built strings.
    for (char* assignment : assignments)
        environment.push(assignment);
    environment.push(nullptr);
    return environment.release();
}

void import_environment()
{
    for (char** entry = environ; entry && *entry; ++entry)
        assign(*entry, true);
}

void set_parameters(char** values, int count)
{
    // One extra zeroed slot leaves the array null-terminated. The new strings are copied before
    // the old ones are freed below, so `values` may point into the current parameters.
    char** copies = static_cast<char**>(calloc(count + 1, sizeof(char*)));
    for (int i = 0; i < count; ++i)
        copies[i] = copy_string(values[i]);
    for (int i = 0; i < parameters.count; ++i)
        free(parameters.values[i]);
    free(parameters.values);
    parameters = {copies, count};
}

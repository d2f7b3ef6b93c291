// Reading a directory.
#pragma once

#include "abi/dirent.h"
#include "abi/statvfs.h"
#include "abi/union.h"
#include "runtime.h"

// Calls visit(const dirent&) for each record of an open directory, empty ones left out; closes it. Whiteouts
// are records too.
template <typename Visitor>
bool for_each_record(int fd, Visitor visit)
{
    alignas(dirent) char buffer[4096];
    int size;
    while ((size = getdents(fd, buffer, sizeof(buffer))) > 0) {
        for (int offset = 0; offset < size;) {
            const auto& entry = *reinterpret_cast<const dirent*>(buffer + offset);
            if (entry.d_reclen == 0) // the rest of a damaged block
                break;
            if (entry.d_fileno != 0)
                visit(entry);
            offset += entry.d_reclen;
        }
    }
    close(fd);
    return size == 0;
}

// A union lists each layer's directory in turn, from the top: a name shows once, as its highest layer has it,
// and not at all below a whiteout of it.
template <typename Visitor>
bool for_each_union_entry(int fd, Visitor visit)
{
    size_t used = 0, room = 0;
    dirent** seen = nullptr;
    const auto known = [&](const char* name) {
        for (size_t i = 0; i < used; i++)
            if (strcmp(seen[i]->d_name, name) == 0)
                return true;
        return false;
    };
    const bool complete = for_each_record(fd, [&](const dirent& entry) {
        if (known(entry.d_name))
            return;
        if (used == room) {
            room = room ? 2 * room : 64;
            seen = static_cast<dirent**>(realloc(seen, room * sizeof *seen));
        }
        seen[used] = static_cast<dirent*>(malloc(entry.d_reclen));
        memcpy(seen[used++], &entry, entry.d_reclen);
    });
    for (size_t i = 0; i < used; i++) {
        if (complete && seen[i]->d_type != DT_WHT)
            visit(*seen[i]);
        free(seen[i]);
    }
    free(seen);
    return complete;
}

// Calls visit(const dirent&) for each entry, "." and ".." included, whiteouts left out. False, with errno
// set, on an error. An entry with no name, or with a slash in its name, which only damage makes, is
// complained of and left out: joined to the directory's path it would name the directory again, or another
// file anywhere ("/.." its parent), and a walker would go round in it, or act on what lies outside its tree.
template <typename Visitor>
bool for_each_entry(const char* path, Visitor visit)
{
    const int fd = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const auto named = [&](const dirent& entry) {
        const bool empty = entry.d_namlen == 0 || entry.d_name[0] == '\0';
        if (!empty && !memchr(entry.d_name, '/', entry.d_namlen))
            return visit(entry);
        char what[80];
        snprintf(what, sizeof(what),
                 empty ? "the entry for inode %llu has no name"
                       : "the entry for inode %llu has a slash in its name",
                 static_cast<unsigned long long>(entry.d_fileno));
        complain(path, what);
    };
    struct statvfs fs;
    if (fstatvfs1(fd, &fs, ST_NOWAIT) == 0 && strcmp(fs.f_fstypename, MOUNT_UNION) == 0)
        return for_each_union_entry(fd, named);
    return for_each_record(fd, [&](const dirent& entry) {
        if (entry.d_type != DT_WHT)
            named(entry);
    });
}

inline bool is_dot_or_dot_dot(const char* name) { return strcmp(name, ".") == 0 || strcmp(name, "..") == 0; }

// A directory on the path a walk has taken from where it started; each names the one it was entered from.
struct walk_step {
    dev_t device;
    ino_t inode;
    const walk_step* above;
};

// Whether a directory, whose status is `st`, is one the walk is already inside: a directory linked into its
// own tree (which only damage makes) or a followed link to an ancestor. It must not be entered, or the walk
// would go round it until its path grew too long.
inline bool inside_walk(const walk_step* path_taken, const struct stat& st)
{
    for (const walk_step* step = path_taken; step; step = step->above)
        if (step->device == st.st_dev && step->inode == st.st_ino)
            return true;
    return false;
}

inline constexpr char INSIDE_ITSELF[] = "a directory that lies inside itself; not entered again";

// The same, complained of against `path`.
inline bool walks_round(const walk_step* path_taken, const char* path, const struct stat& st)
{
    if (!inside_walk(path_taken, st))
        return false;
    complain(path, INSIDE_ITSELF);
    return true;
}

// `directory`/`name` in `out`. A path that does not fit is reported whole, and false returned: cut short, it
// could name another file, which would be acted on instead.
inline bool child_path(char (&out)[PATH_MAX], const char* directory, const char* name)
{
    const size_t length = strlen(directory);
    const char* slash = length && directory[length - 1] == '/' ? "" : "/";
    const size_t needed = size_t(snprintf(out, sizeof(out), "%s%s%s", directory, slash, name));
    if (needed < sizeof(out))
        return true;
    char* whole = static_cast<char*>(malloc(needed + 1));
    if (whole)
        snprintf(whole, needed + 1, "%s%s%s", directory, slash, name);
    errno = ENAMETOOLONG;
    warn(whole ? whole : name);
    free(whole);
    return false;
}

// The names of a directory in the order it lists them, "." and ".." left out, separated by blanks and cut to
// `size`. False, with errno set, on an error.
inline bool entry_names(const char* path, char* out, size_t size)
{
    out[0] = '\0';
    return for_each_entry(path, [&](const dirent& entry) {
        if (is_dot_or_dot_dot(entry.d_name))
            return;
        if (out[0])
            strlcat(out, " ", size);
        strlcat(out, entry.d_name, size);
    });
}

/*
 * Reads a host directory into a tree of nodes by recursion, and counts the names in such a tree.
 * Files are remembered by device and inode number for the length of one read, so hard links to one
 * file lead to one shared node.
 */
#include "mkimage/tree.h"

#include <sys/stat.h>

#include <stdexcept>
#include <system_error>

namespace {

class tree_reader {
public:
    std::shared_ptr<node> read(const std::filesystem::path& path)
    {
        struct stat status;
        if (lstat(path.c_str(), &status) != 0)
            throw std::system_error(errno, std::generic_category(), path);

        auto& file = seen[{status.st_dev, status.st_ino}];
        if (file && file->type != disk::type_directory)
            return file;
        // The node enters the map before its children are read; references into a std::map outlast
        // the insertions they make.
        auto result = file =
            std::make_shared<node>(type_of(path, status), status.st_mode & disk::permission_mask);
        if (result->type == disk::type_regular)
            result->source = path;
        else if (result->type == disk::type_link)
            result->target = std::filesystem::read_symlink(path);
        else if (result->type == disk::type_directory)
            for (auto& entry : std::filesystem::directory_iterator(path))
                result->children[entry.path().filename()] = read(entry.path());
        return result;
    }

private:
    static disk::file_type type_of(const std::filesystem::path& path, const struct stat& status)
    {
        switch (status.st_mode & S_IFMT) {
        case S_IFREG:
            return disk::type_regular;
        case S_IFDIR:
            return disk::type_directory;
        case S_IFLNK:
            return disk::type_link;
        case S_IFIFO:
            return disk::type_fifo;
        case S_IFSOCK:
            return disk::type_socket;
        }
        throw std::runtime_error(path.string() + ": the host's device nodes mean nothing in an image");
    }

    std::map<std::pair<dev_t, ino_t>, std::shared_ptr<node>> seen;
};

} // namespace

std::shared_ptr<node> read_tree(const std::filesystem::path& directory)
{
    // The added "." makes lstat see the directory itself even if the given path is a symbolic link
    // to it.
    return tree_reader().read(directory / ".");
}

// A file counts once for each name, so a directory holding one file under two names gives 3 though
// it needs 2 inodes.
uint64_t count_names(const node& root)
{
    uint64_t count = 1;
    for (auto& [name, child] : root.children)
        count += count_names(*child);
    return count;
}

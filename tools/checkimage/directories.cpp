/*
 * Walks the directory tree from the root, breadth first, and counts for each inode the entries
 * that lead to it. The walk reads the type and block map of each directory from `files`, so
 * check_inodes has to run first. count_names parses one directory, checks its entries and queues
 * the subdirectories it meets for the first time. Once the queue is empty, the counts gathered in
 * `files` are compared with the stored link counts, and inodes without a name are matched with the
 * list of unlinked ones.
 */
#include "checkimage/checker.h"

#include <deque>

using namespace disk;

namespace {

struct entry {
    std::string name;
    uint32_t inode;
    uint8_t type;
};

// Returns what is wrong with the block, or null.
const char* parse_block(std::string_view block, bool with_types, std::vector<entry>& entries)
{
    while (!block.empty()) {
        entry_header header;
        if (block.size() < sizeof header)
            return "entry cut off";
        block.copy(reinterpret_cast<char*>(&header), sizeof header);
        // Without entry types, the byte read as `type` carries the name's length instead.
        unsigned length = with_types ? header.name_length : header.type;
        if (header.record_length % 4 != 0 || header.record_length > block.size() ||
            header.record_length < entry_size(length))
            return "bad record length";
        // A record with inode 0 is unused space: its length is still checked, as the walk steps by
        // it, but its name is not.
        if (header.inode != 0) {
            std::string name(block.substr(sizeof header, length));
            // The explicit length 2 puts the NUL into the searched set; a plain literal would end
            // before it and search for the slash alone.
            if (name.empty() || name.find_first_of(std::string_view("/\0", 2)) != name.npos ||
                block[sizeof header + length] != 0)
                return "bad name";
            entries.push_back({name, header.inode, header.type});
        }
        block.remove_prefix(header.record_length);
    }
    return nullptr;
}

std::vector<entry> read_directory(checker& check, uint32_t number)
{
    const file_info& directory = check.files.at(number);
    std::string data = check.contents(directory);
    // contents() stops at the first hole, so a shorter result than the inode's size reveals one.
    // What was read is still parsed.
    if (data.size() != directory.size || data.size() % directory_block_size != 0)
        check.problem("directory ", number, ": has a hole or a bad size");

    std::vector<entry> entries;
    for (size_t offset = 0; offset < data.size(); offset += directory_block_size) {
        auto block = std::string_view(data).substr(offset, directory_block_size);
        // Entries found before the fault stay in the list. Only the rest of this block is lost, as
        // the next block starts afresh.
        if (const char* fault = parse_block(block, check.sb.has_entry_types(), entries))
            check.problem("directory ", number, ": ", fault, " in the block at offset ", offset);
    }
    return entries;
}

struct visit {
    uint32_t directory, parent;
};

void count_names(checker& check, visit at, std::deque<visit>& queue, std::set<uint32_t>& reached)
{
    auto entries = read_directory(check, at.directory);
    if (entries.size() < 2 || entries[0].name != "." || entries[1].name != "..") {
        check.problem("directory ", at.directory, ": does not begin with \".\" and \"..\"");
    } else {
        check.expect(entries[0].inode, at.directory, "directory ", at.directory, ": \".\"");
        check.expect(entries[1].inode, at.parent, "directory ", at.directory, ": \"..\"");
    }

    std::set<std::string> names;
    for (auto& [name, number, type] : entries) {
        if (!names.insert(name).second)
            check.problem("directory ", at.directory, ": \"", name, "\" appears twice");
        if (number == whiteout_inode && type == type_whiteout) {
            check.whiteouts++;
            continue;
        }
        auto found = check.files.find(number);
        if (found == check.files.end()) {
            check.problem("directory ", at.directory, ": \"", name, "\" names the free inode ", number);
            continue;
        }
        file_info& file = found->second;
        // "." and ".." count as names too. A directory with three subdirectories thus gets 5: its
        // own name, its "." and three "..".
        file.names++;
        if (check.sb.has_entry_types())
            check.expect(type, file.type, "directory ", at.directory, ": type of \"", name, '"');
        if (file.type != type_directory || name == "." || name == "..")
            continue;
        // Queueing a directory only on its first name ends the walk even where directories form a
        // loop.
        if (reached.insert(number).second)
            queue.push_back({number, at.directory});
        else
            check.problem("directory ", number, ": has a second name, \"", name, "\" in directory ",
                          at.directory);
    }
}

bool needs_no_name(const checker& check, uint32_t number)
{
    return check.is_quota_file(number) ||
           (check.sb.journal_location == journal_in_file_system && number == check.sb.journal_inode);
}

} // namespace

void check_directories(checker& check)
{
    auto root = check.files.find(root_inode);
    if (root == check.files.end() || root->second.type != type_directory) {
        check.problem("there is no root directory");
        return;
    }
    std::set<uint32_t> reached{root_inode};
    // The root is its own parent. count_names takes its `visit` by value and appends to the queue
    // while the front element is still in place.
    for (std::deque<visit> queue{{root_inode, root_inode}}; !queue.empty(); queue.pop_front())
        count_names(check, queue.front(), queue, reached);

    for (auto& [number, file] : check.files) {
        // The bool adds one link for quota files and the journal, which the superblock refers to
        // by number. Without a directory entry they are expected to have a link count of 1.
        int names = file.names + needs_no_name(check, number);
        if (names > 0)
            check.expect(file.links, names, "inode ", number, ": link count");
        else if (file.links != 0 || !check.unlinked.contains(number))
            check.problem("inode ", number, ": in use (link count ", file.links, ") but has no name");
    }
}

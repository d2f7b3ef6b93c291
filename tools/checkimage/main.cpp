// checkimage: names every inconsistency of the file system in a disk image, without changing the image.
#include "checkimage/checker.h"
#include "checkimage/lfs.h"

#include <CLI/CLI.hpp>

namespace {

// main returns check_image's result directly, so these values are the process's exit status, and 1
// is kept for an image that could be read but has problems.
enum exit_status { consistent = 0, inconsistent = 1, unreadable = 2 };
constexpr int BAD_USAGE = 2; // as for an image that cannot be checked: nothing was

struct options {
    std::string image, partition = "a", replayed_image;
    bool require_clean = false, summary = false, list = false;
    std::string cat;
};

// Needs check.unlinked from the journal replay and the file table the checks work on, so
// check_image calls it last. The free counts and the directories are the superblock's own totals,
// not recounted here.
void print_summary(const checker& check)
{
    const disk::superblock& sb = check.sb;
    std::cout << "format " << (sb.is_ufs1() ? "UFS1" : "UFS2") << "\nclean " << int{sb.clean}
              << "\njournalled " << bool(sb.flags & disk::flag_journalled) << "\njournal_location "
              << int{sb.journal_location} << "\nfiles " << check.files.size() << "\nunlinked "
              << check.unlinked.size() << "\nwhiteouts " << check.whiteouts << "\ndirectories "
              << sb.cstotal.directories << "\nfree_blocks " << sb.cstotal.free_blocks << "\nfree_fragments "
              << sb.cstotal.free_fragments << "\nfree_inodes " << sb.cstotal.free_inodes << '\n';
    for (unsigned type = 0; type < disk::quota_types; type++) {
        const char* kind = type == 0 ? "user" : "group";
        // Usage is counted from the inodes, not read from the quota files, so it is printed even
        // without quotas. Owner 5 with two files gives "user5_files 2".
        for (auto& [id, used] : usage_by_owner(check, type))
            std::cout << kind << id << "_sectors " << used.sectors << '\n'
                      << kind << id << "_files " << used.files << '\n';
    }
}

exit_status check_image(const options& options)
{
    // main admits only the single letters a to h, so the index runs from 0 to 7; "c" gives 2.
    volume fs(options.image, options.partition[0] - 'a');
    if (fs.holds_lfs()) {
        lfs_request request{options.require_clean, options.summary, options.list, options.cat};
        return check_lfs(fs, request) == 0 ? consistent : inconsistent;
    }
    checker check(fs);
    // Tested before the replay gets the volume, so the state judged is the one stored in the
    // image.
    if (options.require_clean)
        check.expect(fs.sb.clean, disk::state_clean, "superblock: clean state");
    check.unlinked = replay_journal(fs);
    // Saved ahead of the checks, so the copy exists even when one of them finds problems or
    // throws.
    if (!options.replayed_image.empty())
        fs.save(options.replayed_image);

    // The quota check totals the files in check.files, so it has to follow the passes over inodes
    // and directories.
    check_inodes(check);
    check_directories(check);
    check_groups(check);
    check_quotas(check);
    if (options.summary)
        print_summary(check);
    return check.problems == 0 ? consistent : inconsistent;
}

} // namespace

int main(int argc, char** argv)
{
    options options;
    CLI::App app("Checks the file system in a Zorvik disk image, after replaying its journal in memory.\n"
                 "Exits with 0 if it is consistent, 1 if it is not, and 2 if it is too damaged to check.",
                 "checkimage");
    app.add_option("image", options.image, "The image to check")->required();
    app.add_option("--partition", options.partition, "Its partition, if it has a label (default a)")
        ->check(CLI::IsMember({"a", "b", "c", "d", "e", "f", "g", "h"}));
    app.add_flag("--clean", options.require_clean, "Also require that it was unmounted cleanly");
    app.add_flag("--summary", options.summary, "Print its state, its counts and each owner's usage");
    app.add_flag("--list", options.list, "Log-structured: print each path with its inode number");
    app.add_option("--cat", options.cat, "Log-structured: write the file at this path to standard output");
    app.add_option("--replay-to", options.replayed_image,
                   "Save a copy of the image with the journal applied");
    // Without an image, or with a wrong option, it says how it is used.
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& help) {
        // CallForHelp is itself a ParseError, so it must be caught first; a request for help then
        // exits with 0 instead of BAD_USAGE.
        return app.exit(help);
    } catch (const CLI::ParseError& error) {
        // With no arguments at all, the help is printed without an error message before it.
        std::cerr << (argc == 1 ? "" : error.what() + std::string("\n")) << app.help();
        return BAD_USAGE;
    }
    try {
        return check_image(options);
    } catch (const std::exception& error) {
        // Damage that stops a check, such as a quota offset beyond the file's end, arrives here as
        // an exception and gives 2, even if problems were already printed.
        std::cerr << "checkimage: " << options.image << ": " << error.what() << '\n';
        return unreadable;
    }
}

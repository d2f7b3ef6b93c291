// Rebuilds everything that a file system stores redundantly from its inodes, and reports each difference.
#pragma once

#include "checkimage/volume.h"

#include <iostream>
#include <set>
#include <vector>

struct file_info {
    disk::file_type type;
    int links;
    uint64_t size, sectors;
    uint32_t flags;
    uint32_t owners[disk::quota_types];
    std::map<uint64_t, uint64_t> blocks; // logical block -> fragment; kept for directories and quota files
    int names = 0;                       // directory entries that lead here
};

struct usage {
    uint64_t sectors = 0, files = 0;
};

struct checker {
    static constexpr uint32_t no_owner = 0, metadata_owner = 1;

    explicit checker(volume& fs) : fs(fs), sb(fs.sb) {}

    template <typename... Pieces>
    void problem(const Pieces&... pieces)
    {
        (std::cout << ... << pieces) << '\n';
        problems++;
    }

    template <typename... Pieces>
    void expect(int64_t stored, int64_t counted, const Pieces&... what)
    {
        if (stored != counted)
            problem(what..., " is ", stored, ", should be ", counted);
    }

    disk::group_header group(uint32_t index) const
    {
        return fs.read<disk::group_header>((sb.group_start(index) + sb.cblkno) * sb.fsize);
    }

    bool is_quota_file(uint32_t number) const
    {
        return (sb.flags & disk::flag_quotas) && (number == sb.quotafile[0] || number == sb.quotafile[1]);
    }

    std::string contents(const file_info&) const;

    volume& fs;
    const disk::superblock& sb;
    unlinked_inodes unlinked; // the journal has the next mount free these
    std::map<uint32_t, file_info> files;
    std::vector<uint32_t> owners; // by fragment
    unsigned whiteouts = 0;       // entries that hide a name of a lower layer
    unsigned problems = 0;
};

// Fills `files` and `owners`, on which the others rely.
void check_inodes(checker&);
void check_directories(checker&);
void check_groups(checker&);
void check_quotas(checker&);

std::map<uint32_t, usage> usage_by_owner(const checker&, unsigned quota_type);

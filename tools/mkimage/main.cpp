// mkimage: makes a disk image from a directory. Partition a holds the files, b is swap, c is the whole disk.
#include "mkimage/lfs_writer.h"
#include "mkimage/writer.h"

#include <CLI/CLI.hpp>

#include <cstdlib>
#include <fstream>
#include <iostream>

using namespace disk;

namespace {

// The label counts, the option sizes and the progress of an image are all worked out in bytes here
// and turned into sectors only for the label.
constexpr uint64_t megabyte = 1 << 20;
// Both kinds of image carry the label at byte 64 of their first sector.
constexpr unsigned label_offset = 64;
constexpr uint16_t drive_type_scsi = 4;
constexpr int64_t default_time = 1767225600; // the first second of 2026

struct image_options {
    std::filesystem::path image, from;
    format_options format{.time = default_time};
    bool lfs = false;
    lfs_options log;
    // log_mb widens partition a behind the file system without making the file system larger.
    // swap_mb counts only when a label is written.
    uint64_t size_mb = 64, swap_mb = 32, log_mb = 0;
    bool no_label = false, no_devices = false;
    uint64_t raid_component_bytes = 0; // a disk for an array instead of a file system
};

// The geometry is invented: 32 sectors by 64 tracks give cylinders of 2048 sectors, and a partial
// last cylinder counts as a whole one, so 5000 sectors make 3. The caller still has to fill in the
// partitions and then the checksum.
void label_geometry(label& result, uint64_t disk_bytes)
{
    result.magic = result.magic2 = label_magic;
    result.drive_type = drive_type_scsi;
    std::strcpy(result.type_name, "mkimage");
    std::strcpy(result.pack_name, "zorvik");
    result.sector_size = sector_size;
    result.sectors_per_track = 32;
    result.tracks = 64;
    result.sectors_per_cylinder = result.sectors_per_track * result.tracks;
    result.sectors = disk_bytes / sector_size;
    result.cylinders = divide_up(result.sectors, result.sectors_per_cylinder);
    result.rpm = 3600;
    result.interleave = 1;
    result.boot_size = result.superblock_size = superblock_room;
    result.partition_count = label_partitions;
}

label make_label(const image_options& options, uint64_t root_bytes, uint64_t disk_bytes)
{
    // The check comes before the casts to 32 bits below, and since root_bytes is at most
    // disk_bytes it covers both.
    if (disk_bytes / sector_size > UINT32_MAX)
        throw std::runtime_error("the disk is too large for a label");
    label result{};
    label_geometry(result, disk_bytes);

    auto root_sectors = uint32_t(root_bytes / sector_size);
    const format_options& format = options.format;
    // With the default sizes, 64 MB of files and 32 MB of swap, a gets 131072 sectors from 0 and b
    // gets 65536 sectors from 131072.
    result.partitions[0] = {root_sectors,
                            0,
                            options.lfs && options.log.version == 1 ? sector_size : format.fragment_size,
                            options.lfs ? partition_type::lfs : partition_type::ffs,
                            uint8_t(format.block_size / format.fragment_size),
                            0};
    if (result.sectors > root_sectors)
        result.partitions[1] = {result.sectors - root_sectors, root_sectors, 0, partition_type::swap, 0, 0};
    result.partitions[2].sectors = result.sectors;
    // The sum is taken last, once the partitions are filled in; a field changed afterwards would
    // leave the checksum stale.
    result.checksum = result.sum();
    return result;
}

// The file is sparse, and appears under its name only when it is complete.
void save(const std::filesystem::path& path, const uint8_t* data, uint64_t data_bytes, uint64_t file_bytes)
{
    static const char zeros[65536] = {};
    // The partial file lies beside the target, so that the rename at the end can replace an
    // earlier image in one step.
    std::filesystem::path partial = path.string() + ".partial";
    std::ofstream out(partial, std::ios::binary);
    // Pieces of 64 KB that hold only zeros are skipped. Each written piece seeks to its own
    // absolute offset, so a skipped one remains a hole.
    for (uint64_t offset = 0; out && offset < data_bytes; offset += sizeof zeros) {
        size_t length = std::min<uint64_t>(sizeof zeros, data_bytes - offset);
        if (std::memcmp(data + offset, zeros, length) != 0)
            out.seekp(offset).write(reinterpret_cast<const char*>(data + offset), length);
    }
    out.close();
    // Buffered data may fail to reach the disk only at close, so the stream is tested after it. A
    // failed write in the loop ends up here as well.
    if (!out) {
        std::system_error error(errno, std::generic_category(), path);
        std::remove(partial.c_str());
        throw error;
    }
    // Resizing adds what lies behind data_bytes, such as swap, and the zeros skipped at the end;
    // without it the file would stop at the last written piece.
    std::filesystem::resize_file(partial, file_bytes);
    std::filesystem::rename(partial, path);
}

// Partition e holds one component of a RAID array over the whole disk; the rest is the array's own.
void make_raid_component(const image_options& options)
{
    const uint64_t bytes = options.raid_component_bytes;
    if (bytes % sector_size != 0 || bytes / sector_size > UINT32_MAX)
        throw std::runtime_error("a component's size must be a multiple of 512 bytes that a label can say");
    label result{};
    label_geometry(result, bytes);
    constexpr unsigned component_partition = 4;
    result.partitions[2].sectors = result.sectors;
    result.partitions[component_partition] = {result.sectors, 0, 0, partition_type::raid, 0, 0};
    result.checksum = result.sum();
    // Only the first sector is built in memory, and save extends the file to its full size. The
    // label has to fit into the 448 bytes from offset 64 on.
    std::vector<uint8_t> first(sector_size);
    std::memcpy(&first[label_offset], &result, sizeof result);
    save(options.image, first.data(), first.size(), bytes);
}

void make_image(image_options& options)
{
    // A component needs only the image path and its size, so the file system options have no
    // effect here.
    if (options.raid_component_bytes)
        return make_raid_component(options);
    format_options& format = options.format;
    if (format.bytes == 0)
        format.bytes = options.size_mb * megabyte;
    if (format.bytes % sector_size != 0)
        throw std::runtime_error("the size must be a multiple of 512 bytes");
    format.ufs2 |= format.attributes;

    auto root = options.from.empty() ? std::make_shared<node>(type_directory, 0755) : read_tree(options.from);
    if (!options.no_devices)
        add_devices(*root);

    // The writers rely on zeroed memory: the FFS one, for example, takes a zero inode mode for a
    // file not yet written. The deleter is free because the memory comes from calloc.
    std::unique_ptr<uint8_t[], void (*)(void*)> data(static_cast<uint8_t*>(calloc(format.bytes, 1)), free);
    if (!data)
        throw std::runtime_error("not enough memory for an image of this size");
    if (options.lfs)
        write_lfs(data.get(), format, options.log, *root);
    else
        write_file_system(data.get(), format, *root);

    // With --log-space 8 on a 64 MB file system, partition a covers 72 MB and swap begins behind
    // them, while the buffer still holds 64 MB.
    uint64_t root_bytes = format.bytes + options.log_mb * megabyte;
    uint64_t disk_bytes = root_bytes + (options.no_label ? 0 : options.swap_mb * megabyte);
    if (!options.no_label) {
        label disk_label = make_label(options, root_bytes, disk_bytes);
        std::memcpy(&data[label_offset], &disk_label, sizeof disk_label);
    }
    save(options.image, data.get(), format.bytes, disk_bytes);
}

void describe_options(CLI::App& app, image_options& options)
{
    format_options& format = options.format;
    // This applies to options added after it, so it has to come first. The help then shows the
    // initial values of the fields as defaults.
    app.option_defaults()->always_capture_default();
    app.add_option("image", options.image, "The image to write")->required();
    app.add_option("--from", options.from, "The files to put in it")->check(CLI::ExistingDirectory);
    auto* size = app.add_option("--size", options.size_mb, "Size of the file system in MB")
                     ->check(CLI::Range(1, 1 << 20));
    app.add_option("--bytes", format.bytes, "Size of the file system in bytes")->excludes(size);
    app.add_option("--swap", options.swap_mb, "Size of the swap partition in MB");
    app.add_option("--log-space", options.log_mb, "MB left behind the file system, for its journal");
    app.add_flag("--no-label", options.no_label, "Write a bare file system: no label and no swap");
    app.add_flag("--no-dev", options.no_devices, "Do not add the standard device nodes");
    app.add_option("--raid-component", options.raid_component_bytes,
                   "Instead of a file system, a disk of so many bytes whose partition e is a RAID component");
    auto* ufs2 = app.add_flag("--ufs2", format.ufs2, "Make UFS2 instead of UFS1");
    auto* attributes =
        app.add_flag("--extattr", format.attributes, "Make UFS2 with room for extended attributes");
    auto* user = app.add_flag("--user-quota", format.quotas[0], "Keep user quotas inside the file system");
    auto* group = app.add_flag("--group-quota", format.quotas[1], "Keep group quotas inside the file system");
    app.add_flag("--old-format", format.old_format, "Make the oldest form of UFS1")
        ->excludes(ufs2, attributes, user, group);
    lfs_options& log = options.log;
    auto* lfs = app.add_flag("--lfs", options.lfs, "Make a log-structured file system instead of FFS");
    app.add_flag("--lfs64", log.wide, "With 64-bit addresses and inodes")->needs(lfs);
    app.add_option("--lfs-version", log.version, "Its format version; version 1 has 512-byte fragments")
        ->check(CLI::Range(1, 2))
        ->needs(lfs);
    app.add_option("--segment-size", log.segment_size, "Bytes in a segment, a power of two")->needs(lfs);
    app.add_option("--min-free", log.min_free, "Percent of the space kept for root")
        ->check(CLI::Range(0, 99))
        ->needs(lfs);
    app.add_option("--min-free-segments", log.min_free_segments, "Clean segments kept (0: a tenth)")
        ->needs(lfs);
    app.add_flag("--old-directories", log.old_directories, "Entries without types, no links in the inode")
        ->needs(lfs);
    app.add_option("--block-size", format.block_size, "Bytes in a block");
    app.add_option("--fragment-size", format.fragment_size, "Bytes in a fragment");
    app.add_option("--bytes-per-inode", format.bytes_per_inode, "Density of inodes")
        ->check(CLI::Range(512, 1 << 30));
    app.add_option("--clusters", format.cluster_length, "Count free clusters of up to this many blocks")
        ->check(CLI::Range(0, 16));
    app.add_option("--time", format.time, "The time of every file, in seconds since 1970");
}

} // namespace

int main(int argc, char** argv)
{
    image_options options;
    CLI::App app("Makes a Zorvik disk image. All files belong to root and keep their modes.", "mkimage");
    // The parser keeps references to the fields, so options has to outlive the parse.
    describe_options(app, options);
    // The macro returns from main itself, both for a bad command line and for --help.
    CLI11_PARSE(app, argc, argv);
    try {
        make_image(options);
    } catch (const std::exception& error) {
        std::cerr << "mkimage: " << error.what() << '\n';
        return 1;
    }
}

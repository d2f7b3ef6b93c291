"""The maker and the checker of log-structured volumes, without the kernel."""

import pytest

from lfs.damage import Image, checksum
from lfs.volume import FORMS, LINK_LENGTHS, MANY, cat, check, listing, lfs_volume, make_tree, summary


@pytest.mark.parametrize("form", FORMS)
def test_a_made_volume_checks_and_reads_back(lab, tmp_path, form):
    files, _ = make_tree(tmp_path / "tree")
    disk = lfs_volume(lab, form, tree=tmp_path / "tree")
    assert check(disk, "--clean") == (0, "")
    paths = listing(disk)
    for name, content in files.items():
        assert cat(disk, f"/{name}") == content, name
    for length in LINK_LENGTHS:
        assert cat(disk, f"/link{length}") == ("x/y" * 100)[:length].encode()
    assert sum(path.startswith("/many/") for path in paths) == MANY
    assert {"/fifo", "/dev/null", "/dev/sd0a", "/deep/er"} <= paths.keys()
    counts = summary(disk)
    assert counts["clean"] == 1 and counts["superblock"] == 0
    assert counts["bfree"] + counts["dmeta"] < counts["dsize"]


def test_the_old_directory_format_keeps_links_in_blocks(lab):
    disk = lfs_volume(lab, "v2", {"/file": "text"}, None, 16, "--old-directories")
    assert check(disk, "--clean") == (0, "")
    assert cat(disk, "/file") == b"text"


def first_partial(image):
    return image.frag(image.partials()[0][0])


def damage_summary_checksum(image, paths):
    image.put(first_partial(image), image.get(first_partial(image), "<I") ^ 1, "<I")


def damage_data_checksum(image, paths):
    image.put(first_partial(image) + 4, image.get(first_partial(image) + 4, "<I") ^ 1, "<I")
    image.put(first_partial(image), checksum(image.read(first_partial(image) + 4, image.sumsize - 4)), "<I")


def damage_inode_count(image, paths):
    """An inode count whose list of inode blocks is longer than the summary that holds it, checksum and all."""
    _, inodes_at, _ = image.summary_layout()
    summary = first_partial(image)
    image.put(summary + inodes_at, 0xFFFF, "<H")
    image.put(summary, checksum(image.read(summary + 4, image.sumsize - 4)), "<I")


def damage_superblock_checksum(image, paths):
    image.set_sb("cksum", image.sb("cksum") ^ 1)


def damage_serial(image, paths):
    partials = image.partials()
    address = next(a for (a, s), (_, before) in zip(partials[1:], partials) if s == before)
    offset = 40 if image.wide else 32
    image.put(image.frag(address) + offset, image.get(image.frag(address) + offset, "<Q") + 1, "<Q")


def damage_live_bytes(image, paths):
    image.put(image.usage(0), image.get(image.usage(0), "<I") + 1, "<I")


def damage_shared_block(image, paths):
    image.put(image.pointer(paths["/tail"], 0), image.get(image.pointer(paths["/block"], 0), image.address), image.address)


def free_list(image):
    head_at, form = image.cleaner("freehead")
    return image.get(head_at, form)


def damage_free_order(image, paths):
    head = free_list(image)
    image.set_map(head, "nextfree", head + 2)
    image.set_map(head + 2, "nextfree", head + 1)
    image.set_map(head + 1, "nextfree", head + 3)


def damage_free_loop(image, paths):
    head = free_list(image)
    image.set_map(head + 1, "nextfree", head)


def damage_free_in_use(image, paths):
    image.set_map(free_list(image), "nextfree", paths["/tail"])


def damage_map_entry(image, paths):
    image.set_map(paths["/tail"], "daddr", 1 << 30)


def damage_record_length(image, paths):
    root = image.frag(image.get(image.pointer(2, 0), image.address))
    image.put(root + (8 if image.wide else 4), 13, "<H")


def damage_link_count(image, paths):
    where = image.inode(paths["/tail"]) + 2
    image.put(where, image.get(where, "<H") + 1, "<H")


@pytest.mark.parametrize(
    "damage, complaint, reseal",
    [
        (damage_summary_checksum, "summary checksum", False),
        (damage_data_checksum, "data checksum", False),
        (damage_inode_count, "its inode-block list overruns the summary", False),
        (damage_superblock_checksum, "superblock 0: checksum", False),
        (damage_serial, "serial is", True),
        (damage_live_bytes, "segment 0: live bytes", True),
        (damage_shared_block, "is claimed by inode", True),
        (damage_free_order, "out of order", True),
        (damage_free_loop, "loops at inode", True),
        (damage_free_in_use, "is in use", True),
        (damage_map_entry, "outside the segments", True),
        (damage_record_length, "bad record length", True),
        (damage_link_count, "link count", True),
    ],
    ids=lambda value: value.__name__ if callable(value) else None,
)
@pytest.mark.parametrize("form", ["v2", "64"])
def test_the_checker_names_damage(lab, damage, complaint, reseal, form):
    files = {f"/spread/{n}": bytes([n]) * 900 for n in range(200)}
    disk = lfs_volume(lab, form, {"/tail": "t" * 1500, "/block": "b" * 1024, **files})
    paths = listing(disk)
    image = Image(disk)
    damage(image, paths)
    if reseal:
        image.reseal()
    status, output = check(disk)
    assert status == 1 and complaint in output, output

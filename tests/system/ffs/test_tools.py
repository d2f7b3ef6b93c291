"""mkimage and checkimage, without the kernel."""

import subprocess

import pytest

from machine import BUILD
from ffs.volume import SMALL_BLOCKS, Image, noise, volume

FILES = {"/empty": b"", "/a/b/short": noise(700), "/long": noise(5_000_000), "/holes": bytes(70_000) + b"end"}


@pytest.mark.parametrize("options", [(), ("--ufs2",), SMALL_BLOCKS])
def test_images_are_repeatable_and_readable_by_others(lab, options):
    disk = volume(lab, FILES, *options)
    assert disk.path.read_bytes() == volume(lab, FILES, *options).path.read_bytes()
    assert disk.check("--clean") == ""
    for path, content in FILES.items():
        assert disk.read(path) == content


def flip_a_map_bit(image, files):
    place = image.group(0) + image.get(image.group(0) + 96) + image.data(2) // image.fsize // 8
    image.put(place, image.get(place, "B") ^ 1 << image.data(2) // image.fsize % 8, "B")


def add_a_link(image, files):
    image.put(image.inode(files["/long"]) + 2, 2, "<H")


def share_a_block(image, files):
    image.put(image.first_pointer(files["/a/b/short"]), image.data(files["/long"]) // image.fsize)


def miscount_blocks(image, files):
    place = image.inode(files["/long"]) + 104  # di_blocks of a UFS1 inode
    image.put(place, image.get(place) + 2)


def miscount_free_blocks(image, files):
    place = image.group(0) + 28  # the group's own count of free blocks
    image.put(place, image.get(place) + 1)


@pytest.mark.parametrize(
    "damage, complaint",
    [
        (flip_a_map_bit, "marked free"),
        (add_a_link, "link count"),
        (share_a_block, "owned by both"),
        (miscount_blocks, "block count is"),
        (miscount_free_blocks, "group 0: count of free blocks"),
    ],
)
def test_the_checker_names_damage(lab, damage, complaint):
    disk = volume(lab, FILES)
    damage(Image(disk), disk.files())
    done = subprocess.run([BUILD / "checkimage", disk], capture_output=True, text=True)
    assert done.returncode == 1 and complaint in done.stdout + done.stderr

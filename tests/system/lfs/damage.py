"""Reads and edits a log-structured file system in an image by the format's own offsets.

Edits leave the checksums as they were; `reseal` computes those of every partial segment afresh, so that a
test damages exactly the field it means to.
"""

import struct

LABEL_AREA = 8192
SUMMARY_MAGIC = 0x00061561
SEG_DIRTY, SEG_SUPERBLOCK = 0x02, 0x04
ORPHAN32, ORPHAN64 = 0xFFFFFFFF, 0xFFFFFFFFFFFFFFFF

# Superblock fields: offset and form in the 32-bit layout, then in the 64-bit one.
FIELDS = dict(
    magic=(0, "<I", 0, "<I"), version=(4, "<I", 4, "<I"), ssize=(12, "<I", 24, "<I"), bsize=(20, "<I", 28, "<I"),
    fsize=(24, "<I", 32, "<I"), frag=(28, "<I", 36, "<I"), freehd=(32, "<I", 40, "<Q"), bfree=(36, "<i", 56, "<q"),
    nfiles=(40, "<I", 48, "<Q"), avail=(44, "<i", 64, "<q"), idaddr=(52, "<i", 72, "<q"), nextseg=(64, "<i", 96, "<q"),
    curseg=(68, "<i", 104, "<q"), offset=(72, "<i", 112, "<q"), lastpseg=(76, "<i", 120, "<q"),
    inopf=(80, "<I", 128, "<I"), minfree=(84, "<I", 132, "<I"), maxfilesize=(88, "<Q", 136, "<Q"), fsbpseg=(96, "<I", 144, "<I"),
    inopb=(100, "<I", 148, "<I"), ifpb=(104, "<I", 152, "<I"), sepb=(108, "<I", 156, "<I"),
    nindir=(112, "<I", 160, "<I"), nseg=(116, "<I", 164, "<I"), cleansz=(124, "<I", 172, "<I"),
    segtabsz=(128, "<I", 176, "<I"), bshift=(140, "<I", 180, "<I"), ffshift=(144, "<I", 184, "<I"),
    fbshift=(148, "<I", 188, "<I"), bmask=(152, "<Q", 192, "<Q"), maxsymlinklen=(184, "<i", 304, "<i"),
    sboffs0=(188, "<i", 224, "<q"), sboffs1=(192, "<i", 232, "<q"), nclean=(228, "<I", 308, "<I"),
    pflags=(322, "<H", 402, "<H"), dmeta=(324, "<i", 404, "<i"), minfreeseg=(328, "<I", 408, "<I"),
    sumsize=(332, "<I", 412, "<I"), serial=(336, "<Q", 424, "<Q"), ibsize=(344, "<I", 416, "<I"),
    s0addr=(348, "<i", 432, "<q"), tstamp=(352, "<Q", 440, "<Q"), inodefmt=(360, "<I", 420, "<I"),
    ident=(368, "<I", 452, "<I"), cksum=(508, "<I", 508, "<I"),
)  # fmt: skip

MAGIC32, MAGIC64 = 0x00070162, 0xE69DF8FE

CLEANER = dict(
    clean=(0, "<I", 0, "<I"), dirty=(4, "<I", 4, "<I"), bfree=(8, "<i", 8, "<q"), avail=(12, "<i", 16, "<q"),
    freehead=(16, "<I", 24, "<Q"), freetail=(20, "<I", 32, "<Q"),
)  # fmt: skip


def checksum(data, start=0):
    """The exclusive or of the little-endian 16-bit words; an odd last byte is left out."""
    for (word,) in struct.iter_unpack("<H", data[: len(data) & ~1]):
        start ^= word
    return start


class Image:
    """A partition holding the file system; `offset` is where it starts in the image file."""

    def __init__(self, disk, offset=0, copy=0):
        self.path, self.base = disk.path if hasattr(disk, "path") else disk, offset
        self.wide = self.get(LABEL_AREA, "<I") == MAGIC64
        self.superblock = LABEL_AREA
        if copy:
            self.superblock = self.sb("sboffs1") * self.unit
        self.v1 = self.sb("version") == 1

    # Bytes of the partition.
    def read(self, offset, size):
        with open(self.path, "rb") as image:
            image.seek(self.base + offset)
            return image.read(size)

    def write(self, offset, data):
        with open(self.path, "r+b") as image:
            image.seek(self.base + offset)
            image.write(data)

    def get(self, offset, form):
        return struct.unpack(form, self.read(offset, struct.calcsize(form)))[0]

    def put(self, offset, value, form):
        self.write(offset, struct.pack(form, value))

    # The superblock.
    def field(self, name):
        off32, form32, off64, form64 = FIELDS[name]
        return (off64, form64) if self.wide else (off32, form32)

    def sb(self, name):
        offset, form = self.field(name)
        return self.get(self.superblock + offset, form)

    def set_sb(self, name, value, copies=(0,)):
        offset, form = self.field(name)
        for copy in copies:
            where = LABEL_AREA if copy == 0 else self.sb("sboffs1") * self.unit
            self.put(where + offset, value, form)

    def seal_superblock(self, copy=0):
        where = LABEL_AREA if copy == 0 else self.sb("sboffs1") * self.unit
        self.put(where + 508, checksum(self.read(where, 508)), "<I")

    @property
    def unit(self):
        return 512 if self.sb("version") == 1 else self.sb("fsize")

    @property
    def fsize(self):
        return self.sb("fsize")

    @property
    def bsize(self):
        return self.sb("bsize")

    @property
    def sumsize(self):
        return 512 if self.v1 else self.sb("sumsize")

    @property
    def ibsize(self):
        return self.bsize if self.v1 else self.sb("ibsize")

    @property
    def s0addr(self):
        return self.sb("sboffs0") if self.v1 else self.sb("s0addr")

    @property
    def inode_size(self):
        return 256 if self.wide else 128

    @property
    def address(self):
        return "<q" if self.wide else "<I"

    def frag(self, address):
        """The byte offset of a fragment address."""
        return address * self.fsize

    # Inodes.
    def inode(self, number, block=None):
        """The byte offset of an inode's copy."""
        block = self.map_entry(number)["daddr"] if block is None else block
        for slot in range(self.ibsize // self.inode_size):
            where = self.frag(block) + slot * self.inode_size
            if self.get(where + (240 if self.wide else 4), "<Q" if self.wide else "<I") == number:
                return where
        raise LookupError(f"inode {number} is not in block {block}")

    def pointer(self, number, index, inode=None):
        """The byte offset of direct (0-11) or indirect (12-14) pointer `index` of an inode."""
        where = self.inode(number) if inode is None else inode
        return where + (112 + 8 * index if self.wide else 40 + 4 * index)

    def ifile_block(self, lbn):
        """Where block `lbn` of the index file lies."""
        ifile = self.inode(1, self.sb("idaddr"))
        if lbn < 12:
            return self.frag(self.get(self.pointer(1, lbn, ifile), self.address))
        nindir = self.sb("nindir")
        assert lbn < 12 + nindir, "the index file reaches its double-indirect block"
        single = self.get(self.pointer(1, 12, ifile), self.address)
        return self.frag(self.get(self.frag(single) + (lbn - 12) * struct.calcsize(self.address), self.address))

    # The index file.
    def cleaner(self, name):
        """Offset and form of a cleaner-information field."""
        off32, form32, off64, form64 = CLEANER[name]
        return self.ifile_block(0) + (off64 if self.wide else off32), form64 if self.wide else form32

    def usage(self, segment):
        """The byte offset of a segment's usage entry."""
        sepb, size = self.sb("sepb"), 16 if self.v1 else 24
        return self.ifile_block(self.sb("cleansz") + segment // sepb) + segment % sepb * size

    def map_offset(self, number):
        ifpb = self.sb("ifpb")
        size = 32 if self.wide else 12 if self.v1 else 20
        return self.ifile_block(self.sb("cleansz") + self.sb("segtabsz") + number // ifpb) + number % ifpb * size

    def map_fields(self):
        if self.wide:
            return dict(version=(0, "<I"), daddr=(16, "<q"), nextfree=(24, "<Q"))
        return dict(version=(0, "<I"), daddr=(4, "<i"), nextfree=(8, "<I"))

    def map_entry(self, number):
        where = self.map_offset(number)
        return {name: self.get(where + offset, form) for name, (offset, form) in self.map_fields().items()}

    def set_map(self, number, name, value):
        offset, form = self.map_fields()[name]
        self.put(self.map_offset(number) + offset, value, form)

    # Partial segments.
    def segment_start(self, segment):
        return self.s0addr + segment * self.sb("fsbpseg")

    def partials(self):
        """The fragment address of every partial segment up to the checkpoint, with its segment."""
        found, fsbpseg = [], self.sb("fsbpseg")
        current = (self.sb("offset") - self.s0addr) // fsbpseg
        for segment in range(self.sb("nseg")):
            flags = self.get(self.usage(segment) + 12, "<I")
            if not flags & SEG_DIRTY:
                continue
            address = self.segment_start(segment) + (LABEL_AREA // self.fsize if flags & SEG_SUPERBLOCK else 0)
            end = self.sb("offset") if segment == current else self.segment_start(segment) + fsbpseg
            while address < end and self.get(self.frag(address) + 8, "<I") == SUMMARY_MAGIC:
                found.append((address, segment))
                address = self.partial_end(address)
        return found

    def summary_layout(self):
        """Offsets of the record count, the inode count, and the header size."""
        return (24, 26, 56) if self.wide else (20, 22, 28) if self.v1 else (20, 22, 48)

    def partial_pieces(self, address):
        """(fragment address, bytes) of every block after the summary, in disk order."""
        summary = self.read(self.frag(address), self.sumsize)
        records_at, inodes_at, offset = self.summary_layout()
        records, inodes = struct.unpack_from("<H", summary, records_at)[0], struct.unpack_from("<H", summary, inodes_at)[0]
        width = 8 if self.wide else 4
        inode_blocks = -(-inodes // (self.ibsize // self.inode_size))
        listed = [struct.unpack_from(self.address, summary, self.sumsize - width * (j + 1))[0] for j in range(inode_blocks)]
        cursor, pieces = address + -(-self.sumsize // self.fsize), []

        def inode_blocks_here():
            nonlocal cursor
            while listed and listed[0] == cursor:
                pieces.append((listed.pop(0), self.ibsize))
                cursor += -(-self.ibsize // self.fsize)

        for _ in range(records):
            count, lastlen = struct.unpack_from("<I", summary, offset)[0], struct.unpack_from("<I", summary, offset + (16 if self.wide else 12))[0]
            offset += 24 if self.wide else 16
            for i in range(count):
                inode_blocks_here()
                length = lastlen if i + 1 == count else self.bsize
                pieces.append((cursor, length))
                cursor += -(-length // self.fsize)
                offset += width
        inode_blocks_here()
        return pieces

    def partial_lbns(self, address):
        """The logical block number of every file block the summary lists, in its order."""
        summary = self.read(self.frag(address), self.sumsize)
        records_at, _, offset = self.summary_layout()
        width, lbn = (8, "<q") if self.wide else (4, "<i")
        found = []
        for _ in range(struct.unpack_from("<H", summary, records_at)[0]):
            count = struct.unpack_from("<I", summary, offset)[0]
            offset += 24 if self.wide else 16
            found += [struct.unpack_from(lbn, summary, offset + width * i)[0] for i in range(count)]
            offset += width * count
        return found

    def partial_end(self, address):
        pieces = self.partial_pieces(address)
        if not pieces:
            return address + -(-self.sumsize // self.fsize)
        last, length = pieces[-1]
        return last + -(-length // self.fsize)

    def reseal(self):
        """Computes the data and summary checksums of every partial segment afresh."""
        for address, _ in self.partials():
            data = 0
            for piece, length in self.partial_pieces(address):
                for at in range(0, length, self.bsize):
                    data = checksum(self.read(self.frag(piece) + at, 4), data)
            self.put(self.frag(address) + 4, data, "<I")
            self.put(self.frag(address), checksum(self.read(self.frag(address) + 4, self.sumsize - 4)), "<I")

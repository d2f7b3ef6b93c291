"""A file server on the host for the user-space file system, behind the serial relay of the guest.

It decodes every frame with struct from the published tables of the message protocol, with the lengths and
offsets written as literals, so that a kernel that lays out a message differently fails here."""

import struct

HEADER = struct.Struct("<QQIHHiIiiI4x")  # frame_len req_id cookie op_class op_type result setbacks pid lwpid buf_len
assert HEADER.size == 48

VFS, VNODE = 1, 2
NO_REPLY, CLASS_MASK = 0x10, 0x07
LOOKUP, CREATE, OPEN, CLOSE, ACCESS, GETATTR, SETATTR, READ = 0, 1, 3, 4, 5, 6, 7, 8
READDIR, READLINK, INACTIVE, RECLAIM = 24, 25, 27, 28
UNMOUNT, STATVFS, SYNC = 2, 5, 6
REG, DIR, LNK = 1, 2, 5
ENOENT = 2
UNSET64 = 0xFFFFFFFFFFFFFFFF

# The current layouts and those of the earlier release: the frame's length, the sent part and the places of
# the fields this server writes.
CURRENT = {"lookup": 1392, "create": 1376, "getattr": 312, "cookie": 1172, "attributes": 1200,
           "new_cookie": 1336, "getattr_attributes": 136}
OLD = {"lookup": 1200, "create": 1296, "getattr": 248, "cookie": 1172, "attributes": None,
       "new_cookie": 1288, "getattr_attributes": 136}


class Node:
    def __init__(self, kind, mode, data=b"", target=b"", entries=None):
        self.kind, self.mode, self.data, self.target = kind, mode, data, target
        self.entries = entries if entries is not None else {}


class HostServer:
    def __init__(self, old=False):
        self.layout = OLD if old else CURRENT
        self.old = old
        self.nodes = {
            1: Node(DIR, 0o755, entries={"hello": 2, "link": 3, "sub": 4}),
            2: Node(REG, 0o644, data=b"hello from the host\n"),
            3: Node(LNK, 0o777, target=b"hello"),
            4: Node(DIR, 0o700, entries={}),
        }
        self.parents = {1: 1, 2: 1, 3: 1, 4: 1}
        self.buffer = b""
        self.seen = {}  # (class, operation): the lengths of the frames seen
        self.unmounted = False

    def pump(self, machine, line):
        """Answers whatever whole frames the machine has sent."""
        self.buffer += machine.output(line)
        while len(self.buffer) >= 8:
            length = struct.unpack_from("<Q", self.buffer)[0] & 0xFFFFFFFF
            if len(self.buffer) < length:
                return
            frame, self.buffer = bytearray(self.buffer[:length]), self.buffer[length:]
            reply = self.answer(frame)
            if reply is not None:
                struct.pack_into("<Q", reply, 0, len(reply))
                machine.send(bytes(reply), line)

    def attributes(self, cookie):
        node = self.nodes[cookie]
        size = len(node.data) if node.kind == REG else len(node.target) if node.kind == LNK else 512
        nlink = 2 + sum(self.nodes[c].kind == DIR for c in node.entries.values()) if node.kind == DIR else 1
        return node, size, nlink

    def pack_attributes(self, frame, at, cookie):
        node, size, nlink = self.attributes(cookie)
        if self.old:  # 112 bytes: 32-bit times and device number
            struct.pack_into("<IIIIII QQ i 8i III QQ II", frame, at, node.kind, node.mode, nlink, 1000, 1000, 0,
                             cookie, size, 512, 1_000_000, 0, 1_000_000, 0, 1_000_000, 0, 0, 0, 0, 0, 0, size, 0, 0, 0)
            return
        struct.pack_into("<IIIII4x QQQ i4x", frame, at, node.kind, node.mode, nlink, 1000, 1000, UNSET64, cookie,
                         size, 512)
        for time_at in (56, 72, 88, 104):
            struct.pack_into("<qi4x", frame, at + time_at, 1_000_000, 0)
        struct.pack_into("<IIQQQII", frame, at + 120, 0, 0, 0, size, 0, 0, 0)

    def answer(self, frame):
        frame_len, req_id, cookie, op_class, op_type, result, setbacks, pid, lwpid, buf_len = HEADER.unpack_from(frame)
        kind = (op_class & CLASS_MASK, op_type)
        self.seen.setdefault(kind, set()).add((frame_len, buf_len))
        if op_class & NO_REPLY:
            return None
        reply = bytearray(frame)
        struct.pack_into("<i", reply, 24, 0)
        if kind == (VFS, STATVFS):
            assert frame_len == buf_len == 2280
            struct.pack_into("<IIII QQQQ QQQQ", reply, 48, 0, 512, 512, 512, 100, 50, 50, 0, 10, 5, 5, 0)
            struct.pack_into("<I", reply, 48 + 124, 255)
        elif kind == (VFS, UNMOUNT):
            assert frame_len == 56
            self.unmounted = True
        elif kind == (VFS, SYNC):
            assert frame_len == 136
        elif kind == (VNODE, LOOKUP):
            assert frame_len == buf_len == self.layout["lookup"]
            name_length = struct.unpack_from("<I", frame, 48 + 1032)[0]
            name = bytes(frame[56:56 + name_length]).decode()
            assert frame[56 + name_length] == 0
            directory = self.nodes[cookie]
            found = self.parents[cookie] if name == ".." else directory.entries.get(name)
            if found is None:
                struct.pack_into("<i", reply, 24, ENOENT)
                return reply
            node, size, _ = self.attributes(found)
            struct.pack_into("<II4xq", reply, self.layout["cookie"], found, node.kind, size)
            if self.layout["attributes"]:
                self.pack_attributes(reply, self.layout["attributes"], found)
        elif kind == (VNODE, CREATE):
            assert frame_len == buf_len == self.layout["create"]
            name_length = struct.unpack_from("<I", frame, 48 + 1032)[0]
            name = bytes(frame[56:56 + name_length]).decode()
            made = max(self.nodes) + 1
            self.nodes[made] = Node(REG, 0o644)
            self.nodes[cookie].entries[name] = made
            self.parents[made] = cookie
            struct.pack_into("<I", reply, self.layout["new_cookie"], made)
        elif kind in ((VNODE, GETATTR), (VNODE, SETATTR)):
            assert frame_len == buf_len == self.layout["getattr"]
            self.pack_attributes(reply, self.layout["getattr_attributes"], cookie)
        elif kind == (VNODE, READDIR):
            assert frame_len == 160
            offset, resid, ncookies = struct.unpack_from("<qII", frame, 136)
            assert buf_len == 160 + resid + 8 * ncookies
            node = self.nodes[cookie]
            names = [(".", cookie), ("..", self.parents[cookie])] + list(node.entries.items())
            entries, index = bytearray(), offset
            while index < len(names):
                name, number = names[index]
                reclen = (8 + 2 + 2 + 1 + len(name) + 1 + 7) & ~7
                if len(entries) + reclen > resid:
                    break
                kind_of = {REG: 8, DIR: 4, LNK: 10}[self.nodes[number].kind]
                record = struct.pack("<QHHB", number, reclen, len(name), kind_of) + name.encode()
                entries += record + bytes(reclen - len(record))
                index += 1
            eof = 1 if index == len(names) else 0
            struct.pack_into("<qIII", reply, 136, index, resid - len(entries), 0, eof)
            reply = reply[:160 + 8 * ncookies] + bytearray(bytes(8 * ncookies)) + entries
            reply = reply[:160] + bytes(8 * ncookies) + entries
        elif kind == (VNODE, READ):
            assert frame_len == 152
            offset, resid = struct.unpack_from("<qI", frame, 136)
            assert buf_len == 152 + resid
            data = self.nodes[cookie].data[offset:offset + resid]
            struct.pack_into("<I", reply, 144, resid - len(data))
            reply = reply[:152] + data
        elif kind == (VNODE, READLINK):
            assert frame_len == buf_len == 1160
            target = self.nodes[cookie].target
            struct.pack_into("<I", reply, 132, len(target))
            reply[136:136 + len(target)] = target
        elif kind in ((VNODE, OPEN), (VNODE, ACCESS), (VNODE, INACTIVE)):
            pass
        else:
            struct.pack_into("<i", reply, 24, 45)  # not supported here
        return reply

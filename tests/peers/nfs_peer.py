#!/usr/bin/python3
"""A scripted NFS server for the client's tests: a host directory over NFS version 2 (RFC 1094) and 3
(RFC 1813), on UDP and TCP, with MOUNT versions 1 and 3 and the port mapper's GETPORT (RFC 1833).

It answers the calls a client needs to mount and look around (NULL, GETATTR, LOOKUP, ACCESS, STATFS or
FSSTAT, FSINFO, PATHCONF) and, through switches in a JSON file that it reads at every call, does on purpose
what no real server does:

    {"silent": true}                   answer nothing
    {"drop": N}                        drop the first N copies of each call
    {"drop_procedures": [P, ...]}      ... of these NFS procedures only
    {"drop_names": [TEXT, ...]}        answer no NFS call whose arguments hold one of these texts
    {"lose_replies": N}                serve the first N calls (of drop_procedures, if given) but lose
                                       their replies, as a network that drops them would
    {"trylater": N}                    answer the first N calls with NFS3ERR_JUKEBOX
    {"fragments": N}                   send TCP replies in N record fragments
    {"mark": 70000}                    once, send a record mark announcing that many bytes
    {"lookup": KIND}                   LOOKUP answers: "handle0", "handle65" (version 3 handle lengths),
                                       "self" (the directory's own handle), "stale" (NFSERR_STALE)
    {"aliases": {NAME: PATH, ...}}     LOOKUP of NAME in any directory answers the handle and attributes of
                                       PATH below the export, as a server with a loop of handles would
    {"lookup_delay": {NAME: SECONDS}}  answer LOOKUP of NAME SECONDS late (calls on a TCP connection are
                                       answered in order: the calls after it wait as well)
    {"plus_self": true}                READDIRPLUS gives every entry but "." and ".." the directory's own handle
                                       and attributes
    {"readdir_stall": N}               READDIR gives the first N names without end-of-file, and from cookie N
                                       on no names and no end-of-file
    {"readdir_repeat": true}           READDIR answers every cookie as it answers cookie 0, without end-of-file
    {"readdir_back": [FROM, TO]}       READDIR gives no name from the FROMth on: the name before it carries
                                       cookie TO, so that the listing goes round from there for ever
    {"verifier": true}                 READDIR and READDIRPLUS give the directory's modification time as the
                                       cookie verifier, and answer BAD_COOKIE to a request from cookie 0 whose
                                       verifier is not 0, or from another cookie whose verifier is not the
                                       directory's present one
    {"bigsize": true}                  attributes with a size of 2**62
    {"readextra": N}                   READ answers carry N bytes more than asked
    {"short_writes": N}                version 3 WRITE takes at most the first N bytes of each call, and says so
    {"before": KIND}                   send first a reply with an unmatched xid ("xid") or of type CALL
                                       ("call")
    {"deny": KIND}                     "rpcmismatch" or "progunavail" for every NFS call
    {"garbage": SEED}                  NFS results cut short, or replaced by random words
    {"unregistered": [[P, V, T], ...]} the port mapper answers 0 for these programs, versions and protocols
    {"mount_handle": "empty"}          MOUNT version 3 answers a handle of length 0
    {"mount_verifier": N}              MOUNT replies announce a verifier of N bytes and hold 8
    {"mount_status": N}                MNT calls of every version are answered with status word N
    {"forge": [ADDRESS, PORT]}         before each NFS or MOUNT reply on UDP, send from ADDRESS and PORT a
                                       reply with the call's xid and the status ACCES, as a rogue host on the
                                       segment would
    {"cross": SECONDS}                 send a reply with each UDP NFS call's xid and NFSERR_ACCES to the
                                       client's other NFS ports (its other mounts), and the real reply
                                       SECONDS later

Run as: nfs_peer.py EXPORT_DIRECTORY SWITCHES_JSON [ADDRESS]"""

import json
import os
import random
import socket
import stat
import struct
import sys
import threading
import time

NFS_PROG, MOUNT_PROG, PMAP_PROG = 100003, 100005, 100000
NFS_PORT, MOUNT_PORT, PMAP_PORT = 2049, 635, 111
TRYLATER, STALE, ACCES, BAD_COOKIE = 10008, 70, 13, 10003


class Peer:
    def __init__(self, export, switches):
        self.export = os.path.realpath(export)
        self.switches = switches
        self.seen = {}
        self.trylater_sent = 0
        self.replies_lost = 0
        self.mark_sent = False
        self.lock = threading.Lock()
        self.nfs_clients = set()  # (address, port) of every UDP NFS call

    def switch(self, name, default=None):
        try:
            with open(self.switches) as f:
                return json.load(f).get(name, default)
        except (OSError, ValueError):
            return default

    # Handles: the inode number, padded to 32 bytes for version 2.
    def handle(self, path, version):
        number = struct.pack(">Q", os.lstat(path).st_ino)
        return number + b"\0" * 24 if version == 2 else number

    def path_of(self, handle):
        if len(handle) < 8:
            return None
        (number,) = struct.unpack(">Q", handle[:8])
        for directory, names, files in os.walk(self.export):
            for name in [".", *names, *files]:
                path = os.path.normpath(os.path.join(directory, name))
                if os.lstat(path).st_ino == number:
                    return path
        return None

    def fattr(self, path, version):
        st = os.lstat(path)
        size = 1 << 62 if self.switch("bigsize") else st.st_size
        kind = {stat.S_IFREG: 1, stat.S_IFDIR: 2, stat.S_IFBLK: 3, stat.S_IFCHR: 4, stat.S_IFLNK: 5,
                stat.S_IFSOCK: 6, stat.S_IFIFO: 7}.get(stat.S_IFMT(st.st_mode), 1)
        def times(ns, scale):
            return [ns // 10**9, (ns % 10**9) // scale]
        if version == 2:
            words = [kind, st.st_mode, st.st_nlink, st.st_uid, st.st_gid, size & 0xffffffff, 8192, st.st_rdev,
                     (st.st_blocks * 512 + 511) // 512, 1, st.st_ino & 0xffffffff,
                     *times(st.st_atime_ns, 1000), *times(st.st_mtime_ns, 1000), *times(st.st_ctime_ns, 1000)]
            return struct.pack(">17I", *words)
        return struct.pack(">5IQQ2IQQ6I", kind, st.st_mode & 0o7777, st.st_nlink, st.st_uid, st.st_gid, size,
                           st.st_blocks * 512, os.major(st.st_rdev), os.minor(st.st_rdev), 1, st.st_ino,
                           *times(st.st_atime_ns, 1), *times(st.st_mtime_ns, 1), *times(st.st_ctime_ns, 1))

    def postop(self, path, version):
        return struct.pack(">I", 1) + self.fattr(path, version) if path else struct.pack(">I", 0)

    def listing_head(self, path):
        """Status, attributes and cookie verifier of a version 3 listing. With the switch "verifier" the verifier
        is the directory's modification time, which changes with its names; else 0."""
        verifier = struct.pack(">Q", os.stat(path).st_mtime_ns) if self.switch("verifier") else bytes(8)
        return struct.pack(">I", 0) + self.postop(path, 3) + verifier

    def stale_verifier(self, path, cookie, verifier):
        """With the switch "verifier", RFC 1813's rule held strictly: a listing from cookie 0 carries 0, a later
        request the verifier the directory has now; any other gets BAD_COOKIE."""
        if not self.switch("verifier"):
            return None
        wanted = bytes(8) if cookie == 0 else self.listing_head(path)[-8:]
        return None if verifier == wanted else struct.pack(">I", BAD_COOKIE) + self.postop(path, 3)

    def nfs(self, version, procedure, args):
        """The status and results of an NFS call, or None for a procedure this peer does not serve."""
        v3 = version == 3

        def handle_at(offset):
            if v3:
                (length,) = struct.unpack_from(">I", args, offset)
                return args[offset + 4:offset + 4 + length], offset + 4 + (length + 3) // 4 * 4
            return args[offset:offset + 32], offset + 32

        handle, rest = handle_at(0)
        path = self.path_of(handle)
        if path is None:
            return struct.pack(">I", STALE) + (struct.pack(">I", 0) if v3 else b"")
        if procedure == 1:  # GETATTR
            return struct.pack(">I", 0) + self.fattr(path, version)
        if procedure == (3 if v3 else 4):  # LOOKUP
            (length,) = struct.unpack_from(">I", args, rest)
            name = args[rest + 4:rest + 4 + length].decode("latin-1")
            kind = self.switch("lookup")
            target = os.path.join(path, name)
            if name in self.switch("aliases", {}):
                target = os.path.normpath(os.path.join(self.export, self.switch("aliases")[name]))
            time.sleep(self.switch("lookup_delay", {}).get(name, 0))
            if kind == "stale":
                return struct.pack(">I", STALE) + (self.postop(path, 3) if v3 else b"")
            if not os.path.lexists(target):
                return struct.pack(">I", 2) + (self.postop(path, 3) if v3 else b"")
            found = self.handle(target, version)
            if kind == "self":
                found = handle
            elif kind == "handle0" and v3:
                found = b""
            elif kind == "handle65" and v3:
                found = b"\1" * 65
            if v3:
                padded = found + b"\0" * ((-len(found)) % 4)
                return (struct.pack(">II", 0, len(found)) + padded + self.postop(target, 3) +
                        self.postop(path, 3))
            return struct.pack(">I", 0) + found + self.fattr(target, 2)
        if procedure == 6:  # READ
            if v3:
                offset, count = struct.unpack_from(">QI", args, rest)
            else:
                offset, count, _ = struct.unpack_from(">III", args, rest)
            with open(path, "rb") as f:
                f.seek(offset)
                data = f.read(count)
            eof = offset + len(data) >= os.path.getsize(path)
            data += b"z" * self.switch("readextra", 0)
            padded = data + b"\0" * ((-len(data)) % 4)
            if v3:
                return (struct.pack(">I", 0) + self.postop(path, 3) + struct.pack(">II", len(data), eof) +
                        struct.pack(">I", len(data)) + padded)
            return struct.pack(">I", 0) + self.fattr(path, 2) + struct.pack(">I", len(data)) + padded
        if not v3 and procedure in (2, 8, 9, 10, 14, 15, 16):
            return self.nfs2_change(procedure, path, args, rest)
        if v3 and procedure in (2, 7, 8, 21):
            return self.nfs3_change(procedure, path, args, rest)
        if v3 and procedure == 16:  # READDIR: the cookie is the index of the next name
            cookie, verifier, count = struct.unpack_from(">Q8sI", args, rest)
            stale = self.stale_verifier(path, cookie, verifier)
            if stale:
                return stale
            names = [".", "..", *sorted(os.listdir(path))]
            repeat = self.switch("readdir_repeat")
            if repeat:
                cookie = 0
            back = self.switch("readdir_back")
            if back:
                names = names[:back[0]]
            stall = self.switch("readdir_stall")
            if stall is not None:
                names = names[:stall]
                if cookie >= stall:
                    return self.listing_head(path) + struct.pack(">II", 0, 0)
            out, used = b"", 128
            for index in range(cookie, len(names)):
                encoded = names[index].encode("latin-1")
                entry = struct.pack(">IQI", 1, os.lstat(os.path.join(path, names[index])).st_ino, len(encoded))
                following = back[1] if back and index + 1 == back[0] else index + 1
                entry += encoded + b"\0" * ((-len(encoded)) % 4) + struct.pack(">Q", following)
                if used + len(entry) > count:
                    return self.listing_head(path) + out + struct.pack(">II", 0, 0)
                out, used = out + entry, used + len(entry)
            return (self.listing_head(path) + out +
                    struct.pack(">II", 0, int(stall is None and not repeat and not back)))
        if v3 and procedure == 17:  # READDIRPLUS, the cookie as for READDIR
            cookie, verifier, _, count = struct.unpack_from(">Q8sII", args, rest)
            stale = self.stale_verifier(path, cookie, verifier)
            if stale:
                return stale
            names = [".", "..", *sorted(os.listdir(path))]
            out, used = b"", 128
            for index in range(cookie, len(names)):
                encoded = names[index].encode("latin-1")
                target = os.path.normpath(os.path.join(path, names[index]))
                if self.switch("plus_self") and index > 1:
                    target = path
                entry = struct.pack(">IQI", 1, os.lstat(target).st_ino, len(encoded))
                entry += encoded + b"\0" * ((-len(encoded)) % 4) + struct.pack(">Q", index + 1)
                found = self.handle(target, 3)
                entry += self.postop(target, 3) + struct.pack(">II", 1, len(found)) + found
                if used + len(entry) > count:
                    return self.listing_head(path) + out + struct.pack(">II", 0, 0)
                out, used = out + entry, used + len(entry)
            return self.listing_head(path) + out + struct.pack(">II", 0, 1)
        if v3 and procedure == 4:  # ACCESS
            (asked,) = struct.unpack_from(">I", args, rest)
            return struct.pack(">I", 0) + self.postop(path, 3) + struct.pack(">I", asked)
        if v3 and procedure == 18:  # FSSTAT
            fs = os.statvfs(path)
            return struct.pack(">I", 0) + self.postop(path, 3) + struct.pack(
                ">6QI", fs.f_blocks * fs.f_frsize, fs.f_bfree * fs.f_frsize, fs.f_bavail * fs.f_frsize,
                fs.f_files, fs.f_ffree, fs.f_favail, 0)
        if not v3 and procedure == 17:  # STATFS
            fs = os.statvfs(path)
            return struct.pack(">6I", 0, 8192, 4096, fs.f_blocks * fs.f_frsize // 4096,
                               fs.f_bfree * fs.f_frsize // 4096, fs.f_bavail * fs.f_frsize // 4096)
        if v3 and procedure == 19:  # FSINFO
            return struct.pack(">I", 0) + self.postop(path, 3) + struct.pack(
                ">7IQ3I", 32768, 8192, 512, 32768, 8192, 512, 4096, 1 << 40, 0, 1, 0x1b)
        if v3 and procedure == 20:  # PATHCONF
            return struct.pack(">I", 0) + self.postop(path, 3) + struct.pack(">6I", 32000, 255, 1, 1, 0, 1)
        return None

    def nfs2_change(self, procedure, path, args, rest):
        """Version 2 SETATTR, WRITE, CREATE, REMOVE, MKDIR, RMDIR and READDIR. With the switch "enospc" set,
        a WRITE is answered ENOSPC once, and once more for each new value of it."""
        def name_at(offset):
            (length,) = struct.unpack_from(">I", args, offset)
            return args[offset + 4:offset + 4 + length].decode("latin-1"), offset + 4 + (length + 3) // 4 * 4

        def made(target):
            return struct.pack(">I", 0) + self.handle(target, 2) + self.fattr(target, 2)

        if procedure == 2:  # SETATTR: the mode and the size are kept
            mode, _, _, size = struct.unpack_from(">4I", args, rest)
            if mode != 0xffffffff:
                os.chmod(path, mode & 0o7777)
            if size != 0xffffffff:
                os.truncate(path, size)
            return struct.pack(">I", 0) + self.fattr(path, 2)
        if procedure == 8:  # WRITE
            _, offset, _, length = struct.unpack_from(">4I", args, rest)
            if self.switch("enospc") and self.seen.get("enospc") != self.switch("enospc"):
                self.seen["enospc"] = self.switch("enospc")
                return struct.pack(">I", 28)
            with open(path, "r+b") as f:
                f.seek(offset)
                f.write(args[rest + 16:rest + 16 + length])
            return struct.pack(">I", 0) + self.fattr(path, 2)
        if procedure == 16:  # READDIR: the cookie is the index of the next name
            cookie, count = struct.unpack_from(">II", args, rest)
            names = [".", "..", *sorted(os.listdir(path))]
            out, used = b"", 16
            for index in range(cookie, len(names)):
                encoded = names[index].encode("latin-1")
                entry = struct.pack(">III", 1, os.lstat(os.path.join(path, names[index])).st_ino & 0xffffffff,
                                    len(encoded)) + encoded + b"\0" * ((-len(encoded)) % 4) + struct.pack(
                                        ">I", index + 1)
                if used + len(entry) > count:
                    return struct.pack(">I", 0) + out + struct.pack(">II", 0, 0)
                out, used = out + entry, used + len(entry)
            return struct.pack(">I", 0) + out + struct.pack(">II", 0, 1)
        name, rest = name_at(rest)
        target = os.path.join(path, name)
        try:
            if procedure == 9:  # CREATE
                mode = struct.unpack_from(">I", args, rest)[0]
                if stat.S_IFMT(mode) not in (0, stat.S_IFREG):
                    return struct.pack(">I", 13)
                if not os.path.exists(target):
                    os.close(os.open(target, os.O_CREAT | os.O_WRONLY, mode & 0o7777))
                return made(target)
            if procedure == 10:  # REMOVE
                os.unlink(target)
                return struct.pack(">I", 0)
            if procedure == 14:  # MKDIR
                os.mkdir(target, struct.unpack_from(">I", args, rest)[0] & 0o7777)
                return made(target)
            os.rmdir(target)  # RMDIR
            return struct.pack(">I", 0)
        except OSError as error:
            return struct.pack(">I", error.errno)

    def nfs3_change(self, procedure, path, args, rest):
        """Version 3 SETATTR (mode and size), WRITE (always FILE_SYNC), CREATE and COMMIT. With the switch
        "enospc" set, a WRITE is answered ENOSPC once, and once more for each new value of it; "short_writes"
        caps what each WRITE takes."""
        def wcc(target):
            return struct.pack(">I", 0) + self.postop(target, 3)

        def sattr(offset):
            mode = size = None
            (present,) = struct.unpack_from(">I", args, offset)
            offset += 4
            if present:
                (mode,) = struct.unpack_from(">I", args, offset)
                offset += 4
            for _ in range(2):  # uid, gid
                (present,) = struct.unpack_from(">I", args, offset)
                offset += 8 if present else 4
            (present,) = struct.unpack_from(">I", args, offset)
            offset += 4
            if present:
                (size,) = struct.unpack_from(">Q", args, offset)
                offset += 8
            for _ in range(2):  # atime, mtime
                (how,) = struct.unpack_from(">I", args, offset)
                offset += 12 if how == 2 else 4
            return mode, size, offset

        verifier = struct.pack(">Q", os.getpid())
        if procedure == 2:  # SETATTR
            mode, size, _ = sattr(rest)
            if mode is not None:
                os.chmod(path, mode & 0o7777)
            if size is not None:
                os.truncate(path, size)
            return struct.pack(">I", 0) + wcc(path)
        if procedure == 7:  # WRITE
            offset, count, _, length = struct.unpack_from(">QIII", args, rest)
            if self.switch("enospc") and self.seen.get("enospc") != self.switch("enospc"):
                self.seen["enospc"] = self.switch("enospc")
                return struct.pack(">I", 28) + wcc(path)
            taken = min(length, self.switch("short_writes", length))
            with open(path, "r+b") as f:
                f.seek(offset)
                f.write(args[rest + 20:rest + 20 + taken])
            return struct.pack(">I", 0) + wcc(path) + struct.pack(">II", taken, 2) + verifier
        if procedure == 21:  # COMMIT
            return struct.pack(">I", 0) + wcc(path) + verifier
        (length,) = struct.unpack_from(">I", args, rest)  # CREATE
        target = os.path.join(path, args[rest + 4:rest + 4 + length].decode("latin-1"))
        (how,) = struct.unpack_from(">I", args, rest + 4 + (length + 3) // 4 * 4)
        if how == 1 and os.path.exists(target):
            return struct.pack(">I", 17) + wcc(path)
        mode = 0o644
        if how != 2:
            given, _, _ = sattr(rest + 8 + (length + 3) // 4 * 4)
            mode = given if given is not None else mode
        if not os.path.exists(target):
            os.close(os.open(target, os.O_CREAT | os.O_WRONLY, mode & 0o7777))
        handle = self.handle(target, 3)
        return (struct.pack(">III", 0, 1, len(handle)) + handle + self.postop(target, 3) + wcc(path))

    def mount(self, version, procedure, args):
        if procedure == 0:
            return b""
        if procedure != 1:
            return None
        (length,) = struct.unpack_from(">I", args, 0)
        wanted = os.path.normpath(args[4:4 + length].decode("latin-1"))
        if self.switch("mount_status") is not None:
            return struct.pack(">I", self.switch("mount_status"))
        if wanted != self.export:
            return struct.pack(">I", 13)
        if version == 3:
            handle = b"" if self.switch("mount_handle") == "empty" else self.handle(self.export, 3)
            return struct.pack(">II", 0, len(handle)) + handle + struct.pack(">II", 1, 1)
        return struct.pack(">I", 0) + self.handle(self.export, 2)

    def getport(self, program, version, protocol):
        """The switch "unregistered" lists [program, version, protocol] that the port mapper denies knowing."""
        ports = {NFS_PROG: NFS_PORT, MOUNT_PROG: MOUNT_PORT, PMAP_PROG: PMAP_PORT}
        versions = {NFS_PROG: (2, 3), MOUNT_PROG: (1, 3), PMAP_PROG: (2,)}
        if [program, version, protocol] in self.switch("unregistered", []):
            return 0
        return ports[program] if version in versions.get(program, ()) and protocol in (6, 17) else 0

    def answer(self, message):
        """The replies to send for one call, in order; none for what is dropped."""
        if len(message) < 24:
            return []
        xid, kind, rpc_version, program, version, procedure = struct.unpack_from(">6I", message)
        if kind != 0:
            return []
        offset = 24
        for _ in range(2):  # the credential and the verifier
            _, length = struct.unpack_from(">II", message, offset)
            offset += 8 + (length + 3) // 4 * 4
        args = message[offset:]
        accepted = struct.pack(">6I", xid, 1, 0, 0, 0, 0)
        if program == NFS_PROG and self.switch("silent"):
            return []
        with self.lock:
            copies = self.seen[xid] = self.seen.get(xid, 0) + 1
        if program == NFS_PROG and any(text.encode() in args for text in self.switch("drop_names", [])):
            return []
        dropped = self.switch("drop_procedures")
        if (program == NFS_PROG and copies <= self.switch("drop", 0) and
                (dropped is None or procedure in dropped)):
            return []
        if program == PMAP_PROG:
            if procedure == 3:
                return [accepted + struct.pack(">I", self.getport(*struct.unpack_from(">3I", args)))]
            return [accepted] if procedure == 0 else []
        if program == MOUNT_PROG:
            if self.switch("mount_verifier"):
                return [struct.pack(">5I", xid, 1, 0, 1, self.switch("mount_verifier")) + bytes(8)]
            result = self.mount(version, procedure, args) if version in (1, 3) else None
            return [accepted + result] if result is not None else [struct.pack(">6I", xid, 1, 0, 0, 0, 3)]
        if program != NFS_PROG:
            return [struct.pack(">6I", xid, 1, 0, 0, 0, 1)]
        deny = self.switch("deny")
        if deny == "rpcmismatch":
            return [struct.pack(">6I", xid, 1, 1, 0, 2, 2)]
        if deny == "progunavail":
            return [struct.pack(">6I", xid, 1, 0, 0, 0, 1)]
        if version not in (2, 3):
            return [struct.pack(">8I", xid, 1, 0, 0, 0, 2, 2, 3)]
        replies = []
        before = self.switch("before")
        if before == "xid":
            replies.append(struct.pack(">6I", xid ^ 0x5a5a5a5a, 1, 0, 0, 0, 0))
        elif before == "call":
            replies.append(struct.pack(">6I", xid, 0, 0, 0, 0, 0))
        if version == 3 and procedure != 0:
            with self.lock:
                if self.trylater_sent < self.switch("trylater", 0):
                    self.trylater_sent += 1
                    return replies + [accepted + struct.pack(">II", TRYLATER, 0)]
        result = b"" if procedure == 0 else self.nfs(version, procedure, args)
        if result is None:
            return replies + [struct.pack(">6I", xid, 1, 0, 0, 0, 3)]
        seed = self.switch("garbage")
        if seed is not None and procedure != 0:
            chance = random.Random(f"{seed}-{xid}")
            if chance.random() < 0.5:
                result = result[:chance.randrange(len(result) + 1)]
            else:
                words = [chance.choice([0, 1, 2, 0xffffffff, 0x7fffffff, 65, 1 << 20, chance.getrandbits(32)])
                         for _ in range(chance.randrange(1, 64))]
                result = struct.pack(">I", 0) + struct.pack(f">{len(words)}I", *words)
        if copies == 1 and (dropped is None or procedure in dropped):
            with self.lock:
                if self.replies_lost < self.switch("lose_replies", 0):
                    self.replies_lost += 1
                    return []
        return replies + [accepted + result]

    def safe_answer(self, message):
        """A call this peer cannot parse gets no answer, and the peer goes on serving."""
        try:
            return self.answer(message)
        except (struct.error, ValueError, OSError) as failure:
            print(f"nfs_peer: dropped a call: {failure!r}", file=sys.stderr, flush=True)
            return []

    def forge(self, message, sender):
        forge = self.switch("forge")
        if not forge or len(message) < 24:
            return
        xid, kind, _, program, _, procedure = struct.unpack_from(">6I", message)
        if kind != 0 or program not in (NFS_PROG, MOUNT_PROG) or procedure == 0:
            return
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as rogue:
            rogue.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            rogue.bind(tuple(forge))
            rogue.sendto(struct.pack(">8I", xid, 1, 0, 0, 0, 0, ACCES, 0), sender)

    def cross(self, sock, message, sender):
        """The delay of the real replies, once the call's forged twins went to the sender's other ports."""
        if len(message) < 24:
            return 0
        xid, kind, _, program, _, procedure = struct.unpack_from(">6I", message)
        if kind != 0 or program != NFS_PROG:
            return 0
        with self.lock:
            others = {client for client in self.nfs_clients if client[0] == sender[0]} - {sender}
            self.nfs_clients.add(sender)
        delay = self.switch("cross")
        if not delay or procedure == 0:
            return 0
        for other in others:
            sock.sendto(struct.pack(">8I", xid, 1, 0, 0, 0, 0, ACCES, 0), other)
        return delay

    def serve_udp(self, sock):
        def send(replies, sender):
            for reply in replies:
                sock.sendto(reply, sender)

        while True:
            message, sender = sock.recvfrom(65536)
            self.forge(message, sender)
            delay = self.cross(sock, message, sender)
            replies = self.safe_answer(message)
            if delay:
                threading.Timer(delay, send, (replies, sender)).start()
            else:
                send(replies, sender)

    def serve_tcp_connection(self, connection):
        def receive(count):
            data = b""
            while len(data) < count:
                piece = connection.recv(count - len(data))
                if not piece:
                    raise EOFError
                data += piece
            return data

        try:
            while True:
                record = b""
                while True:
                    (mark,) = struct.unpack(">I", receive(4))
                    record += receive(mark & 0x7fffffff)
                    if mark & 0x80000000:
                        break
                announced = self.switch("mark")
                if announced and not self.mark_sent:
                    self.mark_sent = True
                    connection.sendall(struct.pack(">I", 0x80000000 | announced))
                    continue
                for reply in self.safe_answer(record):
                    pieces = max(1, min(self.switch("fragments", 1), len(reply) // 4))
                    step = (len(reply) // pieces + 3) // 4 * 4
                    chunks = [reply[i:i + step] for i in range(0, len(reply), step)] or [b""]
                    for i, chunk in enumerate(chunks):
                        last = 0x80000000 if i == len(chunks) - 1 else 0
                        connection.sendall(struct.pack(">I", last | len(chunk)) + chunk)
        except (EOFError, OSError):
            connection.close()

    def serve_tcp(self, sock):
        while True:
            connection, _ = sock.accept()
            threading.Thread(target=self.serve_tcp_connection, args=(connection,), daemon=True).start()


def main():
    export, switches = sys.argv[1], sys.argv[2]
    address = sys.argv[3] if len(sys.argv) > 3 else "0.0.0.0"
    peer = Peer(export, switches)
    threads = []
    for port in (PMAP_PORT, MOUNT_PORT, NFS_PORT):
        udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        udp.bind((address, port))
        tcp = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        tcp.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        tcp.bind((address, port))
        tcp.listen(8)
        threads += [threading.Thread(target=peer.serve_udp, args=(udp,), daemon=True),
                    threading.Thread(target=peer.serve_tcp, args=(tcp,), daemon=True)]
    for thread in threads:
        thread.start()
    print("serving", flush=True)
    threads[0].join()


if __name__ == "__main__":
    main()

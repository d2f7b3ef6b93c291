// What the debugger shows of mbufs and sockets. It never waits for a lock.
#include "kern/fd/filedesc.h"
#include "kern/proc/proc.h"
#include "kern/socket/socket.h"
#include "lib/format.h"
#include "lib/string.h"

// Prints mbufs and sockets for the debugger through a print function that the caller supplies.
// m_print() follows a chain and describes the mbufs it reaches, with their packet headers and
// external storage. socket_print() walks the open files, picks out the network sockets and prints
// both buffers of each, and unless told otherwise has sofindproc() search the processes'
// descriptor tables for the owner. Letters in a modifiers string choose the detail. The owner
// search only tries its locks, so a busy one leaves a gap in the answer.
constexpr int BYTES_PER_LINE = 16;
// In the snprintb() format the first byte is the number base, octal 20 for hexadecimal, and each
// name follows its bit number in octal, counted from 1 at the low end. A value of 0x3 prints as
// 0x3<EXT,PKTHDR>.
constexpr char MBUF_FLAG_NAMES[] =
    "\20\1EXT\2PKTHDR\3EOR\4PROTO1\5AUTHIPHDR\6DECRYPTED\7LOOP\10NONE\11BCAST\12MCAST"
    "\13CANFASTFWD\14ANYCAST6\15LINK0\16LINK1\17LINK2\20LINK3\21LINK4\22LINK5\23LINK6\24LINK7\25VLANTAG"
    "\31EXT_CLUSTER\32EXT_PAGES\33EXT_ROMAP\34EXT_RW";
constexpr char CHECKSUM_FLAG_NAMES[] =
    "\20\1TCPv4\2UDPv4\3TCP_UDP_BAD\4DATA\5TCPv6\6UDPv6\7IPv4\10IPv4_BAD\11TSOv4\12TSOv6\40NO_PSEUDOHDR";

static void print_storage(const mbuf* m, print_function print)
{
    const mbuf_storage& ext = m->ext();
    print("  ext_refcnt=%u, ext_buf=%p, ext_size=%zd, ext_free=%p, ext_arg=%p\n", ext.refcnt, ext.buf,
          ext.size, reinterpret_cast<void*>(ext.free), ext.arg);
    if (m->flags & MF_EXT_PAGES) {
        print("  pages:");
        // The storage may begin inside a page, so its offset counts too. With 4096-byte pages,
        // 4096 bytes from offset 2048 reach 6144, which rounds up to 8192 and so to two pages.
        for (size_t i = 0; i < atop(round_page(reinterpret_cast<vaddr_t>(ext.buf) % PAGE_SIZE + ext.size));
             i++)
            print(" %p", ext.pages[i]);
        print("\n");
    }
}

static void print_mbuf(mbuf* m, bool with_data, print_function print)
{
    char flags[256];
    snprintb(flags, sizeof(flags), MBUF_FLAG_NAMES, m->flags);
    print("  data=%p, len=%d, type=%d, flags=%s\n", m->data, m->len, m->type, flags);
    if (with_data) {
        print("  data:");
        for (int i = 0; i < m->len; i++)
            print("%s %02x", i % BYTES_PER_LINE == 0 ? "\n" : "", uint8_t(m->data[i]));
        print("\n");
    }
    print("  owner=%p, next=%p, nextpkt=%p\n", m->owner, m->next, m->nextpkt);
    print("  leadingspace=%u, trailingspace=%u, readonly=%u\n", mbuf_leadingspace(m), mbuf_trailingspace(m),
          mbuf_is_readonly(m));
    if (m->flags & MF_PKTHDR) {
        // The text buffer can be used again because the mbuf's own flags have been printed by now.
        snprintb(flags, sizeof(flags), CHECKSUM_FLAG_NAMES, m->pkthdr.csum_flags);
        print("  pktlen=%d, rcvif=%p, csum_flags=%s, csum_data=0x%x, segsz=%u\n", m->pkthdr.len,
              reinterpret_cast<void*>(m->pkthdr.rcvif), flags, m->pkthdr.csum_data, m->pkthdr.segsz);
    }
    if (m->flags & MF_EXT)
        print_storage(m, print);
}

void m_print(const mbuf* chain, const char* modifiers, print_function print)
{
    int number = 0;
    // Without 'c' the step yields null, which ends the loop after the first mbuf.
    for (const mbuf* m = chain; m; m = strchr(modifiers, 'c') ? m->next : nullptr) {
        print("MBUF(%d) %p\n", number++, m);
        print_mbuf(const_cast<mbuf*>(m), strchr(modifiers, 'd'), print);
    }
    if (strchr(modifiers, 'v'))
        m_examine(chain, AF_ETHER, "", print);
}

static bool try_lock(mutex* lock, const char* name, print_function print)
{
    const bool taken = mutex_tryenter(lock);
    if (!taken)
        print("could not acquire %s mutex\n", name);
    return taken;
}

// False can also mean that there is no table or that its lock was busy. A busy f_lock skips just
// that descriptor and the search goes on.
static bool owns(filedesc* table, const socket* so, print_function print)
{
    if (!table || !try_lock(&table->lock, "fd_lock", print))
        return false;
    bool found = false;
    for (int fd = 0; fd <= table->last_used && !found; fd++) {
        file* fp = table->slot(fd) ? table->slot(fd)->file : nullptr;
        if (fp && try_lock(&fp->lock, "f_lock", print)) {
            found = fp->type == DTYPE_SOCKET && fp->data == so;
            mutex_exit(&fp->lock);
        }
    }
    mutex_exit(&table->lock);
    return found;
}

int sofindproc(const socket* so, bool all, print_function print)
{
    if (!try_lock(&proc_lock, "proc_lock", print))
        return 0;
    int owners = 0;
    for (const proc* p : allproc) {
        // Once an owner is found and `all` is false, the count stops further searches, though the
        // walk runs on. Markers are list placeholders, ruled out before their tables are looked
        // at.
        if ((all || owners == 0) && !p->is_marker() && p->is_live() && owns(p->fd, so, print)) {
            print("socket %p: owner %s(pid=%d)\n", so, p->comm, p->pid);
            owners++;
        }
    }
    mutex_exit(&proc_lock);
    return owners;
}

static void print_records(const socket_buffer* sb, bool each, print_function print)
{
    int records = 0, mbufs = 0;
    // Records hang together by nextpkt, the mbufs of one record by next. Two records of three and
    // one mbufs give "Total 2 records, 4 mbufs."
    for (const mbuf* record = sb->first; record; record = record->nextpkt, records++) {
        if (each)
            print(" mbuf chain %p\n", record);
        for (const mbuf* m = record; m; m = m->next)
            mbufs++;
    }
    print(" Total %d records, %d mbufs.\n", records, mbufs);
}

// Only the network's families are listed.
static const char* family_name(int family)
{
    // The null for other families is also the filter by which socket_print() passes over their
    // sockets, local ones among them.
    return family == AF_INET    ? "INET"
           : family == AF_INET6 ? "INET6"
           : family == AF_KEY   ? "KEY"
           : family == AF_ROUTE ? "ROUTE"
                                : nullptr;
}

void socket_print(const char* modifiers, print_function print)
{
    const auto asked = [&](char letter) { return strchr(modifiers, letter) != nullptr; };
    if (!asked('v'))
        print("Ignore empty sockets. use /v to print all.\n");
    if (asked('p'))
        print("Don't search owner process.\n");

    for (const file* fp : filehead) {
        // The type is checked before the data is taken for a socket, as other kinds of file keep
        // something else there.
        const auto* so = fp->count != 0 && fp->type == DTYPE_SOCKET ? fp->data_as<socket>() : nullptr;
        if (!so || !family_name(sofamily(so)) ||
            !(asked('v') || so->snd.used.bytes != 0 || so->rcv.used.bytes != 0))
            continue;
        print("---SOCKET %p: type %s\n", so, family_name(sofamily(so)));
        if (!asked('p'))
            sofindproc(so, asked('a'), print);
        print("Send Buffer Bytes: %d [bytes]\nSend Buffer mbufs:\n", so->snd.used.bytes);
        print_records(&so->snd, asked('m'), print);
        print("Recv Buffer Usage: %d [bytes]\nRecv Buffer mbufs:\n", so->rcv.used.bytes);
        print_records(&so->rcv, asked('m'), print);
    }
}

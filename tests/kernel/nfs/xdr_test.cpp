// XDR in mbuf chains: items that straddle buffers, chains that end too soon, padding, and the call header.
#include "abi/errno.h"
#include "kern/fd/uio.h"
#include "kern/security/kauth.h"
#include "kern/socket/mbuf.h"
#include "kernel_test.h"
#include "lib/endian.h"
#include "lib/string.h"
#include "nfs/nfs.h"

// An ordinary mbuf holding `bytes`, and a cluster holding `more` after it.
static mbuf* ordinary_then_cluster(const char* bytes, int length, const char* more, int more_length)
{
    mbuf* first = m_get(MB_WAIT, MBT_DATA);
    memcpy(first->data, bytes, size_t(length));
    first->len = length;
    mbuf* second = m_get(MB_WAIT, MBT_DATA);
    m_clget(second, MB_WAIT);
    memcpy(second->data, more, size_t(more_length));
    second->len = more_length;
    first->next = second;
    return first;
}

KERNEL_TEST(nfs_item_across_buffers_is_made_contiguous)
{
    static char cluster_bytes[1000];
    for (int i = 0; i < int(sizeof cluster_bytes); ++i)
        cluster_bytes[i] = char('A' + i % 26);
    // Three bytes of the item in the ordinary mbuf, past a word already read; five in the cluster.
    mbuf_chain chain(ordinary_then_cluster("wordabc", 7, cluster_bytes, sizeof cluster_bytes));
    mbuf* md = chain;
    char* dpos = md->data + 4;
    char* item;
    CHECK_EQ(nfsm_disct(&md, &dpos, 8, 3, &item), 0);
    CHECK(md == chain.operator mbuf*());
    CHECK(item == mbuf_bufaddr(md));
    CHECK(memcmp(item, "abcABCDE", 8) == 0);
    // The ordinary mbuf is filled from the cluster as far as it holds, and the cluster keeps the rest.
    CHECK_EQ(md->len, MLEN);
    CHECK_EQ(md->next->len, int(sizeof cluster_bytes) - (MLEN - 3));
    CHECK_EQ(dpos - item, 8);
}

KERNEL_TEST(nfs_empty_buffers_are_skipped_and_aligned_items_taken_in_place)
{
    mbuf* empty = m_get(MB_WAIT, MBT_DATA);
    empty->len = 0;
    mbuf* also_empty = m_get(MB_WAIT, MBT_DATA);
    also_empty->len = 0;
    mbuf* full = m_get(MB_WAIT, MBT_DATA);
    memcpy(full->data, "12345678", 8);
    full->len = 8;
    empty->next = also_empty;
    also_empty->next = full;
    mbuf_chain chain(empty);
    mbuf* md = empty;
    char* dpos = empty->data;
    char* item;
    CHECK_EQ(nfsm_disct(&md, &dpos, 8, 0, &item), 0);
    CHECK(md == full && item == full->data && dpos == full->data + 8);
}

KERNEL_TEST(nfs_a_chain_that_ends_too_soon_is_refused)
{
    mbuf_chain chain(ordinary_then_cluster("wxyz", 4, "abcdef", 6));
    mbuf* md = chain;
    char* dpos = md->data + 2;
    char* item;
    CHECK_EQ(nfsm_disct(&md, &dpos, 10, 2, &item), EBADRPC);

    mbuf_chain short_chain(ordinary_then_cluster("wxyz", 4, "ab", 2));
    md = short_chain;
    dpos = md->data;
    CHECK_EQ(nfs_adv(&md, &dpos, 4, 4), 0);
    CHECK(md == short_chain.operator mbuf*() && dpos == md->data + 4); // stays at the end of the first
    CHECK_EQ(nfs_adv(&md, &dpos, 3, 0), EBADRPC);
}

KERNEL_TEST(nfs_opaque_bytes_come_with_their_padding)
{
    mbuf_chain chain(ordinary_then_cluster("abcde\0\0\0fghijklm", 16, "", 0));
    char buffer[8] = {};
    iovec segment = {buffer, 5};
    uio io = {&segment, 1, 0, 5, UIO_READ, nullptr};
    uio_setup_sysspace(&io);
    mbuf* md = chain;
    char* dpos = md->data;
    CHECK_EQ(nfsm_mbuftouio(&md, &io, 5, &dpos), 0);
    CHECK(memcmp(buffer, "abcde", 5) == 0 && dpos == md->data + 8 && io.resid == 0);
    iovec too_small = {buffer, 4};
    uio short_io = {&too_small, 1, 0, 4, UIO_READ, nullptr};
    uio_setup_sysspace(&short_io);
    CHECK_EQ(nfsm_mbuftouio(&md, &short_io, 8, &dpos), EFBIG);

    // Out: five bytes and three zero bytes, and a cluster only for a transfer above one mbuf.
    static const int sizes[] = {5, 224, 225};
    for (int size : sizes) {
        static char source[225];
        memset(source, 'q', sizeof source);
        iovec out_segment = {source, size_t(size)};
        uio out = {&out_segment, 1, 0, size_t(size), UIO_WRITE, nullptr};
        uio_setup_sysspace(&out);
        char* bpos;
        mbuf* head = nfsm_reqh(0, &bpos);
        memcpy(bpos, "word", 4);
        head->len = 4;
        mbuf* last = head;
        CHECK_EQ(nfsm_uiotombuf(&out, &last, size, &bpos), 0);
        CHECK_EQ(mbuf_bytes(head), 4 + nfsm_rndup(size));
        bool clusters = false;
        for (mbuf* m = head->next; m; m = m->next)
            clusters |= (m->flags & MF_EXT) != 0;
        CHECK_EQ(clusters, size > MLEN);
        char tail[3];
        m_copydata(head, 4 + size, nfsm_rndup(size) - size, tail);
        CHECK(size % 4 == 0 || memcmp(tail, "\0\0\0", size_t(nfsm_rndup(size) - size)) == 0);
        m_freem(head);
    }
}

KERNEL_TEST(nfs_strings_spill_and_replies_are_trimmed)
{
    char* bpos;
    mbuf* head = nfsm_reqh(0, &bpos);
    head->len = MLEN; // no room left in it
    mbuf* last = head;
    CHECK_EQ(nfsm_strtmbuf(&last, &bpos, "hello", 5), 0);
    CHECK(last != head && last->len == 12);
    CHECK_EQ(load<be32>(last->data), 5u);
    CHECK(memcmp(last->data + 4, "hello\0\0\0", 8) == 0);

    nfs_zeropad(head, 14, 0); // more than the last mbuf holds
    CHECK(!head->next && head->len == MLEN - 2);
    nfs_zeropad(head, 0, 3);
    CHECK_EQ(mbuf_bytes(head), MLEN + 1);
    m_freem(head);
}

KERNEL_TEST(nfs_call_header_carries_the_caller_and_the_version)
{
    kauth_cred* cred = kauth_cred_alloc();
    kauth_cred_seteuid(cred, 1000);
    kauth_cred_setegid(cred, 100);
    gid_t groups[NFS_MAXGRPS];
    for (int i = 0; i < NFS_MAXGRPS; ++i)
        groups[i] = gid_t(200 + i);
    CHECK_EQ(kauth_cred_setgroups(cred, groups, NFS_MAXGRPS), 0);
    const int sent_groups = 8; // a mount that sends at most 8 sends the first 8
    mbuf* last;
    uint32_t xid;
    mbuf* call = nfsm_rpchead(cred, 0, NFSPROC_FSSTAT, int(RPCAUTH_UNIX), 20 + 4 * sent_groups, nullptr, 0,
                              nullptr, nullptr, 0, &last, &xid);
    kauth_cred_free(cred);
    uint32_t words[23]; // the whole call
    m_copydata(call, 0, sizeof words, words);
    CHECK_EQ(mbuf_bytes(call), call->pkthdr.len);
    CHECK(words[0] == xid && xid != 0);
    CHECK_EQ(ntohl(words[4]), NFS_VER2);
    CHECK_EQ(ntohl(words[5]), uint32_t(NFSV2PROC_STATFS)); // a version 2 mount names it by its own number
    CHECK_EQ(ntohl(words[7]), uint32_t(20 + 4 * sent_groups));
    CHECK_EQ(ntohl(words[9]), 0u); // an empty machine name
    CHECK_EQ(ntohl(words[10]), 1000u);
    CHECK_EQ(ntohl(words[12]), uint32_t(sent_groups));
    CHECK_EQ(ntohl(words[13 + sent_groups - 1]), uint32_t(200 + sent_groups - 1));
    m_freem(call);
}

// Kerberos credentials of the client: the hand-over to a user-space agent through the mount, and the
// nicknames that the server assigns in their place. The system carries no cipher: the timestamps of a
// nickname verifier are sent as zeros and read as zero. The mount refuses Kerberos, so none of this is
// reached yet; the agent's side of the hand-over is refused by nfssvc.
#include "abi/errno.h"
#include "kern/alloc/kmem.h"
#include "kern/security/kauth.h"
#include "kern/time/time.h"
#include "lib/endian.h"
#include "lib/string.h"
#include "nfs/nfs.h"

// Gets the credential and verifier that go with a request, either from the agent (nfs_getauth) or
// from a nickname kept earlier (nfs_getnickauth). nfs_savenickauth stores nicknames taken from
// server replies, and nfs_freenicknames empties the store. Each stored entry sits both in a hash
// chain chosen by its effective uid and in one list ordered by use, so the two must change
// together under the mount's lock. The agent exchange runs on flags in internal_flags, with
// condition variables just to wake the waiters.
static constexpr int NICKNAME_FORM = 1;
static constexpr int NICKNAME_CREDENTIAL = 2 * NFSX_UNSIGNED;
static constexpr int NICKNAME_VERIFIER = 3 * NFSX_UNSIGNED; // as the server sends it
static constexpr time_t NICKNAME_LIFETIME = 1800;           // seconds
static constexpr time_t CLOCK_SKEW = 300;                   // seconds
static constexpr int AGENT_WAIT = 2;                        // seconds at a time

// On success the buffer passes to the caller through auth_string; on failure it is freed here and
// the output arguments stay untouched. verifier_length is read on entry and rewritten on success.
int nfs_getauth(nfsmnt* nmp, nfs_rpcreq* req, kauth_cred* cred, char** auth_string, int* auth_length,
                char* verifier_string, int* verifier_length, uint8_t* key)
{
    mutex_guard held(nmp->lock);
    // NMI_AGENTWAIT acts as a token: whoever clears it has the agent to itself until it is set
    // again at the end. Waits are cut to two seconds so that an interrupted request is noticed.
    while (!(nmp->internal_flags & NMI_AGENTWAIT)) {
        nmp->internal_flags |= NMI_AGENTWANT;
        (void)cv_timedwait(&nmp->agent_cv, &nmp->lock, AGENT_WAIT * hz);
        if (nfs_sigintr(nmp, req, req->l) != 0) {
            nmp->internal_flags &= ~NMI_AGENTWANT;
            return EINTR;
        }
    }
    nmp->internal_flags &= ~(NMI_AGENTWAIT | NMI_AGENTWANT);
    auto* buffer = static_cast<char*>(kmem_zalloc(RPCAUTH_BUFFER, KM_SLEEP));
    nmp->auth_string = buffer;
    nmp->auth_length = RPCAUTH_BUFFER;
    nmp->verifier_string = verifier_string;
    nmp->verifier_length = *verifier_length;
    nmp->auth_uid = kauth_cred_geteuid(cred);
    cv_broadcast(&nmp->agent_cv); // the agent waits for the buffer

    int error = 0;
    while (!(nmp->internal_flags & NMI_AGENTDONE)) {
        (void)cv_timedwait(&nmp->delivered_cv, &nmp->lock, AGENT_WAIT * hz);
        if ((error = nfs_sigintr(nmp, req, req->l)) != 0)
            break;
    }
    if (error == 0 && (nmp->internal_flags & NMI_AGENTFAIL)) {
        nmp->internal_flags &= ~NMI_AGENTFAIL;
        error = EAUTH;
    }
    if (error != 0) {
        kmem_free(buffer, RPCAUTH_BUFFER);
    } else {
        *auth_string = buffer;
        *auth_length = nmp->auth_length;
        *verifier_length = nmp->verifier_length;
        memcpy(key, nmp->auth_key, sizeof nmp->auth_key);
    }
    // The mount must not keep a pointer to a buffer that is now freed or the caller's.
    nmp->auth_string = nullptr;
    nmp->internal_flags &= ~NMI_AGENTDONE;
    nmp->internal_flags |= NMI_AGENTWAIT;
    // Wakes those who queued for the agent while this request had it.
    if (nmp->internal_flags & NMI_AGENTWANT) {
        nmp->internal_flags &= ~NMI_AGENTWANT;
        cv_broadcast(&nmp->agent_cv);
    }
    return error;
}

static nickname_chain& chain_of(nfsmnt* nmp, uid_t uid)
{
    return nmp->nickname_hash[uid % NFS_MOUNT_NICKHASH];
}

int nfs_getnickauth(nfsmnt* nmp, kauth_cred* cred, char** auth_string, int* auth_length,
                    char* verifier_string, int verifier_length)
{
    const uid_t uid = kauth_cred_geteuid(cred);
    uint32_t nickname;
    {
        mutex_guard held(nmp->lock);
        nickname_entry* entry = chain_of(nmp, uid).find(
            [uid](const nickname_entry* candidate) { return kauth_cred_geteuid(candidate->cred) == uid; });
        // An entry is still good in the very second it expires. Missing and expired nicknames give
        // the same answer, EACCES.
        if (!entry || entry->expiry < time_second)
            return EACCES;
        // Moves the entry to the back, so the front stays the least recently used one, which
        // nfs_savenickauth recycles.
        nmp->nickname_lru.remove(entry);
        nmp->nickname_lru.push_back(entry);
        nickname = entry->nickname;
        timeval now;
        microtime(&now);
        // Keeps each stamp later than the last, even if the clock stands still or steps back:
        // after 100 s 500 us, a clock reading of 100 s 400 us gives 100 s 501 us.
        if (now.tv_sec > entry->stamp.tv_sec ||
            (now.tv_sec == entry->stamp.tv_sec && now.tv_usec > entry->stamp.tv_usec))
            entry->stamp = now;
        else
            entry->stamp.tv_usec++;
    }
    auto* credential = static_cast<uint32_t*>(kmem_alloc(NICKNAME_CREDENTIAL, KM_SLEEP));
    credential[0] = htonl(NICKNAME_FORM);
    credential[1] = htonl(nickname);
    *auth_string = reinterpret_cast<char*>(credential);
    *auth_length = NICKNAME_CREDENTIAL;
    // The verifier: the nickname form and the timestamp, which would be enciphered with the session key.
    memset(verifier_string, 0, size_t(verifier_length));
    store<be32>(verifier_string, NICKNAME_FORM);
    return 0;
}

// Reads the server's verifier from the reply at pos. One of another length is skipped, rounded up
// to the 4-byte units of XDR, so that parsing goes on at the right place: 5 bytes skip 8.
int nfs_savenickauth(nfsmnt* nmp, kauth_cred* cred, int verifier_length, const uint8_t* key,
                     nfsm_parse_position& pos)
{
    if (verifier_length != NICKNAME_VERIFIER)
        return pos.skip(nfsm_rndup(verifier_length));
    uint32_t enciphered_seconds, enciphered_microseconds, nickname;
    TRY(pos.get32(&enciphered_seconds));
    TRY(pos.get32(&enciphered_microseconds));
    TRY(pos.get32(&nickname));
    const timeval deciphered = {}; // no cipher: the timestamp reads as zero
    // Returns success without storing anything when the stamp is over 300 seconds from the clock.
    // With a stamp of zero, that is so whenever time_second exceeds 300.
    if (time_second - deciphered.tv_sec > CLOCK_SKEW || deciphered.tv_sec - time_second > CLOCK_SKEW)
        return 0;

    mutex_guard held(nmp->lock);
    nickname_entry* entry;
    if (nmp->nickname_count < nuidhash_max) {
        entry = kmem_new<nickname_entry>();
        entry->cred = kauth_cred_alloc();
        nmp->nickname_count++;
    } else {
        entry = nmp->nickname_lru.pop_front();
        // Must come before the uid is overwritten below, since the chain is found from the uid in
        // the entry's credential.
        chain_of(nmp, kauth_cred_geteuid(entry->cred)).remove(entry);
    }
    entry->flags = 0;
    kauth_cred_seteuid(entry->cred, kauth_cred_geteuid(cred));
    entry->expiry = time_second + NICKNAME_LIFETIME;
    entry->stamp = deciphered;
    entry->nickname = nickname;
    memcpy(entry->key, key, sizeof entry->key);
    nmp->nickname_lru.push_back(entry);
    // Pushed to the front, so a lookup by uid meets the newest nickname before an older one for
    // the same user.
    chain_of(nmp, kauth_cred_geteuid(cred)).push_front(entry);
    return 0;
}

// Takes no lock, so no other thread may be using the mount's nicknames. Each entry leaves its
// chain before its credential is freed, because the chain is computed from that credential.
void nfs_freenicknames(nfsmnt* nmp)
{
    while (nickname_entry* entry = nmp->nickname_lru.pop_front()) {
        chain_of(nmp, kauth_cred_geteuid(entry->cred)).remove(entry);
        kauth_cred_free(entry->cred);
        kmem_delete(entry);
    }
    nmp->nickname_count = 0;
}

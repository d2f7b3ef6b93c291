// Socket options.
#include "kern/alloc/kmem.h"
#include "kern/module/compat_hooks.h"
#include "kern/socket/accept_filter.h"
#include "kern/time/time.h"
#include "lib/string.h"

constexpr int SWITCHES = SO_DEBUG | SO_REUSEADDR | SO_KEEPALIVE | SO_DONTROUTE | SO_BROADCAST |
                         SO_USELOOPBACK | SO_OOBINLINE | SO_REUSEPORT | SO_NOSIGPIPE | SO_TIMESTAMP |
                         SO_RERROR;

static int provide_buffer(sockopt* option, size_t size, int kmem_flags)
{
    void* data = size <= sizeof(option->small_value) ? &option->small_value : kmem_zalloc(size, kmem_flags);
    if (!data)
        return ENOMEM;
    option->data = data;
    option->size = size;
    return 0;
}

void sockopt_init(sockopt* option, int level, int name, size_t size)
{
    *option = {level, name, 0, 0, nullptr, 0};
    provide_buffer(option, size, KM_SLEEP);
}

void sockopt_destroy(sockopt* option)
{
    if (option->data != &option->small_value)
        kmem_free(option->data, option->size);
    *option = {};
}

// A record without a buffer gets one that fits; in any other the value is cut short.
static int size_result(sockopt* option, size_t size)
{
    if (option->size == 0)
        TRY(provide_buffer(option, size, KM_NOSLEEP));
    option->result_size = min(option->size, size);
    return 0;
}

int sockopt_set(sockopt* option, const void* value, size_t size)
{
    TRY(size_result(option, size));
    memcpy(option->data, value, option->result_size);
    return 0;
}

int sockopt_setint(sockopt* option, int value) { return sockopt_set(option, &value, sizeof(value)); }

int sockopt_setmbuf(sockopt* option, mbuf* value)
{
    TRY(size_result(option, mbuf_chain_length(value)));
    m_copydata(value, 0, option->result_size, option->data);
    m_freem(value);
    return 0;
}

int sockopt_get(const sockopt* option, void* value, size_t size)
{
    if (size != option->size)
        return EINVAL;
    memcpy(value, option->data, size);
    return 0;
}

int sockopt_getint(const sockopt* option, int* value) { return sockopt_get(option, value, sizeof(*value)); }

mbuf* sockopt_getmbuf(const sockopt* option)
{
    mbuf* m = option->size <= MCLBYTES ? m_get_sized(MB_DONTWAIT, MBT_SOOPTS, option->size) : nullptr;
    if (m)
        memcpy(m->data, option->data, m->len);
    return m;
}

static bool is_switch(int name) { return powerof2(name) && (name & SWITCHES); }
static void set_switch(socket* so, int name, bool on)
{
    so->options = on ? so->options | name : so->options & ~name;
}

static socket_buffer* buffer_named(socket* so, int name)
{
    return name == SO_SNDBUF || name == SO_SNDLOWAT || name == SO_SNDTIMEO ? &so->snd : &so->rcv;
}

static int set_linger(socket* so, const sockopt* option)
{
    linger value;
    TRY(sockopt_get(option, &value, sizeof(value)));
    if (value.l_linger < 0 || value.l_linger > min<int>(UINT16_MAX, INT32_MAX / hz))
        return EDOM;
    so->linger = value.l_linger;
    set_switch(so, SO_LINGER, value.l_onoff);
    return 0;
}

static int set_mark(socket* so, const sockopt* option)
{
    int value;
    TRY(sockopt_getint(option, &value));
    if (value < 1)
        return EINVAL;

    socket_buffer* sb = buffer_named(so, option->name);
    if (option->name == SO_SNDLOWAT || option->name == SO_RCVLOWAT) {
        sb->lowat = min<size_t>(value, sb->hiwat);
        return 0;
    }
    if (!sbreserve(sb, value, so))
        return ENOBUFS;
    if (sofixedbuf)
        sb->flags &= ~SB_AUTOSIZE;
    return 0;
}

int sbsettimeout(socket_buffer* sb, const timeval& value)
{
    if (value.tv_sec < 0 || value.tv_usec < 0 || value.tv_usec >= USEC_PER_SEC ||
        value.tv_sec > (INT32_MAX - value.tv_usec / tick) / hz)
        return EDOM;
    const int ticks = value.tv_sec * hz + value.tv_usec / tick;
    sb->timeout = ticks == 0 && value.tv_usec != 0 ? 1 : ticks;
    return 0;
}

timeval sbgettimeout(const socket_buffer* sb) { return {sb->timeout / hz, sb->timeout % hz * tick}; }

static int set_timeout(socket* so, const sockopt* option)
{
    timeval value;
    TRY(sockopt_get(option, &value, sizeof(value)));
    return sbsettimeout(buffer_named(so, option->name), value);
}

static int sosetopt1(socket* so, const sockopt* option)
{
    switch (option->name) {
    case SO_ACCEPTFILTER:
        return accept_filt_setopt(so, option);
    case SO_LINGER:
        return set_linger(so, option);
    case SO_SNDBUF:
    case SO_RCVBUF:
    case SO_SNDLOWAT:
    case SO_RCVLOWAT:
        return set_mark(so, option);
    case SO_SNDTIMEO:
    case SO_RCVTIMEO:
        return set_timeout(so, option);
    }

    if (is_switch(option->name)) {
        int value;
        TRY(sockopt_getint(option, &value));
        set_switch(so, option->name, value);
        return 0;
    }
    const int error = uipc_socket_50_setopt1_hook.call_or(ENOSYS, option->name, so, option);
    return error == ENOSYS || error == EPASSON ? ENOPROTOOPT : error;
}

// The protocol hears of the socket level's options too.
int sosetopt(socket* so, sockopt* option)
{
    socket_guard held(so);
    const int error = option->level == SOL_SOCKET ? sosetopt1(so, option) : ENOPROTOOPT;
    if ((error != 0 && error != ENOPROTOOPT) || !so->proto->ctloutput)
        return error;
    const int answer = so->proto->ctloutput(PRCO_SETOPT, so, option);
    return answer == ENOPROTOOPT ? error : answer;
}

int so_setsockopt(lwp*, socket* so, int level, int name, const void* value, size_t size)
{
    scoped_sockopt option(level, name, size);
    TRY(sockopt_set(&option, value, size));
    return sosetopt(so, &option);
}

static int sogetopt1(socket* so, sockopt* option)
{
    const int name = option->name;
    switch (name) {
    case SO_ACCEPTFILTER:
        return accept_filt_getopt(so, option);
    case SO_LINGER: {
        const linger value = {(so->options & SO_LINGER) != 0, so->linger};
        return sockopt_set(option, &value, sizeof(value));
    }
    case SO_SNDBUF:
    case SO_RCVBUF:
        return sockopt_setint(option, buffer_named(so, name)->hiwat);
    case SO_SNDLOWAT:
    case SO_RCVLOWAT:
        return sockopt_setint(option, buffer_named(so, name)->lowat);
    case SO_SNDTIMEO:
    case SO_RCVTIMEO: {
        const timeval value = sbgettimeout(buffer_named(so, name));
        return sockopt_set(option, &value, sizeof(value));
    }
    case SO_ERROR:
        return sockopt_setint(option, std::exchange(so->error ? so->error : so->receive_error, 0));
    case SO_TYPE:
        return sockopt_setint(option, so->type);
    case SO_OVERFLOWED:
        return sockopt_setint(option, so->rcv.overflows);
    }

    if (is_switch(name) || name == SO_ACCEPTCONN)
        return sockopt_setint(option, (so->options & name) != 0);
    return uipc_socket_50_getopt1_hook.call_or(ENOSYS, name, so, option) == 0 ? 0 : ENOPROTOOPT;
}

int sogetopt(socket* so, sockopt* option)
{
    socket_guard held(so);
    if (option->level == SOL_SOCKET)
        return sogetopt1(so, option);
    return so->proto->ctloutput ? so->proto->ctloutput(PRCO_GETOPT, so, option) : ENOPROTOOPT;
}

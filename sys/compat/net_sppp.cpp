// The synchronous PPP requests of an earlier release: the idle timeout and the keepalive settings in their
// 32-bit layouts. The caller has checked the privilege; ENOSYS answers a request that is not one of them.
#include "abi/if_sppp.h"
#include "net/if_spppvar.h"

int sppp_compat50_params(sppp* sp, ioctl_word command, void* data)
{
    switch (command) {
    case SPPPSETIDLETO50: {
        auto* idle = static_cast<const spppidletimeout50*>(data);
        rw_enter(&sp->pp_lock, RW_WRITER);
        sp->pp_idle_timeout = idle->idle_seconds;
        rw_exit(&sp->pp_lock);
        return 0;
    }
    case SPPPGETIDLETO50: {
        auto* idle = static_cast<spppidletimeout50*>(data);
        rw_enter(&sp->pp_lock, RW_READER);
        idle->idle_seconds = uint32_t(sp->pp_idle_timeout);
        rw_exit(&sp->pp_lock);
        return 0;
    }
    case SPPPSETKEEPALIVE50: {
        auto* settings = static_cast<const spppkeepalivesettings50*>(data);
        rw_enter(&sp->pp_lock, RW_WRITER);
        sp->pp_maxalive = settings->maxalive;
        sp->pp_max_noreceive = settings->max_noreceive;
        rw_exit(&sp->pp_lock);
        return 0;
    }
    case SPPPGETKEEPALIVE50: {
        auto* settings = static_cast<spppkeepalivesettings50*>(data);
        rw_enter(&sp->pp_lock, RW_READER);
        settings->maxalive = sp->pp_maxalive;
        settings->max_noreceive = uint32_t(sp->pp_max_noreceive);
        rw_exit(&sp->pp_lock);
        return 0;
    }
    default:
        return ENOSYS;
    }
}

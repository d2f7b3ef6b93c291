// Input events as release 5.0 laid them out.
#include "dev/wscons/event.h"
#include "kern/fd/uio.h"
#include "kern/module/compat_hooks.h"

static int wsevent_copyout_events50(const wsevent_record* events, size_t count, uio* io)
{
    for (const wsevent_record* event = events; event < events + count; event++) {
        const wsevent_record50 old = {event->type, event->value, int32_t(event->seconds), event->nanoseconds};
        TRY(uiomove(&old, sizeof old, io));
    }
    return 0;
}

void wsevent_50_init() { wscons_copyout_events_50_hook.set(wsevent_copyout_events50); }

void wsevent_50_fini() { wscons_copyout_events_50_hook.unset(); }

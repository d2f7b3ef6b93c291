// Link aggregation: the monitor. A callout queues work once a second; the work watches every port's media
// and runs the flavour's ticks under the aggregation lock.
#include "arch/mips/intr.h"
#include "kern/sched/priority.h"
#include "kern/time/time.h"
#include "net/if_agrvar.h"

static int agrtimer_port_tick(agr_port* port, void*)
{
    agr_softc* sc = port->port_agr;
    agrport_monitor(port);
    if (sc->sc_iftop->iftop_porttick)
        sc->sc_iftop->iftop_porttick(sc, port);
    return 0;
}

static void agrtimer_work(work*, void* arg)
{
    auto* sc = static_cast<agr_softc*>(arg);
    agr_lock(sc);
    if (const agr_ops* iftop = sc->sc_iftop) {
        if (iftop->iftop_tick)
            iftop->iftop_tick(sc);
        (void)agr_port_foreach(sc, agrtimer_port_tick, nullptr);
    }
    agr_unlock(sc);
    callout_schedule(&sc->sc_callout, hz);
}

static void agrtimer_tick(void* arg)
{
    auto* sc = static_cast<agr_softc*>(arg);
    workqueue_enqueue(sc->sc_wq, &sc->sc_wk, nullptr);
}

int agrtimer_init(agr_softc* sc)
{
    TRY(workqueue_create(&sc->sc_wq, "agrmon", agrtimer_work, sc, PRI_SOFTNET, IPL_SOFTNET, 0));
    callout_init(&sc->sc_callout, 0);
    callout_setfunc(&sc->sc_callout, agrtimer_tick, sc);
    return 0;
}

void agrtimer_destroy(agr_softc* sc)
{
    callout_destroy(&sc->sc_callout);
    workqueue_destroy(sc->sc_wq);
}

void agrtimer_start(agr_softc* sc) { callout_schedule(&sc->sc_callout, 1); }

void agrtimer_stop(agr_softc* sc)
{
    callout_halt(&sc->sc_callout, nullptr);
    workqueue_wait(sc->sc_wq, &sc->sc_wk);
    // The work may have armed the callout again as it finished.
    callout_halt(&sc->sc_callout, nullptr);
}

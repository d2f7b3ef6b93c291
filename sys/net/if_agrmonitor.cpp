// Link aggregation: a port's media, as the monitor sees it each second.
#include "abi/if_media.h"
#include "net/if_agrvar.h"

// A port that is down, or whose link is not active, has no media; a change goes to the flavour.
void agrport_monitor(agr_port* port)
{
    int media = IFM_ETHER | IFM_NONE;
    int status = IFM_AVALID;
    ifnet* ifp = port->port_ifp;
    if ((ifp->if_flags & (IFF_UP | IFF_RUNNING)) == (IFF_UP | IFF_RUNNING))
        agr_port_getmedia(port, &media, &status);
    if ((status & (IFM_AVALID | IFM_ACTIVE)) == IFM_AVALID || media == IFM_NONE)
        media = IFM_ETHER | IFM_NONE;
    if (media != port->port_media) {
        port->port_media = media;
        agr_softc* sc = port->port_agr;
        if (sc->sc_iftop->iftop_portstate)
            sc->sc_iftop->iftop_portstate(port);
    }
}

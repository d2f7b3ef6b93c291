// Link aggregation: the record of an aggregation interface, zeroed from the general allocator.
#include "kern/alloc/kmem.h"
#include "net/if_agrvar.h"

agr_softc* agr_alloc_softc() { return kmem_new<agr_softc>(); }

void agr_free_softc(agr_softc* sc) { kmem_delete(sc); }

// Work of the framework's own on whole stripes: checking and correcting a stripe's parity or mirror, and
// rebuilding a failed column's unit of a stripe. Each holds the stripe's parity unit locked for writing from
// its first read to its last write, so that no access can slip between them, and counts as an access in
// flight, so that quiescence waits for it.

#include "dev/parvane/rf_dag.h"
#include "dev/parvane/rf_recon.h"

#include "arch/mips/intr.h"
#include "kern/alloc/kmem.h"
#include "kern/log/printf.h"
#include "lib/string.h"

// The units of one stripe: data units in order, then the parity or mirror.
struct rf_stripe_units {
    int count;
    int parity; // index of the parity unit, or -1
    int column[RF_MAXCOL];
    uint64_t sector[RF_MAXCOL];
};

static void stripe_units(rf_array* array, uint64_t stripe, rf_stripe_units* units)
{
    const rf_layout& layout = array->layout;
    const uint64_t start = stripe * layout.dataSectorsPerStripe;
    units->count = 0;
    units->parity = -1;
    for (uint64_t k = 0; k < layout.dataColumns; k++, units->count++)
        layout.layoutEntry->mapSector(array, start + k * layout.sectorsPerStripeUnit,
                                      &units->column[units->count], &units->sector[units->count]);
    if (layout.parityColumns) {
        units->parity = units->count;
        layout.layoutEntry->mapParity(array, start, &units->column[units->count],
                                      &units->sector[units->count]);
        units->count++;
    }
}

// The component that serves a column now, or -1 when none does.
static int serving(const rf_array* array, int column)
{
    const rf_component& component = array->components[column];
    if (component.compStatus == COMP_SPARED)
        return rf_column_live(array, component.spareColumn) ? component.spareColumn : -1;
    return rf_column_live(array, column) ? column : -1;
}

// Moves the address to the component that serves its column now: the spare of a column on one, or of a
// column being rebuilt once its unit is. True when no live component serves it.
bool rf_TryToRedirectPDA(rf_array* array, rf_disk_addr* address, bool)
{
    const rf_component& component = array->components[address->column];
    if (component.compStatus == COMP_RECONSTRUCTING &&
        rf_unit_rebuilt(array, address->column, address->diskSector))
        address->column = component.spareColumn;
    const int column = serving(array, address->column);
    if (column >= 0)
        address->column = column;
    return column < 0;
}

static void enter(rf_array* array)
{
    mutex_guard held(array->quiesceLock);
    while (array->suspendCount)
        cv_wait(&array->quiesceCv, &array->quiesceLock);
    array->accessesInFlight++;
}

static void leave(rf_array* array)
{
    mutex_guard held(array->quiesceLock);
    array->accessesInFlight--;
    if (array->suspendCount && array->accessesInFlight == 0)
        rf_SignalQuiescenceLock(array);
}

struct rf_stripe_hold {
    rf_lock_req request;
    rf_mcpair* pair;
    uint64_t stripe;
};

static void lock_stripe(rf_array* array, uint64_t stripe, uint64_t paritySector, rf_stripe_hold* hold)
{
    hold->stripe = stripe;
    hold->pair = rf_AllocMCPair(array);
    const uint64_t U = array->layout.sectorsPerStripeUnit;
    hold->request = {};
    hold->request.lockType = RF_IO_TYPE_WRITE;
    hold->request.rangeStart = int64_t(paritySector);
    hold->request.rangeStop = int64_t(paritySector + U - 1);
    hold->request.rangeStart2 = hold->request.rangeStop2 = -1;
    hold->request.grantFunc = rf_MCPairWakeupFunc;
    hold->request.grantArg = hold->pair;
    if (rf_AcquireStripeLock(array, &array->lockTable, stripe, &hold->request))
        rf_WaitMCPair(hold->pair);
}

static void unlock_stripe(rf_array* array, rf_stripe_hold* hold)
{
    rf_ReleaseStripeLock(array, &array->lockTable, hold->stripe, &hold->request);
    rf_FreeMCPair(array, hold->pair);
}

static void hold_stripe(rf_array* array, uint64_t stripe, uint64_t paritySector, rf_stripe_hold* hold)
{
    enter(array);
    lock_stripe(array, stripe, paritySector, hold);
}

static void release_stripe(rf_array* array, rf_stripe_hold* hold)
{
    unlock_stripe(array, hold);
    leave(array);
}

// One graph that reads or writes every address of the chain side by side, waited for.
static int transfer(rf_array* array, char type, rf_disk_addr* chain, uint64_t parityStripe, const char* name)
{
    rf_dag_header* dag = rf_AllocDAGHeader(array);
    rf_MakeSimpleDAG(array, dag, type, chain, parityStripe, name);
    const int error = rf_run_dag_and_wait(array, dag);
    rf_FreeDAG(dag);
    return error;
}

struct rf_unit_io {
    rf_disk_addr address[RF_MAXCOL];
    char* data[RF_MAXCOL];
};

static rf_disk_addr* unit_address(rf_array* array, rf_unit_io* io, int i, int column, uint64_t sector)
{
    rf_disk_addr& a = io->address[i];
    a = {};
    a.column = column;
    a.diskSector = sector;
    a.sectorCount = array->layout.sectorsPerStripeUnit;
    a.dataBuf = io->data[i] = rf_AllocIOBuffer(array, 0);
    return &a;
}

static void free_unit_io(rf_array* array, rf_unit_io* io, int count)
{
    for (int i = 0; i < count; i++)
        if (io->data[i])
            rf_FreeIOBuffer(array, io->data[i]);
    kmem_delete(io);
}

// Where the parity and the mirror verifiers differ.
struct rf_verifier {
    int deadAnswer; // for a stripe a unit of which no component serves
    const char* unreadable;
    const char* unwritable;
    bool showsWrongByte;
};

static constexpr rf_verifier parity_verifier = {
    .deadAnswer = PARITY_CORRECT,
    .unreadable = "Unable to verify parity:  can't read the stripe\n",
    .unwritable = "Unable to correct parity in VerifyParity:  can't write the stripe\n",
    .showsWrongByte = true,
};

static constexpr rf_verifier mirror_verifier = {
    .deadAnswer = PARITY_UNVERIFIABLE,
    .unreadable = "Unable to verify raid1 parity: can't read stripe\n",
    .unwritable = "Unable to correct RAID1 parity in VerifyParity\n",
    .showsWrongByte = false,
};

// Reads the stripe's units, sums the data (a mirror's single data unit is its own sum) and compares the sum
// with the parity or mirror unit. A column on a spare is read from the spare. The data copy of a mirror is
// always taken as the right one.
static int verify_stripe(rf_array* array, uint64_t sector, bool correct, const rf_verifier& how)
{
    const uint64_t stripe = sector / array->layout.dataSectorsPerStripe;
    int unit;
    const uint64_t psid = rf_MapStripeIDToParityStripeID(&array->layout, stripe, &unit);
    auto* units = kmem_new<rf_stripe_units>();
    stripe_units(array, stripe, units);
    auto* io = kmem_new<rf_unit_io>();
    rf_stripe_hold hold;
    hold_stripe(array, stripe, units->sector[units->parity], &hold);
    int status = PARITY_CORRECT;
    bool dead = false;
    rf_disk_addr* chain = nullptr;
    for (int i = units->count - 1; i >= 0 && !dead; i--) {
        rf_disk_addr* a = unit_address(array, io, i, units->column[i], units->sector[i]);
        dead = rf_TryToRedirectPDA(array, a, i == units->parity);
        if (!dead) {
            a->nextAddr = chain;
            chain = a;
        }
    }
    if (dead) {
        status = how.deadAnswer;
    } else if (transfer(array, RF_IO_TYPE_READ, chain, psid, "Rod")) {
        printf("%s", how.unreadable);
        status = PARITY_UNVERIFIABLE;
    } else {
        const size_t bytes = size_t(array->layout.sectorsPerStripeUnit << array->sectorShift);
        char* sum = io->data[0];
        for (int i = 1; i < units->parity; i++)
            (void)rf_bxor(io->data[i], sum, bytes);
        rf_disk_addr* parity = &io->address[units->parity];
        const auto* on_disk = reinterpret_cast<const uint8_t*>(parity->dataBuf);
        size_t k = 0;
        while (k < bytes && on_disk[k] == uint8_t(sum[k]))
            k++;
        if (k < bytes && !correct) {
            if (how.showsWrongByte)
                printf("Parity verify error: byte %d of parity is 0x%x should be 0x%x\n", int(k), on_disk[k],
                       uint8_t(sum[k]));
            status = PARITY_WRONG;
        } else if (k < bytes) {
            parity->dataBuf = sum;
            parity->nextAddr = nullptr;
            if (transfer(array, RF_IO_TYPE_WRITE, parity, psid, "Wnp")) {
                printf("%s", how.unwritable);
                status = PARITY_UNREPAIRABLE;
            } else {
                status = PARITY_REPAIRED;
            }
        }
    }
    release_stripe(array, &hold);
    free_unit_io(array, io, units->count);
    kmem_delete(units);
    return status;
}

int rf_VerifyParityBasic(rf_array* array, uint64_t sector, bool correct)
{
    return verify_stripe(array, sector, correct, parity_verifier);
}

int rf_VerifyParityRAID1(rf_array* array, uint64_t sector, bool correct)
{
    return verify_stripe(array, sector, correct, mirror_verifier);
}

// A stripe of the round is on the target. User writes keep out of the stripes being rebuilt through the
// status table, so the round takes no stripe locks.
static void stripe_written(void* argument, int)
{
    auto* array = static_cast<rf_array*>(argument);
    spin_guard held(array->arrayLock);
    array->reconDone++;
}

static void count_stripe_done(rf_array* array)
{
    spin_guard held(array->arrayLock);
    array->reconDone++;
}

int rf_rebuild_round(rf_array* array, rf_recon_ctrl* ctrl, uint64_t first, int column, uint64_t* next)
{
    auto* units = kmem_new<rf_stripe_units>();
    auto* stripes = kmem_new_array<rf_recon_stripe>(RF_RECON_ROUND);
    int columns[RF_MAXCOL];
    int sources = -1;
    int count = 0;
    int error = 0;
    enter(array); // the whole round counts as one access in flight
    uint64_t stripe = first;
    for (; stripe < array->layout.stripeCount && count < RF_RECON_ROUND && !error; stripe++) {
        stripe_units(array, stripe, units);
        int lost = -1;
        for (int i = 0; i < units->count; i++)
            if (units->column[i] == column)
                lost = i;
        if (lost < 0) {
            count_stripe_done(array); // the column holds nothing of it (a mirror pair without it)
            continue;
        }
        rf_recon_stripe& rs = stripes[count];
        rs.psid = stripe;
        int spare;
        uint64_t spare_offset;
        // Every stripe of the round is read from the same components, in the order the first one gives.
        int n = 0;
        for (int i = 0; i < units->count && !error; i++) {
            if (i == lost)
                continue;
            const int from = serving(array, units->column[i]);
            if (from < 0) {
                error = EIO;
                break;
            }
            if (sources < 0)
                columns[n] = from;
            int j = 0;
            while (j < (sources < 0 ? n + 1 : sources) && columns[j] != from)
                j++;
            if (sources >= 0 && j == sources) {
                error = EIO; // not a component the round reads
                break;
            }
            if (ComputePSDiskOffsets(array, stripe, units->column[i], &rs.sector[j], &rs.failedOffset, &spare,
                                     &spare_offset)) {
                error = EIO;
                break;
            }
            n++;
        }
        if (error)
            break;
        sources = n;
        count++;
    }
    *next = stripe;
    if (!error && count)
        error = rf_ReconstructRound(ctrl, sources, columns, stripes, count, stripe_written, array);
    leave(array);
    kmem_delete_array(stripes, RF_RECON_ROUND);
    kmem_delete(units);
    return error;
}

// Stripe maps: an access cut into stripes, and each stripe's share into the component addresses of its data
// units and of the parity that protects them, with the failed components marked.

#include "dev/parvane/rf_dag.h"
#include "dev/parvane/rf_recon.h"

#include "arch/mips/intr.h"
#include "kern/alloc/kmem.h"
#include "kern/log/printf.h"
#include "lib/string.h"

// rf_MapAccess turns a sector range into a header with a chain of maps, one per stripe, and calls
// the level's mapSector and mapParity to fill in the addresses. Failure totals and pointers are
// recorded during mapping, the graph selectors read them, and rf_MarkFailuresInASMList can work
// them out again later. The records come from per-array pools, so rf_ConfigureMapModule has to run
// first, and rf_FreeAccessStripeMap returns a whole map tree.
static constexpr const char MAP_FILE[] = "sys/dev/parvane/rf_map";

// rf_MapAccess increments stripeTotal without setting it first, so the header must start zeroed.
static rf_stripe_map_header* rf_AllocAccessStripeMapHeader(rf_array* array)
{
    return rf_pool_new<rf_stripe_map_header>(array, RF_POOL_ASMHDR);
}

static void rf_FreeAccessStripeMapHeader(rf_array* array, rf_stripe_map_header* header)
{
    rf_pool_give(array, RF_POOL_ASMHDR, header);
}

rf_disk_addr* rf_AllocPhysDiskAddr(rf_array* array) { return rf_pool_new<rf_disk_addr>(array, RF_POOL_PDA); }
void rf_FreePhysDiskAddr(rf_array* array, rf_disk_addr* address)
{
    rf_pool_give(array, RF_POOL_PDA, address);
}

// Chains of n records linked as a map links them, taken uncleared: the mapping clears each as it uses it.
rf_disk_addr* rf_AllocPDAList(rf_array* array, uint64_t n)
{
    // Apart from the link, a record's fields hold leftovers until it is cleared. A count of zero
    // gives a null chain.
    rf_disk_addr* chain = nullptr;
    while (n--) {
        auto* pda = static_cast<rf_disk_addr*>(rf_pool_take_uncleared(array, RF_POOL_PDA));
        pda->nextAddr = chain;
        chain = pda;
    }
    return chain;
}

rf_stripe_map* rf_AllocASMList(rf_array* array, uint64_t n)
{
    rf_stripe_map* chain = nullptr;
    while (n--) {
        auto* map = static_cast<rf_stripe_map*>(rf_pool_take_uncleared(array, RF_POOL_ASMAP));
        map->nextMap = chain;
        chain = map;
    }
    return chain;
}

static void free_addresses(rf_array* array, rf_disk_addr* chain)
{
    while (chain)
        rf_FreePhysDiskAddr(array, std::exchange(chain, chain->nextAddr));
}

// Works for units that are not powers of two, such as a stripe of three data units:
// round_down(333, 192) is 192.
static uint64_t round_down(uint64_t x, uint64_t unit) { return x / unit * unit; }

// Where a dead component's address goes, or whether it counts as failed.
static void rf_ASMCheckStatus(rf_array* array, rf_disk_addr* address, rf_stripe_map* map, bool parity)
{
    // Column, sector and arrayAddr must be filled in before this runs, as the dormant case maps
    // arrayAddr again. For a spared component just the column changes, because the spare uses the
    // same disk sectors.
    const rf_layout_entry* entry = array->layout.layoutEntry;
    const int status = array->components[address->column].compStatus;
    if (status == COMP_SPARED) {
        address->column = array->components[address->column].spareColumn;
    } else if (status == COMP_DORMANT) {
        // A remapped location: the four levels keep their spare space on separate components.
        (parity ? entry->mapParity : entry->mapSector)(array, address->arrayAddr, &address->column,
                                                       &address->diskSector);
    } else if (status == COMP_FAILED || status == COMP_RECONSTRUCTING) {
        if (parity)
            map->failedParity++;
        else
            map->failedData++;
        // The list stops at RF_MAX_MAP_FAILURES but the totals go on counting, which is why the
        // selectors test the totals.
        if (map->failedCount < RF_MAX_MAP_FAILURES)
            map->failedAddrs[map->failedCount++] = address;
    }
}

// Narrows a whole parity unit to the sectors the access changes. When two units are touched by
// fewer than U sectors, the changed parts do not meet, and parity needs two ranges. With U = 64
// and sectors 50 to 79, x is 50: the first range covers offsets 50 to 63 (14 sectors) and the
// second 0 to 15 (16 sectors). In the remaining cases the whole unit stays.
static void rf_ASMParityAdjust(rf_array* array, rf_disk_addr* parity, rf_stripe_map* map)
{
    const uint64_t U = array->layout.sectorsPerStripeUnit;
    const uint64_t x = map->startAddr % U;
    if (map->unitsTouched == 1) {
        parity->diskSector += x;
        parity->arrayAddr += x;
        parity->sectorCount = map->dataAddrs->sectorCount;
    } else if (map->unitsTouched == 2 && map->sectorsTouched < U) {
        // The second record is taken from the pool directly, so it does not count against the
        // chain rf_MapAccess sized. It copies the column, with any redirect, and keeps the start
        // of the unit as its sector.
        auto* second = rf_AllocPhysDiskAddr(array);
        *second = *parity;
        second->nextAddr = nullptr;
        parity->nextAddr = second;
        parity->diskSector += x;
        parity->arrayAddr += x;
        parity->sectorCount = U - x;
        second->sectorCount = map->endAddr % U;
    }
}

rf_stripe_map_header* rf_MapAccess(rf_array* array, uint64_t first, uint64_t count, char* buffer, int remap)
{
    const rf_layout& layout = array->layout;
    const rf_layout_entry* entry = layout.layoutEntry;
    const uint64_t U = layout.sectorsPerStripeUnit;
    const uint64_t end = first + count;
    // An empty access must be refused because end - 1 is used below, and end < first catches a sum
    // that wrapped around.
    if (count == 0 || end > array->arraySectors || end < first) {
        printf("Unable to map access because offset (%d) was invalid\n", int(first));
        return nullptr;
    }
    (void)remap; // the four levels keep no distributed spare space
    // Using the last sector, not the end, keeps an access that stops on a boundary from counting
    // the next unit. With U = 64, four data columns, first = 200 and count = 100, the units are 3
    // and 4, in stripes 0 and 1. That takes two maps and, on a level with parity, 2 + 2 = 4
    // addresses.
    const uint64_t first_unit = first / U, last_unit = (end - 1) / U;
    const uint64_t stripes = last_unit / layout.dataColumns - first_unit / layout.dataColumns + 1;
    rf_stripe_map* maps = rf_AllocASMList(array, stripes);
    rf_disk_addr* addresses =
        rf_AllocPDAList(array, last_unit - first_unit + 1 + uint64_t(entry->faultsTolerated == 1) * stripes);
    // The link is read before memset wipes it; clearing first would lose the rest of the chain.
    const auto next_address = [&addresses] {
        rf_disk_addr* pda = std::exchange(addresses, addresses->nextAddr);
        memset(pda, 0, sizeof *pda);
        return pda;
    };
    rf_stripe_map_header* header = rf_AllocAccessStripeMapHeader(array);
    // Appending through a pointer to the last link keeps the maps in address order without a
    // special case for the first.
    rf_stripe_map** map_tail = &header->firstMap;
    uint64_t stripe = first / layout.dataSectorsPerStripe;
    for (uint64_t a = first; a < end; stripe++) {
        rf_stripe_map* map = std::exchange(maps, maps->nextMap);
        memset(map, 0, sizeof *map);
        *map_tail = map;
        // Taken after the memset, so the last map's link is already null.
        map_tail = &map->nextMap;
        header->stripeTotal++;
        map->stripeNum = stripe;
        // In the example above, the first map runs from 200 to 256 and the second from 256 to 300.
        const uint64_t stripe_end = round_down(a, layout.dataSectorsPerStripe) + layout.dataSectorsPerStripe;
        map->startAddr = a;
        map->endAddr = min(end, stripe_end);
        rf_disk_addr** tail = &map->dataAddrs;
        while (a < map->endAddr) {
            rf_disk_addr* pda = next_address();
            *tail = pda;
            tail = &pda->nextAddr;
            pda->addrKind = ADDR_DATA;
            entry->mapSector(array, a, &pda->column, &pda->diskSector);
            pda->arrayAddr = a;
            // An address ends at the unit boundary or at the end of the map's share, whichever
            // comes first, so it stays on one column.
            const uint64_t next = min(map->endAddr, round_down(a, U) + U);
            pda->sectorCount = next - a;
            rf_ASMCheckStatus(array, pda, map, false);
            // Sectors become bytes by the shift: with a sectorShift of 9, sector 256 of an access
            // that starts at 200 lies 56 << 9 = 28672 bytes into the buffer. Without a buffer the
            // addresses carry null.
            pda->dataBuf = buffer ? buffer + ((a - first) << array->sectorShift) : nullptr;
            map->sectorsTouched += pda->sectorCount;
            map->unitsTouched++;
            a = next;
        }
        if (entry->faultsTolerated == 1) {
            rf_disk_addr* parity = next_address();
            map->parityAddrs = parity;
            parity->addrKind = ADDR_PARITY;
            // Mapping from a unit boundary gives the start of the parity unit, which the
            // adjustment then narrows by offsets within the unit.
            const uint64_t boundary = round_down(map->startAddr, U);
            entry->mapParity(array, boundary, &parity->column, &parity->diskSector);
            parity->sectorCount = U;
            parity->arrayAddr = boundary;
            // The status check must come before the adjustment, so that a split copies the column
            // already redirected. It also means the recorded failure is the first of the two
            // ranges.
            rf_ASMCheckStatus(array, parity, map, true);
            rf_ASMParityAdjust(array, parity, map);
        }
    }
    // A leftover record means that the count above and the cutting loop disagree.
    if (maps || addresses) // the chains were sized to the access
        rf_print_panic_message(__LINE__, MAP_FILE);
    return header;
}

void rf_FreeAccessStripeMap(rf_array* array, rf_stripe_map_header* header)
{
    // Null is accepted. Data buffers are not freed here, since the addresses merely point into the
    // caller's buffer.
    if (!header)
        return;
    for (rf_stripe_map* map = header->firstMap; map;) {
        free_addresses(array, map->qAddrs);
        free_addresses(array, map->parityAddrs);
        free_addresses(array, map->dataAddrs);
        rf_pool_give(array, RF_POOL_ASMAP, std::exchange(map, map->nextMap));
    }
    rf_FreeAccessStripeMapHeader(array, header);
}

// Recomputes the failure marks from the components' present status, dropping the old ones. Unlike
// rf_ASMCheckStatus it leaves columns as they are, so an address already moved to a spare is
// judged by that spare.
void rf_MarkFailuresInASMList(rf_array* array, rf_stripe_map_header* header)
{
    auto dead = [&](const rf_disk_addr* a) {
        return rf_dead_status(array->components[a->column].compStatus);
    };
    for (rf_stripe_map* map = header->firstMap; map; map = map->nextMap) {
        map->failedData = map->failedParity = map->failedQ = 0;
        map->failedCount = 0;
        zero(map->failedAddrs);
        auto note = [&](rf_disk_addr* a) {
            if (map->failedCount < RF_MAX_MAP_FAILURES)
                map->failedAddrs[map->failedCount++] = a;
        };
        for (rf_disk_addr* a = map->dataAddrs; a; a = a->nextAddr)
            if (dead(a)) {
                map->failedData++;
                note(a);
            }
        // Testing the first parity address is enough, because both halves of a split range share a
        // column.
        if (map->parityAddrs && dead(map->parityAddrs)) {
            map->failedParity = 1;
            note(map->parityAddrs);
        }
        if (map->qAddrs && dead(map->qAddrs)) {
            map->failedQ = 1;
            note(map->qAddrs);
        }
    }
}

// Looks at every data column of the stripe, including those the access does not touch. Returns 1
// if a dead one has not been rebuilt at this stripe.
int rf_CheckStripeForFailures(rf_array* array, rf_stripe_map* map)
{
    {
        spin_guard held(array->arrayLock);
        if (array->failureCount == 0)
            return 0;
    }
    const rf_layout& layout = array->layout;
    // With U = 64 and four data columns, an access at 333 belongs to the stripe at 256, and the
    // loop maps sectors 256, 320, 384 and 448.
    const uint64_t sos = round_down(map->startAddr, layout.dataSectorsPerStripe);
    for (uint64_t k = 0; k < layout.dataColumns; k++) {
        int column;
        uint64_t disk_sector;
        layout.layoutEntry->mapSector(array, sos + k * layout.sectorsPerStripeUnit, &column, &disk_sector);
        if (!rf_dead_status(array->components[column].compStatus))
            continue;
        if (array->arrayStatus != ARRAY_RECONSTRUCTING || !rf_unit_rebuilt(array, column, disk_sector))
            return 1;
        // The dead unit has been rebuilt, so the write may go ahead with the redirect flag set.
        // The first dead column settles the answer, as rf_RaidFiveDagSelect has already refused
        // more than one failure.
        map->mapFlags |= MAP_REDIR_LARGE_WRITE;
        return 0;
    }
    return 0;
}

bool rf_unit_rebuilt(const rf_array* array, int column, uint64_t diskSector)
{
    // The map is tested for null before it is consulted, so without one the unit counts as not
    // rebuilt.
    return array->components[column].compStatus == COMP_RECONSTRUCTING && array->reconMap &&
           rf_CheckRUReconstructed(array->reconMap, diskSector);
}

uint64_t rf_MapStripeIDToParityStripeID(const rf_layout* layout, uint64_t stripe, int* reconUnit)
{
    // With one stripe unit per parity unit, which is what rf_ConfigureLayout sets, the numbers are
    // equal and the level is not asked.
    if (layout->StripeUnitsPerParityUnit > 1)
        return layout->layoutEntry->mapStripeId(layout, stripe, reconUnit);
    *reconUnit = 0;
    return stripe;
}

// Setup and shutdown both loop over this list, so a pool kind added here is created and destroyed
// without further changes.
static constexpr int MAP_POOLS[] = {RF_POOL_ASMHDR, RF_POOL_ASMAP, RF_POOL_ASMHLE, RF_POOL_PDA,
                                    RF_POOL_FSS,    RF_POOL_VFPLE, RF_POOL_VPLE};

// This and the pairs below take and return records of one pool kind; a record has to go back to
// the kind it came from.
rf_asmh_list_elem* rf_AllocASMHeaderListElem(rf_array* array)
{
    return rf_pool_new<rf_asmh_list_elem>(array, RF_POOL_ASMHLE);
}

void rf_FreeASMHeaderListElem(rf_array* array, rf_asmh_list_elem* record)
{
    rf_pool_give(array, RF_POOL_ASMHLE, record);
}

rf_vfp_list_elem* rf_AllocVFPListElem(rf_array* array)
{
    return rf_pool_new<rf_vfp_list_elem>(array, RF_POOL_VFPLE);
}

void rf_FreeVFPListElem(rf_array* array, rf_vfp_list_elem* record)
{
    rf_pool_give(array, RF_POOL_VFPLE, record);
}

rf_buffer_entry* rf_AllocVPListElem(rf_array* array)
{
    return rf_pool_new<rf_buffer_entry>(array, RF_POOL_VPLE);
}

void rf_FreeVPListElem(rf_array* array, rf_buffer_entry* record)
{
    rf_pool_give(array, RF_POOL_VPLE, record);
}

rf_failed_stripe* rf_AllocFailedStripeStruct(rf_array* array)
{
    return rf_pool_new<rf_failed_stripe>(array, RF_POOL_FSS);
}

void rf_FreeFailedStripeStruct(rf_array* array, rf_failed_stripe* record)
{
    rf_pool_give(array, RF_POOL_FSS, record);
}

static void rf_ShutdownMapModule(void* argument)
{
    auto* array = static_cast<rf_array*>(argument);
    for (int kind : MAP_POOLS)
        rf_pool_destroy(array, kind);
}

int rf_ConfigureMapModule(rf_shutdown_entry** list, rf_array* array, rf_config*)
{
    for (int kind : MAP_POOLS)
        rf_pool_init(array, kind);
    // Registered after the pools exist, so the cleanup finds each of them set up. The array must
    // outlive the shutdown list.
    _rf_ShutdownCreate(list, rf_ShutdownMapModule, array);
    return 0;
}

static void print_address(const rf_disk_addr* a, bool buffers, const char* prefix)
{
    // The range is printed inclusive, so 20 sectors from disk sector 77 on column 1 appear as c1
    // s77-96.
    printf("%sc%d s%d-%d", prefix, a->column, int(a->diskSector), int(a->diskSector + a->sectorCount - 1));
    if (buffers)
        printf(" b0x%lx", (unsigned long)(uintptr_t)a->dataBuf);
}

void rf_PrintFullAccessStripeMap(const rf_stripe_map_header* header, bool buffers)
{
    printf("%d stripes total\n", int(header->stripeTotal));
    for (const rf_stripe_map* map = header->firstMap; map; map = map->nextMap) {
        printf("Stripe %d (%d sectors), failures: %d data, %d parity: ", int(map->stripeNum),
               int(map->sectorsTouched), map->failedData, map->failedParity);
        if (const rf_disk_addr* p = map->parityAddrs) {
            printf("Parity [c%d s%d-%d", p->column, int(p->diskSector),
                   int(p->diskSector + p->sectorCount - 1));
            if (buffers)
                printf(" b0x%lx", (unsigned long)(uintptr_t)p->dataBuf);
            if (p->nextAddr)
                print_address(p->nextAddr, buffers, ", ");
            printf("]\n\t");
        }
        int i = 0;
        for (const rf_disk_addr* a = map->dataAddrs; a; a = a->nextAddr, i++) {
            print_address(a, buffers, "SU ");
            printf(" ");
            // The line breaks after units 2, 4, 6 and so on, giving three units on the first line
            // and two on each full line after it.
            if (i >= 2 && i % 2 == 0)
                printf("\n\t");
        }
        printf("\n");
        // Totals decide the message, but the address is printed only if the list has an entry.
        if (map->failedData + map->failedParity > 1)
            printf("[multiple failures]\n");
        else if (map->failedData + map->failedParity == 1 && map->failedCount) {
            const rf_disk_addr* f = map->failedAddrs[0];
            printf("\t[Failed PDA: c%d s%d-%d]\n", f->column, int(f->diskSector),
                   int(f->diskSector + f->sectorCount - 1));
        }
    }
}

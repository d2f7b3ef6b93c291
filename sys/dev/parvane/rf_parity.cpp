// Parity rewrite: every stripe's parity, or mirror copy, checked against its data and corrected, for the
// whole array or for the regions that the parity map holds dirty.

#include "dev/parvane/rf_raid.h"

#include "kern/log/printf.h"

bool rf_paritymap_test(rf_paritymap* map, uint64_t sector);
int rf_paritymap_rewrite(rf_paritymap* map);

// The stripe holding the address, through the level's own check: correct at once for a level without
// redundancy, unverifiable for one without a check.
int rf_VerifyParity(rf_array* array, uint64_t address, bool correct)
{
    const rf_layout_entry* level = array->layout.layoutEntry;
    if (level->faultsTolerated == 0)
        return PARITY_CORRECT;
    if (!level->verifyParity)
        return PARITY_UNVERIFIABLE;
    return level->verifyParity(array, address, correct);
}

int rf_RewriteParityRange(rf_array* array, uint64_t first, uint64_t count)
{
    const rf_layout_entry* level = array->layout.layoutEntry;
    if (level->faultsTolerated == 0)
        return 0;
    if (array->arrayStatus != ARRAY_OPTIMAL)
        return PARITY_UNVERIFIABLE;
    const uint64_t per_stripe = array->layout.dataSectorsPerStripe;
    int result = 0;
    for (uint64_t address = first; address < first + count; address += per_stripe) {
        if (array->waitShutdown)
            return 1;
        array->parityRewriteDone = address / per_stripe;
        int rc = rf_VerifyParity(array, address, true);
        // A column that failed during the walk leaves this stripe and the rest unchecked: a dead unit
        // answers "correct", which must not make the rewrite end as done.
        if (rc == PARITY_CORRECT && array->arrayStatus != ARRAY_OPTIMAL)
            rc = PARITY_UNVERIFIABLE;
        switch (rc) {
        case PARITY_CORRECT:
        case PARITY_REPAIRED:
            continue;
        case PARITY_WRONG:
            printf("Parity bad during correction\n");
            return 1;
        case PARITY_UNREPAIRABLE:
            printf("Could not correct bad parity\n");
            return 1;
        case PARITY_UNVERIFIABLE:
            printf("Could not verify parity\n");
            return 1;
        default:
            printf("Bad rc=%d from VerifyParity in RewriteParity\n", rc);
            if (rc > PARITY_UNVERIFIABLE)
                return 1;
            result = 1;
        }
    }
    return result;
}

int rf_RewriteParity(rf_array* array)
{
    if (array->parityMap)
        return rf_paritymap_rewrite(array->parityMap);
    if (array->layout.layoutEntry->faultsTolerated == 0)
        return 0;
    if (array->arrayStatus != ARRAY_OPTIMAL)
        return PARITY_UNVERIFIABLE;
    return rf_RewriteParityRange(array, 0, array->arraySectors);
}

// Parity rewrite: every stripe's parity, or mirror copy, checked against its data and corrected, for the
// whole array or for the regions that the parity map holds dirty.

#include "dev/parvane/rf_raid.h"

#include "kern/log/printf.h"

inline constexpr int PARITY_UNVERIFIABLE = 4;

bool rf_paritymap_test(rf_paritymap* map, uint64_t sector);
int rf_paritymap_rewrite(rf_paritymap* map);

int rf_RewriteParityRange(rf_array* array, uint64_t first, uint64_t count)
{
    if (array->layout.layoutEntry->faultsTolerated == 0)
        return 0;
    if (array->arrayStatus != ARRAY_OPTIMAL)
        return PARITY_UNVERIFIABLE;
    const uint64_t per_stripe = array->layout.dataSectorsPerStripe;
    for (uint64_t address = first; address < first + count; address += per_stripe) {
        if (array->waitShutdown)
            return 1;
        const uint64_t stripe = address / per_stripe;
        array->parityRewriteDone = stripe;
        bool repaired = false;
        if (rf_rewrite_stripe(array, stripe, &repaired)) {
            printf("Could not verify parity\n");
            return 1;
        }
    }
    return 0;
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

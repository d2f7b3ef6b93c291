// Component labels: the record near the start of every component that says which array it belongs to, where
// it sits and how current it is, and the raw transfers that read and write it and the parity map behind it.

#include "dev/parvane/rf_raid.h"

#include "arch/mips/param.h"
#include "kern/device/devsw.h"
#include "kern/log/printf.h"
#include "kern/vfs/buf.h"
#include "lib/endian.h"
#include "lib/string.h"

// Moves the label of a component, and the parity map behind it, between memory and disk. Transfers
// pass through component_area_io, which handles one whole area per call. raidfetch_component_label
// fills the label cached in componentInfo and turns it to host order; changes are made in that
// cache, and raidflush_component_label stamps it with modCounter and writes it back in the
// component's own byte order. The updates of the whole array raise modCounter once before they
// flush, so that labels written together carry the same count.
size_t rf_label_area_size(unsigned sectorSize) { return max<size_t>(sectorSize, RF_LABEL_AREA_MIN); }

// Requires length to be at most area, since the buffer holds `area` bytes. The offset is in bytes
// and should be a multiple of DEV_BSIZE, as the division drops a remainder.
static int component_area_io(dev_t dev, vnode* vp, void* data, size_t length, size_t offset, size_t area,
                             bool write)
{
    if (!vp)
        return EINVAL;
    buf* bp = geteblk(int(area));
    bp->b_dev = dev;
    bp->b_blkno = daddr_t(offset / DEV_BSIZE);
    bp->b_bcount = int(area);
    bp->b_resid = int(area);
    bp->b_flags = write ? B_WRITE : B_READ;
    if (write) {
        // A write covers the whole area, so the bytes behind the data are zeroed; otherwise old
        // buffer contents would reach the disk.
        memset(bp->b_data, 0, area);
        memcpy(bp->b_data, data, length);
    }
    bdev_strategy(bp);
    const int error = biowait(bp);
    // On an error `data` stays untouched. rf_paritymap_kern_read counts on that when it reads
    // straight into the caller's map.
    if (!error && !write)
        memcpy(data, bp->b_data, length);
    brelse(bp, 0);
    return error;
}

int raidread_component_area(dev_t dev, vnode* vp, void* data, size_t length, size_t offset, size_t area)
{
    return component_area_io(dev, vp, data, length, offset, area, false);
}

int raidwrite_component_area(dev_t dev, vnode* vp, const void* data, size_t length, size_t offset,
                             size_t area)
{
    const int error = component_area_io(dev, vp, const_cast<void*>(data), length, offset, area, true);
    if (error)
        printf("Failed to write RAID component info!\n");
    return error;
}

// Byte order

void rf_swap_label(const rf_label* from, rf_label* to)
{
    const auto* in = reinterpret_cast<const uint32_t*>(from);
    auto* out = reinterpret_cast<uint32_t*>(to);
    // The first word is copied as it is, and the others have their bytes reversed: 0x00000001
    // becomes 0x01000000. A second swap restores the label, so reading and writing share this
    // function. Each word is read before it is written, which allows `from` and `to` to be the
    // same label.
    out[0] = in[0];
    for (size_t i = 1; i < sizeof(rf_label) / sizeof(uint32_t); i++)
        out[i] = bswap32(in[i]);
}

uint64_t rf_label_blocks(const rf_label* label)
{
    // Widened before the shift, which would be undefined on a 32-bit value. With 1 in the high
    // half and 16 in the low half the result is 4294967312.
    return uint64_t{label->numBlocksHi} << 32 | label->numBlocks;
}

uint64_t rf_label_partition_size(const rf_label* label)
{
    return uint64_t{label->partitionSizeHi} << 32 | label->labelPartitionSize;
}

// The reverse of the two readers above. Both halves are written each time, so a smaller size
// leaves no old high half behind.
void rf_label_set_sizes(rf_label* label, uint64_t blocks, uint64_t partitionSize)
{
    label->numBlocks = uint32_t(blocks);
    label->numBlocksHi = uint32_t(blocks >> 32);
    label->labelPartitionSize = uint32_t(partitionSize);
    label->partitionSizeHi = uint32_t(partitionSize >> 32);
}

// Reading and writing

int raidfetch_component_label(rf_array* array, int column)
{
    rf_component_info& info = array->componentInfo[column];
    rf_label* label = &info.cachedLabel;
    TRY(raidread_component_area(info.infoDev, info.componentVnode, label, sizeof(*label), RF_LABEL_OFFSET,
                                rf_label_area_size(array->components[column].blockSize)));
    // The cache is kept in host order, while the version goes on saying that the disk is not;
    // raidwrite_component_label relies on this to swap back.
    if (label->labelVersion == RF_LABEL_VERSION_SWAPPED)
        rf_swap_label(label, label);
    return 0;
}

rf_label* raidget_component_label(rf_array* array, int column)
{
    return &array->componentInfo[column].cachedLabel;
}

int raidwrite_component_label(unsigned sectorSize, dev_t dev, vnode* vp, const rf_label* label)
{
    // Swaps a copy, because the caller's label is usually the cached one and has to stay in host
    // order.
    rf_label copy = *label;
    if (copy.labelVersion == RF_LABEL_VERSION_SWAPPED)
        rf_swap_label(&copy, &copy);
    return raidwrite_component_area(dev, vp, &copy, sizeof(copy), RF_LABEL_OFFSET,
                                    rf_label_area_size(sectorSize));
}

int raidflush_component_label(rf_array* array, int column)
{
    rf_component_info& info = array->componentInfo[column];
    rf_label* label = &info.cachedLabel;
    // Both counts take the array's current modCounter at each flush, so callers need not set them,
    // and a label and its parity-map count agree.
    label->labelModCount = array->modCounter;
    label->pmModCount = array->modCounter;
    return raidwrite_component_label(array->components[column].blockSize, info.infoDev, info.componentVnode,
                                     label);
}

static void mark(rf_array* array, int column, int clean)
{
    rf_label* label = raidget_component_label(array, column);
    label->labelClean = clean;
    (void)raidflush_component_label(array, column);
}

void raidmarkclean(rf_array* array, int column) { mark(array, column, 1); }
void raidmarkdirty(rf_array* array, int column) { mark(array, column, 0); }

void rf_paritymap_init_label(rf_paritymap* map, rf_label* label);

// Fills a label from the array's present state, marked dirty and optimal. Row, column and the low
// and high partition size are left to the caller. A version that says swapped is kept, as it
// describes the component and not the array.
void raid_init_component_label(rf_array* array, rf_label* label)
{
    if (label->labelVersion != RF_LABEL_VERSION_SWAPPED)
        label->labelVersion = RF_LABEL_VERSION;
    label->labelSerial = array->serialNumber;
    label->labelModCount = array->modCounter;
    label->labelRows = 1;
    label->labelColumns = array->columnCount;
    label->labelClean = 0;
    label->labelStatus = COMP_OPTIMAL;
    label->labelSectPerSU = int32_t(array->layout.sectorsPerStripeUnit);
    label->labelSUsPerPU = int32_t(array->layout.StripeUnitsPerParityUnit);
    label->labelSUsPerRU = int32_t(array->layout.StripeUnitsPerReconstructUnit);
    label->labelParityConfig = array->layout.layoutEntry->parityChar;
    label->labelMaxOutstanding = array->maxOutstanding;
    label->blockSize = array->sectorSize;
    label->numBlocks = uint32_t(array->sectorsPerComponent);
    label->numBlocksHi = uint32_t(array->sectorsPerComponent >> 32);
    label->labelAutoconfigure = array->autoconfigure;
    label->labelRootPartition = array->rootPartition;
    label->labelLastUnit = array->raidUnit;
    label->labelConfigOrder = array->configOrder;
    rf_paritymap_init_label(array->parityMap, label);
}

// The column whose data a used spare holds, or -1.
static int replaced_column(const rf_array* array, int spare)
{
    // Spares are matched by their index in `components`, not by their number among the spares:
    // with 4 columns, the first spare is 4.
    for (int c = 0; c < array->columnCount; c++)
        if (array->components[c].compStatus == COMP_SPARED && array->components[c].spareColumn == spare)
            return c;
    return -1;
}

// A used spare's label is that of the column it stands in for.
static void refill_spare_label(rf_array* array, int spare, int column)
{
    rf_label* label = raidget_component_label(array, spare);
    raid_init_component_label(array, label);
    label->labelRow = 0;
    label->labelColumn = column;
    label->labelStatus = COMP_OPTIMAL;
    rf_label_set_sizes(label, array->sectorsPerComponent, array->components[spare].partitionSize);
}

// Each spare in use, once its label has been filled in again from the column it stands for.
static void refill_used_spares(rf_array* array, auto visit)
{
    for (int s = 0; s < array->spareCount; s++) {
        const int spare = array->columnCount + s;
        if (array->components[spare].compStatus != COMP_USED_SPARE)
            continue;
        const int column = replaced_column(array, spare);
        // A spare marked as used but named by no spared column has no position to record, so its
        // label is left as it is.
        if (column < 0)
            continue;
        refill_spare_label(array, spare, column);
        visit(spare);
    }
}

static void set_last_unit(rf_array* array, rf_label* label)
{
    // With UNIT_LAST_UNIT_SET the label keeps what it holds, so a column's value set by request
    // survives the updates.
    if (!(array->unitRecord->unitFlags2 & UNIT_LAST_UNIT_SET))
        label->labelLastUnit = array->raidUnit;
}

void rf_update_component_labels(rf_array* array, bool final)
{
    array->modCounter++;
    // Labels are marked clean only on the final update and only if the parity is known to be
    // clean. Either condition alone leaves them as they are.
    const bool clean = final && array->parityStatus == PARITY_CLEAN;
    for (int c = 0; c < array->columnCount; c++) {
        if (array->components[c].compStatus != COMP_OPTIMAL)
            continue;
        rf_label* label = raidget_component_label(array, c);
        label->labelStatus = COMP_OPTIMAL;
        set_last_unit(array, label);
        (void)raidflush_component_label(array, c);
        if (clean)
            raidmarkclean(array, c);
    }
    // Runs after the refill, which resets the clean mark to 0, so a spare must be marked clean
    // again here.
    refill_used_spares(array, [&](int spare) {
        set_last_unit(array, raidget_component_label(array, spare));
        (void)raidflush_component_label(array, spare);
        if (clean)
            raidmarkclean(array, spare);
    });
}

void rf_markalldirty(rf_array* array)
{
    array->modCounter++;
    for (int c = 0; c < array->columnCount; c++) {
        if (rf_dead_status(array->components[c].compStatus))
            continue;
        // Looks at the status in the label, not at the component's: a label that says its column
        // was spared is left alone, and the spare that took over is marked below.
        if (raidget_component_label(array, c)->labelStatus != COMP_SPARED)
            raidmarkdirty(array, c);
    }
    refill_used_spares(array, [&](int spare) { raidmarkdirty(array, spare); });
}

// Decides whether a label read from a component can be believed. `size` is the component's size in
// sectors, with 0 passing the size test below by. May correct the label it is given.
bool rf_reasonable_label(rf_label* label, uint64_t size)
{
    const int32_t version = label->labelVersion;
    if (version != RF_LABEL_VERSION_1 && version != RF_LABEL_VERSION && version != RF_LABEL_VERSION_SWAPPED)
        return false;
    // The cast folds two tests into one: 0 and 1 pass, while -1 becomes 4294967295 and is refused
    // like 2.
    if (uint32_t(label->labelClean) > 1)
        return false;
    if (label->labelRow < 0 || label->labelColumn < 0 || label->labelRows <= 0 || label->labelColumns <= 0 ||
        label->labelRow >= label->labelRows || label->labelColumn >= label->labelColumns)
        return false;
    if (label->blockSize <= 0 || rf_label_blocks(label) == 0)
        return false;
    // True for sizes from 1 to 0xFFFFFFFF. A size of 0 wraps to the largest 64-bit value and skips
    // the block, as does 0x100000000. Within the range a high half cannot be right, so it is
    // cleared and the label is still accepted.
    if (size - 1 < 0xFFFFFFFFu) {
        if (label->numBlocksHi) {
            printf("WARNING: total sectors < 32 bits, yet numBlocksHi set\n"
                   "WARNING: resetting numBlocksHi to zero.\n");
            label->numBlocksHi = 0;
        }
        if (label->partitionSizeHi) {
            printf("WARNING: total sectors < 32 bits, yet partitionSizeHi set\n"
                   "WARNING: resetting partitionSizeHi to zero.\n");
            label->partitionSizeHi = 0;
        }
    }
    return true;
}

// The parity-map area lies right behind the label area.

static size_t paritymap_offset(unsigned sectorSize)
{
    // Depends on the sector size, so components with different sectors can hold the map at
    // different places. Reading and writing both use this function and must go on doing so.
    return RF_LABEL_OFFSET + rf_label_area_size(sectorSize);
}

void rf_paritymap_merge(uint8_t* into, const uint8_t* from);

// Writes the same map to each component that is not dead. A failed write does not stop the others,
// since a later read merges whichever copies it can get.
void rf_paritymap_kern_write(rf_array* array, const uint8_t* map)
{
    for (int c = 0; c < array->columnCount; c++) {
        if (rf_dead_status(array->components[c].compStatus))
            continue;
        const unsigned sector = array->components[c].blockSize;
        (void)raidwrite_component_area(array->componentInfo[c].infoDev,
                                       array->componentInfo[c].componentVnode, map, RF_PARITYMAP_NBYTE,
                                       paritymap_offset(sector), max<size_t>(sector, RF_PARITYMAP_AREA_MIN));
    }
}

void rf_paritymap_kern_read(rf_array* array, uint8_t* map)
{
    bool first = true;
    for (int c = 0; c < array->columnCount; c++) {
        if (rf_dead_status(array->components[c].compStatus))
            continue;
        const unsigned sector = array->components[c].blockSize;
        uint8_t copy[RF_PARITYMAP_NBYTE];
        // The first readable copy goes straight into `map`, and later ones go into `copy` to be
        // merged. A failed read leaves `first` set, so the next component still fills the map
        // directly instead of being merged into unset bytes.
        if (raidread_component_area(array->componentInfo[c].infoDev, array->componentInfo[c].componentVnode,
                                    first ? map : copy, RF_PARITYMAP_NBYTE, paritymap_offset(sector),
                                    max<size_t>(sector, RF_PARITYMAP_AREA_MIN)))
            continue;
        if (!first)
            rf_paritymap_merge(map, copy);
        first = false;
    }
    // With no copy to go by, no region may be taken for clean.
    if (first)
        memset(map, 0xff, RF_PARITYMAP_NBYTE);
}

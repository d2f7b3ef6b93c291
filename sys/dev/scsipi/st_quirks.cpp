// The tape drives that need special treatment, and the settings of their four modes.
#include "dev/scsipi/st.h"
#include "dev/scsipi/st_density.h"

// Holds a constant table that pairs the inquiry strings of tape drives with the quirk flags and
// mode settings they need, and looks up the entry for a device. Three small constexpr helpers
// build the patterns and modes, so the table can be laid out at compile time and nothing has to
// fill it in when the kernel starts. The lookup returns a pointer to const data, which callers
// read and do not free.
static constexpr inquiry_pattern tape(const char* vendor, const char* product, const char* revision = "")
{
    return {SCSI_TYPE_TAPE, true, vendor, product, revision};
}

// Leaves the block size at 0 without the force flag, which is not the same as forced(0):
// usual(QIC_150) gives {0, 0, QIC_150}, while forced(0, QIC_320) gives {ST_QUIRK_FORCE_BLOCK_SIZE,
// 0, QIC_320}.
static constexpr st_mode usual(uint8_t density, int quirks = 0) { return {quirks, 0, density}; }

// A size of 0 forces variable blocks.
static constexpr st_mode forced(uint32_t size, uint8_t density = 0)
{
    // The force flag is the one quirk a mode built here can carry. A mode that also needs
    // ST_QUIRK_READ_BEFORE_SENSE has to be written out in full.
    return {ST_QUIRK_FORCE_BLOCK_SIZE, size, density};
}

// Quirk flags can sit in two places: the first field after the pattern holds those of the whole
// drive, and each mode has its own. An entry may list fewer than four modes, and the rest are then
// empty-initialised: the SLR5 entry forces 1024-byte blocks in its first mode and says nothing
// about the others.
static constexpr st_quirk_pattern st_quirk_patterns[] = {
    {tape("        ", "                ", "    "),
     0,
     0,
     {forced(512), forced(512, QIC_24), forced(0, DENSITY_1600), forced(0, DENSITY_6250)}},
    {tape("TANDBERG", " TDC 3600       "),
     0,
     12,
     {usual(0), forced(0, QIC_320), usual(QIC_150), usual(QIC_120)}},
    {tape("TANDBERG", " TDC 3800       "),
     0,
     0,
     {forced(512), usual(QIC_320), usual(QIC_150), usual(QIC_120)}},
    {tape("TANDBERG", " SLR5 4/8GB     "), 0, 0, {forced(1024)}},
    {tape("TANDBERG", " TDC 4200       "),
     0,
     0,
     {forced(512), usual(QIC_320), usual(QIC_150), usual(QIC_120)}},
    {tape("ARCHIVE ", "VIPER 2525 25462"),
     0,
     0,
     {usual(0, ST_QUIRK_READ_BEFORE_SENSE), usual(QIC_320, ST_QUIRK_READ_BEFORE_SENSE), usual(QIC_150),
      usual(QIC_120)}},
    {tape("SANKYO  ", "CP525           "),
     0,
     0,
     {forced(512), forced(512, QIC_320), usual(QIC_150), usual(QIC_120)}},
    {tape("ANRITSU ", "DMT780          "),
     0,
     0,
     {forced(512), forced(512, QIC_320), usual(QIC_150), usual(QIC_120)}},
    {tape("ARCHIVE ", "VIPER 150  21247"),
     ST_QUIRK_ERASE_WAITS,
     12,
     {usual(0, ST_QUIRK_READ_BEFORE_SENSE), usual(QIC_150), usual(QIC_120), usual(QIC_24)}},
    {tape("ARCHIVE ", "VIPER 150  21531"),
     ST_QUIRK_ERASE_WAITS,
     12,
     {usual(0, ST_QUIRK_READ_BEFORE_SENSE), usual(QIC_150), usual(QIC_120), usual(QIC_24)}},
    {tape("WANGTEK ", "5099ES SCSI"), 0, 0, {forced(512), usual(QIC_11), usual(QIC_24), usual(QIC_24)}},
    {tape("WANGTEK ", "5150ES SCSI"), 0, 0, {forced(512), usual(QIC_24), usual(QIC_120), usual(QIC_150)}},
    {tape("WANGTEK ", "5525ES SCSI REV7"),
     0,
     0,
     {usual(0), usual(QIC_320, ST_QUIRK_BLOCK_SIZE), usual(QIC_150), usual(QIC_120)}},
    {tape("WangDAT ", "Model 1300      "),
     0,
     0,
     {usual(0), forced(512, DENSITY_DDS), forced(1024, DENSITY_DDS), forced(0, DENSITY_DDS)}},
    {tape("EXABYTE ", "EXB-8200        ", "263H"), 0, 5, {}},
    {tape("STK", "9490"), ST_QUIRK_FORCE_BLOCK_SIZE, 0, {}},
    {tape("STK", "SD-3"), ST_QUIRK_FORCE_BLOCK_SIZE, 0, {}},
    {tape("IBM", "03590"), ST_QUIRK_IGNORE_LOAD, 0, {}},
    {tape("HP      ", "T4000s          "),
     ST_QUIRK_SINGLE_MODE,
     0,
     {usual(QIC_3095), usual(QIC_3095), usual(QIC_3095), usual(QIC_3095)}},
    {tape("TEAC    ", "MT-2ST/N50      "), ST_QUIRK_IGNORE_LOAD, 0, {}},
    {tape("OnStream", "ADR50 Drive"),
     ST_QUIRK_SINGLE_MODE,
     0,
     {forced(512), forced(512), forced(512), forced(512)}},
    {tape("OnStream DI-30", "", "1.0"), ST_QUIRK_NO_FILE_MARKS, 0, {}},
    {tape("NCR H621", "0-STD-03-46F880 "), ST_QUIRK_NO_PREVENT, 0, {}},
    {tape("Seagate STT3401A", "hp0atxa"), 0, 0, {forced(512), forced(1024), forced(512), forced(512)}},
};

const st_quirk_pattern* st_find_quirks(const inquiry_pattern& device)
{
    // No count is passed along, so a new entry in the table needs no change here.
    return scsipi_find_pattern(device, st_quirk_patterns);
}

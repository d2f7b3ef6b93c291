// Touch panels and thermometers on USB. The system test plugs in the device each test names, and sets
// what it answers.
#include "abi/envsys.h"
#include "abi/wsmouse.h"
#include "check.h"

static envsys_sensor_data_record reading(unsigned sensor)
{
    envsys_sensor_data_record record = {.sensor = sensor};
    CHECK_OK(ioctl(CHECK_OK(open("/dev/sysmon", O_RDONLY)), ENVSYS_GTREDATA, &record));
    return record;
}

static void check_description(unsigned sensor, const char* description)
{
    envsys_sensor_info_record info = {.sensor = sensor};
    CHECK_OK(ioctl(CHECK_OK(open("/dev/sysmon", O_RDONLY)), ENVSYS_GTREINFO, &info));
    CHECK_TEXT(info.description, description);
}

// The thermometer answers 22 c4 05 dc: 48.04 degrees and 53 per cent.
TEST(sht1x_reads_temperature_and_humidity)
{
    const envsys_sensor_data_record temperature = reading(0), humidity = reading(1);
    check_description(0, "temp");
    check_description(1, "relative humidity");
    CHECK_EQ(temperature.units, ENVSYS_STEMP);
    CHECK_EQ(temperature.current, 321'190'000);
    CHECK(temperature.valid_flags & ENVSYS_FCURVALID);
    CHECK_EQ(humidity.units, ENVSYS_INTEGER);
    CHECK_EQ(humidity.current, 53);
    CHECK(humidity.valid_flags & ENVSYS_FCURVALID);
}

// The thermometer stalls its answer.
TEST(failed_read_leaves_the_sensors_invalid)
{
    for (unsigned sensor : {0u, 1u})
        CHECK(!(reading(sensor).valid_flags & ENVSYS_FCURVALID));
}

// The plain model answers ff 00: one degree below freezing.
TEST(temper_reads_below_freezing)
{
    const envsys_sensor_data_record temperature = reading(0);
    check_description(0, "temp");
    CHECK_EQ(temperature.current, 272'150'000);
    CHECK_EQ(reading(1).valid_flags, 0); // there is no humidity sensor
}

// A thermometer that names itself as no known model.
TEST(no_sensors) { CHECK_EQ(reading(0).valid_flags, 0); }

static constexpr touch_calibration BOUNDS = {
    .min_x = 5, .min_y = 6, .max_x = 1000, .max_y = 900, .sample_count = 0, .samples = {}};

// The eGalax panel is wsmouse1.
TEST(panel_identifies_itself_and_takes_a_calibration)
{
    const int fd = CHECK_OK(open("/dev/wsmouse1", O_RDWR));
    int type = 0;
    CHECK_OK(ioctl(fd, MSIOC_GET_TYPE, &type));
    CHECK_EQ(type, 6);
    static mouse_id id;
    id.type = MOUSE_ID_TYPE_UID;
    CHECK_OK(ioctl(fd, MSIOC_GET_ID, &id));
    CHECK_EQ(id.length, 19);
    CHECK_TEXT(reinterpret_cast<const char*>(id.data), "eGalax USB SN000000");
    id.type = 1;
    CHECK_ERROR(ioctl(fd, MSIOC_GET_ID, &id), EINVAL);

    static touch_calibration calibration;
    CHECK_OK(ioctl(fd, MSIOC_GET_CALIBRATION, &calibration));
    CHECK_EQ(calibration.max_x, 2047);
    CHECK_EQ(calibration.sample_count, TOUCH_UNCALIBRATED);
    calibration = BOUNDS;
    CHECK_OK(ioctl(fd, MSIOC_SET_CALIBRATION, &calibration));
}

// After an unplug and a replug.
TEST(panel_calibration_survives_a_replug)
{
    const int fd = CHECK_OK(open("/dev/wsmouse1", O_RDWR));
    static touch_calibration calibration;
    CHECK_OK(ioctl(fd, MSIOC_GET_CALIBRATION, &calibration));
    CHECK_EQ(calibration.min_x, BOUNDS.min_x);
    CHECK_EQ(calibration.min_y, BOUNDS.min_y);
    CHECK_EQ(calibration.max_x, BOUNDS.max_x);
    CHECK_EQ(calibration.max_y, BOUNDS.max_y);
    CHECK_EQ(calibration.sample_count, 0);
}

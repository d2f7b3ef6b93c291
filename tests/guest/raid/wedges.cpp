// The guest's half of the RAID wedge test: wedges FIRST SECTORS DISK...
//
// Adds a wedge of type "parvane" from sector FIRST of each disk's raw partition c, SECTORS long, and asks
// the RAID framework to search for sets again, through the control device of raid0.
#include "abi/disk.h"
#include "abi/parvane.h"
#include "check.h"

int main(int argc, char** argv)
{
    if (argc < 4)
        usage("FIRST SECTORS DISK...");
    const int64_t first = int64_t(number_argument(argv[1]));
    const uint64_t sectors = uint64_t(number_argument(argv[2]));
    for (int i = 3; i < argc; i++) {
        char path[32];
        snprintf(path, sizeof(path), "/dev/r%sc", argv[i]);
        const int fd = open(path, O_RDWR);
        if (fd < 0)
            die(path);
        wedge_info wedge = {};
        snprintf(wedge.name, sizeof(wedge.name), "parvane-%s", argv[i]);
        strlcpy(wedge.partition_type, DKW_PTYPE_PARVANE, sizeof(wedge.partition_type));
        wedge.offset = first;
        wedge.size = sectors;
        if (ioctl(fd, DIOCADDWEDGE, &wedge) != 0)
            die("DIOCADDWEDGE");
        printf("%s: %s\n", argv[i], wedge.device_name);
        close(fd);
    }
    const int control = open("/dev/rraid0c", O_RDWR);
    if (control < 0 || ioctl(control, RFIOC_RESCAN, nullptr) != 0)
        die("RFIOC_RESCAN");
    close(control);
    printf("rescanned\n");
    return 0;
}

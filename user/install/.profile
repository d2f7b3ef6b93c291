mount -u -o rw /

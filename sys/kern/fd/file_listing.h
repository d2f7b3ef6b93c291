// The sysctl nodes that list the system's open files.
#pragma once

void file_listing_init();

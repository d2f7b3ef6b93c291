// The toolchain ships no soft-float C library, but its C++ headers look for this file.

/*
 * Takes the host's error numbers and adds a negative EPASSON.
 */
#pragma once

#include <errno.h>

inline constexpr int EPASSON = -4;

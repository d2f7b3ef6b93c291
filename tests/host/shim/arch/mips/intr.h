#pragma once

inline constexpr int IPL_NONE = 0;

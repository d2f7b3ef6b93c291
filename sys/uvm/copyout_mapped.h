// Answers whose size a program cannot know beforehand.
#pragma once

#include "lib/user_ptr.h"

// Maps fresh memory into the calling process and copies the bytes there. The program unmaps it.
[[nodiscard]] int copyout_mapped(const void* bytes, size_t size, user_ptr<void>* mapping);

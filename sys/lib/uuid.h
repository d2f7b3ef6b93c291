// UUIDs: their text form and their two 16-byte encodings. kern/entropy/uuidgen.h makes random ones
// and prints them.
#pragma once

#include "abi/uuid.h"
#include "lib/base.h"

inline constexpr size_t UUID_STR_LEN = 38;

int uuid_snprintf(char* buffer, size_t size, const uuid* id);

void uuid_enc_le(void* bytes, const uuid* id);
void uuid_enc_be(void* bytes, const uuid* id);
void uuid_dec_le(const void* bytes, uuid* id);
void uuid_dec_be(const void* bytes, uuid* id);

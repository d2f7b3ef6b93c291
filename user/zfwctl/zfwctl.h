// The control program of the packet filter: its configuration language, the compiler that turns a rule's
// criteria into a filter program, and the writer of constant databases. None of these calls the system, so
// the host's tests build them as they are.
#pragma once

#include "abi/bpf_insn.h"
#include "lib/base.h"

struct nvlist;

// What a rule selects. Absent parts match everything.
struct zfwctl_address {
    enum kind_code : uint8_t { ANY, ADDRESS, TABLE } kind = ANY;
    bool negated = false;
    uint8_t alen = 0;   // 4 or 16
    uint8_t prefix = 0; // in bits
    uint8_t addr[16] = {};
    uint32_t table = 0; // a table's id
};

struct zfwctl_ports {
    bool given = false;
    uint16_t low = 0, high = 0;
};

struct zfwctl_criteria {
    unsigned family = 0; // 4, 6, or 0 for either
    int proto = -1;
    zfwctl_address from, to;
    zfwctl_ports sport, dport;
    int tcp_flags = -1, tcp_mask = 0;
    int icmp_type = -1, icmp_code = -1;
    bool fragment = false;
};

inline constexpr size_t ZFWCTL_MAX_PROGRAM = BPF_MAXINSNS;

// Builds the program over the IP header with the filter's memory words and table coprocessor. Returns its
// length in instructions, 0 when the rule needs none (it matches everything), or -1 with `why` set.
int zfwctl_compile(const zfwctl_criteria& criteria, bpf_insn* program, const char** why);

// Reads a program in the text form "COUNT" then "CODE JT JF K" lines. Its length, or -1.
int zfwctl_read_program(const char* text, bpf_insn* program, size_t room);

// Reads a file for the parser (a program or a table's contents): a heap block the caller frees, or null.
using zfwctl_file_reader = char* (*)(const char* path, size_t* size);

struct zfwctl_error {
    unsigned line;
    char message[192];
};

// An interface's index, or 0 when there is none of that name.
using zfwctl_index_reader = unsigned (*)(const char* name);

// The load request of a configuration text, or null with the error. Without `index_of`, a log call names
// its interface by index.
nvlist* zfwctl_parse(const char* text, zfwctl_file_reader read_file, zfwctl_error* error,
                     zfwctl_index_reader index_of = nullptr);

// Parses an address with an optional "/prefix": false when it is neither IPv4 nor IPv6.
bool zfwctl_parse_address(const char* text, uint8_t addr[16], unsigned* alen, unsigned* prefix);

// The constant-database image of these values, each its own key: a heap block, or null.
void* zfwctl_cdb_write(const uint8_t* const* values, const size_t* lengths, size_t count, size_t* size);

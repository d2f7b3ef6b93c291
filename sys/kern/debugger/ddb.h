// What the rest of the kernel sees of its debugger.
//
// A subsystem describes its objects with a routine that prints through a print_function (kern/log/printf.h),
// and that takes no lock: the system is stopped.
#pragma once

#include "kern/log/printf.h"

struct cpu_info;

using db_addr_t = vaddr_t;
using db_expr_t = long;

extern int db_active;
extern int db_onpanic;
extern int db_fromconsole; // whether the console may ask for the debugger

void cpu_Debugger();

// Hands the symbol data that the boot loader left behind the kernel to the symbol table.
void ddb_init(int size, void* start, void* end);

// The console's attention signal: enters the debugger if db_fromconsole allows it.
void console_debugger();

void db_panic();

// Whether a kernel store that faulted at this address met a page that the debugger's watchpoints keep
// read-only. The trap handler then enters the debugger with a watch trap, which stops if the store is into a
// watched range and goes on past it unseen if not.
bool db_watched_page(vaddr_t address);
void db_putchar(int c);

// A fault in these ends the current debugger command.
void db_read_bytes(db_addr_t address, size_t size, void* to);
void db_write_bytes(db_addr_t address, size_t size, const void* from);

// Which symbols may stand for an address: those of the symbol table's lookup flags. Code addresses use
// functions; a function's own address then stands for the end of the one before, where a call that ends a
// function returns.
enum db_strategy : int { DB_STGY_XTRN = 0x00, DB_STGY_PROC = 0x40, DB_STGY_ANY = 0x80 };

// A symbol is known by its value; 0 is none.
using db_sym_t = db_addr_t;

db_sym_t db_search_symbol(db_addr_t address, db_strategy strategy, db_expr_t* offset);
void db_symbol_values(db_sym_t sym, const char** name, db_expr_t* value);
bool db_sym_numargs(db_sym_t sym, int* count, char** names);
bool db_eqname(const char* name, const char* other, int c);

void db_printsym(db_expr_t address, db_strategy strategy, print_function print);
void db_symstr(char* buffer, size_t size, db_expr_t address, db_strategy strategy);

// The name of the nearest symbol at or below the address, or null.
const char* db_symbol_name(db_addr_t address, db_strategy strategy, db_expr_t* offset);

cpu_info* db_cpu_first();
cpu_info* db_cpu_next(cpu_info* ci);

// Lists the framework leans on: allocation lists, which gather memory to be freed together with a graph or
// an array; shutdown lists, which undo configuration steps newest first; and the arrays' callback records.
//
// The allocation lists' elements come from one pool for all arrays, made by the first configuration and
// destroyed with the framework's shutdown list when the last array goes.

#include "dev/parvane/rf_dag.h"
#include "dev/parvane/rf_recon.h"

#include "arch/mips/intr.h"
#include "kern/alloc/kmem.h"
#include "kern/alloc/pool.h"
#include "kern/log/printf.h"

// Memory recorded on an allocation list is held in a chain of fixed-size elements, and one walk
// frees the blocks and the elements. rf_ConfigureAllocList has to run before any list is made, and
// it registers the pool's destruction on the shutdown list it is given. Callback records work the
// same way per array: their pools are set up first, and a cleanup entry destroys them.
static constinit pool rf_alloclist_pool{};

static void rf_ShutdownAllocList(void*) { pool_destroy(&rf_alloclist_pool); }

int rf_ConfigureAllocList(rf_shutdown_entry** list)
{
    pool_init(&rf_alloclist_pool, sizeof(rf_alloc_list), 0, 0, 0, "rf_alloclist_pl", nullptr, IPL_VM);
    pool_sethiwat(&rf_alloclist_pool, RF_AL_HIGH_WATER);
    pool_prime(&rf_alloclist_pool, RF_AL_PRIME);
    _rf_ShutdownCreate(list, rf_ShutdownAllocList, nullptr);
    return 0;
}

// The call may sleep. Zero filling is required, because rf_real_AddToAllocList reads next and
// numPointers from a fresh element.
rf_alloc_list* rf_real_MakeAllocList()
{
    return static_cast<rf_alloc_list*>(pool_get(&rf_alloclist_pool, PR_WAITOK | PR_ZEROFILL));
}

// Blocks go into the tail element, and a new one is chained on when that is full, so the caller's
// head pointer stays valid. The size must be the allocated one, since kmem_free gets it back, and
// must fit in 32 bits.
void rf_real_AddToAllocList(rf_alloc_list* list, void* pointer, size_t size)
{
    while (list->next)
        list = list->next;
    if (list->numPointers == RF_POINTERS_PER_ALLOC_LIST_ELEMENT) {
        list->next = rf_real_MakeAllocList();
        list = list->next;
    }
    list->pointers[list->numPointers] = pointer;
    list->sizes[list->numPointers] = uint32_t(size);
    list->numPointers++;
}

void rf_FreeAllocList(rf_alloc_list* list)
{
    while (list) {
        for (uint32_t i = 0; i < list->numPointers; i++)
            kmem_free(list->pointers[i], list->sizes[i]);
        // The exchange reads next before the element returns to the pool. The head goes too, so
        // the caller's pointer is dead afterwards.
        pool_put(&rf_alloclist_pool, std::exchange(list, list->next));
    }
}

void* rf_alloc_list_take(rf_alloc_list* list, size_t size)
{
    void* block = kmem_zalloc(size, KM_SLEEP);
    rf_real_AddToAllocList(list, block, size);
    return block;
}

// A 5 by 5 table takes six zeroed blocks: one of row pointers and five rows. With a null list the
// caller has to free each of them.
int** rf_make_2d_array(int rows, int columns, rf_alloc_list* list)
{
    const auto take = [list](size_t bytes) {
        return list ? rf_alloc_list_take(list, bytes) : kmem_zalloc(bytes, KM_SLEEP);
    };
    auto** table = static_cast<int**>(take(size_t(rows) * sizeof(int*)));
    for (int r = 0; r < rows; r++)
        table[r] = static_cast<int*>(take(size_t(columns) * sizeof(int)));
    return table;
}

void rf_debug_printf(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    vprintf(format, args);
    va_end(args);
}

void rf_FreeSpareTable(rf_array* array)
{
    // Clearing the layout's pointer first makes a second call do nothing. The table goes last
    // because it holds the counts for the other frees.
    rf_spare_table* table = std::exchange(array->layout.spareTable, nullptr);
    if (!table)
        return;
    for (uint32_t i = 0; i < table->regionCount; i++)
        kmem_delete_array(table->regions[i], table->entriesPerRegion);
    kmem_delete_array(table->regions, table->regionCount);
    kmem_delete(table);
}

// Shutdown lists

void _rf_ShutdownCreate(rf_shutdown_entry** list, void (*cleanup)(void* argument), void* argument)
{
    // The argument is borrowed and must stay valid until the cleanup runs.
    auto* entry = kmem_new<rf_shutdown_entry>();
    entry->cleanup = cleanup;
    entry->argument = argument;
    entry->next = *list;
    *list = entry;
}

void rf_ShutdownList(rf_shutdown_entry** list)
{
    // The entry is unlinked before its cleanup runs, so anything the cleanup adds is run next, and
    // the list ends up empty.
    while (rf_shutdown_entry* entry = *list) {
        *list = entry->next;
        entry->cleanup(entry->argument);
        kmem_delete(entry);
    }
}

// Callback records, of the array's pool.

static void rf_ShutdownCallback(void* argument)
{
    auto* array = static_cast<rf_array*>(argument);
    rf_pool_destroy(array, RF_POOL_CALLBACKF);
    rf_pool_destroy(array, RF_POOL_CALLBACKV);
}

int rf_ConfigureCallback(rf_shutdown_entry** list, rf_array* array, rf_config*)
{
    rf_pool_init(array, RF_POOL_CALLBACKF);
    rf_pool_init(array, RF_POOL_CALLBACKV);
    _rf_ShutdownCreate(list, rf_ShutdownCallback, array);
    return 0;
}

rf_callback* rf_AllocCallbackFuncDesc(rf_array* array)
{
    return rf_pool_new<rf_callback>(array, RF_POOL_CALLBACKF);
}

void rf_FreeCallbackFuncDesc(rf_array* array, rf_callback* cb) { rf_pool_give(array, RF_POOL_CALLBACKF, cb); }

rf_callback_value* rf_AllocCallbackValueDesc(rf_array* array)
{
    return rf_pool_new<rf_callback_value>(array, RF_POOL_CALLBACKV);
}

void rf_FreeCallbackValueDesc(rf_array* array, rf_callback_value* cb)
{
    rf_pool_give(array, RF_POOL_CALLBACKV, cb);
}

void rf_FreeCallbacks(rf_array* array, rf_callback* list)
{
    // The next pointer is read before the record goes back to its pool.
    while (list)
        rf_FreeCallbackFuncDesc(array, std::exchange(list, list->next));
}

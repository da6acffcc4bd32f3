#include "allocation_count.h"

#include <dlfcn.h>
#include <errno.h>
#include <execinfo.h>
#include <string.h>

#include <atomic>

// glibc's own allocator, under the names it exports for replacements like this one.
extern "C" {
void *__libc_malloc(size_t size);
void *__libc_calloc(size_t count, size_t size);
void *__libc_realloc(void *block, size_t size);
void *__libc_memalign(size_t alignment, size_t size);
void __libc_free(void *block);
}

namespace {

const int MAX_MODULES = 32;
const int MAX_LIVE = 1 << 16; // blocks tracked at once; one slot always stays empty
const int MAX_FRAMES = 48;

ModuleAllocations modules[MAX_MODULES];
int moduleCount;

// The blocks allocated while counting, by address, in a table with linear probing.
struct LiveBlock {
    void *block; // nullptr: empty slot
    size_t bytes;
    int module;
};
LiveBlock live[MAX_LIVE];

std::atomic<bool> counting{false};
std::atomic_flag tableLock = ATOMIC_FLAG_INIT;
thread_local bool insideHook; // backtrace and dladdr may allocate themselves

// Runtime modules allocate on behalf of their callers.
bool isRuntime(const char *path)
{
    const char *name = strrchr(path, '/');
    name = name != nullptr ? name + 1 : path;
    return strncmp(name, "libc.so", 7) == 0 || strncmp(name, "libstdc++.so", 12) == 0 ||
           strncmp(name, "libgcc_s.so", 11) == 0 || strncmp(name, "ld-linux", 8) == 0;
}

const char *moduleOf(void *address)
{
    Dl_info info;
    if (dladdr(address, &info) == 0 || info.dli_fname == nullptr)
        return "?";
    return info.dli_fname;
}

// The module that asked for the allocation: the first caller outside the runtime, starting at
// malloc's own caller.
const char *responsibleModule(void *caller)
{
    const char *module = moduleOf(caller);
    if (!isRuntime(module))
        return module;
    void *frames[MAX_FRAMES];
    int depth = backtrace(frames, MAX_FRAMES);
    int i = 0;
    while (i < depth && frames[i] != caller)
        i++;
    for (; i < depth; i++) {
        module = moduleOf(frames[i]);
        if (!isRuntime(module))
            return module;
    }
    return "runtime";
}

int moduleIndex(const char *path)
{
    const char *name = strrchr(path, '/');
    name = name != nullptr ? name + 1 : path;
    for (int i = 0; i < moduleCount; i++)
        if (strcmp(modules[i].module, name) == 0)
            return i;
    if (moduleCount == MAX_MODULES)
        return MAX_MODULES - 1; // the last slot takes whatever does not fit
    ModuleAllocations &entry = modules[moduleCount];
    strncpy(entry.module, name, sizeof entry.module - 1);
    return moduleCount++;
}

size_t slotOf(void *block)
{
    return (reinterpret_cast<size_t>(block) >> 4) * 2654435761u % MAX_LIVE;
}

size_t nextSlot(size_t slot) { return (slot + 1) % MAX_LIVE; }

// Empties a slot and moves later entries of its probe run back into the gap, so that every
// entry stays reachable from its home slot without markers for freed slots.
void removeSlot(size_t slot)
{
    size_t hole = slot;
    for (size_t next = nextSlot(hole); live[next].block != nullptr; next = nextSlot(next)) {
        size_t home = slotOf(live[next].block);
        bool reachable = hole <= next ? hole < home && home <= next : hole < home || home <= next;
        if (!reachable) {
            live[hole] = live[next];
            hole = next;
        }
    }
    live[hole].block = nullptr;
}

void lockTable()
{
    while (tableLock.test_and_set(std::memory_order_acquire)) {
    }
}

void unlockTable() { tableLock.clear(std::memory_order_release); }

void recordAllocation(void *block, size_t bytes, void *caller)
{
    if (block == nullptr || !counting.load(std::memory_order_relaxed) || insideHook)
        return;
    insideHook = true;
    const char *module = responsibleModule(caller);
    lockTable();
    int index = moduleIndex(module);
    modules[index].allocations++;
    modules[index].bytes += static_cast<long>(bytes);
    for (size_t slot = slotOf(block), probes = 0; probes < MAX_LIVE - 1;
         slot = nextSlot(slot), probes++) {
        if (live[slot].block == nullptr) {
            live[slot] = LiveBlock{block, bytes, index};
            modules[index].live++;
            modules[index].liveBytes += static_cast<long>(bytes);
            break;
        }
    }
    unlockTable();
    insideHook = false;
}

void recordFree(void *block)
{
    if (block == nullptr)
        return;
    lockTable();
    for (size_t slot = slotOf(block); live[slot].block != nullptr; slot = nextSlot(slot)) {
        if (live[slot].block == block) {
            modules[live[slot].module].live--;
            modules[live[slot].module].liveBytes -= static_cast<long>(live[slot].bytes);
            removeSlot(slot);
            break;
        }
    }
    unlockTable();
}

} // namespace

void allocationCountStart()
{
    // The first backtrace loads the unwinder, which allocates; get that done outside the count.
    void *frames[4];
    backtrace(frames, 4);
    counting = true;
}

void allocationCountStop() { counting = false; }

int allocationCounts(ModuleAllocations *out, int capacity)
{
    lockTable();
    int n = moduleCount < capacity ? moduleCount : capacity;
    memcpy(out, modules, sizeof modules[0] * n);
    unlockTable();
    return n;
}

extern "C" {

void *malloc(size_t size)
{
    void *block = __libc_malloc(size);
    recordAllocation(block, size, __builtin_return_address(0));
    return block;
}

void *calloc(size_t count, size_t size)
{
    void *block = __libc_calloc(count, size);
    recordAllocation(block, count * size, __builtin_return_address(0));
    return block;
}

void *realloc(void *old, size_t size)
{
    void *block = __libc_realloc(old, size);
    if (block != nullptr || size == 0) // a failed realloc leaves the old block as it was
        recordFree(old);
    recordAllocation(block, size, __builtin_return_address(0));
    return block;
}

void free(void *block)
{
    recordFree(block);
    __libc_free(block);
}

void *memalign(size_t alignment, size_t size)
{
    void *block = __libc_memalign(alignment, size);
    recordAllocation(block, size, __builtin_return_address(0));
    return block;
}

void *aligned_alloc(size_t alignment, size_t size)
{
    void *block = __libc_memalign(alignment, size);
    recordAllocation(block, size, __builtin_return_address(0));
    return block;
}

int posix_memalign(void **out, size_t alignment, size_t size)
{
    if (alignment % sizeof(void *) != 0 || (alignment & (alignment - 1)) != 0)
        return EINVAL;
    void *block = __libc_memalign(alignment, size);
    if (block == nullptr)
        return ENOMEM;
    recordAllocation(block, size, __builtin_return_address(0));
    *out = block;
    return 0;
}

} // extern "C"

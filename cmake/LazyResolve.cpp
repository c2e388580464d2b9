// Opens a library linked lazily (cmake/LazyLibs.cmake) on the first call of one of its functions.
// The stubs that cmake/LazyStubs.cpp writes call qvLazyResolve with the registers of the
// original call saved; it fills the library's whole jump table, so later calls never come here.
#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <mutex>

extern "C" {

// Laid out by the stubs' assembly: keep the two in step.
struct QvLazyLibrary {
    const char* soname;
    const char* const* names;
    void** table;
    unsigned long count;
    void* handle;
};

[[gnu::visibility("hidden")]] void* qvLazyResolve(QvLazyLibrary* library, unsigned long index);

void* qvLazyResolve(QvLazyLibrary* library, unsigned long index) {
    static std::recursive_mutex lock;  // a library's constructor may call into another
    std::lock_guard guard(lock);
    if (!library->handle) {
        // As normal linking would have it: every symbol bound now, visible to later loads.
        void* handle = dlopen(library->soname, RTLD_NOW | RTLD_GLOBAL);
        if (!handle) {
            // As a missing library at start would: a message naming it and exit status 127.
            std::fprintf(stderr, "error while loading shared library %s on first use: %s\n", library->soname,
                         dlerror());
            _exit(127);
        }
        for (unsigned long i = 0; i < library->count; ++i) {
            dlerror();
            void* f = dlsym(handle, library->names[i]);
            if (!f) {
                const char* why = dlerror();
                std::fprintf(stderr, "error while loading shared library %s on first use: symbol %s: %s\n",
                             library->soname, library->names[i], why ? why : "not found");
                _exit(127);
            }
            // Other threads jump through the table without the lock: one atomic store per entry.
            __atomic_store_n(&library->table[i], f, __ATOMIC_RELEASE);
        }
        library->handle = handle;
    }
    return __atomic_load_n(&library->table[index], __ATOMIC_ACQUIRE);
}

} // extern "C"

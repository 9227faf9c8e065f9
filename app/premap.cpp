#include "app/premap.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <QBackingStore>
#include <QImage>
#include <QWidget>
#include <cstdint>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace dudirid {

namespace {

std::uintptr_t page_size() {
    return static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
}

// Older kernels refuse the advice; the pages are then faulted in as used.
void populate(std::uintptr_t begin, std::uintptr_t end) {
#ifdef MADV_POPULATE_WRITE
    const std::uintptr_t page = page_size();
    begin &= ~(page - 1);
    if (end > begin)
        ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_POPULATE_WRITE);
#else
    (void)begin;
    (void)end;
#endif
}

}  // namespace

void pad_heap_growth(std::size_t bytes) {
#if defined(__GLIBC__)
    ::mallopt(M_TOP_PAD, static_cast<int>(bytes));
#else
    (void)bytes;
#endif
}

void premap_heap_top() {
#if defined(__GLIBC__)
    // The main heap's free top chunk ends at the program break.
    const auto top = reinterpret_cast<std::uintptr_t>(::sbrk(0));
    const std::size_t free_top = ::mallinfo2().keepcost;
    if (top != std::uintptr_t(-1) && free_top > 0 && free_top < top)
        populate(top - free_top, top);
#endif
}

void prefault_back_buffer(QWidget* window) {
    QBackingStore* store = window->backingStore();
    if (store == nullptr)
        return;
    // Qt sizes the buffer to the window before the first paint; doing it now
    // makes that later call a no-op.
    store->resize(window->size());
    const auto* image = dynamic_cast<const QImage*>(store->paintDevice());
    if (image == nullptr || image->isNull())
        return;
    const auto first = reinterpret_cast<std::uintptr_t>(image->constBits());
    populate(first, first + static_cast<std::uintptr_t>(image->sizeInBytes()));
}

}  // namespace dudirid

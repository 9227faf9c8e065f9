#include "app/premap.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <QBackingStore>
#include <QImage>
#include <QWidget>
#include <cstdint>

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

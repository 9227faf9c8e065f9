#pragma once

#include <cstddef>

class QWidget;

namespace dudirid {

// Start-up memory. A page fault costs several microseconds on virtual
// machines, and the first paint of the window would take well over a
// thousand of them; mapping the same pages in bulk costs a fraction of that.

// Heap the window's widgets and first paint need beyond what Qt itself has
// taken by then.
inline constexpr std::size_t WINDOW_HEAP_BYTES = 1700 * 1024;

// Makes each growth of the heap reserve `bytes` more than asked for, and
// each trim keep that much free at its top, so that mapped pages are not
// handed back only to be faulted in again. Call before the application
// object is made.
void pad_heap_growth(std::size_t bytes);
// Maps the heap's free top into memory in one call.
void premap_heap_top();

// Maps every page of a shown window's back buffer into memory at once: the
// first paint writes all of it (about 900 pages at the default size). Does
// nothing where the buffer is not a plain image in memory.
void prefault_back_buffer(QWidget* window);

}  // namespace dudirid

#pragma once

class QWidget;

namespace dudirid {

// A page fault costs several microseconds on virtual machines, and the
// first paint of the window would take well over a thousand of them; mapping
// the same pages in bulk costs a fraction of that.
// Maps every page of a shown window's back buffer into memory at once: the
// first paint writes all of it (about 900 pages at the default size). Does
// nothing where the buffer is not a plain image in memory.
void prefault_back_buffer(QWidget* window);

}  // namespace dudirid

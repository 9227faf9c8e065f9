// Whether the start-up and log-line tricks still do what they are kept for:
// the back buffer mapped up front in one call. Checks, not timings; they
// live here, beside the measurements they serve, not in the test suite.
#include <sys/mman.h>
#include <unistd.h>

#include <QBackingStore>
#include <QImage>
#include <QWidget>
#include <algorithm>
#include <cstdint>
#include <vector>

#include "app/premap.hpp"
#include "app/startup_environment.hpp"
#include "bench/bench_window.hpp"
#include "bench/benches.hpp"

namespace dudirid::bench {

namespace {

// Whole pages between two addresses, and which of them are in memory.
class PageRange {
  public:
    PageRange(std::uintptr_t first, std::uintptr_t end) {
        const auto page = std::uintptr_t(::sysconf(_SC_PAGESIZE));
        begin_ = (first + page - 1) & ~(page - 1);
        const std::uintptr_t last = end & ~(page - 1);
        length_ = last > begin_ ? last - begin_ : 0;
        in_core_.resize(length_ / page);
    }
    std::size_t pages() const { return in_core_.size(); }
    bool drop() { return ::madvise(area(), length_, MADV_DONTNEED) == 0; }
    long resident() {
        if (::mincore(area(), length_, in_core_.data()) != 0)
            return -1;
        return long(std::count_if(in_core_.begin(), in_core_.end(),
                                  [](unsigned char c) { return (c & 1) != 0; }));
    }

  private:
    void* area() const { return reinterpret_cast<void*>(begin_); }
    std::uintptr_t begin_ = 0;
    std::size_t length_ = 0;
    std::vector<unsigned char> in_core_;
};

void pages_row(const char* what, long resident, std::size_t pages) {
    print_row({what, std::to_string(resident), "pages of the area", std::to_string(pages), "-",
               "all", resident == long(pages) && pages > 0 ? "yes" : "NO",
               "dropped first, then mapped by the program's one call"});
}

}  // namespace

int tricks_bench(int argc, char** argv) {
    ProgramApplication qapp(argc, argv);
    if (!on_x_server())
        return 1;
    {
        QWidget window;
        window.resize(400, 300);
        window.show();
        window.backingStore()->resize(window.size());
        const auto* image = dynamic_cast<const QImage*>(window.backingStore()->paintDevice());
        if (image != nullptr) {
            const auto first = reinterpret_cast<std::uintptr_t>(image->constBits());
            PageRange buffer(first, first + std::uintptr_t(image->sizeInBytes()));
            buffer.drop();
            prefault_back_buffer(&window);
            pages_row("back buffer mapped before the first paint", buffer.resident(),
                      buffer.pages());
        }
    }

    return 0;
}

}  // namespace dudirid::bench

#pragma once

#include <string>
#include <string_view>

#include "ui/flow.hpp"

namespace dudirid {

// A command's output lines into the flow's log as they come (an
// OutputLines), and once it has ended its result text, when those lines do
// not already say it (it printed nothing, or the runner could not run it).
class CommandLog {
  public:
    explicit CommandLog(const WorkContext& work);
    void operator()(std::string_view line);
    void finish(const std::string& text);

  private:
    const WorkContext& work_;
    std::string shown_;
    bool any_ = false;
};

}  // namespace dudirid

#pragma once

#include <string_view>

// The program's name, version and size scale.
namespace dudirid {

inline constexpr std::string_view APP_NAME = "Dudirid — Zirerazez";
inline constexpr std::string_view APP_VERSION = "1.0.0";
// Multiplies the window's initial and minimum size and every font size.
inline constexpr double WINDOW_SCALE = 1.0;

}  // namespace dudirid

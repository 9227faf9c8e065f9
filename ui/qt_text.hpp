#pragma once

#include <QString>
#include <string_view>

namespace dudirid {

// Text from the system side (UTF-8) as Qt text.
inline QString qs(std::string_view s) {
    return QString::fromUtf8(s.data(), qsizetype(s.size()));
}

}  // namespace dudirid

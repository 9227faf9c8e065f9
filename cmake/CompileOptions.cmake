# One interface target carries every compile and link option of our own code.
add_library(dudirid_options INTERFACE)

target_compile_options(dudirid_options INTERFACE
  -Wall -Wextra -Wpedantic
  -Wshadow -Wnon-virtual-dtor -Wold-style-cast -Wcast-align -Wunused
  -Woverloaded-virtual -Wnull-dereference -Wdouble-promotion -Wformat=2
  -Wimplicit-fallthrough -Wmisleading-indentation -Wduplicated-cond
  -Wlogical-op)

# GCC 12 reports overlapping copies inside libstdc++'s std::string at -O3 for
# plain string concatenation (a known false positive of that release).
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  target_compile_options(dudirid_options INTERFACE -Wno-restrict)
endif()

if(DUDIRID_WERROR)
  target_compile_options(dudirid_options INTERFACE -Werror)
endif()

if(DUDIRID_SANITIZE)
  target_compile_options(dudirid_options INTERFACE
    -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer
    # The sanitizers' instrumentation makes GCC 12 report uninitialised values
    # inside libstdc++ that are not there.
    -Wno-maybe-uninitialized)
  target_link_options(dudirid_options INTERFACE -fsanitize=address,undefined)
endif()

# Hardening for release builds.
set(_dudirid_release "$<OR:$<CONFIG:Release>,$<CONFIG:RelWithDebInfo>,$<CONFIG:MinSizeRel>>")
target_compile_definitions(dudirid_options INTERFACE
  $<${_dudirid_release}:_FORTIFY_SOURCE=2> $<${_dudirid_release}:_GLIBCXX_ASSERTIONS>)
target_compile_options(dudirid_options INTERFACE
  $<${_dudirid_release}:-fstack-protector-strong>
  $<${_dudirid_release}:-fstack-clash-protection>
  $<${_dudirid_release}:-fcf-protection>)
target_link_options(dudirid_options INTERFACE
  $<${_dudirid_release}:-Wl,-z,relro,-z,now>
  $<${_dudirid_release}:-Wl,-z,noexecstack>
  $<${_dudirid_release}:-pie>)

# Precompiled headers: the standard library, fmt and nlohmann/json (and GoogleTest for the test
# binaries) are parsed and their common templates instantiated once per build, not once per
# source file. Two donor targets make the headers; every library, test binary and fuzz target
# reuses one of them (vt_use_pch), which needs the same compile flags: the donors are built with
# the options of their kind (VT_LIBRARY_COMPILE_OPTIONS, VT_TEST_COMPILE_OPTIONS) and the
# definitions every user has (FMT_SHARED from fmt; GTEST_HAS_PTHREAD for tests); clang takes a
# header made with fewer definitions than the source file it is used for.
#
# With VT_PCH off every source is compiled on its own includes: a strict build that catches a
# source missing an include the precompiled header would hide.
#
# The compiler cache (CMakeLists.txt) serves another checkout of the same sources at another
# path, such as a fresh CI clone. A precompiled header records the absolute paths of its build
# tree and must be made in each checkout (one made elsewhere names files that are not here), so
# its bytes differ between checkouts and the cache, which hashes the header a source uses, would
# miss every source. With clang, the donors therefore compile through cmake/vt_pch_sum.py, which
# writes a <header>.sum beside each header it makes, in the same build step: a digest of the
# compiler, the command and the text of what the header holds, with the checkout's paths left
# out. The cache hashes that digest instead of the header (CCACHE_PCH_EXTSUM). The sources name
# only the precompiled file, through an option whose path the cache makes relative to the
# checkout; the header it was made from is part of it already, and the build knows both as
# dependencies of every such source.
option(VT_PCH "Compile with precompiled headers of the standard library and third-party headers" ON)

set(vt_pch_headers
  <algorithm> <atomic> <chrono> <condition_variable> <cstdint> <cstring> <filesystem>
  <functional> <map> <memory> <mutex> <optional> <set> <span> <sstream> <string> <string_view>
  <thread> <unordered_map> <utility> <variant> <vector>
  <fmt/format.h> <nlohmann/json.hpp>)

if(VT_PCH)
  find_package(fmt REQUIRED)
  find_package(nlohmann_json REQUIRED)
  set(vt_pch_source ${CMAKE_BINARY_DIR}/vt_pch.cc)
  file(WRITE ${vt_pch_source} "// The donor of the precompiled headers; compiles to nothing.\n")
  add_library(vt_pch OBJECT ${vt_pch_source})
  target_link_libraries(vt_pch PRIVATE fmt::fmt nlohmann_json::nlohmann_json)
  target_compile_options(vt_pch PRIVATE ${VT_LIBRARY_COMPILE_OPTIONS})
  target_precompile_headers(vt_pch PRIVATE ${vt_pch_headers})
  add_library(vt_pch_test OBJECT ${vt_pch_source})
  target_link_libraries(vt_pch_test PRIVATE fmt::fmt nlohmann_json::nlohmann_json GTest::gtest
                        GTest::gmock)
  target_compile_options(vt_pch_test PRIVATE ${VT_TEST_COMPILE_OPTIONS})
  target_precompile_headers(vt_pch_test PRIVATE ${vt_pch_headers} <gtest/gtest.h> <gmock/gmock.h>)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    # Without the time stamps of its inputs, a header made twice from the same files is the same.
    target_compile_options(vt_pch PRIVATE -Xclang -fno-pch-timestamp)
    target_compile_options(vt_pch_test PRIVATE -Xclang -fno-pch-timestamp)
    if(vt_ccache)
      set(CMAKE_CXX_COMPILE_OPTIONS_USE_PCH -Xclang -include-pch -Xclang <PCH_FILE>)
      set_target_properties(vt_pch vt_pch_test PROPERTIES CXX_COMPILER_LAUNCHER
        "/usr/bin/python3;${CMAKE_SOURCE_DIR}/cmake/vt_pch_sum.py;${CMAKE_SOURCE_DIR};${CMAKE_BINARY_DIR};${vt_ccache};--")
    endif()
  endif()
endif()

# vt_use_pch(<target> LIB|TEST): <target> compiles with the precompiled headers of its kind.
function(vt_use_pch target kind)
  if(NOT VT_PCH)
    return()
  endif()
  if(kind STREQUAL "TEST")
    target_precompile_headers(${target} REUSE_FROM vt_pch_test)
  else()
    target_precompile_headers(${target} REUSE_FROM vt_pch)
  endif()
endfunction()

# Precompiled headers: the standard library, fmt and nlohmann/json (and GoogleTest for the test
# binaries) are parsed and their common templates instantiated once per build, not once per
# source file. Two donor targets make the headers; every library, test binary and fuzz target
# reuses one of them (vt_use_pch), which needs the same compile flags: the donors are built with
# the options of their kind (VT_LIBRARY_COMPILE_OPTIONS, VT_TEST_COMPILE_OPTIONS) and the
# definitions every user has (FMT_SHARED from fmt; GTEST_HAS_PTHREAD for tests); clang takes a
# header made with fewer definitions than the source file it is used for.
#
# With VT_PCH off every source is compiled on its own includes: a strict build that catches a
# source missing an include the precompiled header would hide. A precompiled header holds the
# absolute path of its build tree, so ccache serves a checkout the compilations of an earlier
# build at the same path only; one at another path builds afresh unless VT_PCH is off.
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
    # Without its build time in the header, ccache can tell two equal headers apart by content.
    target_compile_options(vt_pch PRIVATE -Xclang -fno-pch-timestamp)
    target_compile_options(vt_pch_test PRIVATE -Xclang -fno-pch-timestamp)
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

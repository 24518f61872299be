# vt_library(<dir> [TEST_ONLY] [NO_PCH] DEPS <libs...> TEST_DEPS <libs...>
#            [TEST_PROPERTIES <CTest properties of every test of the binary>])
# Builds src/<dir>/*.cc (without *_test.cc) into the static library vt_<dir>, and the tests
# src/<dir>/*_test.cc into one GoogleTest binary vt_<dir>_test registered with CTest. The two
# take VT_LIBRARY_COMPILE_OPTIONS and VT_TEST_COMPILE_OPTIONS respectively.
#
# Headers are reachable only through their own library: each library exposes an include root
# of its own that holds nothing but <dir>/ (a link to src/<dir>), so "store/store.h" compiles
# only in targets that link vt_store, directly or through a declared dependency. An undeclared
# edge fails the build. TEST_ONLY libraries (fakes for tests) never join the executable. Both
# targets use the precompiled headers (cmake/vt_pch.cmake) unless NO_PCH is given (a library
# that does not link fmt, whose compile flags differ from the headers'). With VT_UNITY both
# compile their sources in batches (cmake/vt_unity.cmake).
function(vt_library dir)
  cmake_parse_arguments(ARG "TEST_ONLY;NO_PCH" "" "DEPS;TEST_DEPS;TEST_PROPERTIES" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cc)
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cc)
  if(tests)
    list(REMOVE_ITEM srcs ${tests})
  endif()
  set(include_root ${CMAKE_BINARY_DIR}/include/${dir})
  file(MAKE_DIRECTORY ${include_root})
  file(CREATE_LINK ${CMAKE_CURRENT_SOURCE_DIR} ${include_root}/${dir} SYMBOLIC)
  vt_unity_sources(srcs vt_${dir} ${dir} ${srcs})
  add_library(vt_${dir} STATIC ${srcs})
  target_include_directories(vt_${dir} PUBLIC ${include_root})
  target_link_libraries(vt_${dir} PUBLIC ${ARG_DEPS} Threads::Threads)
  target_compile_options(vt_${dir} PRIVATE ${VT_LIBRARY_COMPILE_OPTIONS})
  if(NOT ARG_NO_PCH)
    vt_use_pch(vt_${dir} LIB)
  endif()
  if(NOT ARG_TEST_ONLY)
    set(VT_MAIN_LIBS ${VT_MAIN_LIBS} vt_${dir} CACHE INTERNAL "")
  endif()
  if(tests)
    vt_unity_sources(tests vt_${dir}_test ${dir} ${tests})
    add_executable(vt_${dir}_test ${tests})
    target_link_libraries(vt_${dir}_test PRIVATE vt_${dir} ${ARG_TEST_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
    target_compile_options(vt_${dir}_test PRIVATE ${VT_TEST_COMPILE_OPTIONS})
    if(NOT ARG_NO_PCH)
      vt_use_pch(vt_${dir}_test TEST)
    endif()
    gtest_discover_tests(vt_${dir}_test DISCOVERY_TIMEOUT 60
                         PROPERTIES ENVIRONMENT "VT_SOURCE_DIR=${CMAKE_SOURCE_DIR}"
                         ${ARG_TEST_PROPERTIES})
  endif()
endfunction()

# vt_library(<dir> [TEST_ONLY] DEPS <libs...> TEST_DEPS <libs...>)
# Builds src/<dir>/*.cc (without *_test.cc) into the static library vt_<dir>, and the tests
# src/<dir>/*_test.cc into one GoogleTest binary vt_<dir>_test registered with CTest.
#
# Headers are reachable only through their own library: each library exposes an include root
# of its own that holds nothing but <dir>/ (a link to src/<dir>), so "store/store.h" compiles
# only in targets that link vt_store, directly or through a declared dependency. An undeclared
# edge fails the build. TEST_ONLY libraries (fakes for tests) never join the executable.
function(vt_library dir)
  cmake_parse_arguments(ARG "TEST_ONLY" "" "DEPS;TEST_DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cc)
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cc)
  if(tests)
    list(REMOVE_ITEM srcs ${tests})
  endif()
  set(include_root ${CMAKE_BINARY_DIR}/include/${dir})
  file(MAKE_DIRECTORY ${include_root})
  file(CREATE_LINK ${CMAKE_CURRENT_SOURCE_DIR} ${include_root}/${dir} SYMBOLIC)
  add_library(vt_${dir} STATIC ${srcs})
  target_include_directories(vt_${dir} PUBLIC ${include_root})
  target_link_libraries(vt_${dir} PUBLIC ${ARG_DEPS} Threads::Threads)
  if(NOT ARG_TEST_ONLY)
    set(VT_MAIN_LIBS ${VT_MAIN_LIBS} vt_${dir} CACHE INTERNAL "")
  endif()
  if(tests)
    add_executable(vt_${dir}_test ${tests})
    target_link_libraries(vt_${dir}_test PRIVATE vt_${dir} ${ARG_TEST_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
    gtest_discover_tests(vt_${dir}_test DISCOVERY_TIMEOUT 60
                         PROPERTIES ENVIRONMENT "VT_SOURCE_DIR=${CMAKE_SOURCE_DIR}")
  endif()
endfunction()

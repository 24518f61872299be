# Batched compilation: with VT_UNITY on, the sources of each library and test binary compile in
# batches, each batch one translation unit that includes a few of its sources in turn. The
# headers those sources share are then parsed, and the inline functions and templates they use
# compiled, once per batch instead of once per source, which is most of a cold build's time.
#
# A batch names each source relative to the include root of its library ("<dir>/x.cc" through
# the root's link to src/<dir>, see cmake/vt_library.cmake), never by its absolute path, so the
# batch text is the same in every checkout, and the compiler cache, which makes the include path
# relative to the checkout, serves a batch compiled in one clone to another (CMake's own
# UNITY_BUILD writes absolute paths, which would miss in every other clone).
#
# The sources of one batch share one translation unit: names with internal linkage (anonymous
# namespaces, static functions) must differ between the sources of one target, and a source must
# not rely on what an earlier source of its batch included; the build without batches (VT_UNITY
# off, the dev preset) compiles every source on its own and catches the latter.
#
# Sources are taken in name order, in batches of even size of at most VT_UNITY_BATCH sources; a
# batch also ends before its text would pass VT_UNITY_BATCH_BYTES, so that the largest sources
# compile in small batches and two cores share the work evenly. A source added, or grown past
# that limit, regroups only the batches of its target after it. Editing one source recompiles
# its whole batch, which is why the dev preset, built for edits, keeps batching off.
option(VT_UNITY "Compile the sources of each library and test binary in batches" OFF)
set(VT_UNITY_BATCH 8 CACHE STRING "Most sources in one batch")
set(VT_UNITY_BATCH_BYTES 65536 CACHE STRING "Most bytes of source text in one batch of several")

# vt_unity_sources(<out-var> <target> <dir> <sources...>): <out-var> receives the sources to give
# <target>, whose sources lie in src/<dir>: the batch files when VT_UNITY is on and there is more
# than one source, the sources themselves otherwise.
function(vt_unity_sources out_var target dir)
  set(srcs ${ARGN})
  list(LENGTH srcs count)
  if(NOT VT_UNITY OR count LESS 2)
    set(${out_var} ${srcs} PARENT_SCOPE)
    return()
  endif()
  list(SORT srcs)
  # The same number of batches as with full ones, but of even size (17 sources in 6, 6 and 5,
  # not 8, 8 and 1).
  math(EXPR per_batch "(${count} + ${VT_UNITY_BATCH} - 1) / ${VT_UNITY_BATCH}")
  math(EXPR per_batch "(${count} + ${per_batch} - 1) / ${per_batch}")
  set(batch_dir ${CMAKE_CURRENT_BINARY_DIR}/unity/${target})
  set(batches "")
  set(text "")
  set(in_batch 0)
  set(bytes 0)
  foreach(src ${srcs})
    file(SIZE ${src} size)
    math(EXPR after "${bytes} + ${size}")
    if(in_batch GREATER 0 AND (in_batch GREATER_EQUAL per_batch OR after GREATER VT_UNITY_BATCH_BYTES))
      vt_unity_write_batch()
    endif()
    get_filename_component(name ${src} NAME)
    string(APPEND text "#include \"${dir}/${name}\"\n")
    math(EXPR in_batch "${in_batch} + 1")
    math(EXPR bytes "${bytes} + ${size}")
  endforeach()
  vt_unity_write_batch()
  # Batches of an earlier configuration that no longer exist.
  file(GLOB old ${batch_dir}/*.cc)
  if(old)
    list(REMOVE_ITEM old ${batches})
  endif()
  if(old)
    file(REMOVE ${old})
  endif()
  set(${out_var} ${batches} PARENT_SCOPE)
endfunction()

# Writes the batch collected in `text` (a macro: it works on vt_unity_sources' variables) and
# starts the next. The file is rewritten only when its text changes, so a new configuration
# rebuilds only the batches it changed.
macro(vt_unity_write_batch)
  list(LENGTH batches index)
  set(batch ${batch_dir}/${target}_${index}.cc)
  file(CONFIGURE OUTPUT ${batch} CONTENT "// Generated: one batch of ${target}.\n${text}" @ONLY)
  list(APPEND batches ${batch})
  set(text "")
  set(in_batch 0)
  set(bytes 0)
endmacro()

# Unity batches: a target's sources compiled eight at a time, so that the heavy headers
# (GoogleTest, the vocabulary's variants, fmt) are parsed, instantiated and optimised
# once a batch instead of once a file. -DVESK_UNITY=OFF compiles file by file, which
# shows that each file includes what it uses and keeps the two warnings a batch turns off.
#
# CMake's own unity build (CMAKE_UNITY_BUILD) is not used: its batch files include the
# sources by absolute path, so a checkout in another folder (a worktree, a fresh clone)
# compiles batches whose text differs and shares nothing with the compiler cache. These
# batches include each file by its path in the source tree, found through the top folder
# on the include path.
#
# The files of a batch share one scope, so two files of one target must not define a
# name of their own (in an anonymous namespace or `static`) of the same kind; only
# `log_target`, which every logging file defines, is renamed for each file.
#
# The files that include src/wire/command.h themselves are batched apart from the others:
# the header changes often and many files include it, so that an edit of it compiles
# again the batches of its includers only, not most batches. The rule reads each file's own includes
# only; a file that gets the header through another one is batched with the rest, which
# costs time, never correctness.
option(VESK_UNITY "Compile the sources a batch at a time" ON)
set(VESK_UNITY_BATCH_SIZE 8 CACHE STRING "Source files in one batch of a unity build")

# Writes the files named in the list variable `files` (paths in the source tree) into
# batches of VESK_UNITY_BATCH_SIZE for `target`, appending their paths to `batches`.
macro(vesk_write_unity_batches target files batches)
  set(text "")
  set(count 0)
  list(LENGTH ${files} total)
  foreach(relative IN LISTS ${files})
    string(MAKE_C_IDENTIFIER ${relative} id)
    string(APPEND text "#define log_target vesk_log_target_${id}\n#include \"${relative}\"\n#undef log_target\n")
    math(EXPR count "${count} + 1")
    math(EXPR in_batch "${count} % ${VESK_UNITY_BATCH_SIZE}")
    if(in_batch EQUAL 0 OR count EQUAL total)  # a full batch, or the last one
      list(LENGTH ${batches} index)
      set(file ${CMAKE_CURRENT_BINARY_DIR}/unity/${target}_${index}.cpp)
      file(CONFIGURE OUTPUT ${file} CONTENT "${text}" @ONLY)
      list(APPEND ${batches} ${file})
      set(text "")
    endif()
  endforeach()
endmacro()

# Replaces the target's own .cpp files under the source tree with batches of
# VESK_UNITY_BATCH_SIZE of them: those that include wire/command.h, then the others, each
# in the order the target lists them. A file marked SKIP_UNITY_BUILD_INCLUSION, and any
# outside the tree or in the build folder (a generated one), compiles alone: a batch
# knows the files it includes only from its last compile, so one generated in the same
# build would not make the batch compile again.
function(vesk_unity_build target)
  if(NOT VESK_UNITY)
    return()
  endif()
  get_target_property(sources ${target} SOURCES)
  get_target_property(source_dir ${target} SOURCE_DIR)
  set(includers)
  set(others)
  foreach(source IN LISTS sources)
    cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY ${source_dir} OUTPUT_VARIABLE path)
    cmake_path(IS_PREFIX CMAKE_SOURCE_DIR ${path} NORMALIZE in_tree)
    cmake_path(IS_PREFIX CMAKE_BINARY_DIR ${path} NORMALIZE in_build)
    get_source_file_property(skip ${path} SKIP_UNITY_BUILD_INCLUSION)
    if(NOT path MATCHES "\\.cpp$" OR NOT in_tree OR in_build OR skip)
      continue()
    endif()
    set_source_files_properties(${path} PROPERTIES HEADER_FILE_ONLY ON)
    set(includes "")
    if(EXISTS ${path})  # a generated source may not be there yet
      file(STRINGS ${path} includes REGEX "^[ \t]*#[ \t]*include[ \t]*\"wire/command\\.h\"" LIMIT_COUNT 1)
    endif()
    cmake_path(RELATIVE_PATH path BASE_DIRECTORY ${CMAKE_SOURCE_DIR} OUTPUT_VARIABLE relative)
    if(includes)
      list(APPEND includers ${relative})
    else()
      list(APPEND others ${relative})
    endif()
  endforeach()
  set(batch_files)
  foreach(kind IN ITEMS includers others)
    vesk_write_unity_batches(${target} ${kind} batch_files)
  endforeach()
  target_sources(${target} PRIVATE ${batch_files})
  target_include_directories(${target} PRIVATE ${CMAKE_SOURCE_DIR})
  # Inlined across the files of a batch, GCC warns of moves of std::optional<std::string>
  # as maybe uninitialized where they are not; and it takes every included file for a
  # header, whose types must not use a file's own (anonymous) types.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(${target} PRIVATE -Wno-maybe-uninitialized -Wno-subobject-linkage)
  endif()
endfunction()

# Build-speed settings: line-only debug info, a fast linker, unity batches, optional shared precompiled headers.
# Check their effect with `scripts/build-time`; see the README's "Building fast".

option(QUORVEL_PCH "Precompile the heavy, stable headers once and share them between targets" OFF)
# Named differently from the first, opt-in switch so that existing build folders take the new
# default and catch unity clashes before they land.
option(QUORVEL_UNITY_BUILD "Compile each target's sources in unity batches" ON)
set(QUORVEL_UNITY_BATCH 4 CACHE STRING "Sources per unity batch of a library")
# Test binaries are off the path of an edit-and-run cycle, so larger batches parse the shared
# headers fewer times there.
set(QUORVEL_UNITY_TEST_BATCH 8 CACHE STRING "Sources per unity batch of a test binary")
set(QUORVEL_LINKER auto CACHE STRING "Linker: auto (mold, else lld, else the default), mold, lld or default")
set_property(CACHE QUORVEL_LINKER PROPERTY STRINGS auto mold lld default)

# Debug information: `lines` keeps line tables only (stack traces keep function, file and line) and
# saves about a third of every compile; `full` is -g. `make debug` always builds with full -g.
set(QUORVEL_DEBUG_INFO lines CACHE STRING "Debug information: lines (-g1) or full (-g)")
set_property(CACHE QUORVEL_DEBUG_INFO PROPERTY STRINGS lines full)
if(QUORVEL_DEBUG_INFO STREQUAL "lines")
  add_compile_options(-g1)
endif()

# Test code is compiled with light optimisation: it runs for seconds, but at -O2 its coroutine and
# mock-heavy files cost a third more to compile (and -O0 no less, for the code it emits). The
# libraries under test keep the build type's optimisation.
set(QUORVEL_TEST_OPTIMIZATION -Og CACHE STRING "Optimisation flag for test code in optimised builds (empty: the build type's)")

# quorvel_test_compile_speed(<target>): applies QUORVEL_TEST_OPTIMIZATION to a test binary's own sources.
function(quorvel_test_compile_speed target)
  if(QUORVEL_TEST_OPTIMIZATION)
    target_compile_options(${target} PRIVATE
      $<$<CONFIG:RelWithDebInfo,Release,MinSizeRel>:${QUORVEL_TEST_OPTIMIZATION}>)
  endif()
endfunction()

include(CheckLinkerFlag)
function(_qv_pick_linker)
  if(QUORVEL_LINKER STREQUAL "default")
    return()
  elseif(QUORVEL_LINKER STREQUAL "auto")
    set(candidates mold lld)
  else()
    set(candidates ${QUORVEL_LINKER})
  endif()
  foreach(linker ${candidates})
    check_linker_flag(CXX "-fuse-ld=${linker}" QUORVEL_HAVE_LD_${linker})
    if(QUORVEL_HAVE_LD_${linker})
      add_link_options(-fuse-ld=${linker})
      message(STATUS "Linker: ${linker}")
      return()
    endif()
  endforeach()
  if(NOT QUORVEL_LINKER STREQUAL "auto")
    message(FATAL_ERROR "QUORVEL_LINKER=${QUORVEL_LINKER} is not usable with ${CMAKE_CXX_COMPILER}")
  endif()
endfunction()
_qv_pick_linker()

# The precompiled headers (off by default: with g++ 12 they slowed unity batches down, since every
# file that includes one pays for all its pending template work). One for libraries, one for test
# binaries (the same plus GoogleTest); every target reuses one of them, so each is compiled once. Reuse needs the same compile flags
# and definitions everywhere, which is why the Asio configuration is global (CMakeLists.txt).
set(QUORVEL_PCH_HEADERS
  <algorithm> <array> <atomic> <chrono> <cstddef> <cstdint> <deque> <filesystem> <functional>
  <map> <memory> <mutex> <optional> <set> <string> <string_view> <unordered_map> <utility>
  <variant> <vector>
  <nlohmann/json.hpp>
  <boost/asio/awaitable.hpp> <boost/asio/this_coro.hpp> <boost/asio/use_awaitable.hpp>
  <boost/asio/co_spawn.hpp> <boost/asio/post.hpp>)

# quorvel_use_pch(<target> lib|test): compiles <target> with the shared precompiled header.
function(quorvel_use_pch target kind)
  if(NOT QUORVEL_PCH)
    return()
  endif()
  set(owner quorvel_pch_${kind})
  if(NOT TARGET ${owner})
    add_library(${owner} STATIC ${PROJECT_SOURCE_DIR}/cmake/empty.cpp)
    target_link_libraries(${owner} PRIVATE
      nlohmann_json::nlohmann_json spdlog::spdlog fmt::fmt Boost::headers Threads::Threads)
    set(headers ${QUORVEL_PCH_HEADERS})
    if(kind STREQUAL "test")
      target_link_libraries(${owner} PRIVATE GTest::gtest)
      target_compile_definitions(${owner} PRIVATE
        QUORVEL_SOURCE_DIR="${PROJECT_SOURCE_DIR}" QUORVEL_BUILD_DIR="${PROJECT_BINARY_DIR}")
      list(APPEND headers <gtest/gtest.h>)
    endif()
    target_precompile_headers(${owner} PRIVATE ${headers})
  endif()
  target_precompile_headers(${target} REUSE_FROM ${owner})
endfunction()

# quorvel_use_unity(<target> [<batch size>]): compiles the target's own sources in unity batches
# of the given size, else QUORVEL_UNITY_BATCH (0: one batch). Sources of one target must then not define clashing names
# at file scope (anonymous namespaces, statics); `make check-unity` builds single batches to prove it.
# Batches include their sources by relative path, unlike CMake's own UNITY_BUILD, so the shared
# ccache (base-dir relative) still serves a clone in another folder.
function(quorvel_use_unity target)
  if(NOT QUORVEL_UNITY_BUILD)
    return()
  endif()
  get_target_property(sources ${target} SOURCES)
  list(FILTER sources INCLUDE REGEX "\\.cpp$")
  list(LENGTH sources count)
  if(count LESS 2)
    return()
  endif()
  set(batch ${QUORVEL_UNITY_BATCH})
  if(ARGC GREATER 1 AND NOT QUORVEL_UNITY_BATCH EQUAL 0)
    set(batch ${ARGV1})
  endif()
  if(batch LESS_EQUAL 0)
    set(batch ${count})
  endif()
  set(dir ${CMAKE_CURRENT_BINARY_DIR}/unity/${target})
  set(index 0)
  set(content "")
  set(batches "")
  set(n 0)
  list(TRANSFORM sources PREPEND ${CMAKE_CURRENT_SOURCE_DIR}/ REGEX "^[^/]")
  foreach(source ${sources})
    file(RELATIVE_PATH relative ${dir} ${source})
    string(APPEND content "#include \"${relative}\"\n")
    math(EXPR n "${n} + 1")
    if(n EQUAL batch)
      file(CONFIGURE OUTPUT ${dir}/unity_${index}.cpp CONTENT "${content}" @ONLY)
      list(APPEND batches ${dir}/unity_${index}.cpp)
      math(EXPR index "${index} + 1")
      set(content "")
      set(n 0)
    endif()
  endforeach()
  if(n GREATER 0)
    file(CONFIGURE OUTPUT ${dir}/unity_${index}.cpp CONTENT "${content}" @ONLY)
    list(APPEND batches ${dir}/unity_${index}.cpp)
  endif()
  set_property(SOURCE ${sources} TARGET_DIRECTORY ${target} PROPERTY HEADER_FILE_ONLY ON)
  target_sources(${target} PRIVATE ${batches})
  # g++ takes an included .cpp for a header and then warns about every type (coroutine frames
  # too) that holds something from the file's anonymous namespace.
  target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
endfunction()

# Shared compile settings and the helpers that declare Quorvel's libraries and test binaries.
add_library(quorvel_options INTERFACE)
target_compile_options(quorvel_options INTERFACE -Wall -Wextra)
target_compile_definitions(quorvel_options INTERFACE
  BOOST_ASIO_NO_DEPRECATED BOOST_ASIO_DISABLE_BOOST_COROUTINE
  QUORVEL_VERSION="${PROJECT_VERSION}"
  QUORVEL_DEFAULT_RELAY="${QUORVEL_DEFAULT_RELAY}")
target_link_libraries(quorvel_options INTERFACE Threads::Threads)
if(QUORVEL_WERROR)
  target_compile_options(quorvel_options INTERFACE -Werror)
endif()
if(QUORVEL_SANITIZE)
  target_compile_options(quorvel_options INTERFACE
    -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  target_link_options(quorvel_options INTERFACE -fsanitize=address,undefined)
endif()
if(QUORVEL_FUZZ)
  # clang 14 cannot compile coroutines with both coverage instrumentation and the function
  # sanitizer ("Cannot represent a difference across sections"), so the latter is left out.
  target_compile_options(quorvel_options INTERFACE
    -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize=function -fno-omit-frame-pointer)
  target_link_options(quorvel_options INTERFACE -fsanitize=address,undefined)
endif()

if(QUORVEL_FUZZ)
  # The fuzz targets reach a small part of the libraries (the parsers and what they call): the fuzz
  # build compiles only the sources fuzz/sources.cmake lists, not the whole program a second time.
  include("${PROJECT_SOURCE_DIR}/fuzz/sources.cmake")
endif()

# quorvel_library(NAME DEPS ...): a static library made of every .cpp below the calling folder (in
# the fuzz build, of those among them that fuzz/sources.cmake lists).
function(quorvel_library name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp")
  if(QUORVEL_FUZZ)
    set(reached "")
    foreach(source IN LISTS sources)
      file(RELATIVE_PATH relative "${PROJECT_SOURCE_DIR}/src" "${source}")
      if(relative IN_LIST QUORVEL_FUZZ_SOURCES)
        list(APPEND reached "${source}")
      endif()
    endforeach()
    set(sources ${reached})
  endif()
  if(sources)
    add_library(${name} STATIC ${sources})
    target_include_directories(${name} PUBLIC "${PROJECT_SOURCE_DIR}/src")
    target_link_libraries(${name} PUBLIC quorvel_options ${ARG_DEPS})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE "${PROJECT_SOURCE_DIR}/src")
    target_link_libraries(${name} INTERFACE quorvel_options ${ARG_DEPS})
  endif()
endfunction()

# quorvel_test(NAME DEPS ... [DISPLAY_TESTS pattern ...] [SERIAL_TESTS pattern ...]): one GoogleTest
# binary made of every .cpp below the calling folder. DISPLAY_TESTS names, as gtest filter patterns,
# the tests that use the session's display; SERIAL_TESTS the tests that start processes by the
# thousand and so run with nothing beside them.
function(quorvel_test name)
  cmake_parse_arguments(ARG "" "" "DEPS;DISPLAY_TESTS;SERIAL_TESTS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp")
  if(NOT sources)
    return()
  endif()
  add_executable(${name} ${sources})
  target_include_directories(${name} PRIVATE "${PROJECT_SOURCE_DIR}/tests")
  target_link_libraries(${name} PRIVATE quorvel_options ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  # CTest starts the binary once per test. A position-dependent executable has nothing to relocate
  # when it starts, which was a third of a large sanitizer test binary's start (0.8 of 2.2 s).
  target_link_options(${name} PRIVATE -no-pie)
  # Tests find their fixture files through QUORVEL_TEST_SOURCE_DIR (kept out of the compile flags
  # so that ccache can share objects between checkouts).
  set(properties TIMEOUT 300 ENVIRONMENT "QUORVEL_TEST_SOURCE_DIR=${CMAKE_CURRENT_SOURCE_DIR}")
  if(ARG_DISPLAY_TESTS)
    # The display has one keyboard focus and one clipboard: its tests run one at a time. CTest holds
    # each back until the display is free, so waiting for it never counts against a test's limit.
    list(JOIN ARG_DISPLAY_TESTS ":" display_filter)
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 TEST_FILTER "${display_filter}"
      PROPERTIES ${properties} RESOURCE_LOCK display)
  endif()
  if(ARG_SERIAL_TESTS)
    # Thousands of processes at once would starve the tests beside them of process ids.
    list(JOIN ARG_SERIAL_TESTS ":" serial_filter)
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 TEST_FILTER "${serial_filter}"
      PROPERTIES ${properties} RUN_SERIAL TRUE)
  endif()
  set(apart ${ARG_DISPLAY_TESTS} ${ARG_SERIAL_TESTS})
  if(apart)
    list(JOIN apart ":" apart_filter)
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 TEST_FILTER "-${apart_filter}" PROPERTIES ${properties})
  else()
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES ${properties})
  endif()
endfunction()

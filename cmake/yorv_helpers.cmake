# Shared precompiled header: Asio, Boost.JSON, fmt and the standard library.
# Every target compiled with the project's flags reuses it instead of
# parsing those headers again in each translation unit.
add_library(yorv_pch OBJECT EXCLUDE_FROM_ALL ${PROJECT_SOURCE_DIR}/cmake/pch_anchor.cpp)
target_link_libraries(yorv_pch PUBLIC Boost::headers Boost::json fmt::fmt)
target_compile_definitions(yorv_pch PUBLIC BOOST_ASIO_NO_DEPRECATED BOOST_ASIO_NO_TS_EXECUTORS)
target_precompile_headers(yorv_pch PRIVATE ${PROJECT_SOURCE_DIR}/cmake/pch.h)

if(YORV_BUILD_TESTS)
  add_library(yorv_test_pch OBJECT EXCLUDE_FROM_ALL ${PROJECT_SOURCE_DIR}/cmake/pch_anchor.cpp)
  target_link_libraries(yorv_test_pch PUBLIC Boost::headers Boost::json fmt::fmt
                                              GTest::gtest)
  target_compile_definitions(yorv_test_pch PUBLIC BOOST_ASIO_NO_DEPRECATED
                                                  BOOST_ASIO_NO_TS_EXECUTORS)
  target_precompile_headers(yorv_test_pch PRIVATE ${PROJECT_SOURCE_DIR}/cmake/test_pch.h)
endif()

# yorv_use_pch(target [FROM pch_target]): yorv_pch unless another is named.
function(yorv_use_pch target)
  cmake_parse_arguments(ARG "" "FROM" "" ${ARGN})
  if(NOT ARG_FROM)
    set(ARG_FROM yorv_pch)
  endif()
  target_precompile_headers(${target} REUSE_FROM ${ARG_FROM})
  target_compile_definitions(${target} PRIVATE BOOST_ASIO_NO_DEPRECATED BOOST_ASIO_NO_TS_EXECUTORS)
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "EXECUTABLE")
    # The shared header is compiled with -fPIC; executables would get -fPIE
    # and could not use it. -fPIC code links into a PIE just as well.
    set_target_properties(${target} PROPERTIES POSITION_INDEPENDENT_CODE OFF)
    target_compile_options(${target} PRIVATE -fPIC)
  endif()
endfunction()

# yorv_add_library(name DIR dir) builds dir/src/*.cpp into a static library
# (a shared one with YORV_SHARED_LIBS) with dir/include as its public include
# folder. A library is built when a target that links it is, not on its own:
# `pip install .` builds only what the module links.
function(yorv_add_library name)
  cmake_parse_arguments(ARG "" "" "DEPS;ALONE" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp)
  if(YORV_SHARED_LIBS)
    set(type SHARED)
  else()
    set(type STATIC)
  endif()
  add_library(${name} ${type} EXCLUDE_FROM_ALL ${sources})
  target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include
                                     PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  yorv_use_pch(${name})
  if(YORV_UNITY_LIBS)
    # Sources of one library share most of their headers too; batches halve
    # what a clean build (CI's) spends parsing them.
    # ALONE names the sources whose file-local helpers share names with
    # another source's: they compile on their own.
    set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8)
    list(TRANSFORM ARG_ALONE PREPEND ${CMAKE_CURRENT_SOURCE_DIR}/)
    set_source_files_properties(${ARG_ALONE} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
  endif()
endfunction()

# yorv_add_tests(name LIBS ...) builds dir/tests/*.cpp into one GoogleTest
# executable and registers each of its test suites with CTest as one test
# (cmake/yorv_add_suites.cmake says why), listed once the executable is
# linked.
function(yorv_add_tests name)
  if(NOT YORV_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "LIBS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*.cpp)
  if(NOT sources)
    return()
  endif()
  add_executable(${name} ${sources})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_include_directories(${name} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/tests
                                             ${PROJECT_SOURCE_DIR}/tests/support)
  target_compile_definitions(${name} PRIVATE
    YORV_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    YORV_PYTHON="${YORV_PYTHON_EXECUTABLE}")
  yorv_use_pch(${name} FROM yorv_test_pch)
  if(YORV_UNITY_TESTS)
    # Test files share most of their headers; compiled in batches they
    # parse them once per batch.
    set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 6)
  endif()
  # A suite takes seconds even under the sanitizers on two loaded cores; a
  # hung one fails after five minutes rather than holding CI.
  set(suites_file ${CMAKE_CURRENT_BINARY_DIR}/${name}_suites.cmake)
  add_custom_command(TARGET ${name} POST_BUILD
    COMMAND ${CMAKE_COMMAND}
      -D EXECUTABLE=$<TARGET_FILE:${name}> -D TARGET=${name} -D OUTPUT=${suites_file}
      -D TIMEOUT=300 -D ENVIRONMENT=PYTHONDONTWRITEBYTECODE=1
      -P ${PROJECT_SOURCE_DIR}/cmake/yorv_add_suites.cmake
    BYPRODUCTS ${suites_file}
    VERBATIM)
  set(include_file ${CMAKE_CURRENT_BINARY_DIR}/${name}_include.cmake)
  file(WRITE ${include_file}
    "if(EXISTS [=[${suites_file}]=])\n"
    "  include([=[${suites_file}]=])\n"
    "else()\n"
    "  add_test([=[${name}_NOT_BUILT]=] [=[${name}_NOT_BUILT]=])\n"
    "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${include_file})
endfunction()

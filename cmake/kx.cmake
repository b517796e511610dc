# Compile options that keep the build machine's folders out of compiled code (assertion texts,
# debug information): the source folder, the build folder wherever it lies, and the source folder
# as a build folder outside it reaches it (by a relative path, which Ninja passes to the compiler).
function(kx_prefix_map out source binary)
  set(map -ffile-prefix-map=${binary}=build -ffile-prefix-map=${source}/=)
  file(RELATIVE_PATH rel ${binary} ${source})
  if(rel)
    list(APPEND map -ffile-prefix-map=${rel}/=)
  endif()
  set(${out} ${map} PARENT_SCOPE)
endfunction()

# Sources are found by folder: a new file needs no edit here.
# <name>_test.cpp files are tests, everything else under the roots is library code.
function(kx_collect_sources out)
  set(result)
  foreach(root ${ARGN})
    file(GLOB_RECURSE found CONFIGURE_DEPENDS
         ${CMAKE_SOURCE_DIR}/${root}/*.cpp ${CMAKE_SOURCE_DIR}/${root}/*.c)
    list(FILTER found EXCLUDE REGEX "_test\\.cpp$")
    list(FILTER found EXCLUDE REGEX "/exports/exports\\.cpp$")
    list(FILTER found EXCLUDE REGEX "/testdata/")
    list(APPEND result ${found})
  endforeach()
  set(${out} ${result} PARENT_SCOPE)
endfunction()

# Options for the test programs' own sources only, after the build type's: the optimised and
# ThreadSanitizer builds are there to check the library as it is built, and compiling the tests
# themselves at -O2 would double their cost for nothing.
set(KX_TEST_CODE_FLAGS "" CACHE STRING "Extra compile options for test code: the test programs, the test kit, the benchmarks' own sources")

# A clean build's cost is mostly the test files parsing the same test-framework and library headers;
# compiled in batches they parse them once per batch (a third of the CPU). Editing one test file
# recompiles its batch: -DKX_UNITY_TESTS=OFF for a long session on one test file.
option(KX_UNITY_TESTS "Compile each test program's files in batches" ON)
set(KX_UNITY_TESTS_BATCH 8 CACHE STRING "Test files per batch when KX_UNITY_TESTS is on")

# The library and the stand-ins compiled in batches too: their sources share the same standard-library
# and project headers. -DKX_UNITY_LIB=OFF for an edit loop on one library file (a batch recompiles whole).
# A file that cannot share a batch (names of its own that clash with a neighbour's, a macro it leaves
# defined) is named in the target's kx_unity_lib call and compiled alone. BY_FOLDER: a batch holds
# files of one folder only, so that each object still belongs to one folder and layer (the library's
# objects are read by scripts/check/layer_calls.sh).
option(KX_UNITY_LIB "Compile the library's and the stand-ins' sources in batches" ON)
set(KX_UNITY_LIB_BATCH 8 CACHE STRING "Library sources per batch when KX_UNITY_LIB is on")
function(kx_unity_lib target)
  if(NOT KX_UNITY_LIB)
    return()
  endif()
  cmake_parse_arguments(PARSE_ARGV 1 arg "BY_FOLDER" "" "")
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${KX_UNITY_LIB_BATCH})
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(${target} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:-Wno-subobject-linkage>)
  endif()
  # Files compiled alone (paths from the top of the sources): their helpers' names clash with a
  # neighbour's in a batch.
  set(alone)
  foreach(f ${arg_UNPARSED_ARGUMENTS})
    list(APPEND alone ${CMAKE_SOURCE_DIR}/${f})
  endforeach()
  if(alone)
    set_source_files_properties(${alone} TARGET_DIRECTORY ${target} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
  endif()
  if(arg_BY_FOLDER)
    # Groups named by folder and number; a file without a group is compiled alone.
    set_target_properties(${target} PROPERTIES UNITY_BUILD_MODE GROUP)
    get_target_property(sources ${target} SOURCES)
    foreach(f ${sources})
      if(f IN_LIST alone OR NOT f MATCHES "\\.(c|cpp)$")
        continue()
      endif()
      get_filename_component(dir ${f} DIRECTORY)
      file(RELATIVE_PATH dir ${CMAKE_SOURCE_DIR} ${dir})
      string(MAKE_C_IDENTIFIER "${dir}_${CMAKE_MATCH_1}" key)
      if(NOT DEFINED count_${key})
        set(count_${key} 0)
      endif()
      math(EXPR batch "${count_${key}} / ${KX_UNITY_LIB_BATCH}")
      math(EXPR count_${key} "${count_${key}} + 1")
      set_source_files_properties(${f} TARGET_DIRECTORY ${target} PROPERTIES UNITY_GROUP ${key}_${batch})
    endforeach()
  endif()
endfunction()

# One test executable per folder that holds <name>_test.cpp files.
function(kx_add_folder_tests)
  set(all)
  foreach(root ${ARGN})
    file(GLOB_RECURSE found CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${root}/*_test.cpp)
    list(APPEND all ${found})
  endforeach()
  set(dirs)
  foreach(f ${all})
    get_filename_component(d ${f} DIRECTORY)
    list(APPEND dirs ${d})
  endforeach()
  if(dirs)
    list(REMOVE_DUPLICATES dirs)
  endif()
  foreach(d ${dirs})
    file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${d})
    string(REPLACE "/" "_" name "${rel}")
    set(name "${name}_test")
    if(KX_TEST_PROGRAMS AND NOT name IN_LIST KX_TEST_PROGRAMS)
      continue()
    endif()
    file(GLOB srcs CONFIGURE_DEPENDS ${d}/*_test.cpp)
    add_executable(${name} ${srcs} $<TARGET_OBJECTS:kxtestenv>)
    target_link_libraries(${name} PRIVATE kxtestkit ${KX_CORE_FOR_TESTS} GTest::gtest GTest::gmock GTest::gtest_main)
    target_compile_definitions(${name} PRIVATE KX_BUILD_DIR="${CMAKE_BINARY_DIR}")  # tests only, never the library
    if(KX_TEST_CODE_FLAGS)
      target_compile_options(${name} PRIVATE ${KX_TEST_CODE_FLAGS})
    endif()
    if(KX_UNITY_TESTS)
      set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${KX_UNITY_TESTS_BATCH})
      # Fixtures in unnamed namespaces are fine in one file; batched, GCC takes the files for headers.
      if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
        target_compile_options(${name} PRIVATE -Wno-subobject-linkage)
      endif()
    endif()
    # Extra libraries a folder's tests need (a reference implementation, say): one per line.
    if(EXISTS ${d}/test.libs)
      file(STRINGS ${d}/test.libs extra)
      target_link_libraries(${name} PRIVATE ${extra})
      set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${d}/test.libs)
    endif()
    # Targets a folder's tests need built but load themselves (the product library): one per line.
    if(EXISTS ${d}/test.deps)
      file(STRINGS ${d}/test.deps deps)
      add_dependencies(${name} ${deps})
      set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${d}/test.deps)
    endif()
    # Language resources and the ICU shim are found the way the library searches for them.
    set(test_env "KX_BUILD_DIR=${CMAKE_BINARY_DIR};VORN_RES_DIR=${CMAKE_BINARY_DIR}/res;LD_LIBRARY_PATH=${CMAKE_BINARY_DIR}/platform/icushim")
    # A long-running program split into parts that run side by side (one number: how many); the
    # parts start before the short programs so that none of them is left running alone at the end.
    if(EXISTS ${d}/test.shards)
      file(STRINGS ${d}/test.shards shards LIMIT_COUNT 1)
      math(EXPR last "${shards} - 1")
      foreach(k RANGE ${last})
        add_test(NAME ${name}_shard${k} COMMAND ${name} --gtest_brief=1 WORKING_DIRECTORY ${CMAKE_BINARY_DIR})
        set_tests_properties(${name}_shard${k} PROPERTIES
          ENVIRONMENT "${test_env};GTEST_TOTAL_SHARDS=${shards};GTEST_SHARD_INDEX=${k}" TIMEOUT 900 COST 1000)
      endforeach()
      set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${d}/test.shards)
    else()
      add_test(NAME ${name} COMMAND ${name} --gtest_brief=1 WORKING_DIRECTORY ${CMAKE_BINARY_DIR})
      set_tests_properties(${name} PROPERTIES ENVIRONMENT "${test_env}" TIMEOUT 900)
    endif()
    if(TARGET language_resources)
      add_dependencies(${name} language_resources)
    endif()
    if(TARGET icushim17_r)
      add_dependencies(${name} icushim17_r icushim17)
    endif()
    # Host locales the folder's tests run under once more (a front end may set one): one per line.
    if(EXISTS ${d}/test.locales)
      file(STRINGS ${d}/test.locales locales)
      foreach(loc ${locales})
        add_test(NAME ${name}_${loc} COMMAND ${name} --gtest_brief=1 WORKING_DIRECTORY ${CMAKE_BINARY_DIR})
        set_tests_properties(${name}_${loc} PROPERTIES
          ENVIRONMENT "KX_TEST_LOCALE=${loc};KX_BUILD_DIR=${CMAKE_BINARY_DIR};VORN_RES_DIR=${CMAKE_BINARY_DIR}/res;LD_LIBRARY_PATH=${CMAKE_BINARY_DIR}/platform/icushim"
          TIMEOUT 900)
      endforeach()
      set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${d}/test.locales)
    endif()
  endforeach()
endfunction()

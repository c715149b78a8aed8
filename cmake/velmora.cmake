# Helpers that keep every module's CMakeLists.txt a few lines long.

# velmora_library(NAME ipfix SRCS a.cc b.cc DEPS velmora::base absl::flat_hash_map)
# Makes the static library velmora_<name> with the alias velmora::<name>.
function(velmora_library)
  cmake_parse_arguments(A "" "NAME" "SRCS;DEPS" ${ARGN})
  add_library(velmora_${A_NAME} STATIC ${A_SRCS})
  add_library(velmora::${A_NAME} ALIAS velmora_${A_NAME})
  target_include_directories(velmora_${A_NAME} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(velmora_${A_NAME} PUBLIC ${A_DEPS})
endfunction()

# velmora_test(NAME ipfix_test SRCS decoder_test.cc DEPS velmora::ipfix [LABELS net])
# One GoogleTest binary per module; every test case becomes a CTest test.
function(velmora_test)
  cmake_parse_arguments(A "" "NAME" "SRCS;DEPS;LABELS" ${ARGN})
  if(NOT VELMORA_TESTS)
    return()
  endif()
  add_executable(${A_NAME} ${A_SRCS})
  target_link_libraries(${A_NAME} PRIVATE ${A_DEPS} GTest::gmock GTest::gtest GTest::gtest_main)
  gtest_discover_tests(${A_NAME} DISCOVERY_TIMEOUT 60 PROPERTIES LABELS ${A_NAME})
  if(A_LABELS)
    # PROPERTIES passes a list on split (a second label would become a property
    # name), so the full label list is set by a file CTest reads after the
    # discovered tests, over the list of their names.
    set(labels_file ${CMAKE_CURRENT_BINARY_DIR}/${A_NAME}_labels.cmake)
    file(WRITE ${labels_file}
      "if(DEFINED ${A_NAME}_TESTS)\n"
      "  set_tests_properties(\${${A_NAME}_TESTS} PROPERTIES LABELS [==[${A_NAME};${A_LABELS}]==])\n"
      "endif()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${labels_file})
  endif()
  # The ThreadSanitizer run builds only the binaries it runs (target tsan_tests).
  if("tsan" IN_LIST A_LABELS)
    set_property(GLOBAL APPEND PROPERTY VELMORA_TSAN_TESTS ${A_NAME})
  endif()
endfunction()

# velmora_bench(NAME decoder_bench SRCS ${CMAKE_SOURCE_DIR}/bench/decoder_bench.cc DEPS velmora::ipfix)
# Google Benchmark programs land in <build>/bench/.
function(velmora_bench)
  cmake_parse_arguments(A "" "NAME" "SRCS;DEPS" ${ARGN})
  if(NOT VELMORA_BENCH)
    return()
  endif()
  add_executable(${A_NAME} ${A_SRCS})
  target_link_libraries(${A_NAME} PRIVATE ${A_DEPS} benchmark::benchmark)
  set_target_properties(${A_NAME} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
endfunction()

# velmora_fuzz(NAME decoder_fuzz SRCS decoder_fuzz.cc DEPS velmora::ipfix)
# libFuzzer targets, built only in the `fuzz` preset (clang); they land in <build>/fuzz/.
function(velmora_fuzz)
  cmake_parse_arguments(A "" "NAME" "SRCS;DEPS" ${ARGN})
  if(NOT VELMORA_FUZZ)
    return()
  endif()
  add_executable(${A_NAME} ${A_SRCS})
  target_link_libraries(${A_NAME} PRIVATE ${A_DEPS})
  target_compile_options(${A_NAME} PRIVATE -fsanitize=fuzzer)
  target_link_options(${A_NAME} PRIVATE -fsanitize=fuzzer)
  set_target_properties(${A_NAME} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
endfunction()

# Helpers that keep every module's CMakeLists.txt a few lines long.
#
# The module graph. A module is the folder of one or more libraries made by
# velmora_library; its DEPS are its declared dependencies. Headers are
# included by path from src/ ("groups/keyer.h"), which every library puts on
# the include path, so the compiler alone would let any module include any
# other. The CTest test module_graph (cmake/check_includes.cmake) closes that
# gap: it reads every source of every target made here and every header of
# every module folder, and fails for an #include of another module's header
# that is not backed by a declared dependency (a test, benchmark or program
# may also use its own DEPS), and for a library that declares a dependency on
# a module listed after its own in VELMORA_MODULES (the libraries of apps/ and
# tools/ come after every module). A new module needs nothing beyond its
# velmora_library call and its place in VELMORA_MODULES; a target made
# without these helpers that should be checked is added with
# velmora_register(<target> <library|program>).

# velmora_library(NAME ipfix SRCS a.cc b.cc DEPS velmora::base absl::flat_hash_map)
# Makes the static library velmora_<name> with the alias velmora::<name>.
# A module of headers only names them with HDRS instead of SRCS
# (velmora_library(NAME events HDRS event_hooks.h)) and becomes an interface
# library.
function(velmora_library)
  cmake_parse_arguments(A "" "NAME" "SRCS;HDRS;DEPS" ${ARGN})
  if(A_SRCS)
    add_library(velmora_${A_NAME} STATIC ${A_SRCS} ${A_HDRS})
    target_include_directories(velmora_${A_NAME} PUBLIC ${CMAKE_SOURCE_DIR}/src)
    target_link_libraries(velmora_${A_NAME} PUBLIC ${A_DEPS})
  else()
    add_library(velmora_${A_NAME} INTERFACE ${A_HDRS})
    target_include_directories(velmora_${A_NAME} INTERFACE ${CMAKE_SOURCE_DIR}/src)
    target_link_libraries(velmora_${A_NAME} INTERFACE ${A_DEPS})
  endif()
  add_library(velmora::${A_NAME} ALIAS velmora_${A_NAME})
  velmora_register(velmora_${A_NAME} library)
endfunction()

# velmora_register(<target> <library|test|bench|program>)
# Adds a target to the module graph that the module_graph test checks.
function(velmora_register target kind)
  set_property(GLOBAL APPEND PROPERTY VELMORA_GRAPH_TARGETS ${target})
  set_property(TARGET ${target} PROPERTY VELMORA_KIND ${kind})
endfunction()

# velmora_write_module_graph(MODULES <module folders under src/, in order>)
# Writes <build>/module_graph.cmake for cmake/check_includes.cmake and adds the
# module_graph test. Called once, after every folder was added.
function(velmora_write_module_graph)
  cmake_parse_arguments(A "" "" "MODULES" ${ARGN})
  get_property(targets GLOBAL PROPERTY VELMORA_GRAPH_TARGETS)
  set(out "set(VELMORA_GRAPH_TARGETS ${targets})\nset(VELMORA_MODULES ${A_MODULES})\n")
  foreach(t IN LISTS targets)
    get_target_property(kind ${t} VELMORA_KIND)
    get_target_property(dir ${t} SOURCE_DIR)
    get_target_property(srcs ${t} SOURCES)
    get_target_property(type ${t} TYPE)
    if(type STREQUAL "INTERFACE_LIBRARY")
      get_target_property(links ${t} INTERFACE_LINK_LIBRARIES)
    else()
      get_target_property(links ${t} LINK_LIBRARIES)
    endif()
    if(NOT srcs)
      set(srcs "")
    endif()
    if(NOT links)
      set(links "")
    endif()
    set(abs "")
    foreach(s IN LISTS srcs)
      if(NOT IS_ABSOLUTE "${s}")
        set(s "${dir}/${s}")
      endif()
      get_filename_component(s "${s}" ABSOLUTE)
      list(APPEND abs "${s}")
    endforeach()
    set(deps "")
    foreach(l IN LISTS links)
      if(TARGET ${l})
        get_target_property(real ${l} ALIASED_TARGET)
        if(real)
          set(l ${real})
        endif()
        get_property(registered GLOBAL PROPERTY VELMORA_GRAPH_TARGETS)
        if(l IN_LIST registered)
          list(APPEND deps ${l})
        endif()
      endif()
    endforeach()
    string(APPEND out "set(T_${t}_KIND ${kind})\nset(T_${t}_DIR \"${dir}\")\n"
      "set(T_${t}_SOURCES \"${abs}\")\nset(T_${t}_DEPS \"${deps}\")\n")
  endforeach()
  file(WRITE ${CMAKE_BINARY_DIR}/module_graph.cmake "${out}")
  if(VELMORA_TESTS)
    add_test(NAME module_graph
      COMMAND ${CMAKE_COMMAND} -DGRAPH=${CMAKE_BINARY_DIR}/module_graph.cmake
        -DSRC=${CMAKE_SOURCE_DIR}/src -P ${CMAKE_SOURCE_DIR}/cmake/check_includes.cmake)
    set_tests_properties(module_graph PROPERTIES LABELS module_graph)
  endif()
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
  velmora_register(${A_NAME} test)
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
  if(VELMORA_JEMALLOC)  # measured with the daemon's allocator
    target_link_libraries(${A_NAME} PRIVATE velmora_jemalloc)
  endif()
  velmora_register(${A_NAME} bench)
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

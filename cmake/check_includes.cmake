# Checks the module graph: every #include "x/y.h" of another module's header
# must be backed by a declared dependency, and every library's dependencies
# point down the module order. Run by CTest (test module_graph) as
#   cmake -DGRAPH=<build>/module_graph.cmake -DSRC=<source>/src -P check_includes.cmake
# GRAPH is written at configure time by velmora_write_module_graph() and lists
# every target made by the helpers of velmora.cmake: its folder, its sources
# and the libraries it links directly (its DEPS).
#
# A module is the folder of one or more libraries. A file may include headers
# of its own module and of the libraries that its folder's libraries declare;
# a test, benchmark or program may in addition include those of its own DEPS.
# Headers that belong to no module (third-party, generated outside src/) are
# not checked.
#
# Dependencies point down: a library may declare dependencies on libraries of
# its own module and of modules listed before it in VELMORA_MODULES (written
# to GRAPH as well), never on a later one. The libraries of apps/ and tools/
# rank after every module. Tests, benchmarks and programs are not ranked: a
# module's test may link a later module to drive its code (the pipeline's
# attack tick test runs the real tracker).
cmake_minimum_required(VERSION 3.25)
include(${GRAPH})

# Library target -> folder, and the folders in use.
set(lib_dirs "")
foreach(t IN LISTS VELMORA_GRAPH_TARGETS)
  if(T_${t}_KIND STREQUAL "library")
    list(APPEND lib_dirs "${T_${t}_DIR}")
    list(APPEND DIR_LIBS_${T_${t}_DIR} ${t})
  endif()
endforeach()
list(REMOVE_DUPLICATES lib_dirs)

# The module folder that owns path (the longest library folder containing it), or "".
function(owner path out)
  set(best "")
  foreach(d IN LISTS lib_dirs)
    string(FIND "${path}" "${d}/" at)
    string(LENGTH "${d}" n)
    string(LENGTH "${best}" bn)
    if(at EQUAL 0 AND n GREATER bn)
      set(best "${d}")
    endif()
  endforeach()
  set(${out} "${best}" PARENT_SCOPE)
endfunction()

# Libraries a folder's own libraries may use: themselves and their DEPS.
foreach(d IN LISTS lib_dirs)
  set(ALLOWED_${d} "")
  foreach(t IN LISTS DIR_LIBS_${d})
    list(APPEND ALLOWED_${d} ${t} ${T_${t}_DEPS})
  endforeach()
endforeach()

set(failures "")

# The rank of a target folder: the position of its module (the first folder
# under src/) in VELMORA_MODULES, or the number of modules for a folder
# outside src/. A folder under src/ whose module is not listed is a failure.
list(LENGTH VELMORA_MODULES module_count)
function(rank dir out)
  string(FIND "${dir}/" "${SRC}/" at)
  if(NOT at EQUAL 0)
    set(${out} ${module_count} PARENT_SCOPE)
    return()
  endif()
  string(LENGTH "${SRC}/" n)
  string(SUBSTRING "${dir}/" ${n} -1 rel)
  string(REGEX REPLACE "/.*" "" module "${rel}")
  list(FIND VELMORA_MODULES "${module}" i)
  if(i LESS 0)
    string(APPEND failures "\n  ${dir}: module ${module} is not listed in VELMORA_MODULES")
    set(failures "${failures}" PARENT_SCOPE)
  endif()
  set(${out} ${i} PARENT_SCOPE)
endfunction()

# Every library's declared dependencies against the module order.
foreach(t IN LISTS VELMORA_GRAPH_TARGETS)
  if(NOT T_${t}_KIND STREQUAL "library")
    continue()
  endif()
  rank("${T_${t}_DIR}" mine)
  foreach(d IN LISTS T_${t}_DEPS)
    if(NOT T_${d}_KIND STREQUAL "library")
      continue()
    endif()
    rank("${T_${d}_DIR}" theirs)
    if(theirs GREATER mine)
      string(APPEND failures "\n  ${t} (${T_${t}_DIR}) depends on ${d} (${T_${d}_DIR}),"
        " which comes later in the module order (VELMORA_MODULES, then apps/ and tools/)")
    endif()
  endforeach()
endforeach()

# Checks file f (in module folder home, possibly "") against the libraries allowed.
function(check f home allowed)
  get_filename_component(fdir "${f}" DIRECTORY)
  file(STRINGS "${f}" lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]+)\".*" "\\1" inc "${line}")
    if(EXISTS "${fdir}/${inc}")
      set(path "${fdir}/${inc}")
    else()
      set(path "${SRC}/${inc}")  # by path from src/, also for generated headers
    endif()
    get_filename_component(path "${path}" ABSOLUTE)
    owner("${path}" dep)
    if(dep STREQUAL "" OR dep STREQUAL home)
      continue()
    endif()
    set(ok FALSE)
    foreach(lib IN LISTS DIR_LIBS_${dep})
      if(lib IN_LIST allowed)
        set(ok TRUE)
      endif()
    endforeach()
    if(NOT ok)
      string(REPLACE ";" " " libs "${DIR_LIBS_${dep}}")
      string(APPEND failures "\n  ${f}: includes \"${inc}\" of ${libs}, not a declared dependency")
    endif()
  endforeach()
  set(failures "${failures}" PARENT_SCOPE)
endfunction()

# Every target's sources.
foreach(t IN LISTS VELMORA_GRAPH_TARGETS)
  set(home "${T_${t}_DIR}")
  owner("${home}/x" home)
  if(T_${t}_KIND STREQUAL "library")
    set(allowed ${ALLOWED_${T_${t}_DIR}})
  else()
    set(allowed ${ALLOWED_${home}} ${T_${t}_DEPS})
  endif()
  foreach(f IN LISTS T_${t}_SOURCES)
    get_filename_component(sdir "${f}" DIRECTORY)
    owner("${f}" fhome)
    check("${f}" "${fhome}" "${allowed}")
  endforeach()
endforeach()

# Every header of a module folder (subfolders that are modules of their own
# are checked as theirs).
foreach(d IN LISTS lib_dirs)
  file(GLOB_RECURSE headers "${d}/*.h")
  foreach(h IN LISTS headers)
    owner("${h}" hhome)
    if(hhome STREQUAL d)
      check("${h}" "${d}" "${ALLOWED_${d}}")
    endif()
  endforeach()
endforeach()

if(failures)
  message(FATAL_ERROR "module graph:${failures}")
endif()
message(STATUS "module graph: every include is declared and every dependency points down")

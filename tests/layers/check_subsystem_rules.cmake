# cmake -P check_subsystem_rules.cmake with SUBSYSTEM_FILE, CXX, WORK_DIR.
# Each case is a small tree of two modules, low and high, built with
# cmake/QornSubsystem.cmake; each breaking case must stop the configure with
# its own message, and the sound tree must configure.
set(failures "")

# run_case(<name> <high's CMakeLists.txt> <expected message or "">)
function(run_case name high_lists expected)
  set(tree ${WORK_DIR}/${name})
  file(REMOVE_RECURSE ${tree})
  file(WRITE ${tree}/CMakeLists.txt "cmake_minimum_required(VERSION 3.25)
project(rules LANGUAGES CXX)
find_package(Threads REQUIRED)
add_library(qorn_warnings INTERFACE)
include(${SUBSYSTEM_FILE})
add_subdirectory(src/low)
add_subdirectory(src/high)
")
  file(WRITE ${tree}/src/low/CMakeLists.txt "qorn_subsystem(low SOURCES low.cc)\n")
  file(WRITE ${tree}/src/high/CMakeLists.txt "${high_lists}")
  foreach(f low/low.cc low/low_extra.cc high/high.cc)
    file(WRITE ${tree}/src/${f} "int unused_${name}();\n")
  endforeach()
  execute_process(COMMAND ${CMAKE_COMMAND} -S ${tree} -B ${tree}/build -DCMAKE_CXX_COMPILER=${CXX}
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(expected STREQUAL "")
    if(NOT rc EQUAL 0)
      string(APPEND failures "  ${name}: a sound tree did not configure:\n${err}\n")
    endif()
  elseif(rc EQUAL 0)
    string(APPEND failures "  ${name}: accepted, expected \"${expected}\"\n")
  else()
    string(FIND "${err}" "${expected}" at)
    if(at EQUAL -1)
      string(APPEND failures "  ${name}: failed, but not with \"${expected}\":\n${err}\n")
    endif()
  endif()
  set(failures "${failures}" PARENT_SCOPE)
endfunction()

run_case(sound "qorn_subsystem(high SOURCES high.cc DEPENDS low LIBS Threads::Threads)\n" "")
run_case(depends_on_higher
  "qorn_subsystem(high SOURCES high.cc DEPENDS low upper)\n"
  "qorn_high may use only the modules below it (low), not upper")
run_case(module_in_libs
  "qorn_subsystem(high SOURCES high.cc LIBS qorn_low)\n"
  "qorn_high names the module low in LIBS; modules go in DEPENDS")
run_case(source_of_another_module
  "qorn_subsystem(high SOURCES high.cc ../low/low_extra.cc DEPENDS low)\n"
  "qorn_high compiles only sources of src/high, not ../low/low_extra.cc")
run_case(target_sources_of_another_module
  "qorn_subsystem(high SOURCES high.cc DEPENDS low)\ntarget_sources(qorn_high PRIVATE ../low/low_extra.cc)\n"
  "qorn_high compiles only sources of src/high, not")

if(failures)
  message(FATAL_ERROR "module rules not enforced:\n${failures}")
endif()
message(STATUS "every module rule refuses its breach; a sound tree configures")

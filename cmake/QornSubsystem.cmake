# The modules under src/ form layers: each one uses only modules defined
# before it (the order of QORN_SUBSYSTEMS), and the build enforces that:
#   - a module's public header is src/<module>/include/qorn/<module>.h,
#     included as <qorn/<module>.h> as it is installed; its own folder
#     src/<module> (its internal headers) is on its own path only;
#   - a module's target sees its own folder, the public header folders of
#     its DEPENDS (and of theirs) and src/common, nothing else, so an include
#     of a module above it, or of a lower module's internal header, does not
#     compile;
#   - DEPENDS may name only modules already defined, i.e. lower ones, and
#     LIBS names no module at all (that would pass the first check by);
#   - a module compiles only sources of its own folder, also those added
#     later with target_sources (checked once the whole tree is read).
# tests/layers checks the first rule by compiling upward includes and
# includes of lower modules' internal headers, and each rejection by
# configuring a small tree that breaks it.

# src/common is reachable as "common/..." without putting all of src/ on the
# path (which would open every module's folder to every other).
set(QORN_COMMON_INCLUDE_ROOT ${PROJECT_BINARY_DIR}/qorn_common_include)
file(MAKE_DIRECTORY ${QORN_COMMON_INCLUDE_ROOT})
file(CREATE_LINK ${PROJECT_SOURCE_DIR}/src/common ${QORN_COMMON_INCLUDE_ROOT}/common SYMBOLIC)
# src/common/include holds qorn/api.h, the prologue every public header
# includes as <qorn/api.h>, as it is installed.
set(QORN_API_INCLUDE_DIR ${PROJECT_SOURCE_DIR}/src/common/include)
add_library(qorn_layer_base INTERFACE)
target_include_directories(qorn_layer_base INTERFACE ${QORN_COMMON_INCLUDE_ROOT} ${QORN_API_INCLUDE_DIR})
target_link_libraries(qorn_layer_base INTERFACE qorn_warnings)

set_property(GLOBAL PROPERTY QORN_LAYERS "")

# qorn_subsystem(NAME SOURCES ... [DEPENDS lower_module ...] [LIBS ...]
#                [CXX_RUNTIME])
#
# Defines the OBJECT library qorn_<NAME> from src/<NAME>. Its public header
# folder src/<NAME>/include is on the include path of everything that links
# it; src/<NAME> itself only on its own.
#
# Also defines qorn_<NAME>_internals, an INTERFACE target that adds
# src/<NAME> for the few tools and tests that need the module's internal
# headers. It brings no objects: those still link qorn_<NAME>.
#
# Every process of the device links the library, most of them C programs, so
# a module's code must not need the C++ runtime: it is compiled without
# exceptions, RTTI and the guards of function-local statics, and the library
# links against libc alone (tests/abi checks the result). CXX_RUNTIME is for
# a program's own code above the library (the responder), which may use it.
function(qorn_subsystem name)
  cmake_parse_arguments(ARG "CXX_RUNTIME" "" "SOURCES;DEPENDS;LIBS" ${ARGN})
  get_property(_layers GLOBAL PROPERTY QORN_LAYERS)
  foreach(dep IN LISTS ARG_DEPENDS)
    if(NOT dep IN_LIST _layers)
      message(FATAL_ERROR "qorn_${name} may use only the modules below it (${_layers}), not ${dep}")
    endif()
  endforeach()
  foreach(lib IN LISTS ARG_LIBS)
    if(lib MATCHES "^qorn_(.+)$")
      set(_module ${CMAKE_MATCH_1})
      if(EXISTS ${PROJECT_SOURCE_DIR}/src/${_module}/CMakeLists.txt)
        message(FATAL_ERROR "qorn_${name} names the module ${_module} in LIBS; modules go in DEPENDS")
      endif()
    endif()
  endforeach()
  _qorn_check_own_sources(${name} "${ARG_SOURCES}" ${CMAKE_CURRENT_SOURCE_DIR})

  add_library(qorn_${name} OBJECT ${ARG_SOURCES})
  # The responder's module has no installed header, hence no include/.
  if(IS_DIRECTORY ${PROJECT_SOURCE_DIR}/src/${name}/include)
    target_include_directories(qorn_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src/${name}/include)
  endif()
  target_include_directories(qorn_${name} PRIVATE ${PROJECT_SOURCE_DIR}/src/${name})
  target_link_libraries(qorn_${name} PUBLIC qorn_layer_base Threads::Threads ${ARG_LIBS})
  foreach(dep IN LISTS ARG_DEPENDS)
    target_link_libraries(qorn_${name} PUBLIC qorn_${dep})
  endforeach()
  if(NOT ARG_CXX_RUNTIME)
    target_compile_options(qorn_${name} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:-fno-exceptions -fno-rtti
                                                -fno-threadsafe-statics>)
  endif()
  add_library(qorn_${name}_internals INTERFACE)
  target_include_directories(qorn_${name}_internals INTERFACE ${PROJECT_SOURCE_DIR}/src/${name})
  target_link_libraries(qorn_${name}_internals INTERFACE qorn_${name})
  set_property(GLOBAL APPEND PROPERTY QORN_LAYERS ${name})
  # Sources added to the target after this call are checked at the end.
  # (EVAL so that the call keeps the values of now, not of the end.)
  cmake_language(EVAL CODE "cmake_language(DEFER DIRECTORY [[${PROJECT_SOURCE_DIR}]] CALL
                 _qorn_check_target_sources [[${name}]] [[${CMAKE_CURRENT_SOURCE_DIR}]])")
endfunction()

function(_qorn_check_own_sources name sources folder)
  foreach(src IN LISTS sources)
    get_filename_component(_abs ${src} ABSOLUTE BASE_DIR ${folder})
    get_filename_component(_dir ${_abs} DIRECTORY)
    if(NOT _dir STREQUAL folder)
      message(FATAL_ERROR "qorn_${name} compiles only sources of src/${name}, not ${src}")
    endif()
  endforeach()
endfunction()

function(_qorn_check_target_sources name folder)
  get_target_property(_sources qorn_${name} SOURCES)
  _qorn_check_own_sources(${name} "${_sources}" ${folder})
endfunction()

# qorn_link_subsystems(target sub ...): links the objects of each named
# subsystem straight into target (object libraries only hand their objects
# to targets that link them directly).
function(qorn_link_subsystems target)
  foreach(sub IN LISTS ARGN)
    target_link_libraries(${target} PRIVATE qorn_${sub})
  endforeach()
endfunction()

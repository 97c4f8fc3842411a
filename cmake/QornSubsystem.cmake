# qorn_subsystem(NAME SOURCES ... [DEPENDS other_subsystem ...] [LIBS ...])
#
# Defines the OBJECT library qorn_<NAME> from src/<NAME>. Its public header
# folder is on the include path of everything that links it; src/ is on the
# path for the never-installed internals under src/common/.
function(qorn_subsystem name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPENDS;LIBS" ${ARGN})
  add_library(qorn_${name} OBJECT ${ARG_SOURCES})
  target_include_directories(qorn_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src/${name})
  target_link_libraries(qorn_${name} PUBLIC qorn_common Threads::Threads ${ARG_LIBS})
  foreach(dep IN LISTS ARG_DEPENDS)
    target_link_libraries(qorn_${name} PUBLIC qorn_${dep})
  endforeach()
  target_compile_definitions(qorn_${name} PRIVATE QORN_BUILDING_LIBRARY=1)
endfunction()

# qorn_link_subsystems(target sub ...): links the objects of each named
# subsystem straight into target (object libraries only hand their objects
# to targets that link them directly).
function(qorn_link_subsystems target)
  foreach(sub IN LISTS ARGN)
    target_link_libraries(${target} PRIVATE qorn_${sub})
  endforeach()
endfunction()

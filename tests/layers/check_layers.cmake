# cmake -P check_layers.cmake with LAYERS_FILE, CXX, SRC_DIR, WORK_DIR.
include(${LAYERS_FILE})
file(MAKE_DIRECTORY ${WORK_DIR})
set(failures "")

# probe(<module> <header> <result var>): compiles an include of header with
# the module's include path. The result is "ok", "missing" when the compiler
# says that very header is not found, or "broken" for any other failure (a
# header found but failing to compile is reachable all the same).
# PROBE_EXTRA_INCLUDES, when set by the caller, is put on the path too.
function(probe module header out)
  set(flags "")
  foreach(dir IN LISTS QORN_INCLUDES_${module} PROBE_EXTRA_INCLUDES)
    list(APPEND flags "-I${dir}")
  endforeach()
  string(MAKE_C_IDENTIFIER "${module}_${header}_${PROBE_EXTRA_INCLUDES}" stem)
  file(WRITE ${WORK_DIR}/${stem}.cc "#include \"${header}\"\n")
  execute_process(COMMAND ${CXX} -std=c++20 -fsyntax-only ${flags} ${WORK_DIR}/${stem}.cc
                  RESULT_VARIABLE rc OUTPUT_QUIET ERROR_VARIABLE err)
  string(REPLACE "." "\\." quoted "${header}")
  if(rc EQUAL 0)
    set(${out} ok PARENT_SCOPE)
  elseif(err MATCHES "${stem}\\.cc:1:[0-9]+: fatal error: ('${quoted}' file not found|${quoted}: No such file or directory)")
    set(${out} missing PARENT_SCOPE)
  else()
    set(${out} broken PARENT_SCOPE)
  endif()
endfunction()

# A module's public header, as it is included: qorn/<module>.h (none for
# the responder's module); its internal headers, by name in its folder.
foreach(module IN LISTS QORN_LAYERS)
  file(GLOB QORN_PUBLIC_${module} RELATIVE ${SRC_DIR}/${module}/include ${SRC_DIR}/${module}/include/qorn/*.h)
  file(GLOB QORN_INTERNAL_${module} RELATIVE ${SRC_DIR}/${module} ${SRC_DIR}/${module}/*.h)
  # A header that the module has, named from src/: what an include would
  # find if src/ itself were on a path.
  file(GLOB_RECURSE any RELATIVE ${SRC_DIR} ${SRC_DIR}/${module}/*.h)
  list(SORT any)
  if(NOT any)
    message(FATAL_ERROR "${module} has no header to probe src/ with")
  endif()
  list(GET any 0 QORN_THROUGH_SRC_${module})
endforeach()

set(index 0)
foreach(module IN LISTS QORN_LAYERS)
  # Its own headers compile with its own path; so a "missing" below means
  # out of sight, not absent or broken.
  foreach(header IN LISTS QORN_PUBLIC_${module} QORN_INTERNAL_${module} ITEMS "common/le_bytes.h")
    probe(${module} ${header} result)
    if(NOT result STREQUAL "ok")
      string(APPEND failures "  ${module} cannot include ${header} (${result})\n")
    endif()
  endforeach()
  set(other_index 0)
  foreach(other IN LISTS QORN_LAYERS)
    # src/ itself is not on any module's path: a header of each module,
    # named from src/, is not found. The same include with src/ put on the
    # path is found, so this probe can tell.
    set(header ${QORN_THROUGH_SRC_${other}})
    probe(${module} ${header} result)
    if(NOT result STREQUAL "missing")
      string(APPEND failures "  ${module} reaches ${header}, named from src/ (${result})\n")
    endif()
    set(PROBE_EXTRA_INCLUDES ${SRC_DIR})
    probe(${module} ${header} result)
    unset(PROBE_EXTRA_INCLUDES)
    if(result STREQUAL "missing")
      string(APPEND failures "  the probe of ${header} through src/ cannot find it even with src/ on the path\n")
    endif()
    if(other_index GREATER index)
      # No header of a module above, public or internal, is on the path.
      foreach(header IN LISTS QORN_PUBLIC_${other} QORN_INTERNAL_${other})
        probe(${module} ${header} result)
        if(NOT result STREQUAL "missing")
          string(APPEND failures "  ${module} reaches ${other}'s ${header}, a module above it (${result})\n")
        endif()
      endforeach()
    elseif(other_index LESS index)
      # A module below shows its public header only, not its internals. (A
      # name the module also has itself would find its own.)
      foreach(header IN LISTS QORN_INTERNAL_${other})
        list(FIND QORN_INTERNAL_${module} ${header} own)
        if(NOT own EQUAL -1)
          continue()
        endif()
        probe(${module} ${header} result)
        if(NOT result STREQUAL "missing")
          string(APPEND failures "  ${module} reaches ${other}'s internal ${header} (${result})\n")
        endif()
      endforeach()
    endif()
    math(EXPR other_index "${other_index} + 1")
  endforeach()
  math(EXPR index "${index} + 1")
endforeach()

# No source reaches into a sibling folder by a relative path.
file(GLOB_RECURSE sources ${SRC_DIR}/*.h ${SRC_DIR}/*.cc)
foreach(f IN LISTS sources)
  file(STRINGS ${f} bad REGEX "^[ \t]*#[ \t]*include[ \t]*[\"<]\\.\\./")
  if(bad)
    string(APPEND failures "  ${f}: ${bad}\n")
  endif()
endforeach()

list(LENGTH QORN_LAYERS n)
if(n LESS 2)
  message(FATAL_ERROR "no module layers found")
endif()
if(failures)
  message(FATAL_ERROR "layering broken:\n${failures}")
endif()
message(STATUS "${n} modules, each sees only itself, common and the public headers of the modules below it")

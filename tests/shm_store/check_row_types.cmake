# The field table's rows are tied to the C types of the public records: a
# field whose signedness or width changes in shm_store.h must stop the
# library from compiling, with the row named. Each case edits one
# declaration in a copy of the headers and compiles the accessors against
# it; the unedited copy must compile, so that a broken probe cannot pass.
#   cmake -DCXX=... -DSRC_DIR=<src> -DCOMMON_INCLUDE=<dir> -DWORK_DIR=<dir> -P check_row_types.cmake
set(_cases
  " int32_t debug_log_mode| uint32_t debug_log_mode|row debug_log_mode:"
  " uint8_t picture_type| int8_t picture_type|row picture_type:"
  " uint16_t output_timing| int16_t output_timing|row output_timing:"
  " uint16_t opt_6738| uint32_t opt_6738|row opt_6738:"
  " uint8_t ip_address[4]| char ip_address[4]|row ip_address:")

function(compile_copy header_text out_rc out_log)
  file(REMOVE_RECURSE ${WORK_DIR})
  file(MAKE_DIRECTORY ${WORK_DIR})
  file(WRITE ${WORK_DIR}/qorn/shm_store.h "${header_text}")
  file(COPY ${SRC_DIR}/shm_store/shm_fields.h ${SRC_DIR}/shm_store/record_lock.h ${SRC_DIR}/shm_store/shm_accessors.cc
       DESTINATION ${WORK_DIR})
  execute_process(
    COMMAND ${CXX} -std=c++20 -fsyntax-only -I${WORK_DIR} -I${COMMON_INCLUDE} -I${SRC_DIR}/common/include -I${SRC_DIR}/sync_toolkit/include
            ${WORK_DIR}/shm_accessors.cc
    RESULT_VARIABLE _rc ERROR_VARIABLE _log OUTPUT_VARIABLE _out)
  set(${out_rc} ${_rc} PARENT_SCOPE)
  set(${out_log} "${_out}${_log}" PARENT_SCOPE)
endfunction()

file(READ ${SRC_DIR}/shm_store/include/qorn/shm_store.h _header)
compile_copy("${_header}" _rc _log)
if(NOT _rc EQUAL 0)
  message(FATAL_ERROR "the unedited headers do not compile:\n${_log}")
endif()

set(_failed "")
foreach(_case IN LISTS _cases)
  string(REPLACE "|" ";" _parts "${_case}")
  list(GET _parts 0 _from)
  list(GET _parts 1 _to)
  list(GET _parts 2 _expect)
  string(FIND "${_header}" "${_from}" _at)
  if(_at EQUAL -1)
    list(APPEND _failed "'${_from}' is not in shm_store.h")
    continue()
  endif()
  string(REPLACE "${_from}" "${_to}" _edited "${_header}")
  compile_copy("${_edited}" _rc _log)
  string(FIND "${_log}" "${_expect}" _named)
  if(_rc EQUAL 0 OR _named EQUAL -1)
    list(APPEND _failed "'${_to}' compiled or did not name '${_expect}':\n${_log}")
  else()
    message(STATUS "'${_to}': refused, ${_expect}")
  endif()
endforeach()
if(_failed)
  string(REPLACE ";" "\n" _failed "${_failed}")
  message(FATAL_ERROR "${_failed}")
endif()

# Warnings, as errors when QORN_WERROR is on: the presets and the test
# command turn it on; a plain configure leaves it off, so that a compiler's
# new warning does not break a user's build. Sanitizer builds are a cache
# option.
option(QORN_WERROR "Treat warnings as errors" OFF)
set(QORN_SANITIZE "" CACHE STRING "Sanitizer build: empty, address (address+undefined) or thread")
set_property(CACHE QORN_SANITIZE PROPERTY STRINGS "" address thread)
add_library(qorn_warnings INTERFACE)
# -Wmissing-declarations: a function with external linkage must have a
# prototype first (its header, or else it belongs in an anonymous namespace
# or static), so that an accessor generated without its declaration in the
# public header fails the build instead of exporting a stray symbol.
target_compile_options(qorn_warnings INTERFACE -Wall -Wextra $<$<BOOL:${QORN_WERROR}>:-Werror>
  # gcc names the check -Wmissing-declarations for C++; clang and C compilers
  # call it -Wmissing-prototypes.
  $<$<COMPILE_LANG_AND_ID:CXX,GNU>:-Wmissing-declarations>
  $<$<COMPILE_LANG_AND_ID:CXX,Clang>:-Wmissing-prototypes>
  $<$<COMPILE_LANGUAGE:C>:-Wmissing-prototypes>)

if(QORN_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
elseif(QORN_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
elseif(NOT QORN_SANITIZE STREQUAL "")
  message(FATAL_ERROR "QORN_SANITIZE must be empty, address or thread, not '${QORN_SANITIZE}'")
endif()

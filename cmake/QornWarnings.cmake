# Warnings are errors everywhere; sanitizer builds are a cache option.
add_library(qorn_warnings INTERFACE)
target_compile_options(qorn_warnings INTERFACE -Wall -Wextra -Werror)

if(QORN_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
elseif(QORN_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
elseif(NOT QORN_SANITIZE STREQUAL "")
  message(FATAL_ERROR "QORN_SANITIZE must be empty, address or thread, not '${QORN_SANITIZE}'")
endif()

add_compile_options(-Wall -Wextra -Wno-unused-parameter)

option(TROVAND_WERROR "Treat compiler warnings as errors (the test build does)" OFF)
if(TROVAND_WERROR)
  add_compile_options(-Werror)
endif()

if(TROVAND_SANITIZE STREQUAL "address")
  # clang 14 cannot emit the function-type check into split coroutines. The
  # vptr check tests whether a vtable is readable through a pipe, so in a
  # process that is out of descriptors (which the daemon must survive) it
  # reports every virtual call as one on an invalid object.
  add_compile_options(-fsanitize=address,undefined -fno-sanitize=function,vptr -fno-omit-frame-pointer
                      -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
elseif(TROVAND_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread)
  add_link_options(-fsanitize=thread)
elseif(TROVAND_SANITIZE STREQUAL "fuzzer")
  # Coverage for libFuzzer in every library; the fuzz targets add the driver.
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize=function
                      -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
elseif(NOT TROVAND_SANITIZE STREQUAL "")
  message(FATAL_ERROR "TROVAND_SANITIZE must be empty, 'address', 'thread' or 'fuzzer'")
endif()

add_compile_options(-Wall -Wextra -Wno-unused-parameter)

if(TROVAND_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
elseif(TROVAND_SANITIZE STREQUAL "thread")
  # Asio's fences make g++ warn under TSan; the warnings carry no reports.
  add_compile_options(-fsanitize=thread -Wno-tsan)
  add_link_options(-fsanitize=thread)
elseif(NOT TROVAND_SANITIZE STREQUAL "")
  message(FATAL_ERROR "TROVAND_SANITIZE must be empty, 'address' or 'thread'")
endif()

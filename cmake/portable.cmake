# The installed programs run when copied to another x86_64 Linux machine with
# the same or a newer C library: libstdc++, libgcc and libcrypto are linked
# into them, spdlog and fmt are compiled from their headers (see
# src/logging/CMakeLists.txt), and the C library stays their one dynamic
# dependency. Sanitizer builds keep the shared C++ runtime and libcrypto: the
# sanitizer runtimes intercept C++ runtime functions by taking their names
# (ASan's __cxa_throw, which unpoisons the stack an exception leaves), and a
# libstdc++ linked into the program defines those names itself, so the
# interceptors would silently be passed by.
if(TROVAND_SANITIZE STREQUAL "")
  set(portable_default ON)
else()
  set(portable_default OFF)
endif()
option(TROVAND_PORTABLE "Link the C++ runtime and libcrypto into the installed programs" ${portable_default})

# Read by find_package(OpenSSL), which then also links the threads and
# dynamic-loading libraries the static libcrypto needs. It keeps the
# libraries it found in the cache, so a build directory configured before
# with the other kind forgets them and finds them again.
set(OPENSSL_USE_STATIC_LIBS ${TROVAND_PORTABLE})
foreach(library IN ITEMS OPENSSL_CRYPTO_LIBRARY OPENSSL_SSL_LIBRARY)
  string(REGEX MATCH "\\.a$" found_static "${${library}}")
  if(DEFINED CACHE{${library}} AND ((TROVAND_PORTABLE AND NOT found_static) OR
                                     (NOT TROVAND_PORTABLE AND found_static)))
    unset(${library} CACHE)
  endif()
endforeach()

# The programs `cmake --install` installs, those of them that are built.
set(TROVAND_PROGRAM_CANDIDATES trovand-server trovand)

# Links each program in TROVAND_PROGRAM_CANDIDATES whose target exists to be
# portable and installs it into the prefix's bin/; sets TROVAND_PROGRAMS to
# their names. Called once every program's target is defined.
function(trovand_install_programs)
  set(programs "")
  foreach(program IN LISTS TROVAND_PROGRAM_CANDIDATES)
    if(NOT TARGET ${program})
      continue()
    endif()
    if(TROVAND_PORTABLE)
      target_link_options(${program} PRIVATE -static-libstdc++ -static-libgcc)
    endif()
    install(TARGETS ${program} RUNTIME DESTINATION bin)
    list(APPEND programs ${program})
  endforeach()
  set(TROVAND_PROGRAMS ${programs} PARENT_SCOPE)
endfunction()

# LIRRA_SANITIZE: empty, "address,undefined" or "thread". Applied to every
# target of the project so the library, the simulator and the tests agree.
set(LIRRA_SANITIZE "" CACHE STRING "Sanitizers to build with (address,undefined | thread)")
if(LIRRA_SANITIZE)
  add_compile_options(-fsanitize=${LIRRA_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=${LIRRA_SANITIZE})
  # In an optimised build with debug information, -O1 and line tables only
  # (they come after the build type's -O2 -g, so they win): the sanitizers'
  # reports keep their files and lines, and the build takes far less time.
  if(CMAKE_BUILD_TYPE STREQUAL "RelWithDebInfo")
    add_compile_options(-O1 -g1)
  endif()
  message(STATUS "Lirra: sanitizers ${LIRRA_SANITIZE}")
endif()

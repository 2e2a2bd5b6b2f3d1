# LIRRA_SANITIZE: empty, "address,undefined" or "thread". Applied to every
# target of the project so the library, the simulator and the tests agree.
set(LIRRA_SANITIZE "" CACHE STRING "Sanitizers to build with (address,undefined | thread)")
if(LIRRA_SANITIZE)
  add_compile_options(-fsanitize=${LIRRA_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=${LIRRA_SANITIZE})
  message(STATUS "Lirra: sanitizers ${LIRRA_SANITIZE}")
endif()

# Compiler warnings, one list for every target the project compiles: the
# library, the simulated bus, the USB emulation, the platform, the launcher,
# the tool, the benchmarks, the tests and the examples.
#
#   lirra_target_warnings(<target>)          the list on one target
#   lirra_warnings_for_directory(<dir>)      on every target defined in <dir>
#                                            and below (the top level calls it
#                                            once, after every subdirectory)
#
# LIRRA_WERROR turns the warnings into errors (CI's plain build sets it); it
# stays off by default so a newer compiler's new warning never stops a user's
# build.
option(LIRRA_WERROR "Treat compiler warnings as errors in the project's own targets" OFF)

set(LIRRA_WARNING_FLAGS
    -Wall
    -Wextra
    -Wpedantic
    -Wcast-qual
    -Wformat=2
    -Wmissing-declarations
    -Wundef
    -Wvla)
set(LIRRA_CXX_WARNING_FLAGS
    -Wnon-virtual-dtor
    -Woverloaded-virtual)

function(lirra_target_warnings target)
  get_target_property(_type ${target} TYPE)
  get_target_property(_imported ${target} IMPORTED)
  if(_imported OR _type STREQUAL "INTERFACE_LIBRARY" OR _type STREQUAL "UTILITY")
    return()
  endif()
  target_compile_options(${target} PRIVATE
      $<$<COMPILE_LANGUAGE:C,CXX>:${LIRRA_WARNING_FLAGS}>
      $<$<COMPILE_LANGUAGE:CXX>:${LIRRA_CXX_WARNING_FLAGS}>)
  set_target_properties(${target} PROPERTIES COMPILE_WARNING_AS_ERROR ${LIRRA_WERROR})
endfunction()

function(lirra_warnings_for_directory dir)
  get_property(_targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(_target IN LISTS _targets)
    lirra_target_warnings(${_target})
  endforeach()
  get_property(_subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(_subdir IN LISTS _subdirs)
    lirra_warnings_for_directory(${_subdir})
  endforeach()
endfunction()

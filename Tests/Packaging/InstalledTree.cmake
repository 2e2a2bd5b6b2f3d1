# Installs the build into PREFIX and checks what a host and a packager see:
# the versioned library with its soname, run paths that never name the build
# or source folders, exactly the twelve exported functions, and the header,
# CMake package, pkg-config file, man page and udev rule in their places.
file(REMOVE_RECURSE ${PREFIX})
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${PREFIX}
                RESULT_VARIABLE rc OUTPUT_QUIET ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "cmake --install failed: ${err}")
endif()

set(failures "")
macro(fail text)
  string(APPEND failures "\n  ${text}")
endmacro()

find_program(READELF readelf REQUIRED)
# Dynamic section entries of one file as "TAG value" lines.
function(dynamic_entry file tag out)
  execute_process(COMMAND ${READELF} -d ${file} OUTPUT_VARIABLE dyn RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "readelf -d ${file} failed")
  endif()
  set(values "")
  string(REPLACE "\n" ";" lines "${dyn}")
  foreach(line IN LISTS lines)
    if(line MATCHES "\\(${tag}\\)[^[]*\\[(.*)\\]")
      list(APPEND values "${CMAKE_MATCH_1}")
    endif()
  endforeach()
  set(${out} "${values}" PARENT_SCOPE)
endfunction()

# Run paths: only $ORIGIN-relative entries, never the build or source tree.
macro(check_runpath file)
  dynamic_entry(${file} RPATH rpath)
  if(rpath)
    fail("${file} has an RPATH (${rpath}); expected RUNPATH only")
  endif()
  dynamic_entry(${file} RUNPATH runpath)
  string(REPLACE ":" ";" entries "${runpath}")
  foreach(entry IN LISTS entries)
    if(NOT entry MATCHES "^\\$ORIGIN(/|$)")
      fail("${file}: RUNPATH entry '${entry}' is not relative to \$ORIGIN")
    endif()
  endforeach()
  foreach(tree ${BUILD_DIR} ${SOURCE_DIR})
    string(FIND "${runpath}" "${tree}" at)
    if(NOT at EQUAL -1)
      fail("${file}: RUNPATH '${runpath}' names ${tree}")
    endif()
  endforeach()
endmacro()

set(lib ${PREFIX}/${LIBDIR})
set(real ${lib}/libLirraBridge.so.${VERSION})
if(NOT EXISTS ${real})
  message(FATAL_ERROR "${real} was not installed")
endif()

dynamic_entry(${real} SONAME soname)
if(NOT soname STREQUAL "libLirraBridge.so.${SOVERSION}")
  fail("SONAME is '${soname}', expected libLirraBridge.so.${SOVERSION}")
endif()
check_runpath(${real})

# libLirraBridge.so -> libLirraBridge.so.0 -> libLirraBridge.so.0.2.0
foreach(pair "libLirraBridge.so;libLirraBridge.so.${SOVERSION}"
             "libLirraBridge.so.${SOVERSION};libLirraBridge.so.${VERSION}")
  list(GET pair 0 link)
  list(GET pair 1 target)
  if(NOT IS_SYMLINK ${lib}/${link})
    fail("${link} is not a symbolic link")
  else()
    file(READ_SYMLINK ${lib}/${link} points)
    if(NOT points STREQUAL target)
      fail("${link} points to ${points}, expected ${target}")
    endif()
  endif()
endforeach()

# Every ELF file installed under bin/ and the library folder.
file(GLOB programs ${PREFIX}/bin/*)
file(GLOB libraries ${lib}/*.so.*.*.*)
foreach(file IN LISTS programs libraries)
  if(NOT IS_SYMLINK ${file})
    check_runpath(${file})
  endif()
endforeach()
if(NOT EXISTS ${PREFIX}/bin/lirra)
  fail("bin/lirra was not installed")
endif()

execute_process(COMMAND ${CMAKE_COMMAND} -DLIBRARY=${real} -P ${CHECK_EXPORTS}
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  fail("installed library exports: ${err}")
endif()

foreach(file include/LirraBridge.h
             include/LirraBridge/module.modulemap
             ${LIBDIR}/cmake/LirraBridge/LirraBridgeConfig.cmake
             ${LIBDIR}/cmake/LirraBridge/LirraBridgeConfigVersion.cmake
             ${LIBDIR}/cmake/LirraBridge/LirraBridgeTargets.cmake
             ${LIBDIR}/pkgconfig/lirra-bridge.pc
             lib/udev/rules.d/60-lirra.rules)
  if(NOT EXISTS ${PREFIX}/${file})
    fail("${file} was not installed")
  endif()
endforeach()
find_program(HELP2MAN help2man)
if(HELP2MAN AND NOT EXISTS ${PREFIX}/share/man/man1/lirra.1)
  fail("share/man/man1/lirra.1 was not installed")
endif()
if(EXISTS ${PREFIX}/lib/udev/rules.d/60-lirra.rules)
  file(READ ${PREFIX}/lib/udev/rules.d/60-lirra.rules rules)
  if(NOT rules MATCHES "ATTRS{idVendor}==\"03e7\"")
    fail("60-lirra.rules does not match vendor 03e7")
  endif()
endif()

# pkg-config finds the installed tree wherever it was put.
find_program(PKG_CONFIG pkg-config)
if(PKG_CONFIG)
  set(ENV{PKG_CONFIG_PATH} ${lib}/pkgconfig)
  execute_process(COMMAND ${PKG_CONFIG} --cflags --libs lirra-bridge OUTPUT_VARIABLE flags RESULT_VARIABLE rc
                  OUTPUT_STRIP_TRAILING_WHITESPACE)
  execute_process(COMMAND ${PKG_CONFIG} --modversion lirra-bridge OUTPUT_VARIABLE pcversion
                  OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT rc EQUAL 0 OR NOT flags MATCHES "-lLirraBridge")
    fail("pkg-config --cflags --libs lirra-bridge: '${flags}'")
  elseif(NOT pcversion STREQUAL VERSION)
    fail("pkg-config --modversion lirra-bridge: '${pcversion}', expected ${VERSION}")
  else()
    string(REGEX MATCH "-I([^ ]+)" _ "${flags}")
    set(includedir ${CMAKE_MATCH_1})
    string(REGEX MATCH "-L([^ ]+)" _ "${flags}")
    set(libdir ${CMAKE_MATCH_1})
    if(NOT EXISTS ${includedir}/LirraBridge.h OR NOT EXISTS ${libdir}/libLirraBridge.so)
      fail("pkg-config points to ${includedir} and ${libdir}, not to the installed tree")
    endif()
  endif()
endif()

if(failures)
  message(FATAL_ERROR "installed tree in ${PREFIX}:${failures}")
endif()
message(STATUS "installed tree in ${PREFIX}: soname ${soname}, run paths relative, twelve exports")

# The LirraBridge clang module as a host gets it: the Development component
# installed into a prefix of its own, then a C and an Objective-C program
# compiled by clang with -fmodules against <prefix>/include and linked with
# the built library. The Objective-C program names the module
# (@import LirraBridge;), which clang finds by name in include/LirraBridge/;
# the C program includes the header with the module map given
# (-fmodule-map-file), as a C host does. Each program gets a fresh module
# cache, which must hold the LirraBridge module afterwards (so the C
# program's #include really went through the module). With LINK off (sanitizer builds, whose runtime clang
# cannot mix with the compiler's) the programs are compiled only.
#
# -DCLANG= -DBUILD_DIR= -DSOURCE_DIR= -DWORK_DIR= -DLIBRARY= -DLINK=ON|OFF
file(REMOVE_RECURSE ${WORK_DIR})
set(prefix ${WORK_DIR}/prefix)
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --component Development --prefix ${prefix}
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "installing the Development component failed:\n${out}\n${err}")
endif()
file(GLOB_RECURSE modulemaps ${prefix}/*/module.modulemap)
if(NOT modulemaps)
  message(FATAL_ERROR "no module.modulemap installed under ${prefix}")
endif()
list(GET modulemaps 0 modulemap)
get_filename_component(includedir ${modulemap} DIRECTORY)
get_filename_component(includedir ${includedir} DIRECTORY)
message(STATUS "module map: ${modulemap}")

get_filename_component(libdir ${LIBRARY} DIRECTORY)
foreach(source ImportModule.m IncludeThroughModule.c)
  get_filename_component(name ${source} NAME_WE)
  set(cache ${WORK_DIR}/cache-${name})
  set(flags -fmodules -fmodules-cache-path=${cache} -I${includedir} -I${SOURCE_DIR}
            -Wall -Wextra -Werror -Wno-unused-command-line-argument)
  if(source MATCHES "\\.c$")
    list(APPEND flags -fmodule-map-file=${modulemap})
  endif()
  if(LINK)
    set(outputs ${LIBRARY} -Wl,-rpath,${libdir} -o ${WORK_DIR}/${name})
  else()
    set(outputs -c -o ${WORK_DIR}/${name}.o)
  endif()
  execute_process(COMMAND ${CLANG} ${flags} ${SOURCE_DIR}/${source} ${outputs}
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "clang -fmodules ${source} failed:\n${out}\n${err}")
  endif()
  file(GLOB_RECURSE pcms ${cache}/LirraBridge-*.pcm)
  if(NOT pcms)
    message(FATAL_ERROR "${source}: clang built no LirraBridge module (the header was included textually)")
  endif()
  if(LINK)
    execute_process(COMMAND ${CMAKE_COMMAND} -E env LIRRA_SIM_SCENARIO= ${WORK_DIR}/${name}
                    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "${name} failed (${rc}):\n${out}\n${err}")
    endif()
    message(STATUS "${name}: ${out}")
  endif()
endforeach()

# Part of DarwinDescriptionCheck.cmake: run paths, as on macOS 10.5 and later.
foreach(_lang C CXX)
  set(CMAKE_SHARED_LIBRARY_RUNTIME_${_lang}_FLAG "-Wl,-rpath,")
  set(CMAKE_SHARED_MODULE_RUNTIME_${_lang}_FLAG "-Wl,-rpath,")
  set(CMAKE_EXECUTABLE_RUNTIME_${_lang}_FLAG "-Wl,-rpath,")
endforeach()

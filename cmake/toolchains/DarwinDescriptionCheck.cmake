# A toolchain that configures the project as a Mac build would, on a machine
# that has no macOS SDK: CMake takes its Apple branches (APPLE, Mach-O shared
# libraries, bundles, frameworks, deployment target, -arch flags), and
# nothing is compiled. scripts/macos-check.sh configures with it and reads
# the generated build description (cmake/CheckMacosBuild.cmake).
#
# What stands in for the Mac: clang as the compiler (identified, never
# linked), and the host's own packages for Homebrew's (libusb, nlohmann-json,
# CLI11, libpng, GoogleTest ...); pass -DCMAKE_LIBRARY_ARCHITECTURE=<multiarch>
# so their CMake packages are found.
set(CMAKE_SYSTEM_NAME Darwin)
set(CMAKE_SYSTEM_VERSION 23.0)        # macOS 14
set(CMAKE_SYSTEM_PROCESSOR arm64)
set(CMAKE_OSX_ARCHITECTURES "arm64;x86_64" CACHE STRING "")
set(CMAKE_OSX_SYSROOT "" CACHE PATH "")
# One (absent) SDK for both architectures: nothing to look up per architecture.
set(CMAKE_APPLE_ARCH_SYSROOTS "/no-macos-sdk;/no-macos-sdk" CACHE INTERNAL "")

set(CMAKE_C_COMPILER clang)
set(CMAKE_CXX_COMPILER clang++)
# No SDK, no Mach-O linker: the compiler checks and every configure-time test
# program are compiled only, and what they would have found is given here.
set(CMAKE_C_COMPILER_WORKS TRUE)
set(CMAKE_CXX_COMPILER_WORKS TRUE)
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)
set(CMAKE_HAVE_PTHREAD_H 1 CACHE INTERNAL "")
set(CMAKE_HAVE_LIBC_PTHREAD 1 CACHE INTERNAL "")
set(THREADS_PREFER_PTHREAD_FLAG OFF)

# Packages and programs come from the host.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)

# CMake's Darwin platform asks the running system (sw_vers) whether run paths
# exist (macOS 10.5 and later) and finds none here; the Mac this describes
# has them. Given after each project() has loaded the platform.
set(CMAKE_PROJECT_INCLUDE ${CMAKE_CURRENT_LIST_DIR}/DarwinRunPaths.cmake)

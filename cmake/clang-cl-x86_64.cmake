# Builds for Windows on x86-64 the way MSVC does, with LLVM's clang-cl and
# lld-link, on any host: for projects that link their data libraries
# MSVC-style against the zip's ZEP.lib (and for our test of exactly that).
#   cmake -S . -B build-msvc --toolchain cmake/clang-cl-x86_64.cmake
# No Windows SDK is needed for a data library, which the generated source
# and zep.h make without the C runtime; a project that builds programs too
# points CMAKE_C_STANDARD_LIBRARIES and its include and library paths at an
# SDK of its own. TARVEK_CLANG_CL and TARVEK_LLD_LINK choose other tools.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR AMD64)

foreach(version "" -19 -18 -17 -16 -15 -14)
  if(NOT TARVEK_CLANG_CL)
    find_program(TARVEK_CLANG_CL clang-cl${version})
  endif()
  if(NOT TARVEK_LLD_LINK)
    find_program(TARVEK_LLD_LINK lld-link${version})
  endif()
  if(NOT TARVEK_LLVM_LIB)
    find_program(TARVEK_LLVM_LIB llvm-lib${version})
  endif()
endforeach()
set(CMAKE_C_COMPILER ${TARVEK_CLANG_CL})
set(CMAKE_CXX_COMPILER ${TARVEK_CLANG_CL})
set(CMAKE_LINKER ${TARVEK_LLD_LINK})
set(CMAKE_AR ${TARVEK_LLVM_LIB})
set(CMAKE_C_COMPILER_TARGET x86_64-pc-windows-msvc)
set(CMAKE_CXX_COMPILER_TARGET x86_64-pc-windows-msvc)

# Without an SDK no program links, so the compiler checks build a static
# library; and the SDK's default import libraries are not there to name.
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)
set(CMAKE_C_STANDARD_LIBRARIES "" CACHE STRING "")
# Nor is the manifest tool: libraries and programs get no manifest.
set(CMAKE_SHARED_LINKER_FLAGS_INIT "/MANIFEST:NO")
set(CMAKE_EXE_LINKER_FLAGS_INIT "/MANIFEST:NO")
set(CMAKE_CXX_STANDARD_LIBRARIES "" CACHE STRING "")

set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# What MSVC-style linkers (link, lld-link) take to link against ZEP.dll,
# beside mingw's libZEP.dll.a: ZEP.def, the list of the DLL's exports that
# its own link writes, and ZEP.lib, the import library made from it in the
# format those linkers read. Both go into the zip's lib\. llvm-dlltool makes
# the library on the build machine; without it the build stops here with the
# package to install, rather than making a zip without it.
find_program(TARVEK_DLLTOOL NAMES llvm-dlltool llvm-dlltool-19 llvm-dlltool-18
  llvm-dlltool-17 llvm-dlltool-16 llvm-dlltool-15 llvm-dlltool-14)
if(NOT TARVEK_DLLTOOL)
  message(FATAL_ERROR "The Windows build makes ZEP.lib for MSVC users with llvm-dlltool "
                      "(Debian/Ubuntu: apt-get install llvm)")
endif()
set(zep_def ${PROJECT_BINARY_DIR}/${CMAKE_INSTALL_LIBDIR}/ZEP.def)
set(zep_lib ${PROJECT_BINARY_DIR}/${CMAKE_INSTALL_LIBDIR}/ZEP.lib)
target_link_options(zep PRIVATE -Wl,--output-def,${zep_def})
add_custom_command(TARGET zep POST_BUILD
  COMMAND ${TARVEK_DLLTOOL} -m i386:x86-64 -D ZEP.dll -d ${zep_def} -l ${zep_lib}
  BYPRODUCTS ${zep_lib}
  COMMENT "Making ZEP.lib, the import library of MSVC-style linkers"
  VERBATIM)
install(FILES ${zep_def} ${zep_lib} DESTINATION ${CMAKE_INSTALL_LIBDIR})

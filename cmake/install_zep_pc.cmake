# Writes zep.pc at install time for the prefix installed to (the configured
# one, cmake --install --prefix, or a package's /usr), as a plain absolute
# path, so that the run path pkg-config hands to the linker is the library's
# directory itself. A program linked against an install in /usr needs no run
# path, so none is given there.
get_filename_component(ZEP_PC_PREFIX "${CMAKE_INSTALL_PREFIX}" ABSOLUTE)
if(ZEP_PC_PREFIX STREQUAL "/usr" OR ZEP_PC_PREFIX STREQUAL "/")
  set(ZEP_PC_RPATH "")
  if(ZEP_PC_PREFIX STREQUAL "/")
    set(ZEP_PC_PREFIX "")
  endif()
else()
  set(ZEP_PC_RPATH "-Wl,-rpath,\${libdir} ")
endif()
# The library and header directories, under the prefix unless absolute.
foreach(dir ZEP_PC_LIBDIR ZEP_PC_INCLUDEDIR ZEP_PC_BINDIR ZEP_PC_DATADIR)
  if(NOT IS_ABSOLUTE "${${dir}}")
    set(${dir} "\${prefix}/${${dir}}")
  endif()
endforeach()
string(REPLACE "\${prefix}" "${ZEP_PC_PREFIX}" pc_libdir "${ZEP_PC_LIBDIR}")
set(destination "$ENV{DESTDIR}${pc_libdir}/pkgconfig")
message(STATUS "Installing: ${destination}/zep.pc")
configure_file("${TARVEK_PC_TEMPLATE}" "${destination}/zep.pc" @ONLY)
list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${destination}/zep.pc")

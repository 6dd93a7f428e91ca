# What the Windows zip carries besides programs, DLL, import library and
# headers: the man pages formatted as plain text (doc/tarvek.txt,
# doc/zepcat.txt) and README.txt, a short guide for Windows. groff formats
# the pages on the build machine; without it the build stops here with the
# package to install, rather than making a zip without its manual.
find_program(TARVEK_GROFF groff)
if(NOT TARVEK_GROFF)
  message(FATAL_ERROR "The Windows build formats the man pages with groff "
                      "(Debian/Ubuntu: apt-get install groff-base)")
endif()
set(text_pages "")
foreach(page tarvek zepcat)
  set(text ${PROJECT_BINARY_DIR}/doc/${page}.txt)
  add_custom_command(OUTPUT ${text}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/doc
    COMMAND ${TARVEK_GROFF} -man -Tascii -P-cbou -rLL=78n -rHY=0 ${PROJECT_BINARY_DIR}/man/${page}.1 > ${text}
    DEPENDS ${PROJECT_SOURCE_DIR}/man/${page}.1
    COMMENT "Formatting the ${page} man page as text"
    VERBATIM)
  list(APPEND text_pages ${text})
endforeach()
add_custom_target(windows_docs ALL DEPENDS ${text_pages})
configure_file(${CMAKE_CURRENT_LIST_DIR}/README-windows.txt.in
  ${PROJECT_BINARY_DIR}/README.txt @ONLY NEWLINE_STYLE CRLF)
install(FILES ${text_pages} DESTINATION doc)
install(FILES ${PROJECT_BINARY_DIR}/README.txt DESTINATION .)

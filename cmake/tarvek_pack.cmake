# tarvek_pack_data_library(NAME <target> HOME <dir> PATHS <path list>
#                          [EXTENSIONS <list>] [PREFIX <prefix>])
# Runs the create phase into a generated source, builds it into the shared
# library lib<NAME>.so linked with tarvek::zep, and runs the store phase on
# the built library after every link. Paths are taken relative to HOME.
function(tarvek_pack_data_library)
  cmake_parse_arguments(P "" "NAME;HOME;PATHS;EXTENSIONS;PREFIX" "" ${ARGN})
  if(NOT P_PREFIX)
    set(P_PREFIX zepei)
  endif()
  set(src ${CMAKE_CURRENT_BINARY_DIR}/${P_NAME}.c)
  add_custom_command(OUTPUT ${src}
    COMMAND ${CMAKE_COMMAND} -E env VELMAR_HOME=${P_HOME}
            sh -c "cd '${P_HOME}' && '${TARVEK_EXECUTABLE}' -c '${P_PATHS}' '${P_EXTENSIONS}' '${P_PREFIX}' > '${src}'"
    VERBATIM)
  add_library(${P_NAME} SHARED ${src})
  target_link_libraries(${P_NAME} PRIVATE tarvek::zep)
  add_custom_command(TARGET ${P_NAME} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -E env VELMAR_HOME=${P_HOME}
            sh -c "cd '${P_HOME}' && '${TARVEK_EXECUTABLE}' -s '$<TARGET_FILE:${P_NAME}>' '${P_PATHS}' '${P_EXTENSIONS}' > '${CMAKE_CURRENT_BINARY_DIR}/${P_NAME}.store.log'"
    VERBATIM)
endfunction()

# tarvek_pack_data_library(): builds a data library, a shared library whose
# file buffer tarvek reserves (create phase) and then fills (store phase).
#
#   tarvek_pack_data_library(NAME <name>
#                            HOME <dir>
#                            PATHS <token>...
#                            [EXTENSIONS <ext>...]
#                            [PREFIX <prefix>]
#                            [OUTPUT_DIRECTORY <dir>]
#                            [RESERVE <room>]
#                            [EXCLUDE <pattern>...]
#                            [ALLOW_EMPTY]
#                            [FLUSH])
#
#   NAME        the target that builds lib<NAME>.so, or <NAME>.dll when the
#               build is for Windows (a custom target in ALL; its
#               TARVEK_LIBRARY_FILE property holds the library's path).
#   HOME        the data home: both phases run in it with VELMAR_HOME set to
#               it. A relative HOME is taken from CMAKE_CURRENT_SOURCE_DIR.
#   PATHS       the dir list, relative to HOME: directories, wildcard patterns
#               (rdbms/mesg/*.msb) and files; velcore/zoneinfo stands for the
#               two time-zone files. Several words or one blank-separated one.
#   EXTENSIONS  name suffixes that narrow directory tokens (.msb .nlb .dat);
#               none: every file of a directory token is packed.
#   PREFIX      the symbol prefix of the generated source (default zepei);
#               the runtime looks for <PREFIX>Init in the library.
#   OUTPUT_DIRECTORY  where the library is written
#               (default CMAKE_CURRENT_BINARY_DIR).
#   RESERVE     room the buffer keeps beyond what the files need when it is
#               compiled: a percentage of that, a byte count (N, NK, NM, NG)
#               or a sum such as 5%+64K, the default (cache variable
#               TARVEK_RESERVE). RESERVE 0 reserves exactly what the files
#               need: the generated source is then tarvek -c's text without
#               options.
#   EXCLUDE     files left out by their packed names: '*' any run of
#               characters, '/' included, '?' one (tarvek --exclude=PATTERN).
#   ALLOW_EMPTY a dir list that gives no data file (time-zone files aside)
#               fails the build unless this is given.
#   FLUSH       the store flushes the library to disk before it replaces it,
#               as tarvek -s run by hand does (default: TARVEK_STORE_FLUSH,
#               OFF: the flush is left to the system, as it is for every
#               compiler's and linker's output).
#
# The create phase reruns whenever a packed file changes, a file is added to
# or removed from a walked directory, the arguments change, or tarvek or
# libzep changes: the step writes a depfile of every packed file and walked
# directory at build time. What follows depends on the new text and on the
# compiled library's own header:
#   - the text is the one the library was compiled from, or differs from it
#     only in the buffer's size while the library has the same number of
#     files and room for them all: the store alone runs, no compiler and no
#     linker;
#   - else the source is compiled and linked, then stored.
# So with the default room an edit that keeps the number of files (bytes
# changed, a file growing by a few KiB or shrinking) costs the store alone;
# a file added or removed costs the whole route. How much room a library has
# left shows in its store log (<NAME>.tarvek/store.log): the last two lines
# give the bytes used ("totalBytes = ...") and the bytes reserved
# ("totalBytes rsvd = ...").
#
# The source is linked into an intermediate, unfilled library; the store
# phase fills a new file and renames it to lib<NAME>.so, so a failed store
# leaves no library behind and the next build tries again. The generated
# source is compiled with its warnings off (-w), so that a project's own
# warning flags, -Werror included, do not stop it. The library is linked
# with mold when the compiler can use it, else lld, else gold, else the
# default linker (cache variable TARVEK_DATA_LINKER_FLAG, checked once); a
# library for Windows with the toolchain's own linker.
#
# A cross build (a mingw-w64 toolchain building for Windows, say) compiles
# and links the library for its target, but both tarvek steps run on the
# build host: TARVEK_EXECUTABLE must name a tarvek built for the host, never
# the package's own tool, which runs on the target only. The store then
# names the files with the target's separator (a backslash for Windows).
include_guard(GLOBAL)
include(CheckLinkerFlag)

set(TARVEK_RESERVE "5%+64K" CACHE STRING
    "Room a data library's buffer keeps for files that grow (tarvek_pack_data_library RESERVE)")
option(TARVEK_STORE_FLUSH "Data libraries: the store flushes to disk before it replaces the library" OFF)

function(_tarvek_data_linker_flag out)
  if(NOT DEFINED CACHE{TARVEK_DATA_LINKER_FLAG})
    # Fastest first, as the benchmark measured them. For Windows the
    # toolchain's own linker: mold and gold write no PE files, and mingw-w64
    # gcc does not hand -fuse-ld on to its linker.
    set(flag "")
    set(linkers mold lld gold)
    if(WIN32)
      set(linkers "")
    endif()
    foreach(linker IN LISTS linkers)
      string(TOUPPER "${linker}" tag)
      check_linker_flag(C "-fuse-ld=${linker}" TARVEK_LINKER_HAS_${tag})
      if(TARVEK_LINKER_HAS_${tag})
        set(flag "-fuse-ld=${linker}")
        break()
      endif()
    endforeach()
    set(TARVEK_DATA_LINKER_FLAG "${flag}" CACHE STRING
        "Linker option for data libraries (empty: the compiler's default linker)")
  endif()
  set(${out} "${TARVEK_DATA_LINKER_FLAG}" PARENT_SCOPE)
endfunction()

# The compiler's option that maps a directory in every file name it writes
# into the object (-ffile-prefix-map, else -fdebug-prefix-map), checked once.
function(_tarvek_prefix_map_flag out)
  if(NOT DEFINED CACHE{TARVEK_PREFIX_MAP_FLAG})
    include(CheckCCompilerFlag)
    set(flag "")
    foreach(candidate -ffile-prefix-map -fdebug-prefix-map)
      string(MAKE_C_IDENTIFIER "TARVEK_HAS${candidate}" tag)
      check_c_compiler_flag("${candidate}=/tarvek-probe=." ${tag})
      if(${tag})
        set(flag "${candidate}")
        break()
      endif()
    endforeach()
    set(TARVEK_PREFIX_MAP_FLAG "${flag}" CACHE INTERNAL "")
  endif()
  set(${out} "${TARVEK_PREFIX_MAP_FLAG}" PARENT_SCOPE)
endfunction()

function(tarvek_pack_data_library)
  set(usage "usage: tarvek_pack_data_library(NAME <name> HOME <dir> PATHS <token>... [EXTENSIONS <ext>...] [PREFIX <prefix>] [OUTPUT_DIRECTORY <dir>] [RESERVE <room>] [EXCLUDE <pattern>...] [ALLOW_EMPTY] [FLUSH])")
  cmake_parse_arguments(PARSE_ARGV 0 P "FLUSH;ALLOW_EMPTY" "NAME;HOME;PREFIX;OUTPUT_DIRECTORY;RESERVE" "PATHS;EXTENSIONS;EXCLUDE")
  set(problems "")
  if(P_UNPARSED_ARGUMENTS)
    list(JOIN P_UNPARSED_ARGUMENTS " " extra)
    string(APPEND problems "\n  unexpected arguments: ${extra}")
  endif()
  foreach(kw IN LISTS P_KEYWORDS_MISSING_VALUES)
    string(APPEND problems "\n  ${kw} is given without a value")
  endforeach()
  foreach(kw NAME HOME PATHS)
    if(NOT DEFINED P_${kw} AND NOT kw IN_LIST P_KEYWORDS_MISSING_VALUES)
      string(APPEND problems "\n  ${kw} is missing")
    endif()
  endforeach()
  if(DEFINED P_NAME AND TARGET "${P_NAME}")
    string(APPEND problems "\n  NAME ${P_NAME}: a target of that name exists already")
  endif()
  if(DEFINED P_NAME AND NOT P_NAME MATCHES "^[A-Za-z0-9_.+-]+$")
    string(APPEND problems "\n  NAME \"${P_NAME}\": use letters, digits and _ . + - only")
  endif()
  if(NOT DEFINED P_PREFIX)
    set(P_PREFIX zepei)
  elseif(NOT P_PREFIX MATCHES "^[A-Za-z_][A-Za-z0-9_]*$")
    string(APPEND problems "\n  PREFIX \"${P_PREFIX}\" is not a C identifier")
  endif()
  if(NOT DEFINED P_RESERVE)
    set(P_RESERVE "${TARVEK_RESERVE}")
  endif()
  if(NOT P_RESERVE MATCHES "^[0-9]+[%KMG]?([+][0-9]+[%KMG]?)*$")
    string(APPEND problems "\n  RESERVE \"${P_RESERVE}\": give a percentage, a byte count (N, NK, NM, NG) or a sum such as 5%+64K")
  endif()
  # The store's mode: the build's (--build), or with FLUSH the flush and
  # rename of a store by hand.
  if(P_FLUSH OR TARVEK_STORE_FLUSH)
    set(store_mode "")
  else()
    set(store_mode --build)
  endif()
  # tarvek's own options, after the step's words.
  set(tarvek_options "")
  foreach(pattern IN LISTS P_EXCLUDE)
    list(APPEND tarvek_options "--exclude=${pattern}")
  endforeach()
  if(P_ALLOW_EMPTY)
    list(APPEND tarvek_options "--allow-empty")
  endif()
  list(JOIN P_PATHS " " paths)
  list(JOIN P_EXTENSIONS " " extensions)
  string(STRIP "${paths}" paths)
  if(DEFINED P_PATHS AND paths STREQUAL "")
    string(APPEND problems "\n  PATHS names no directory or file")
  endif()
  string(LENGTH "${paths}" n)
  if(n GREATER_EQUAL 8192)
    string(APPEND problems "\n  PATHS is ${n} bytes long; tarvek takes less than 8192")
  endif()
  string(LENGTH "${extensions}" n)
  if(n GREATER_EQUAL 8192)
    string(APPEND problems "\n  EXTENSIONS is ${n} bytes long; tarvek takes less than 8192")
  endif()
  if(CMAKE_VERSION VERSION_LESS 3.20)
    string(APPEND problems "\n  CMake ${CMAKE_VERSION} is too old: depfiles of custom commands need 3.20 or later")
  endif()
  get_property(languages GLOBAL PROPERTY ENABLED_LANGUAGES)
  if(NOT C IN_LIST languages)
    string(APPEND problems "\n  the C language is not enabled: add C to project(... LANGUAGES ...)")
  endif()
  # Taken in with FetchContent or add_subdirectory, the tool is built in
  # this tree: the target stands for the program.
  set(tool_target "")
  if(CMAKE_CROSSCOMPILING)
    # The tool built in this tree, or shipped with the target's package,
    # runs on the target only.
    if(NOT TARVEK_EXECUTABLE)
      string(APPEND problems "\n  TARVEK_EXECUTABLE is not set: a cross build fills the library with a tarvek that runs on this host; give -DTARVEK_EXECUTABLE=<host prefix>/bin/tarvek")
    elseif(NOT IS_ABSOLUTE "${TARVEK_EXECUTABLE}" OR NOT EXISTS "${TARVEK_EXECUTABLE}"
           OR IS_DIRECTORY "${TARVEK_EXECUTABLE}")
      string(APPEND problems "\n  TARVEK_EXECUTABLE \"${TARVEK_EXECUTABLE}\" is not a program on this host: give the absolute path of a tarvek built for it")
    elseif(TARVEK_EXECUTABLE MATCHES "[.][Ee][Xx][Ee]$" AND NOT CMAKE_HOST_WIN32)
      string(APPEND problems "\n  TARVEK_EXECUTABLE \"${TARVEK_EXECUTABLE}\" is a Windows program, which this host cannot run: give a tarvek built for the host")
    endif()
  elseif(NOT TARVEK_EXECUTABLE AND TARGET tarvek::tarvek)
    set(TARVEK_EXECUTABLE "$<TARGET_FILE:tarvek::tarvek>")
    set(tool_target tarvek::tarvek)
  endif()
  if(NOT TARGET tarvek::zep OR (NOT TARVEK_EXECUTABLE AND NOT CMAKE_CROSSCOMPILING))
    string(APPEND problems "\n  tarvek::zep or TARVEK_EXECUTABLE is unknown: call find_package(tarvek) first")
  endif()
  if(problems)
    message(FATAL_ERROR "tarvek_pack_data_library:${problems}\n${usage}")
  endif()

  get_filename_component(home "${P_HOME}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
  if(DEFINED P_OUTPUT_DIRECTORY)
    get_filename_component(outdir "${P_OUTPUT_DIRECTORY}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_BINARY_DIR}")
  else()
    set(outdir "${CMAKE_CURRENT_BINARY_DIR}")
  endif()
  # Ninja makes an output's directory itself, the Makefile generators do not.
  file(MAKE_DIRECTORY "${outdir}")

  set(work "${CMAKE_CURRENT_BINARY_DIR}/${P_NAME}.tarvek")
  set(src "${work}/${P_NAME}.c")
  set(stamp "${work}/${P_NAME}.c.stamp")
  set(depfile "${work}/${P_NAME}.c.d")
  # The name the runtime loads: <NAME>.dll on Windows, lib<NAME>.so elsewhere.
  if(WIN32)
    set(library "${outdir}/${P_NAME}.dll")
    set(separator "\\")
  else()
    set(library "${outdir}/lib${P_NAME}.so")
    set(separator "/")
  endif()
  get_filename_component(library_name "${library}" NAME)
  set(log "${work}/store.log")
  # The Makefile generators keep what they read from depfiles in a cache
  # that only grows: a removed data file would stay a prerequisite that
  # never exists, and every build would pack again. The create step removes
  # the cache (CMake's own command, no shell); make rebuilds it from the
  # depfiles.
  set(forget_cache "")
  if(CMAKE_GENERATOR MATCHES "Makefiles")
    set(forget_cache COMMAND "${CMAKE_COMMAND}" -E rm -f
        "${CMAKE_CURRENT_BINARY_DIR}/CMakeFiles/${P_NAME}_unfilled.dir/compiler_depend.internal")
  endif()

  # The arguments as a file that changes only when they do: make has no
  # record of a command line, so this is how a new path list reruns -c.
  file(CONFIGURE OUTPUT "${work}/arguments.txt" CONTENT
       "home=${home}\npaths=${paths}\nextensions=${extensions}\nprefix=${P_PREFIX}\nreserve=${P_RESERVE}\noptions=${tarvek_options}\n")

  add_library(${P_NAME}_unfilled SHARED "${src}" "${stamp}")
  target_link_libraries(${P_NAME}_unfilled PRIVATE tarvek::zep)
  set_target_properties(${P_NAME}_unfilled PROPERTIES
    OUTPUT_NAME "${P_NAME}" LIBRARY_OUTPUT_DIRECTORY "${work}" EXCLUDE_FROM_ALL ON)
  if(WIN32)
    # A DLL is a runtime file, its import library an archive.
    set_target_properties(${P_NAME}_unfilled PROPERTIES PREFIX ""
      RUNTIME_OUTPUT_DIRECTORY "${work}" ARCHIVE_OUTPUT_DIRECTORY "${work}")
  endif()
  # The object and the library do not depend on where the build tree is:
  # the generated code's file name (its asserts) and the debug information's
  # directories name the build tree as ".", so that two build trees give the
  # same bytes and a compiler cache hits in the second.
  set(compile_options -w)
  _tarvek_prefix_map_flag(prefix_map)
  if(prefix_map)
    list(APPEND compile_options "${prefix_map}=${CMAKE_BINARY_DIR}=.")
  endif()
  set_source_files_properties("${src}" PROPERTIES COMPILE_OPTIONS "${compile_options}")
  # zep.h makes the generated source export what the runtime looks up,
  # however the library is linked (an MSVC-style linker exports nothing
  # unasked), and on Windows need no C runtime.
  target_compile_definitions(${P_NAME}_unfilled PRIVATE ZEP_DATA_LIBRARY=${P_PREFIX})
  if(WIN32 AND (MSVC OR CMAKE_C_SIMULATE_ID STREQUAL "MSVC"))
    # MSVC-style: no C runtime at all, so the DLL works beside any CRT and
    # builds without the SDK's headers and libraries.
    target_compile_definitions(${P_NAME}_unfilled PRIVATE VELSTDLIB VELSTRING VELASSERT)
    target_link_options(${P_NAME}_unfilled PRIVATE LINKER:/NOENTRY LINKER:/NODEFAULTLIB)
  endif()
  # CMake names the source by its absolute path, in the build tree, and
  # ccache keys on that path: with ccache as the launcher, the compile runs
  # with CCACHE_BASEDIR at the top of the build tree, so that the key holds
  # the path relative to it and a second build tree hits (through CMake's
  # own env, no shell).
  if(CMAKE_C_COMPILER_LAUNCHER MATCHES "(^|[/\\])ccache(\\.exe)?$")
    set_target_properties(${P_NAME}_unfilled PROPERTIES C_COMPILER_LAUNCHER
      "${CMAKE_COMMAND};-E;env;CCACHE_BASEDIR=${CMAKE_BINARY_DIR};${CMAKE_C_COMPILER_LAUNCHER}")
  endif()
  _tarvek_data_linker_flag(linker)
  if(linker)
    target_link_options(${P_NAME}_unfilled PRIVATE "${linker}")
  endif()

  # The stamp is the step's output; the source is rewritten only when the
  # library must be compiled again, so the build runs no compiler otherwise.
  # Ninja reads the step's depfile as it is (no second process rewrites it
  # on every build): it names the stamp as Ninja does, from the top of the
  # build tree, and every prerequisite by its full path.
  set(depfile_target "${stamp}")
  set(depfile_syntax "make")
  cmake_policy(PUSH)
  if(CMAKE_GENERATOR MATCHES "Ninja")
    set(depfile_syntax "ninja")
    cmake_policy(SET CMP0116 OLD)
    file(RELATIVE_PATH depfile_target "${CMAKE_BINARY_DIR}" "${stamp}")
  else()
    cmake_policy(SET CMP0116 NEW)
  endif()
  # Both steps run tarvek itself, no shell: --home stands for entering the
  # data home and setting VELMAR_HOME.
  add_custom_command(OUTPUT "${stamp}"
    BYPRODUCTS "${src}"
    ${forget_cache}
    COMMAND "${TARVEK_EXECUTABLE}" -c "${paths}" "${extensions}" "${P_PREFIX}"
            "--home=${home}" "--reserve=${P_RESERVE}" "--source=${src}"
            "--unfilled=$<TARGET_FILE:${P_NAME}_unfilled>" "--depfile=${depfile}"
            "--stamp=${stamp}" "--depfile-target=${depfile_target}"
            "--depfile-syntax=${depfile_syntax}" ${tarvek_options}
    DEPFILE "${depfile}"
    DEPENDS "${TARVEK_EXECUTABLE}" "$<TARGET_FILE:tarvek::zep>"
            "${work}/arguments.txt" ${tool_target}
    COMMENT "Packing: tarvek -c \"${paths}\" for ${library_name}"
    VERBATIM)
  cmake_policy(POP)

  # The store reads the unfilled library and fills the library beside it
  # (--output): the step rewrites no other step's output. A failure leaves
  # the library as it was, out of date, and removes the stamp, so that the
  # next build starts again from the create step; an unreadable directory of
  # the dir list fails it in either mode.
  add_custom_command(OUTPUT "${library}"
    COMMAND "${TARVEK_EXECUTABLE}" -s "$<TARGET_FILE:${P_NAME}_unfilled>" "${paths}"
            "${extensions}" "--home=${home}" "--output=${library}" "--log=${log}"
            "--stamp=${stamp}" "--separator=${separator}" ${store_mode} ${tarvek_options}
    DEPENDS ${P_NAME}_unfilled "${stamp}" "${TARVEK_EXECUTABLE}" ${tool_target}
    COMMENT "Packing: tarvek -s ${library_name} (log in ${log})"
    VERBATIM)
  add_custom_target(${P_NAME} ALL DEPENDS "${library}")
  set_target_properties(${P_NAME} PROPERTIES
    TARVEK_LIBRARY_FILE "${library}"
    ADDITIONAL_CLEAN_FILES "${library};${library}.tmp;${log};${depfile};${stamp}")
endfunction()

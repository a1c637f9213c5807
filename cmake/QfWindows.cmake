# Windows (mingw-w64) pieces of the build: DLLs whose exports come from a
# hand-written .def file with fixed ordinals, and import libraries that
# bind by those ordinals.
#
# A .def file lists each export as its decorated name and ordinal
# ("MemAlloc@16 @135"; cdecl functions have no "@N"), or as "name=decorated
# @ordinal".  The DLL is linked with it and --kill-at, so it exports the
# undecorated name at that ordinal (--kill-at also folds in the decorated
# names that __declspec(dllexport) adds).  Its import library is then
# rebuilt by dlltool from a copy of the file whose entries are marked
# NONAME, so that every program and DLL linked against it imports by
# ordinal, as the module binds to the toolkit; with BY_NAME (the module
# itself, which hosts bind to by name) the entries keep their names.

find_program(QF_DLLTOOL NAMES ${CMAKE_DLLTOOL} i686-w64-mingw32-dlltool dlltool REQUIRED)

# Plain DLL names (Qvkrnu.dll, not libQvkrnu.dll).
function(qf_windows_dll target def)
  cmake_parse_arguments(D "BY_NAME" "" "" ${ARGN})
  set(def_path ${CMAKE_CURRENT_SOURCE_DIR}/${def})
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${def_path})
  file(READ ${def_path} text)
  # The import library's symbols are the decorated names the callers'
  # objects refer to ("fltInfo@4"; dlltool -k imports them as "fltInfo").
  string(REGEX REPLACE "([\r\n][ \t]*)[A-Za-z_][A-Za-z0-9_]*=" "\\1" implib "${text}")
  if(NOT D_BY_NAME)
    # Every "@ordinal" becomes "@ordinal NONAME".
    string(REGEX REPLACE "( @[0-9]+)([ \t]*)(\r?\n)" "\\1 NONAME\\3" implib "${implib}")
  endif()
  get_filename_component(stem ${def} NAME_WE)
  set(noname_path ${CMAKE_CURRENT_BINARY_DIR}/${stem}-implib.def)
  file(CONFIGURE OUTPUT ${noname_path} CONTENT "${implib}" @ONLY)

  target_sources(${target} PRIVATE ${def_path})
  set_target_properties(${target} PROPERTIES PREFIX "" LINK_DEPENDS ${def_path})
  target_link_options(${target} PRIVATE -Wl,--kill-at)
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${QF_DLLTOOL} -k -d ${noname_path} -D $<TARGET_FILE_NAME:${target}>
            -l $<TARGET_LINKER_FILE:${target}>
    COMMENT "Import library of ${target} by ordinal"
    VERBATIM)
endfunction()

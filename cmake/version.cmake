# Writes the program's version, read from the file VERSION at the top of
# the tree, as a header for the code and the Windows resources, and the
# Windows manifest that carries it. Usable as include() from the build and
# with cmake -DOUT=dir -P from scripts.
if(NOT DEFINED KES_SOURCE_ROOT)
  get_filename_component(KES_SOURCE_ROOT ${CMAKE_CURRENT_LIST_DIR}/.. ABSOLUTE)
endif()
file(STRINGS ${KES_SOURCE_ROOT}/VERSION KES_VERSION LIMIT_COUNT 1)
string(STRIP "${KES_VERSION}" KES_VERSION)
if(NOT KES_VERSION MATCHES "^([0-9]+)\\.([0-9]+)\\.([0-9]+)$")
  message(FATAL_ERROR "VERSION must read MAJOR.MINOR.PATCH, not '${KES_VERSION}'")
endif()
set(KES_VERSION_MAJOR ${CMAKE_MATCH_1})
set(KES_VERSION_MINOR ${CMAKE_MATCH_2})
set(KES_VERSION_PATCH ${CMAKE_MATCH_3})
if(DEFINED OUT)
  configure_file(${KES_SOURCE_ROOT}/core/version.h.in ${OUT}/core/version.h @ONLY)
  configure_file(${KES_SOURCE_ROOT}/app/exe/app.manifest.in ${OUT}/app.manifest @ONLY)
endif()

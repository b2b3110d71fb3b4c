cmake_minimum_required(VERSION 3.25)
# Writes a Qt resource list of every file the page build put into DIST, so that whatever the
# build emits (scripts, workers, fonts, map styles) is embedded without a hand-kept list.
# Usage: cmake -DDIST=<folder> -DQRC=<file> -P write_qrc.cmake
file(GLOB_RECURSE files LIST_DIRECTORIES false RELATIVE "${DIST}" "${DIST}/*")
list(SORT files)
if(NOT "index.html" IN_LIST files)
  message(FATAL_ERROR "the page build left no index.html in ${DIST}")
endif()
set(text "<RCC>\n  <qresource prefix=\"/frontend\">\n")
foreach(f IN LISTS files)
  string(REPLACE "&" "&amp;" alias "${f}")
  string(REPLACE "<" "&lt;" alias "${alias}")
  string(APPEND text "    <file alias=\"${alias}\">${DIST}/${alias}</file>\n")
endforeach()
string(APPEND text "  </qresource>\n</RCC>\n")
# Rewritten only when the list changes, so an unchanged page does not rebuild the program.
file(WRITE "${QRC}.new" "${text}")
file(COPY_FILE "${QRC}.new" "${QRC}" ONLY_IF_DIFFERENT)
file(REMOVE "${QRC}.new")

# Builds the one served page from its sources: every line of the template
# that reads exactly "{{include NAME}}" is replaced by the file NAME beside
# the template (each ends with a line feed), byte for byte.
# Called as: cmake -DTEMPLATE=<ui/index.html> -DOUT=<page.html> -P page.cmake
get_filename_component(dir "${TEMPLATE}" DIRECTORY)
file(READ "${TEMPLATE}" page)
string(REGEX MATCHALL "{{include [a-z0-9_.-]+}}\n" marks "${page}")
foreach(mark IN LISTS marks)
  string(REGEX REPLACE "^{{include ([a-z0-9_.-]+)}}\n$" "\\1" name "${mark}")
  file(READ "${dir}/${name}" part)
  string(REPLACE "${mark}" "${part}" page "${page}")
endforeach()
if(page MATCHES "{{include ")
  message(FATAL_ERROR "${TEMPLATE}: an include line that is not alone on its line")
endif()
file(WRITE "${OUT}.new" "${page}")
file(COPY_FILE "${OUT}.new" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.new")

# Writes the dataset page as the one document the program serves: the HTML
# with its ES modules inlined, in the order given (each after the modules it
# imports), as one classic script in place of the tag that loads main.js:
# cmake -DPAGE=dir/dataset.html -DMODULES=text,dates,...,main -DOUTPUT=f -P
# inline_page.cmake reads dir/text.js, dir/dates.js and so on.
#
# The program answers a dataset's name with the page and nothing else: a
# module beside it would need a route of its own and would be another
# request, another cache entry and another way for the page to break behind a
# proxy. Inlined, the modules share one scope, so their top-level names stay
# unique across files; an import line is dropped (the name it brings is
# already declared above) and an "export " in front of a declaration too.
# Imports stay on one line each so that a line-wise strip sees all of them.
file(READ "${PAGE}" html)
set(tag "<script type=\"module\" src=\"main.js\"></script>")
string(FIND "${html}" "${tag}" at)
if(at EQUAL -1)
  message(FATAL_ERROR "${PAGE} has no ${tag} to replace")
endif()
get_filename_component(dir "${PAGE}" DIRECTORY)
string(REPLACE "," ";" names "${MODULES}")
set(script "<script>\n\"use strict\";\n")
foreach(name IN LISTS names)
  set(module "${dir}/${name}.js")
  file(READ "${module}" js)
  string(FIND "${js}" "</script" closes)
  if(NOT closes EQUAL -1)
    message(FATAL_ERROR "${module} holds a </script that would end the page's script")
  endif()
  set(js "\n${js}")
  string(REGEX REPLACE "\nimport [^\n]*" "" js "${js}")
  string(REGEX REPLACE "\nexport " "\n" js "${js}")
  string(FIND "${js}" " from \"./" stray)
  if(NOT stray EQUAL -1)
    message(FATAL_ERROR "${module} has an import over several lines")
  endif()
  string(APPEND script "\n// ---- ${name}.js\n${js}")
endforeach()
string(APPEND script "</script>")
string(REPLACE "${tag}" "${script}" html "${html}")
file(WRITE "${OUTPUT}.tmp" "${html}")
execute_process(COMMAND ${CMAKE_COMMAND} -E copy_if_different "${OUTPUT}.tmp" "${OUTPUT}")
file(REMOVE "${OUTPUT}.tmp")

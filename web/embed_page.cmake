# Writes a C++ source that holds the page's text files as raw string literals. Run with
# cmake -P:  -DDIR=<folder> -DOUTPUT=<source to write> -DFILES=<Name=file,...>
cmake_minimum_required(VERSION 3.25)

set(source "// Generated from the files in web/page by web/embed_page.cmake; do not edit.\n")
string(APPEND source "#include \"web/page_files.h\"\n\n")
string(REPLACE "," ";" files "${FILES}")
foreach(entry IN LISTS files)
  string(REPLACE "=" ";" pair "${entry}")
  list(GET pair 0 name)
  list(GET pair 1 file)
  file(READ "${DIR}/${file}" text)
  if(text MATCHES "\\)vekpage\"")
    message(FATAL_ERROR "${file} holds the literal's end marker")
  endif()
  string(APPEND source "static const char ${name}Text[] = R\"vekpage(${text})vekpage\";\n")
  string(APPEND source "const PageFile ${name} = {${name}Text, sizeof ${name}Text - 1};\n\n")
endforeach()
file(WRITE "${OUTPUT}" "${source}")

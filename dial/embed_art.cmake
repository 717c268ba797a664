# Writes a C++ source that holds PNG files as byte arrays. Run with cmake -P:
#   -DDIR=<folder of the PNG files> -DOUTPUT=<source to write>
#   -DFILES=<name=file,...>   e.g. FaceImage=face.png,LampImage=lamp.png
cmake_minimum_required(VERSION 3.25)

set(source "// Generated from the PNG files in dial/art by dial/embed_art.cmake; do not edit.\n")
string(APPEND source "#include \"dial/dial_art.h\"\n\nnamespace {\n")
set(definitions "")
string(REPLACE "," ";" images "${FILES}")
foreach(entry IN LISTS images)
  string(REPLACE "=" ";" pair "${entry}")
  list(GET pair 0 name)
  list(GET pair 1 file)
  file(READ "${DIR}/${file}" hex HEX)
  string(LENGTH "${hex}" digits)
  if(digits EQUAL 0)
    message(FATAL_ERROR "${DIR}/${file} is empty")
  endif()
  # Sixteen bytes a line.
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(REGEX REPLACE "((0x[0-9a-f][0-9a-f],){16})" "\\1\n    " bytes "${bytes}")
  string(APPEND source "const std::uint8_t ${name}Bytes[] = {\n    ${bytes}\n};\n")
  string(APPEND definitions "const EmbeddedImage ${name} = {${name}Bytes, sizeof ${name}Bytes};\n")
endforeach()
string(APPEND source "}  // namespace\n\n${definitions}")

file(WRITE "${OUTPUT}" "${source}")

# vek_embed_files(OUTPUT SCRIPT DIR Name=file...): a build step that writes the C++ source OUTPUT
# holding the named files of DIR, by running SCRIPT with cmake -P and -DDIR, -DOUTPUT and -DFILES
# (the Name=file entries joined with commas: a semicolon would split the argument). It runs
# again when a file or the script changes.
function(vek_embed_files output script dir)
  set(paths "")
  foreach(entry IN LISTS ARGN)
    string(REGEX REPLACE "^.*=" "" file "${entry}")
    list(APPEND paths ${dir}/${file})
  endforeach()
  string(REPLACE ";" "," files "${ARGN}")
  add_custom_command(
    OUTPUT ${output}
    COMMAND ${CMAKE_COMMAND} -DDIR=${dir} -DOUTPUT=${output} -DFILES=${files} -P ${script}
    DEPENDS ${paths} ${script}
    COMMENT "Embedding the files of ${dir}"
    VERBATIM)
endfunction()

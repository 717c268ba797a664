# The dial's five images. vek_dial_art (every build) holds the PNG files of dial/art as byte
# arrays generated at build time; on Windows vek_dial_sprites turns them into sprites.
set(VEK_DIAL_ART_DIR ${CMAKE_CURRENT_LIST_DIR}/art)
set(VEK_DIAL_ART_IMAGES
    FaceImage=face.png BladesImage=blades.png BezelImage=bezel.png LampImage=lamp.png
    GlowImage=glow.png)
set(VEK_DIAL_ART_FILES "")
foreach(entry IN LISTS VEK_DIAL_ART_IMAGES)
  string(REGEX REPLACE "^.*=" "" file "${entry}")
  list(APPEND VEK_DIAL_ART_FILES ${VEK_DIAL_ART_DIR}/${file})
endforeach()

# The list goes to the script joined with commas: a semicolon would split the argument.
string(REPLACE ";" "," VEK_DIAL_ART_IMAGE_ARGUMENT "${VEK_DIAL_ART_IMAGES}")
set(VEK_DIAL_ART_SOURCE ${CMAKE_CURRENT_BINARY_DIR}/dial_art_data.cpp)
add_custom_command(
  OUTPUT ${VEK_DIAL_ART_SOURCE}
  COMMAND ${CMAKE_COMMAND} -DART_DIR=${VEK_DIAL_ART_DIR} -DOUTPUT=${VEK_DIAL_ART_SOURCE}
          -DIMAGES=${VEK_DIAL_ART_IMAGE_ARGUMENT} -P ${CMAKE_CURRENT_LIST_DIR}/embed_art.cmake
  DEPENDS ${VEK_DIAL_ART_FILES} ${CMAKE_CURRENT_LIST_DIR}/embed_art.cmake
  COMMENT "Embedding the dial's images"
  VERBATIM)

add_library(vek_dial_art STATIC ${VEK_DIAL_ART_SOURCE})
target_include_directories(vek_dial_art PUBLIC ${PROJECT_SOURCE_DIR})
vek_strict(vek_dial_art)

if(WIN32)
  add_library(vek_dial_sprites STATIC ${CMAKE_CURRENT_LIST_DIR}/dial_sprites.cpp)
  target_link_libraries(vek_dial_sprites PUBLIC vek_dial_art vek_display)
  vek_strict(vek_dial_sprites)
endif()

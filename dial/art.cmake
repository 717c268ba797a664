# The dial's five images. vek_dial_art (every build) holds the PNG files of dial/art as byte
# arrays generated at build time; on Windows vek_dial_sprites turns them into sprites.
set(VEK_DIAL_ART_SOURCE ${CMAKE_CURRENT_BINARY_DIR}/dial_art_data.cpp)
vek_embed_files(${VEK_DIAL_ART_SOURCE} ${CMAKE_CURRENT_LIST_DIR}/embed_art.cmake ${CMAKE_CURRENT_LIST_DIR}/art
  FaceImage=face.png BladesImage=blades.png BezelImage=bezel.png LampImage=lamp.png GlowImage=glow.png)

add_library(vek_dial_art STATIC ${VEK_DIAL_ART_SOURCE})
target_include_directories(vek_dial_art PUBLIC ${PROJECT_SOURCE_DIR})
vek_strict(vek_dial_art)

if(WIN32)
  add_library(vek_dial_sprites STATIC ${CMAKE_CURRENT_LIST_DIR}/dial_sprites.cpp)
  target_link_libraries(vek_dial_sprites PUBLIC vek_dial_art vek_display)
  vek_strict(vek_dial_sprites)
endif()

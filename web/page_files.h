// The page's own files (web/page), built into the program as text when it is compiled (see
// embed_page.cmake), so no file is read at run time.
#pragma once

#include <cstddef>

struct PageFile {
  const char* text;
  std::size_t size;
};

extern const PageFile PageHtml;       // index.html
extern const PageFile PageStyle;      // gauge.css
extern const PageFile PageScript;     // gauge.mjs: the stream, the cycle and the drawing
extern const PageFile PageAngleRule;  // dial_angle.mjs: the angle rule, as the gauge has it

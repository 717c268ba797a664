// artgen: draws the dial's five images and writes them as PNG files.
//   artgen <folder>     writes face.png, blades.png, bezel.png, lamp.png and glow.png there
// The files in dial/art are this program's output; run it with dial/art to redraw them.
#include <cstdio>
#include <string>
#include <vector>

#include "tools/artgen/artwork.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: artgen <output folder>\n");
    return 2;
  }
  for (const Artwork& art : dialArtwork()) {
    const std::vector<std::uint8_t> bytes = artworkPng(art.draw());
    const std::string path = std::string(argv[1]) + "/" + art.fileName;
    std::FILE* file = std::fopen(path.c_str(), "wb");
    bool written = file != nullptr && !bytes.empty() &&
                   std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
    if (file != nullptr && std::fclose(file) != 0) written = false;
    if (!written) {
      std::fprintf(stderr, "artgen: cannot write %s\n", path.c_str());
      return 1;
    }
    std::printf("%s (%zu bytes)\n", path.c_str(), bytes.size());
  }
  return 0;
}

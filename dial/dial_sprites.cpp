#include "dial/dial_sprites.h"

#include "dial/dial_art.h"

namespace {

// Turnable, with the image's own alpha.
constexpr std::uint32_t DialSpriteFlags = SpriteTurnable | SpriteKeepAlpha;

Sprite loadImage(const EmbeddedImage& image) {
  return loadSprite(image.bytes, image.size, DialSpriteFlags);
}

}  // namespace

DialSprites loadDialSprites() {
  DialSprites sprites;
  sprites.faceSprite = loadImage(FaceImage);
  sprites.bladesSprite = loadImage(BladesImage);
  sprites.bezelSprite = loadImage(BezelImage);
  sprites.lampSprite = loadImage(LampImage);
  sprites.glowSprite = loadImage(GlowImage);

  sprites.blades = createTurnableSprite(sprites.bladesSprite);
  sprites.face = createTurnableSprite(sprites.faceSprite);
  sprites.bezel = createTurnableSprite(sprites.bezelSprite);
  sprites.lamp = createTurnableSprite(sprites.lampSprite);
  sprites.glow = createTurnableSprite(sprites.glowSprite);

  // Bilinear filtering for the turned blades; unturned sprites sit on pixel centres and come
  // out exactly as their texels either way.
  setSpriteQuality(SpriteQuality::Bilinear);
  return sprites;
}

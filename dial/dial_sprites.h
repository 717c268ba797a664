// The dial's five turnable sprites, made once from the images built into the program.
#pragma once

#include "display/display.h"

struct DialSprites {
  TurnableSprite face;
  TurnableSprite blades;
  TurnableSprite bezel;
  TurnableSprite lamp;
  TurnableSprite glow;
  // The sprites that own the textures; they live as long as the turnable sprites.
  Sprite faceSprite;
  Sprite bladesSprite;
  Sprite bezelSprite;
  Sprite lampSprite;
  Sprite glowSprite;
};

// Loads the five images as sprites on the open surface, makes a turnable sprite over each and
// selects bilinear filtering. A sprite that can't be made is an empty handle; the others are
// made all the same. Needs registerPngDecoder and an open surface first.
DialSprites loadDialSprites();

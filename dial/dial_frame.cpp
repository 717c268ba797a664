// One frame, layer by layer. The order is what makes the picture: the shadow darkens only the
// face beneath it, the blades cover their own shadow, the bezel's ring hides the blade tips,
// and the lamp's glow lies over everything.
#include "dial/dial_frame.h"

#include "dial/dial_angle.h"
#include "display/display.h"

DialSprites dialSprites;
void (*framePresentedHook)(bool showLamp) = nullptr;

namespace {

constexpr std::uint32_t ClearColour = 0x0F0F0F;  // RGB(15, 15, 15)
constexpr int DialOrigin = 10;                   // face, blades and bezel: pixels 10..99
constexpr int ShadowOrigin = 16;                 // 6 right of and 6 below the blades
constexpr int ShadowAlpha = 100;
constexpr int LampOrigin = 20;                   // lamp and glow: pixels 20..49
constexpr int Opaque = 255;

}  // namespace

void composeDialFrame(bool showLamp) {
  clearScreen(ClearColour);
  beginSpritePass();
  drawSprite(dialSprites.face, DialOrigin, DialOrigin, Opaque);
  turnSprite(dialSprites.blades, static_cast<float>(dialAngle));
  // (zero, inverse source alpha): the blades' colour is ignored and what lies beneath keeps
  // 1 - alpha x 100/255 of its own, a soft shadow of the same shape.
  setBlendFactors(BlendFactor::Zero, BlendFactor::InverseSourceAlpha);
  drawSprite(dialSprites.blades, ShadowOrigin, ShadowOrigin, ShadowAlpha);
  setBlendFactors(BlendFactor::SourceAlpha, BlendFactor::InverseSourceAlpha);
  drawSprite(dialSprites.blades, DialOrigin, DialOrigin, Opaque);
  drawSprite(dialSprites.bezel, DialOrigin, DialOrigin, Opaque);
  if (showLamp) {
    drawSprite(dialSprites.lamp, LampOrigin, LampOrigin, Opaque);
    drawSprite(dialSprites.glow, LampOrigin, LampOrigin, Opaque);
  }
  setBlendFactors(BlendFactor::SourceAlpha, BlendFactor::InverseSourceAlpha);
  endSpritePass();
}

void drawDialFrame(bool showLamp) {
  composeDialFrame(showLamp);
  presentFrame();
  if (framePresentedHook) framePresentedHook(showLamp);
}

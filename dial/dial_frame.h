// Composition of one frame of the dial from its five sprites, at the current dialAngle.
#pragma once

#include "dial/dial_sprites.h"

// The dial's sprites, made once at start-up and drawn by every frame.
extern DialSprites dialSprites;

// Clears, draws face, blade shadow, blades, bezel (and the lamp with its glow when showLamp),
// and presents the frame.
void drawDialFrame(bool showLamp);

// The drawing of drawDialFrame without its present: the frame is left in the back buffer.
void composeDialFrame(bool showLamp);

// Called after every presented frame when set; the traced build of the gauge records frames
// with it for benchmarks and fault tests. Null in the gauge itself.
extern void (*framePresentedHook)(bool showLamp);

// The web gauge: the dial of vek.exe drawn in a canvas from the same five images, turned by the
// same rule (dial_angle.mjs), from the speeds and the link state the server streams.
//
// It runs the gauge's own cycle on the browser's animation frames: an extra frame, with the
// lamp while the link is down or the stream lost, then the closing frame after one step of the
// angle rule, never with the lamp. The canvas is the gauge's 110 x 110 frame, pixel for pixel;
// the style sheet only scales it to the screen.
import { nextDialAngle } from "./dial_angle.mjs";

const CLEAR_COLOUR = "rgb(15, 15, 15)";
const DIAL_ORIGIN = 10;    // face, blades and bezel
const SHADOW_ORIGIN = 16;  // 6 right of and 6 below the blades
const SHADOW_ALPHA = 100 / 255;
const LAMP_ORIGIN = 20;    // lamp and glow
const LOST_AFTER_MS = 1500;  // no event this long (the server sends one every 500 ms): lost
const ARRIVALS_KEPT = 256;

// What the page knows; open to inspection (the tests and the bench read it).
const state = {
  angle: 0,
  speed1: 0,
  speed2: 0,
  linkUp: false,
  lastEventAt: -Infinity,
  openedAt: -Infinity,
  frames: 0,
  lampFrames: 0,
  arrivals: [],  // [performance.now(), speed1, speed2, up] of the latest events
};
globalThis.vekGauge = state;

function loadImage(name) {
  const image = new Image();
  image.src = name;  // beside the page, under its token
  return image.decode().then(() => image);
}

// The blades' shadow: with blend factors (zero, inverse source alpha) the gauge keeps
// 1 - alpha x 100/255 of what lies beneath, the blades' colour unused. A black copy of the
// blades drawn over it with that alpha gives exactly that.
function silhouette(image) {
  const canvas = document.createElement("canvas");
  canvas.width = image.width;
  canvas.height = image.height;
  const context = canvas.getContext("2d");
  context.drawImage(image, 0, 0);
  context.globalCompositeOperation = "source-in";
  context.fillStyle = "black";
  context.fillRect(0, 0, canvas.width, canvas.height);
  return canvas;
}

// Draws a w x h image with its top left at (x, y), turned about its centre as the gauge turns
// a sprite: the angle in radians held as a 32-bit float.
function drawTurned(context, image, x, y, angle, alpha) {
  context.globalAlpha = alpha;
  if (angle === 0) {
    context.drawImage(image, x, y);
  } else {
    const radians = Math.fround((Math.fround(angle) * Math.PI) / 180);
    context.translate(x + image.width / 2, y + image.height / 2);
    context.rotate(radians);
    context.drawImage(image, -image.width / 2, -image.height / 2);
    context.setTransform(1, 0, 0, 1, 0, 0);
  }
  context.globalAlpha = 1;
}

function drawDialFrame(context, images, angle, showLamp) {
  context.fillStyle = CLEAR_COLOUR;
  context.fillRect(0, 0, 110, 110);
  context.drawImage(images.face, DIAL_ORIGIN, DIAL_ORIGIN);
  drawTurned(context, images.shadow, SHADOW_ORIGIN, SHADOW_ORIGIN, angle, SHADOW_ALPHA);
  drawTurned(context, images.blades, DIAL_ORIGIN, DIAL_ORIGIN, angle, 1);
  context.drawImage(images.bezel, DIAL_ORIGIN, DIAL_ORIGIN);
  if (showLamp) {
    context.drawImage(images.lamp, LAMP_ORIGIN, LAMP_ORIGIN);
    context.drawImage(images.glow, LAMP_ORIGIN, LAMP_ORIGIN);
  }
  state.frames += 1;
  if (showLamp) state.lampFrames += 1;
}

// The stream of speeds. A new one is opened whenever nothing came for LOST_AFTER_MS: the server
// gone, refused, or a network that went silent.
let stream = null;

function openStream() {
  if (stream) stream.close();
  state.openedAt = performance.now();
  stream = new EventSource("stream");
  stream.onmessage = (event) => {
    const at = performance.now();
    let data;
    try {
      data = JSON.parse(event.data);
    } catch {
      return;
    }
    // null stands for a reading that is not a number: the rule then leaves the angle alone.
    state.speed1 = typeof data.speed1 === "number" ? data.speed1 : NaN;
    state.speed2 = typeof data.speed2 === "number" ? data.speed2 : NaN;
    state.linkUp = data.up === true;
    state.lastEventAt = at;
    state.arrivals.push([at, state.speed1, state.speed2, state.linkUp]);
    if (state.arrivals.length > ARRIVALS_KEPT) state.arrivals.shift();
  };
  stream.onerror = () => {
    state.linkUp = false;
  };
}

function streamLost(now) {
  return now - state.lastEventAt > LOST_AFTER_MS;
}

function watchStream() {
  const now = performance.now();
  if (now - Math.max(state.lastEventAt, state.openedAt) > LOST_AFTER_MS) openStream();
}

async function main() {
  const canvas = document.getElementById("dial");
  const context = canvas.getContext("2d", { alpha: false });
  context.imageSmoothingEnabled = true;
  context.imageSmoothingQuality = "low";  // bilinear, as the gauge's sprites
  const [face, blades, bezel, lamp, glow] = await Promise.all(
    ["face.png", "blades.png", "bezel.png", "lamp.png", "glow.png"].map(loadImage));
  const images = { face, blades, shadow: silhouette(blades), bezel, lamp, glow };

  openStream();
  setInterval(watchStream, 250);

  let extraFrame = true;
  const onFrame = () => {
    if (extraFrame) {
      drawDialFrame(context, images, state.angle, !state.linkUp || streamLost(performance.now()));
    } else {
      state.angle = nextDialAngle(state.angle, state.speed1, state.speed2);
      drawDialFrame(context, images, state.angle, false);
    }
    extraFrame = !extraFrame;
    requestAnimationFrame(onFrame);
  };
  requestAnimationFrame(onFrame);
}

main();

// The web gauge: the dial of vek.exe, composed from the same five images by the same layers
// and blending, turned by the same rule (dial_angle.mjs), from the speeds and the link state
// the server streams.
//
// It runs the gauge's own cycle on the browser's animation frames: an extra frame, with the
// lamp while the link is down or the stream lost, then the closing frame after one step of the
// angle rule, never with the lamp. The canvas is the gauge's 110 x 110 frame, pixel for pixel;
// the style sheet only scales it to the screen.
//
// The frame is composed here, pixel by pixel, as the gauge's sprite layer has Direct3D 9 do it:
// textures filtered bilinearly on their colours as they are (not premultiplied by alpha, as a
// canvas would), then blended with the gauge's factors. A canvas's own drawImage would give
// the blades' faint, tinted edge pixels another colour.
import { nextDialAngle } from "./dial_angle.mjs";

const SIZE = 110;
const CLEAR_COLOUR = [15, 15, 15];
const DIAL_ORIGIN = 10;    // face, blades and bezel: pixels 10..99
const SHADOW_ORIGIN = 16;  // 6 right of and 6 below the blades
const SHADOW_ALPHA = 100;
const LAMP_ORIGIN = 20;    // lamp and glow: pixels 20..49
const OPAQUE = 255;
const LOST_AFTER_MS = 1500;  // no event this long (the server sends one every 500 ms): lost
const ARRIVALS_KEPT = 1024;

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

// A PNG file's pixels as non-premultiplied RGBA bytes. Only what the dial's images are:
// 8 bits a channel, RGBA, not interlaced.
async function decodePng(bytes) {
  const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  const signature = [137, 80, 78, 71, 13, 10, 26, 10];
  if (bytes.length < 8 || signature.some((byte, i) => bytes[i] !== byte)) throw new Error("not a PNG");
  let width = 0;
  let height = 0;
  const compressed = [];
  for (let at = 8; at + 12 <= bytes.length;) {
    const length = view.getUint32(at);
    const type = String.fromCharCode(...bytes.subarray(at + 4, at + 8));
    const body = bytes.subarray(at + 8, at + 8 + length);
    if (type === "IHDR") {
      width = view.getUint32(at + 8);
      height = view.getUint32(at + 12);
      if (body[8] !== 8 || body[9] !== 6 || body[12] !== 0) throw new Error("not an 8-bit RGBA PNG");
    } else if (type === "IDAT") {
      compressed.push(body);
    } else if (type === "IEND") {
      break;
    }
    at += 12 + length;
  }
  const inflated = new Uint8Array(await new Response(
    new Blob(compressed).stream().pipeThrough(new DecompressionStream("deflate"))).arrayBuffer());
  const stride = width * 4;
  if (width === 0 || inflated.length < (stride + 1) * height) throw new Error("short PNG data");
  const pixels = new Uint8Array(stride * height);
  for (let y = 0; y < height; y++) {
    const filter = inflated[y * (stride + 1)];
    const row = y * (stride + 1) + 1;
    for (let x = 0; x < stride; x++) {
      const left = x >= 4 ? pixels[y * stride + x - 4] : 0;
      const up = y > 0 ? pixels[(y - 1) * stride + x] : 0;
      const upLeft = x >= 4 && y > 0 ? pixels[(y - 1) * stride + x - 4] : 0;
      let predicted = 0;
      if (filter === 1) predicted = left;
      else if (filter === 2) predicted = up;
      else if (filter === 3) predicted = (left + up) >> 1;
      else if (filter === 4) {
        const p = left + up - upLeft;
        const toLeft = Math.abs(p - left);
        const toUp = Math.abs(p - up);
        const toUpLeft = Math.abs(p - upLeft);
        predicted = toLeft <= toUp && toLeft <= toUpLeft ? left : toUp <= toUpLeft ? up : upLeft;
      } else if (filter !== 0) throw new Error("bad PNG filter");
      pixels[y * stride + x] = (inflated[row + x] + predicted) & 255;
    }
  }
  return { width, height, pixels };
}

async function loadImage(name) {
  const response = await fetch(name);  // beside the page, under its token
  if (!response.ok) throw new Error(`${name}: ${response.status}`);
  return decodePng(new Uint8Array(await response.arrayBuffer()));
}

// The index of texel (x, y), the texture repeating beyond its edges (Direct3D's default
// addressing).
function texelIndex(image, x, y) {
  const wrappedX = ((x % image.width) + image.width) % image.width;
  const wrappedY = ((y % image.height) + image.height) % image.height;
  return (wrappedY * image.width + wrappedX) * 4;
}

// Blends one source pixel into the frame at `at`.
function blend(frame, at, red, green, blue, sourceAlpha, darkenOnly) {
  const keep = 1 - sourceAlpha;
  if (darkenOnly) {
    frame[at] = Math.round(frame[at] * keep);
    frame[at + 1] = Math.round(frame[at + 1] * keep);
    frame[at + 2] = Math.round(frame[at + 2] * keep);
  } else {
    frame[at] = Math.round(red * sourceAlpha + frame[at] * keep);
    frame[at + 1] = Math.round(green * sourceAlpha + frame[at + 1] * keep);
    frame[at + 2] = Math.round(blue * sourceAlpha + frame[at + 2] * keep);
  }
}

// Draws a w x h image as the gauge's sprite layer draws a turnable sprite at (x, y): a quad with
// corners at (x - 0.5, y - 0.5) .. (x + w - 0.5, y + h - 0.5) in pixel-centre coordinates, turned
// about its centre by `angle` degrees (in radians held as a 32-bit float), each covered pixel
// taking the bilinearly filtered texel with its alpha times alpha / 255, blended with the
// factors (source alpha, inverse source alpha), or with (zero, inverse source alpha) when
// `darkenOnly`. Unturned, every pixel's centre falls on a texel's, which it takes as it is.
function drawSprite(frame, image, x, y, angle, alpha, darkenOnly) {
  const w = image.width;
  const h = image.height;
  const texels = image.pixels;
  if (angle === 0) {
    for (let ty = Math.max(0, -y); ty < h && y + ty < SIZE; ty++) {
      for (let tx = Math.max(0, -x); tx < w && x + tx < SIZE; tx++) {
        const from = (ty * w + tx) * 4;
        const sourceAlpha = (texels[from + 3] / 255) * (alpha / 255);
        if (sourceAlpha === 0) continue;
        blend(frame, ((y + ty) * SIZE + x + tx) * 4, texels[from], texels[from + 1], texels[from + 2],
          sourceAlpha, darkenOnly);
      }
    }
    return;
  }
  const radians = Math.fround((Math.fround(angle) * Math.PI) / 180);
  const cos = Math.fround(Math.cos(radians));
  const sin = Math.fround(Math.sin(radians));
  const centreX = x + w / 2 - 0.5;
  const centreY = y + h / 2 - 0.5;
  const reachX = Math.abs((w / 2) * cos) + Math.abs((h / 2) * sin);
  const reachY = Math.abs((w / 2) * sin) + Math.abs((h / 2) * cos);
  const left = Math.max(0, Math.floor(centreX - reachX));
  const right = Math.min(SIZE - 1, Math.ceil(centreX + reachX));
  const top = Math.max(0, Math.floor(centreY - reachY));
  const bottom = Math.min(SIZE - 1, Math.ceil(centreY + reachY));
  const row = w * 4;
  for (let py = top; py <= bottom; py++) {
    for (let px = left; px <= right; px++) {
      // The pixel's centre in the unturned quad, in texels from its top left.
      const dx = px - centreX;
      const dy = py - centreY;
      const u = dx * cos + dy * sin + w / 2;
      const v = -dx * sin + dy * cos + h / 2;
      if (u < 0 || u >= w || v < 0 || v >= h) continue;
      const sx = u - 0.5;
      const sy = v - 0.5;
      const x0 = Math.floor(sx);
      const y0 = Math.floor(sy);
      const fx = sx - x0;
      const fy = sy - y0;
      let i00;
      let i10;
      let i01;
      let i11;
      if (x0 >= 0 && y0 >= 0 && x0 + 1 < w && y0 + 1 < h) {
        i00 = (y0 * w + x0) * 4;
        i10 = i00 + 4;
        i01 = i00 + row;
        i11 = i01 + 4;
      } else {
        i00 = texelIndex(image, x0, y0);
        i10 = texelIndex(image, x0 + 1, y0);
        i01 = texelIndex(image, x0, y0 + 1);
        i11 = texelIndex(image, x0 + 1, y0 + 1);
      }
      const w00 = (1 - fx) * (1 - fy);
      const w10 = fx * (1 - fy);
      const w01 = (1 - fx) * fy;
      const w11 = fx * fy;
      const a = texels[i00 + 3] * w00 + texels[i10 + 3] * w10 + texels[i01 + 3] * w01 + texels[i11 + 3] * w11;
      const sourceAlpha = (a / 255) * (alpha / 255);
      if (sourceAlpha === 0) continue;
      blend(frame, (py * SIZE + px) * 4,
        texels[i00] * w00 + texels[i10] * w10 + texels[i01] * w01 + texels[i11] * w11,
        texels[i00 + 1] * w00 + texels[i10 + 1] * w10 + texels[i01 + 1] * w01 + texels[i11 + 1] * w11,
        texels[i00 + 2] * w00 + texels[i10 + 2] * w10 + texels[i01 + 2] * w01 + texels[i11 + 2] * w11,
        sourceAlpha, darkenOnly);
    }
  }
}

// The layers below the lamp depend on the angle alone: composed once for each new angle, on top
// of the clear colour and the face, which never change.
const layers = { angle: null, background: null, frame: new Uint8ClampedArray(SIZE * SIZE * 4) };

function composeDialFrame(frame, images, angle, showLamp) {
  if (layers.background === null) {
    const background = new Uint8ClampedArray(SIZE * SIZE * 4);
    for (let at = 0; at < background.length; at += 4) {
      background.set([...CLEAR_COLOUR, OPAQUE], at);
    }
    drawSprite(background, images.face, DIAL_ORIGIN, DIAL_ORIGIN, 0, OPAQUE, false);
    layers.background = background;
  }
  if (layers.angle !== angle) {
    layers.frame.set(layers.background);
    // The shadow: what lies beneath keeps 1 - alpha x 100/255 of itself, the blades' colour unused.
    drawSprite(layers.frame, images.blades, SHADOW_ORIGIN, SHADOW_ORIGIN, angle, SHADOW_ALPHA, true);
    drawSprite(layers.frame, images.blades, DIAL_ORIGIN, DIAL_ORIGIN, angle, OPAQUE, false);
    drawSprite(layers.frame, images.bezel, DIAL_ORIGIN, DIAL_ORIGIN, 0, OPAQUE, false);
    layers.angle = angle;
  }
  frame.set(layers.frame);
  if (showLamp) {
    drawSprite(frame, images.lamp, LAMP_ORIGIN, LAMP_ORIGIN, 0, OPAQUE, false);
    drawSprite(frame, images.glow, LAMP_ORIGIN, LAMP_ORIGIN, 0, OPAQUE, false);
  }
}

function drawDialFrame(context, frame, images, angle, showLamp) {
  composeDialFrame(frame.data, images, angle, showLamp);
  context.putImageData(frame, 0, 0);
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
  const frame = context.createImageData(SIZE, SIZE);
  const [face, blades, bezel, lamp, glow] = await Promise.all(
    ["face.png", "blades.png", "bezel.png", "lamp.png", "glow.png"].map(loadImage));
  const images = { face, blades, bezel, lamp, glow };

  openStream();
  setInterval(watchStream, 250);

  let extraFrame = true;
  const onFrame = () => {
    if (extraFrame) {
      drawDialFrame(context, frame, images, state.angle, !state.linkUp || streamLost(performance.now()));
    } else {
      state.angle = nextDialAngle(state.angle, state.speed1, state.speed2);
      drawDialFrame(context, frame, images, state.angle, false);
    }
    extraFrame = !extraFrame;
    requestAnimationFrame(onFrame);
  };
  requestAnimationFrame(onFrame);
}

main();

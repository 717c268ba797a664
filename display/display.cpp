// Our sprite layer over Direct3D 9.
//
// One windowed device draws into a borderless STATIC child that covers the gauge window's
// client area. Images handed to loadSprite are decoded by the registered image decoders and
// held as managed-pool A8R8G8B8 textures (Sprite); a TurnableSprite draws its sprite's whole
// texture as one pre-transformed, alpha-blended quad, turned about its centre.
//
// d3d9.dll is loaded at run time, so a machine without Direct3D 9 only fails to open the
// surface. A lost device is reset by presentFrame once Direct3D allows it; managed textures
// survive that and every beginSpritePass sets its drawing state again, so nothing is reloaded.
//
// All of it runs on the main thread. Failures give empty handles or false and are not logged.
// The gauge creates its objects once at start-up and releases them all before it exits.
#include "display/display.h"

#include <windows.h>

#include <d3d9.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "display/png_decode.h"
#include "display/present_parameters.h"

namespace {

constexpr UINT Direct3DInterfaceVersion = 32;
constexpr DWORD SpriteVertexFormat = D3DFVF_XYZRHW | D3DFVF_DIFFUSE | D3DFVF_TEX1;
constexpr double Pi = 3.14159265358979323846;
constexpr int MaxImageDecoders = 4;

using Direct3DCreate9Function = IDirect3D9*(WINAPI*)(UINT);

// A pre-transformed vertex: screen position, white with the draw's alpha, texture coordinate.
struct SpriteVertex {
  float x, y, z, rhw;
  D3DCOLOR colour;
  float u, v;
};

struct SpriteRecord {
  IDirect3DTexture9* texture;
  int width;
  int height;
  std::uint32_t flags;
};

// Corners in strip order: top left, top right, bottom left, bottom right.
constexpr float CornerU[4] = {0.0f, 1.0f, 0.0f, 1.0f};
constexpr float CornerV[4] = {0.0f, 0.0f, 1.0f, 1.0f};

struct TurnableRecord {
  IDirect3DTexture9* texture;  // owned by the sprite it was made from
  int width;
  int height;
  float angle;  // degrees, absolute
  // The corners turned about the quad's centre, relative to that centre. They do not depend
  // on where the sprite is drawn, so the shadow and the blades of a frame share them.
  bool turnedCornersValid;
  float cornerX[4];
  float cornerY[4];
};

struct ImageDecoder {
  bool (*accepts)(const std::uint8_t* bytes, std::size_t size);
  DecodedImage (*decode)(const std::uint8_t* bytes, std::size_t size);
};

struct DisplayState {
  HMODULE d3d9Library;
  IDirect3D9* direct3d;
  HWND host;
  WNDPROC staticWindowProc;  // the STATIC class's own procedure, under our subclass
  IDirect3DDevice9* device;
  D3DPRESENT_PARAMETERS presentParameters;  // as the device was created or last reset
  bool deviceLost;
  bool sceneOpen;
  bool spritePassOpen;
  SpriteQuality spriteQuality;
  BlendFactor blendSource;
  BlendFactor blendDestination;
  ImageDecoder decoders[MaxImageDecoders];
  int decoderCount;
  std::vector<SpriteRecord> sprites;            // handle id = index + 1
  std::vector<TurnableRecord> turnableSprites;  // handle id = index + 1
};

DisplayState display{};

SpriteRecord* findSprite(Sprite sprite) {
  if (sprite.id == 0 || sprite.id > display.sprites.size()) return nullptr;
  return &display.sprites[sprite.id - 1];
}

TurnableRecord* findTurnableSprite(TurnableSprite sprite) {
  if (sprite.id == 0 || sprite.id > display.turnableSprites.size()) return nullptr;
  return &display.turnableSprites[sprite.id - 1];
}

// The host's repaint: no background erase (it would flash the window's colour over the dial),
// and the last frame presented again.
LRESULT CALLBACK hostWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_ERASEBKGND:
      return 1;
    case WM_PAINT: {
      PAINTSTRUCT paint;
      BeginPaint(window, &paint);
      EndPaint(window, &paint);
      presentAgain();
      return 0;
    }
    default:
      return CallWindowProcA(display.staticWindowProc, window, message, wParam, lParam);
  }
}

bool applyBlendFactors() {
  IDirect3DDevice9* device = display.device;
  return SUCCEEDED(
             device->SetRenderState(D3DRS_SRCBLEND, static_cast<DWORD>(display.blendSource))) &&
         SUCCEEDED(
             device->SetRenderState(D3DRS_DESTBLEND, static_cast<DWORD>(display.blendDestination)));
}

bool applyFiltering(SpriteQuality quality) {
  const DWORD filter = quality == SpriteQuality::Bilinear ? D3DTEXF_LINEAR : D3DTEXF_POINT;
  return SUCCEEDED(display.device->SetSamplerState(0, D3DSAMP_MINFILTER, filter)) &&
         SUCCEEDED(display.device->SetSamplerState(0, D3DSAMP_MAGFILTER, filter));
}

// Alpha blending with the current factors; colour and alpha both texel x vertex.
bool applySpritePassState() {
  IDirect3DDevice9* device = display.device;
  return SUCCEEDED(device->SetRenderState(D3DRS_ALPHABLENDENABLE, TRUE)) && applyBlendFactors() &&
         SUCCEEDED(device->SetTextureStageState(0, D3DTSS_COLOROP, D3DTOP_MODULATE)) &&
         SUCCEEDED(device->SetTextureStageState(0, D3DTSS_COLORARG1, D3DTA_TEXTURE)) &&
         SUCCEEDED(device->SetTextureStageState(0, D3DTSS_COLORARG2, D3DTA_DIFFUSE)) &&
         SUCCEEDED(device->SetTextureStageState(0, D3DTSS_ALPHAOP, D3DTOP_MODULATE)) &&
         SUCCEEDED(device->SetTextureStageState(0, D3DTSS_ALPHAARG1, D3DTA_TEXTURE)) &&
         SUCCEEDED(device->SetTextureStageState(0, D3DTSS_ALPHAARG2, D3DTA_DIFFUSE)) &&
         applyFiltering(display.spriteQuality);
}

// The corners of an unturned w x h quad relative to its centre, turned by the sprite's angle.
void turnCorners(TurnableRecord& sprite) {
  const float halfWidth = static_cast<float>(sprite.width) / 2.0f;
  const float halfHeight = static_cast<float>(sprite.height) / 2.0f;
  const float unturnedX[4] = {-halfWidth, halfWidth, -halfWidth, halfWidth};
  const float unturnedY[4] = {-halfHeight, -halfHeight, halfHeight, halfHeight};
  if (sprite.angle == 0.0f) {
    std::memcpy(sprite.cornerX, unturnedX, sizeof unturnedX);
    std::memcpy(sprite.cornerY, unturnedY, sizeof unturnedY);
  } else {
    const float radians = static_cast<float>(sprite.angle * Pi / 180.0);
    const float cosine = std::cos(radians);
    const float sine = std::sin(radians);
    for (int i = 0; i < 4; ++i) {
      sprite.cornerX[i] = unturnedX[i] * cosine - unturnedY[i] * sine;
      sprite.cornerY[i] = unturnedX[i] * sine + unturnedY[i] * cosine;
    }
  }
  sprite.turnedCornersValid = true;
}

// Resets a lost device once Direct3D reports that it can be reset; otherwise leaves it for
// the next present, so the caller's cycle never waits for the display to come back. The back
// buffer takes the desktop's format as it is now: the device may have been lost to a change
// of the desktop's colour depth.
void recoverLostDevice() {
  const HRESULT level = display.device->TestCooperativeLevel();
  if (level == D3D_OK) {
    display.deviceLost = false;
    return;
  }
  if (level != D3DERR_DEVICENOTRESET) return;
  D3DPRESENT_PARAMETERS parameters;
  if (!presentParametersForReset(display.direct3d, display.presentParameters, parameters)) return;
  D3DPRESENT_PARAMETERS asReset = parameters;  // Reset may write into its copy
  if (SUCCEEDED(display.device->Reset(&asReset))) {
    display.presentParameters = parameters;
    display.deviceLost = false;
  }
}

// Shows the whole back buffer, unscaled, where the host sits: the host covers the window's
// client rectangle from (0, 0) at the back buffer's size exactly, so the frame goes to that
// rectangle of the window. Presenting into the child's own drawable would look the same on Windows,
// but under Wine such presents never reach the screen (Direct3D renders a child window's
// content off screen there), while presents into the top-level window do.
bool presentWholeSurface() {
  const RECT whole = {0, 0, static_cast<LONG>(display.presentParameters.BackBufferWidth),
                      static_cast<LONG>(display.presentParameters.BackBufferHeight)};
  const HRESULT presented =
      display.device->Present(&whole, &whole, GetParent(display.host), nullptr);
  if (presented == D3DERR_DEVICELOST) display.deviceLost = true;
  return SUCCEEDED(presented);
}

std::uint32_t expandToArgb(std::uint32_t value, D3DFORMAT format) {
  switch (format) {
    case D3DFMT_R5G6B5: {
      const std::uint32_t r = (value >> 11) & 31, g = (value >> 5) & 63, b = value & 31;
      return 0xFF000000u | ((r << 3 | r >> 2) << 16) | ((g << 2 | g >> 4) << 8) | (b << 3 | b >> 2);
    }
    case D3DFMT_X1R5G5B5: {
      const std::uint32_t r = (value >> 10) & 31, g = (value >> 5) & 31, b = value & 31;
      return 0xFF000000u | ((r << 3 | r >> 2) << 16) | ((g << 3 | g >> 2) << 8) | (b << 3 | b >> 2);
    }
    case D3DFMT_X8R8G8B8:
      return 0xFF000000u | value;
    default:
      return value;
  }
}

}  // namespace

bool startDisplayLibrary() {
  display.blendSource = BlendFactor::SourceAlpha;
  display.blendDestination = BlendFactor::InverseSourceAlpha;
  if (display.direct3d != nullptr) return true;

  HMODULE library = LoadLibraryA("d3d9.dll");
  if (library == nullptr) return false;
  // GetProcAddress returns a generic function pointer; going through void (*)() keeps GCC's
  // function-type cast check quiet.
  const auto create = reinterpret_cast<Direct3DCreate9Function>(
      reinterpret_cast<void (*)()>(GetProcAddress(library, "Direct3DCreate9")));
  IDirect3D9* direct3d = create != nullptr ? create(Direct3DInterfaceVersion) : nullptr;
  if (direct3d == nullptr) {
    FreeLibrary(library);
    return false;
  }
  UINT modes = 0;
  for (D3DFORMAT format : {D3DFMT_X1R5G5B5, D3DFMT_R5G6B5, D3DFMT_X8R8G8B8}) {
    modes += direct3d->GetAdapterModeCount(D3DADAPTER_DEFAULT, format);
  }
  if (modes == 0) {
    direct3d->Release();
    FreeLibrary(library);
    return false;
  }
  display.d3d9Library = library;
  display.direct3d = direct3d;
  return true;
}

bool openSurface(HWND window, int width, int height) {
  if (display.direct3d == nullptr || display.device != nullptr || window == nullptr || width <= 0 ||
      height <= 0) {
    return false;
  }

  HWND host = CreateWindowExA(0, "STATIC", "", WS_CHILD | WS_VISIBLE, 0, 0, width, height, window,
                              nullptr, GetModuleHandleA(nullptr), nullptr);
  if (host == nullptr) return false;
  display.host = host;
  display.staticWindowProc = reinterpret_cast<WNDPROC>(
      SetWindowLongPtrA(host, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(hostWindowProc)));

  D3DDISPLAYMODE desktop{};
  D3DCAPS9 caps{};
  IDirect3DDevice9* device = nullptr;
  D3DPRESENT_PARAMETERS parameters{};
  bool opened =
      SUCCEEDED(display.direct3d->GetAdapterDisplayMode(D3DADAPTER_DEFAULT, &desktop)) &&
      SUCCEEDED(display.direct3d->GetDeviceCaps(D3DADAPTER_DEFAULT, D3DDEVTYPE_HAL, &caps));
  if (opened) {
    parameters = surfacePresentParameters(host, desktop.Format, static_cast<UINT>(width), static_cast<UINT>(height));
    const DWORD vertexProcessing = (caps.DevCaps & D3DDEVCAPS_HWTRANSFORMANDLIGHT) != 0
                                       ? D3DCREATE_HARDWARE_VERTEXPROCESSING
                                       : D3DCREATE_SOFTWARE_VERTEXPROCESSING;
    D3DPRESENT_PARAMETERS asCreated = parameters;  // CreateDevice may write into its copy
    // FPU_PRESERVE keeps the processor's floating-point settings: the dial's angle rule relies
    // on the default precision and rounding, which Direct3D would otherwise set to single.
    opened = SUCCEEDED(display.direct3d->CreateDevice(D3DADAPTER_DEFAULT, D3DDEVTYPE_HAL, host,
                                                      vertexProcessing | D3DCREATE_FPU_PRESERVE,
                                                      &asCreated, &device));
  }
  if (!opened) {
    display.host = nullptr;
    DestroyWindow(host);
    return false;
  }
  display.device = device;
  display.presentParameters = parameters;
  display.deviceLost = false;
  display.sceneOpen = false;
  display.spritePassOpen = false;
  return true;
}

void closeSurface() {
  if (display.device != nullptr) {
    if (display.sceneOpen) display.device->EndScene();
    // Textures hold references to the device: they go first, so the device's last reference
    // is ours and releasing it ends Direct3D's rendering thread for it now.
    for (SpriteRecord& sprite : display.sprites) sprite.texture->Release();
    display.device->Release();
  }
  display.sprites.clear();
  display.turnableSprites.clear();
  display.device = nullptr;
  display.deviceLost = false;
  display.sceneOpen = false;
  display.spritePassOpen = false;
  if (display.host != nullptr) DestroyWindow(display.host);
  display.host = nullptr;
}

void stopDisplayLibrary() {
  if (display.direct3d == nullptr) return;
  display.direct3d->Release();
  display.direct3d = nullptr;
  // d3d9.dll itself stays loaded until the process ends: unloading it at run time gains
  // nothing, and a later startDisplayLibrary finds it again.
}

void registerPngDecoder() {
  for (int i = 0; i < display.decoderCount; ++i) {
    if (display.decoders[i].decode == decodePng) return;
  }
  if (display.decoderCount == MaxImageDecoders) return;
  display.decoders[display.decoderCount++] = ImageDecoder{isPngSignature, decodePng};
}

Sprite loadSprite(const std::uint8_t* bytes, std::size_t size, std::uint32_t flags) {
  if ((flags & SpriteKeepAlpha) != 0 && (flags & SpriteTurnable) == 0) return Sprite{};
  if (display.device == nullptr || bytes == nullptr) return Sprite{};

  const ImageDecoder* decoder = nullptr;
  for (int i = 0; i < display.decoderCount && decoder == nullptr; ++i) {
    if (display.decoders[i].accepts(bytes, size)) decoder = &display.decoders[i];
  }
  if (decoder == nullptr) return Sprite{};
  const DecodedImage image = decoder->decode(bytes, size);
  if (image.empty()) return Sprite{};

  IDirect3DTexture9* texture = nullptr;
  if (FAILED(display.device->CreateTexture(static_cast<UINT>(image.width),
                                           static_cast<UINT>(image.height), 1, 0, D3DFMT_A8R8G8B8,
                                           D3DPOOL_MANAGED, &texture, nullptr))) {
    return Sprite{};
  }
  D3DLOCKED_RECT locked;
  if (FAILED(texture->LockRect(0, &locked, nullptr, 0))) {
    texture->Release();
    return Sprite{};
  }
  // The image's own alpha only when asked for and present; otherwise a colour key: pure black
  // texels are transparent, all others opaque.
  const bool keepAlpha = (flags & SpriteKeepAlpha) != 0 && image.hasAlpha();
  const int stride = image.bytesPerPixel;
  for (int row = 0; row < image.height; ++row) {
    const std::uint8_t* in =
        image.pixels.data() + static_cast<std::size_t>(row) * image.width * stride;
    std::uint8_t* out = static_cast<std::uint8_t*>(locked.pBits) + row * locked.Pitch;
    for (int column = 0; column < image.width; ++column, in += stride, out += 4) {
      out[0] = in[0];
      out[1] = in[1];
      out[2] = in[2];
      if (keepAlpha) {
        out[3] = in[3];
      } else {
        out[3] = (in[0] | in[1] | in[2]) == 0 ? 0 : 255;
      }
    }
  }
  if (FAILED(texture->UnlockRect(0))) {
    texture->Release();
    return Sprite{};
  }
  display.sprites.push_back(SpriteRecord{texture, image.width, image.height, flags});
  return Sprite{static_cast<std::uint32_t>(display.sprites.size())};
}

TurnableSprite createTurnableSprite(Sprite sprite) {
  const SpriteRecord* record = findSprite(sprite);
  if (record == nullptr || (record->flags & SpriteTurnable) == 0) return TurnableSprite{};
  TurnableRecord turnable{};
  turnable.texture = record->texture;
  turnable.width = record->width;
  turnable.height = record->height;
  display.turnableSprites.push_back(turnable);
  return TurnableSprite{static_cast<std::uint32_t>(display.turnableSprites.size())};
}

void setSpriteQuality(SpriteQuality quality) {
  if (quality != SpriteQuality::Point && quality != SpriteQuality::Bilinear) return;
  display.spriteQuality = quality;
  if (display.spritePassOpen && display.device != nullptr) applyFiltering(quality);
}

void clearScreen(std::uint32_t rgb) {
  if (display.device == nullptr) return;
  const D3DCOLOR colour = D3DCOLOR_XRGB((rgb >> 16) & 0xFF, (rgb >> 8) & 0xFF, rgb & 0xFF);
  display.device->Clear(0, nullptr, D3DCLEAR_TARGET, colour, 1.0f, 0);
}

void beginSpritePass() {
  if (display.device == nullptr) return;
  if (!display.sceneOpen) {
    if (FAILED(display.device->BeginScene())) return;
    display.sceneOpen = true;
  }
  display.spritePassOpen = applySpritePassState();
}

void turnSprite(TurnableSprite sprite, float degrees) {
  TurnableRecord* record = findTurnableSprite(sprite);
  if (record == nullptr) return;
  record->angle = degrees;
  record->turnedCornersValid = false;
}

void setBlendFactors(BlendFactor source, BlendFactor destination) {
  display.blendSource = source;
  display.blendDestination = destination;
  if (display.device != nullptr) applyBlendFactors();
}

void drawSprite(TurnableSprite sprite, std::int32_t x, std::int32_t y, int alpha) {
  TurnableRecord* record = findTurnableSprite(sprite);
  if (record == nullptr || display.device == nullptr) return;
  if (!record->turnedCornersValid) turnCorners(*record);

  // Pixel centres lie on whole coordinates, so corners half a pixel out put texel (i, j)
  // exactly on pixel (x + i, y + j) when the sprite is not turned.
  const float centreX = static_cast<float>(x) + static_cast<float>(record->width) / 2.0f - 0.5f;
  const float centreY = static_cast<float>(y) + static_cast<float>(record->height) / 2.0f - 0.5f;
  const DWORD vertexAlpha = static_cast<DWORD>(alpha < 0 ? 0 : alpha > 255 ? 255 : alpha);
  const D3DCOLOR colour = D3DCOLOR_ARGB(vertexAlpha, 255, 255, 255);
  SpriteVertex corners[4];
  for (int i = 0; i < 4; ++i) {
    SpriteVertex& corner = corners[i];
    corner.x = centreX + record->cornerX[i];
    corner.y = centreY + record->cornerY[i];
    corner.z = 0.0f;
    corner.rhw = 1.0f;
    corner.colour = colour;
    corner.u = CornerU[i];
    corner.v = CornerV[i];
  }
  IDirect3DDevice9* device = display.device;
  if (FAILED(device->SetTexture(0, record->texture)) ||
      FAILED(device->SetFVF(SpriteVertexFormat))) {
    return;
  }
  device->DrawPrimitiveUP(D3DPT_TRIANGLESTRIP, 2, corners, sizeof(SpriteVertex));
}

void endSpritePass() {
  if (display.device == nullptr) return;
  applyFiltering(SpriteQuality::Point);
  display.spritePassOpen = false;
}

void presentFrame() {
  if (display.device == nullptr) return;
  if (display.sceneOpen) {
    display.device->EndScene();
    display.sceneOpen = false;
    display.spritePassOpen = false;
  }
  // A frame drawn while the device was lost went nowhere; after a reset the next frame is
  // drawn in full, so this one is not presented.
  if (display.deviceLost) {
    recoverLostDevice();
    return;
  }
  presentWholeSurface();
}

void presentAgain() {
  if (display.device == nullptr || display.sceneOpen || display.deviceLost) return;
  presentWholeSurface();
}

bool readBackBuffer(std::vector<std::uint32_t>& pixels, int& width, int& height) {
  if (display.device == nullptr) return false;
  IDirect3DSurface9* backBuffer = nullptr;
  if (FAILED(display.device->GetBackBuffer(0, 0, D3DBACKBUFFER_TYPE_MONO, &backBuffer))) {
    return false;
  }
  D3DSURFACE_DESC description;
  D3DLOCKED_RECT locked;
  bool read = SUCCEEDED(backBuffer->GetDesc(&description)) &&
              SUCCEEDED(backBuffer->LockRect(&locked, nullptr, D3DLOCK_READONLY));
  if (read) {
    const D3DFORMAT format = description.Format;
    const bool wide = format == D3DFMT_X8R8G8B8 || format == D3DFMT_A8R8G8B8;
    read = wide || format == D3DFMT_R5G6B5 || format == D3DFMT_X1R5G5B5;
    if (read) {
      width = static_cast<int>(description.Width);
      height = static_cast<int>(description.Height);
      pixels.assign(static_cast<std::size_t>(width) * height, 0);
      for (int row = 0; row < height; ++row) {
        const std::uint8_t* line =
            static_cast<const std::uint8_t*>(locked.pBits) + row * locked.Pitch;
        for (int column = 0; column < width; ++column) {
          std::uint32_t value = 0;
          if (wide) {
            std::memcpy(&value, line + column * 4, 4);
          } else {
            std::uint16_t narrow = 0;
            std::memcpy(&narrow, line + column * 2, 2);
            value = narrow;
          }
          pixels[static_cast<std::size_t>(row) * width + column] = expandToArgb(value, format);
        }
      }
    }
    backBuffer->UnlockRect();
  }
  backBuffer->Release();
  return read;
}

bool readSpriteTexels(Sprite sprite, std::vector<std::uint32_t>& texels, int& width, int& height) {
  const SpriteRecord* record = findSprite(sprite);
  if (record == nullptr) return false;
  D3DLOCKED_RECT locked;
  if (FAILED(record->texture->LockRect(0, &locked, nullptr, D3DLOCK_READONLY))) return false;
  width = record->width;
  height = record->height;
  texels.assign(static_cast<std::size_t>(width) * height, 0);
  for (int row = 0; row < height; ++row) {
    std::memcpy(texels.data() + static_cast<std::size_t>(row) * width,
                static_cast<const std::uint8_t*>(locked.pBits) + row * locked.Pitch,
                static_cast<std::size_t>(width) * 4);
  }
  record->texture->UnlockRect(0);
  return true;
}

HWND surfaceHost() { return display.host; }

IDirect3DDevice9* surfaceDevice() { return display.device; }

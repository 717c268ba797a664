// The presentation parameters of the surface's device; see present_parameters.h.
#include "display/present_parameters.h"

D3DPRESENT_PARAMETERS surfacePresentParameters(HWND host, D3DFORMAT desktopFormat, UINT width, UINT height) {
  D3DPRESENT_PARAMETERS parameters{};
  parameters.BackBufferWidth = width;
  parameters.BackBufferHeight = height;
  parameters.BackBufferFormat = desktopFormat;
  parameters.BackBufferCount = 1;
  parameters.MultiSampleType = D3DMULTISAMPLE_NONE;
  // Direct3D allows the copy effect only with a single back buffer and without multisampling, so
  // the buffer count and the sample type above belong to this choice.
  parameters.SwapEffect = D3DSWAPEFFECT_COPY;
  parameters.hDeviceWindow = host;
  parameters.Windowed = TRUE;
  parameters.EnableAutoDepthStencil = FALSE;
  parameters.Flags = D3DPRESENTFLAG_LOCKABLE_BACKBUFFER;
  parameters.PresentationInterval = D3DPRESENT_INTERVAL_ONE;
  return parameters;
}

bool presentParametersForReset(IDirect3D9* direct3d, const D3DPRESENT_PARAMETERS& current,
                               D3DPRESENT_PARAMETERS& reset) {
  D3DDISPLAYMODE desktop{};
  if (direct3d == nullptr ||
      FAILED(direct3d->GetAdapterDisplayMode(D3DADAPTER_DEFAULT, &desktop))) {
    return false;
  }
  // Written only once the display mode has been read, so a false return leaves the caller's reset
  // untouched. The size, the host window and the rest carry over from current.
  reset = current;
  reset.BackBufferFormat = desktop.Format;
  return true;
}

// The presentation parameters of the surface's Direct3D 9 device, at creation and at a reset.
// Apart from the device so that the choice can be tested without losing a device.
#pragma once

#include <windows.h>

#include <d3d9.h>

// Windowed, one lockable width x height back buffer in the desktop's format, copy swap effect,
// no depth buffer, presented in step with the vertical retrace, into the given host window.
D3DPRESENT_PARAMETERS surfacePresentParameters(HWND host, D3DFORMAT desktopFormat, UINT width, UINT height);

// The parameters for resetting a device that runs with current: the same, with the back buffer
// in the desktop's format as it is now. A colour depth change since the device was made would
// otherwise fail every reset. False when the display mode can't be read now; try again later.
bool presentParametersForReset(IDirect3D9* direct3d, const D3DPRESENT_PARAMETERS& current,
                               D3DPRESENT_PARAMETERS& reset);

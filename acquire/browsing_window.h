// The browsing window: the captionless 640 x 480 frame centred on the screen and the view that fills it.
#pragma once

#include <gui.h>

// Creates and shows the frame with its view; the frame's handle, or null when it cannot be made.
HWND CreateBrowsingWindow();

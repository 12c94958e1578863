// The class library as the modules of this system use it: foundation, text, lists, drawing, windows and
// controls, document/view, dialogs, files and the application object.
#pragma once

#include <mfc/base.h>
#include <mfc/strings.h>
#include <mfc/collections.h>
#include <mfc/gdi.h>
#include <mfc/window.h>
#include <mfc/doc_view.h>
#include <mfc/dialogs.h>
#include <mfc/files.h>
#include <mfc/winapp.h>

// The class library (every part of it comes with afxwin.h).
#pragma once

#include <afxwin.h>

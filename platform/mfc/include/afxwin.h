// The class library's application classes as a module of this system uses them.
#pragma once

#include <mfc/winapp.h>

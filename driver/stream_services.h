// What the stream modules call in their neighbours: the property and notification catalogue's tables, the frame
// buffer manager, the property manager and the notification manager.
#pragma once

#include "camera_properties.h"
#include "event_manager.h"
#include "frame.h"
#include "property_manager.h"

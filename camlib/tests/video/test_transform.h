// What the tests' transform plug-in records, and its two test entries (looked up by name).
#pragma once

#include <cstdint>

#include "transform_plugin.h"

inline constexpr char kTestTransformFile[] = "VideoTestTransform.dll";

struct TestTransformCalls {
  int initialise = 0;
  int transform = 0;
  int terminate = 0;
  char greeting[16] = {};
  TransformDescriptor descriptor = {};
  uint32_t length = 0;
};

typedef void (*TEST_TRANSFORM_GET_PROC)(TestTransformCalls* calls);
// Clears the record; "Initialise" answers `answer` from then on.
typedef void (*TEST_TRANSFORM_RESET_PROC)(uint32_t answer);

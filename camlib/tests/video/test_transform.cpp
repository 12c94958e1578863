// A frame transform plug-in for the tests: it answers the library's greeting (or another value, when a test asks
// for it), records every call, and marks each frame it is given by inverting the frame's first three bytes.
#include "transform_plugin.h"
#include "test_transform.h"

#include <cstring>

namespace {

TestTransformCalls gCalls;
uint32_t gAnswer = kTransformAnswer;

}  // namespace

extern "C" {

__attribute__((visibility("default"))) uint32_t TRANSFORM_API Initialise(const char* text) {
  ++gCalls.initialise;
  std::strncpy(gCalls.greeting, text != nullptr ? text : "", sizeof gCalls.greeting - 1);
  return gAnswer;
}

__attribute__((visibility("default"))) void TRANSFORM_API Transform(const TransformDescriptor* descriptor,
                                                                    uint32_t length, uint8_t* buffer) {
  ++gCalls.transform;
  gCalls.descriptor = *descriptor;
  gCalls.length = length;
  for (uint32_t i = 0; i < 3 && i < length; ++i) buffer[i] = static_cast<uint8_t>(~buffer[i]);
}

__attribute__((visibility("default"))) void TRANSFORM_API Terminate() { ++gCalls.terminate; }

__attribute__((visibility("default"))) void TestTransform_Get(TestTransformCalls* calls) { *calls = gCalls; }

__attribute__((visibility("default"))) void TestTransform_Reset(uint32_t answer) {
  gCalls = TestTransformCalls{};
  gAnswer = answer;
}

}  // extern "C"

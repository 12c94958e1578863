// The contract between the camera library and a frame transform plug-in (a module named by the machine's
// "Transform DLL" value): its three entries, the text the library hands to "Initialise" and the answer that tells
// the library the plug-in is one written for it.
#pragma once

#include <cstdint>

#define TRANSFORM_API __attribute__((stdcall))

// "Initialise" is called with this text; a plug-in for this library answers kTransformAnswer.
inline constexpr char kTransformGreeting[] = "QDCVFW";
inline constexpr uint32_t kTransformAnswer = 'X' | ('F' << 8) | ('R' << 16) | (uint32_t{'M'} << 24);  // "XFRM"
static_assert(sizeof(kTransformGreeting) == 7);

inline constexpr char kTransformInitialiseName[] = "Initialise";
inline constexpr char kTransformTransformName[] = "Transform";
inline constexpr char kTransformTerminateName[] = "Terminate";

// What the frame is: handed to "Transform" with the finished output frame.
struct TransformDescriptor {
  uint32_t compression;  // 0 for uncompressed RGB, else the four-character code
  uint32_t bitCount;
  uint32_t width;
  uint32_t height;
};
static_assert(sizeof(TransformDescriptor) == 16);

typedef uint32_t(TRANSFORM_API* TRANSFORM_INITIALISE_PROC)(const char* text);
typedef void(TRANSFORM_API* TRANSFORM_TRANSFORM_PROC)(const TransformDescriptor* descriptor, uint32_t length,
                                                      uint8_t* buffer);
typedef void(TRANSFORM_API* TRANSFORM_TERMINATE_PROC)();

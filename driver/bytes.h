// Fields in byte buffers: little-endian ones (PTP containers and datasets, clip files, request buffers) and
// big-endian ones (the camera's command data and records), unaligned, and the lesser of two byte counts. Any level.
#pragma once

#include <ntkernel.h>

inline USHORT GetLe16(const UCHAR* p) {
  return static_cast<USHORT>(p[0] | (p[1] << 8));
}
inline ULONG GetLe32(const UCHAR* p) {
  return ULONG(p[0]) | (ULONG(p[1]) << 8) | (ULONG(p[2]) << 16) | (ULONG(p[3]) << 24);
}
inline void PutLe16(PUCHAR p, USHORT v) {
  p[0] = static_cast<UCHAR>(v);
  p[1] = static_cast<UCHAR>(v >> 8);
}
inline void PutLe32(PUCHAR p, ULONG v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<UCHAR>(v >> (8 * i));
}

inline USHORT GetBe16(const UCHAR* p) {
  return static_cast<USHORT>((p[0] << 8) | p[1]);
}
inline ULONG GetBe32(const UCHAR* p) {
  return (ULONG(p[0]) << 24) | (ULONG(p[1]) << 16) | (ULONG(p[2]) << 8) | ULONG(p[3]);
}
inline void PutBe32(PUCHAR p, ULONG v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<UCHAR>(v >> (24 - 8 * i));
}

// A field of a record that arrived big-endian, read as the number it holds (the host is little-endian).
inline USHORT SwapU16(USHORT v) {
  return static_cast<USHORT>((v << 8) | (v >> 8));
}
inline ULONG SwapU32(ULONG v) {
  return ((v & 0xFF) << 24) | ((v & 0xFF00) << 8) | ((v >> 8) & 0xFF00) | (v >> 24);
}

inline ULONG MinUlong(ULONG a, ULONG b) {
  return a < b ? a : b;
}

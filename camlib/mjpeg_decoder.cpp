// MJPEG decoding for the video path: the decoded outputs of an MJPEG range, the camera format of an output format,
// and the decoder of a frame path over the outside decoding library's parameter block. User mode.
#include "mjpeg_decoder.h"

#include <picn20.h>

#include <cstring>

#include "formats.h"
#include "services.h"

namespace {

void PutU32(uint8_t* block, uint32_t offset, uint32_t value) { std::memcpy(block + offset, &value, sizeof value); }

uint32_t GetU32(const uint8_t* block, uint32_t offset) {
  uint32_t value;
  std::memcpy(&value, block + offset, sizeof value);
  return value;
}

// The status a phase left with its error answer. A library that reports an error must not read as success, so
// a status of 0 becomes the block error.
int32_t ErrorStatus(const uint8_t* block) {
  const int32_t status = static_cast<int32_t>(GetU32(block, PICN20_AT_STATUS));
  return status != 0 ? status : PICN20_STATUS_BAD_BLOCK;
}

uint32_t AddressOf(const void* p) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)); }

bool IsYuv(uint32_t compression) { return compression == kFourccUyvy || compression == kFourccYuy2; }

// One decoded output of a 24-bit MJPEG format: compression, bit count, and whether it needs 24 bits in the range.
struct DecodedOutput {
  uint32_t compression;
  uint8_t bitCount;
};
constexpr DecodedOutput kDecodedOutputs[] = {
    {kCompressionRgb, 24},
    {kCompressionRgb, 16},
    {kFourccUyvy, 16},
    {kFourccYuy2, 16},
};

}  // namespace

int MjpgDec_EnumOutputFormat(const FormatRangeRecord* range, FormatRangeRecord* out, uint32_t n) {
  const VideoFormatRecord& source = range->DefaultFormat;
  if (source.Compression != kFourccMjpg || source.BitCount != 24 || n >= std::size(kDecodedOutputs)) return 0;
  *out = *range;
  const DecodedOutput& decoded = kDecodedOutputs[n];
  out->DefaultFormat.Compression = decoded.compression;
  out->DefaultFormat.BitCount = decoded.bitCount;
  out->DefaultFormat.ImageSize =
      Format_ImageSize(decoded.compression, decoded.bitCount, source.Width, source.Height);
  return 1;
}

int MjpgDec_StreamFormat(const VideoFormatRecord* output, VideoFormatRecord* camera) {
  const bool rgb = output->Compression == kCompressionRgb && (output->BitCount == 16 || output->BitCount == 24);
  if (!rgb && !IsYuv(output->Compression)) return 0;
  *camera = *output;
  camera->Compression = kFourccMjpg;
  camera->BitCount = 24;
  camera->ImageSize = Format_ImageSize(kFourccMjpg, 24, output->Width, output->Height);
  return 1;
}

int MjpgDec_Open(MjpgDecoder* decoder, const VideoFormatRecord* decoded, const VideoFormatRecord* camera) {
  *decoder = MjpgDecoder{};
  if (camera->Compression == decoded->Compression && camera->BitCount == decoded->BitCount) {
    decoder->passthrough = 1;
    return 1;
  }
  decoder->expectedSize = decoded->ImageSize;
  decoder->outputBitCount = decoded->BitCount;
  decoder->outputCompression = decoded->Compression;
  decoder->library = MjpgDec_LoadLibrary(decoder);
  if (decoder->library == nullptr) {
    LogErrorBits(LOG_ERROR_DECODER_LOAD);
    return 0;
  }
  return 1;
}

int MjpgDec_Decode(MjpgDecoder* decoder, uint32_t length, const uint8_t* frame, uint32_t capacity,
                   uint8_t* output) {
  if (decoder->passthrough) {
    if (capacity < length) {
      LogErrorBits(LOG_ERROR_FRAME_SIZE);
      return 0;
    }
    std::memcpy(output, frame, length);
    return 1;
  }
  if (capacity != decoder->expectedSize) {
    LogErrorBits(LOG_ERROR_FRAME_SIZE);
    return 0;
  }
  if (MjpgDec_RunLibrary(&frame, &length, &output, &capacity, decoder) != 0) {
    LogErrorBits(LOG_ERROR_FRAME_DECODE);
    return 0;
  }
  return 1;
}

void MjpgDec_Close(MjpgDecoder* decoder) {
  if (!decoder->passthrough && decoder->library != nullptr) MjpgDec_FreeLibrary(decoder->library);
  *decoder = MjpgDecoder{};
}

HMODULE MjpgDec_LoadLibrary(MjpgDecoder* decoder) {
  HMODULE module = LoadLibraryBesideUs(kDecoderLibraryName);
  if (module == nullptr) return nullptr;
  decoder->pegasus = GetProcAddress(module, "Pegasus");
  decoder->pegasusQuery = GetProcAddress(module, "PegasusQuery");
  if (decoder->pegasus == nullptr || decoder->pegasusQuery == nullptr) {
    // A library without its entries cannot decode: treat it as missing.
    decoder->pegasus = decoder->pegasusQuery = nullptr;
    FreeLibrary(module);
    return nullptr;
  }
  return module;
}

void MjpgDec_FreeLibrary(HMODULE module) {
  if (module != nullptr) FreeLibrary(module);
}

int32_t MjpgDec_RunLibrary(const uint8_t** frame, uint32_t* length, uint8_t** output, uint32_t* capacity,
                           MjpgDecoder* decoder) {
  auto query = reinterpret_cast<PICN20_QUERY_PROC>(decoder->pegasusQuery);
  auto phase = reinterpret_cast<PICN20_PHASE_PROC>(decoder->pegasus);
  if (query == nullptr || phase == nullptr) return MJPG_QUERY_REFUSED;

  uint8_t block[PICN20_BLOCK_SIZE] = {};
  const uint32_t frameStart = AddressOf(*frame);
  const uint32_t frameEnd = AddressOf(*frame + *length);
  PutU32(block, PICN20_AT_BLOCK_SIZE, PICN20_BLOCK_SIZE);
  block[PICN20_AT_HEADER_0] = 20;
  block[PICN20_AT_HEADER_1] = 1;
  PutU32(block, PICN20_AT_FRAME_START, frameStart);
  PutU32(block, PICN20_AT_FRAME_START_2, frameStart);
  PutU32(block, PICN20_AT_FRAME_END, frameEnd);
  PutU32(block, PICN20_AT_FRAME_END_2, frameEnd);
  PutU32(block, PICN20_AT_ONE, 1);
  PutU32(block, PICN20_AT_QUERY_MARK, PICN20_QUERY_MARK);
  if (query(block) != PICN20_QUERY_OK) return MJPG_QUERY_REFUSED;

  const bool yuv = IsYuv(decoder->outputCompression);
  PutU32(block, PICN20_AT_OPERATION, PICN20_OPERATION_DECODE);
  PutU32(block, PICN20_AT_OUTPUT_CLASS, yuv ? PICN20_CLASS_YUV : PICN20_CLASS_RGB);
  PutU32(block, PICN20_AT_OUTPUT_BITS, decoder->outputBitCount);
  if (yuv) PutU32(block, PICN20_AT_OUTPUT_FOURCC, decoder->outputCompression);
  if (phase(block, PICN20_PHASE_SET_UP) == PICN20_ERROR) return ErrorStatus(block);

  const uint32_t outputStart = AddressOf(*output);
  const uint32_t outputEnd = AddressOf(*output + *capacity);
  PutU32(block, PICN20_AT_OUTPUT_START, outputStart);
  PutU32(block, PICN20_AT_OUTPUT_END, outputEnd);
  PutU32(block, PICN20_AT_OUTPUT_END_2, outputEnd);
  PutU32(block, PICN20_AT_OUTPUT_END_3, outputEnd);
  PutU32(block, PICN20_AT_OUTPUT_KIND, yuv ? PICN20_KIND_YUV : PICN20_KIND_RGB);
  if (phase(block, PICN20_PHASE_DECODE) == PICN20_ERROR) return ErrorStatus(block);

  if (phase(block, PICN20_PHASE_FINISH) == PICN20_ERROR) return ErrorStatus(block);
  return 0;
}

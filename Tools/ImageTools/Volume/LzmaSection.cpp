#include "Volume/LzmaSection.h"

#include <cstring>
#include <string>

#include <lzma.h>

#include "Image/PeFile.h"

namespace {
constexpr size_t kHeaderSize = 13, kSizeField = 5;
// Dense enough to keep a platform's main volume within its flash, quick
// enough for a test to repack ten megabytes in seconds.
constexpr uint32_t kPreset = 6;
// A damaged header may ask for a dictionary of gigabytes: refused beyond this.
constexpr uint64_t kDecoderMemoryLimit = 2 * LzmaSection::kMaxUnpackedSize;

// Frees the coder's state however the coding ends.
struct Stream {
  lzma_stream S = LZMA_STREAM_INIT;
  Stream() = default;
  Stream(const Stream &) = delete;
  Stream &operator=(const Stream &) = delete;
  ~Stream() { lzma_end(&S); }
};

std::string CodeText(lzma_ret Code) {
  switch (Code) {
  case LZMA_MEM_ERROR: return "out of memory";
  case LZMA_MEMLIMIT_ERROR: return "needs more memory than allowed";
  case LZMA_FORMAT_ERROR: return "bad header";
  case LZMA_OPTIONS_ERROR: return "unsupported properties";
  case LZMA_DATA_ERROR: return "corrupt data";
  case LZMA_BUF_ERROR: return "truncated data";
  default: return "liblzma error " + std::to_string(int(Code));
  }
}
} // namespace

std::vector<uint8_t> LzmaSection::Unpack(std::span<const uint8_t> Packed) {
  if (Packed.size() < kHeaderSize)
    throw ImageError("LZMA data: " + std::to_string(Packed.size()) + " bytes, too few for its header");
  uint64_t Size;
  std::memcpy(&Size, Packed.data() + kSizeField, sizeof Size);
  if (Size > kMaxUnpackedSize)
    throw ImageError("LZMA data: an unpacked size of " + std::to_string(Size) + " bytes is out of range");
  Stream Coder;
  if (lzma_ret Code = lzma_alone_decoder(&Coder.S, kDecoderMemoryLimit); Code != LZMA_OK)
    throw ImageError("LZMA data: " + CodeText(Code));
  std::vector<uint8_t> Out(Size);
  Coder.S.next_in = Packed.data();
  Coder.S.avail_in = Packed.size();
  Coder.S.next_out = Out.data();
  Coder.S.avail_out = Out.size();
  lzma_ret Code = lzma_code(&Coder.S, LZMA_FINISH);
  if (Code != LZMA_STREAM_END) throw ImageError("LZMA data: " + CodeText(Code));
  if (Coder.S.total_out != Size)
    throw ImageError("LZMA data: " + std::to_string(Coder.S.total_out) + " bytes unpacked, the header says " +
                     std::to_string(Size));
  return Out;
}

std::vector<uint8_t> LzmaSection::Pack(std::span<const uint8_t> Data) {
  lzma_options_lzma Options;
  if (lzma_lzma_preset(&Options, kPreset)) throw ImageError("LZMA: preset " + std::to_string(kPreset) + " unknown");
  Stream Coder;
  if (lzma_ret Code = lzma_alone_encoder(&Coder.S, &Options); Code != LZMA_OK)
    throw ImageError("LZMA packing: " + CodeText(Code));
  std::vector<uint8_t> Out(lzma_stream_buffer_bound(Data.size()) + kHeaderSize);
  Coder.S.next_in = Data.data();
  Coder.S.avail_in = Data.size();
  Coder.S.next_out = Out.data();
  Coder.S.avail_out = Out.size();
  if (lzma_ret Code = lzma_code(&Coder.S, LZMA_FINISH); Code != LZMA_STREAM_END)
    throw ImageError("LZMA packing: " + CodeText(Code));
  Out.resize(Coder.S.total_out);
  // The encoder streams and leaves the size unknown; firmware decoders read it.
  uint64_t Size = Data.size();
  std::memcpy(Out.data() + kSizeField, &Size, sizeof Size);
  return Out;
}

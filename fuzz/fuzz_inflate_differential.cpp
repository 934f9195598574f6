// Differential fuzz target: the ZIP reader's two raw deflate decoders, zlib's
// inflate and ISA-L's isal_inflate (patch 0016), over the same bytes in the
// same input and output chunks, as the reader drives them: each call gets
// what the read-ahead has (up to the input chunk) and a fresh output buffer;
// the output of a call that fails is never handed out. The two must hand out
// the same bytes, end with the same answer (Z_STREAM_END, or the same error
// code, which the reader's message carries) and, for a stream that ends,
// have read the same number of bytes, since what follows the stream (a data
// descriptor, the next entry) is read from there. For a stream both refuse,
// the bytes handed out before the error agree as far as both go (their
// lengths may differ, below). Any other disagreement traps.
//
// zip_isal_inflate below is the patch's function of that name, over the same
// z_stream fields the reader keeps; keep the two alike. Where ISA-L refuses
// a stream, the reader has zlib decode the entry again (below): zlib's
// verdict and message are then the reader's, and a stream ISA-L takes and
// zlib refuses traps.
//
// Input: byte 0 picks the input chunk, byte 1 the output chunk, the rest is
// the deflate stream.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <isa-l/igzip_lib.h>
#include <zlib.h>

namespace {

constexpr size_t kInputChunks[] = {1, 2, 3, 5, 8, 13, 64, 255, 1024, 65536};
constexpr size_t kOutputChunks[] = {1, 7, 258, 259, 4096, 65536, 262144};
// The output handed out per input, at most: enough to cover every block
// type many times over, small enough for thousands of inputs a second.
constexpr size_t kOutputBudget = 1 << 20;

struct Outcome {
  std::vector<uint8_t> handed;  // the bytes of every call that succeeded
  int last = Z_OK;              // Z_STREAM_END, an error, or Z_OK (budget spent)
  size_t consumed = 0;          // input bytes read up to the end or the error
};

int zip_isal_inflate(z_stream *stream, inflate_state *s) {
  uint32_t avail_in = stream->avail_in;
  uint32_t avail_out = stream->avail_out;
  s->next_in = stream->next_in;
  s->avail_in = avail_in;
  s->next_out = stream->next_out;
  s->avail_out = avail_out;
  int r = isal_inflate(s);
  if (r < 0 || r == ISAL_NEED_DICT || s->avail_in > avail_in || s->avail_out > avail_out)
    return Z_DATA_ERROR;
  // Whole bytes taken into the bit buffer ahead of what was decoded go back
  // to the input, as zlib takes no byte it does not need yet: at the end of
  // the stream, and after a call that wrote (so that every call still moves
  // on), never when the bits taken are all the call did, nor while a block
  // header waits for more input (its bytes so far are kept apart, after
  // the bits taken).
  if (s->read_in_length >= 8 && s->tmp_in_size == 0 &&
      (s->block_state == ISAL_BLOCK_FINISH || s->avail_out < avail_out)) {
    uint32_t back = static_cast<uint32_t>(s->read_in_length) / 8;
    uint32_t taken = avail_in - s->avail_in;
    if (back > taken) back = taken;
    s->next_in -= back;
    s->avail_in += back;
    s->read_in_length -= static_cast<int32_t>(back * 8);
    if (s->read_in_length < 64) s->read_in &= (uint64_t{1} << s->read_in_length) - 1;
  }
  stream->next_in = s->next_in;
  stream->avail_in = s->avail_in;
  stream->next_out = s->next_out;
  stream->avail_out = s->avail_out;
  stream->total_in = avail_in - s->avail_in;
  stream->total_out = avail_out - s->avail_out;
  if (s->block_state == ISAL_BLOCK_FINISH) return Z_STREAM_END;
  if (stream->total_in == 0 && stream->total_out == 0) return Z_BUF_ERROR;
  return Z_OK;
}

// Drives one decoder as zip_read_data_deflate does: input from the current
// position, at most `in_chunk` bytes; a fresh `out_chunk` buffer each call.
// With ISA-L, a refusal has zlib decode the stream again from its first
// byte, dropping the `skip` bytes already handed out (as
// zip_deflate_again_with_zlib does).
Outcome decode(bool isal, const uint8_t *data, size_t size, size_t in_chunk, size_t out_chunk,
               std::vector<uint8_t> &buffer, inflate_state *state, size_t skip = 0) {
  Outcome outcome;
  z_stream stream;
  std::memset(&stream, 0, sizeof(stream));
  if (inflateInit2(&stream, -15) != Z_OK) std::abort();
  if (isal) {
    isal_inflate_init(state);
    state->crc_flag = ISAL_DEFLATE;
    state->hist_bits = 15;
  }
  size_t position = 0;
  const size_t handed_before = skip;
  while (handed_before + outcome.handed.size() < kOutputBudget) {
    size_t avail = size - position < in_chunk ? size - position : in_chunk;
    stream.next_in = const_cast<Bytef *>(data + position);
    stream.avail_in = static_cast<uInt>(avail);
    stream.total_in = 0;
    stream.next_out = buffer.data();
    stream.avail_out = static_cast<uInt>(out_chunk);
    stream.total_out = 0;
    int r = isal ? zip_isal_inflate(&stream, state) : inflate(&stream, 0);
    if (r != Z_OK && r != Z_STREAM_END) {
      if (isal) {
        inflateEnd(&stream);
        Outcome again = decode(false, data, size, in_chunk, out_chunk, buffer, state,
                               outcome.handed.size());
        outcome.handed.insert(outcome.handed.end(), again.handed.begin(), again.handed.end());
        outcome.last = again.last;
        outcome.consumed = again.consumed;
        return outcome;
      }
      outcome.last = r;
      break;
    }
    if (stream.total_in > avail || stream.total_out > out_chunk) std::abort();
    position += stream.total_in;
    size_t drop = skip < stream.total_out ? skip : stream.total_out;
    skip -= drop;
    outcome.handed.insert(outcome.handed.end(), buffer.data() + drop,
                          buffer.data() + stream.total_out);
    if (r == Z_STREAM_END) {
      outcome.last = r;
      break;
    }
  }
  outcome.consumed = position;
  inflateEnd(&stream);
  return outcome;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 2) return 0;
  size_t in_chunk = kInputChunks[data[0] % (sizeof(kInputChunks) / sizeof(kInputChunks[0]))];
  size_t out_chunk = kOutputChunks[data[1] % (sizeof(kOutputChunks) / sizeof(kOutputChunks[0]))];
  data += 2;
  size -= 2;

  static std::vector<uint8_t> buffer(262144);
  static inflate_state *state = static_cast<inflate_state *>(std::malloc(sizeof(inflate_state)));
  if (state == nullptr) std::abort();

  Outcome zlib = decode(false, data, size, in_chunk, out_chunk, buffer, state);
  Outcome isal = decode(true, data, size, in_chunk, out_chunk, buffer, state);
  // The same answer: a stream both take, or the same error (a stream ISA-L
  // took and zlib did not would be handed out by no other reader).
  if (zlib.last != isal.last) __builtin_trap();
  if (zlib.last == Z_STREAM_END) {
    // A stream both take: the same bytes, and it ends where zlib says.
    if (zlib.handed != isal.handed) __builtin_trap();
    if (zlib.consumed != isal.consumed) __builtin_trap();
  } else if (zlib.last == Z_OK) {
    // Both spent the output budget on the same bytes (each call's output
    // may end elsewhere, so the last call may go past it by more or less).
    if (zlib.handed.size() < kOutputBudget || isal.handed.size() < kOutputBudget ||
        std::memcmp(zlib.handed.data(), isal.handed.data(), kOutputBudget) != 0)
      __builtin_trap();
  } else {
    // A stream both refuse: what each handed out before the error is the
    // same bytes as far as both go. ISA-L may stop a few symbols short at
    // the end of a cut stream (it decodes up to three literals a lookup),
    // and, decoding up to 64 KiB ahead of the output it hands out, may meet
    // a fault one call earlier than zlib; neither hands out a byte the
    // other would not.
    size_t common = zlib.handed.size() < isal.handed.size() ? zlib.handed.size() : isal.handed.size();
    if (common > 0 && std::memcmp(zlib.handed.data(), isal.handed.data(), common) != 0)
      __builtin_trap();
  }
  return 0;
}

// The bit writer of compressed data files: random sequences of values of
// 0 to 64 bits, alignments and buffer flushes through buffers of several
// sizes, against a model that keeps every bit in a std::vector<bool>, and
// read back by the engine's bit reader; the sinks (callback, descriptor,
// none), refused values and failed writes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "engine/nisam.h"
#include "engine/pack_bits.h"
#include "runtime/wz_sys.h"
#include "tests/support/test_support.h"

namespace {

// The model: the bits in order; alignment pads with zeros to a byte.
struct BitModel {
  std::vector<bool> bits;
  void put(uint64_t value, uint32_t count) {
    for (uint32_t i = count; i-- > 0;) bits.push_back(value >> i & 1);
  }
  void align() {
    while (bits.size() % 8) bits.push_back(false);
  }
  std::string bytes() const {
    std::string out(bits.size() / 8, '\0');
    for (size_t i = 0; i < out.size() * 8; i++)
      if (bits[i]) out[i / 8] = static_cast<char>(out[i / 8] | 0x80 >> (i % 8));
    return out;
  }
};

// A sink that appends to a string, or fails when asked to.
struct Collected {
  std::string bytes;
  int writes = 0;
  bool fail = false;
};
int collect(void* context, const uchar* bytes, size_t length) {
  auto* c = static_cast<Collected*>(context);
  c->writes++;
  if (c->fail) return 1;
  c->bytes.append(reinterpret_cast<const char*>(bytes), length);
  return 0;
}

// A writer over its own buffer of `size` bytes whose sink collects.
struct CollectingWriter {
  explicit CollectingWriter(size_t size, uint64_t file_pos = 0) : buffer(size) {
    isam_bit_writer_init(&w, buffer.data(), size, file_pos);
    w.sink = collect;
    w.context = &out;
  }
  std::vector<uchar> buffer;
  isam_bit_writer w;
  Collected out;
};

TEST(BitWriter, RandomSequencesAsTheModelPacksThem) {
  for (size_t size : {5, 8, 13, 64, 65528}) {
    for (uint32_t seed = 1; seed <= 20; seed++) {
      SCOPED_TRACE(testing::Message() << "buffer " << size << ", seed " << seed);
      std::mt19937_64 gen(seed);
      CollectingWriter writer(size, 32);
      isam_bit_writer& w = writer.w;
      BitModel model;
      for (int op = 0; op < 3000; op++) {
        const uint32_t pick = gen() % 100;
        if (pick < 3) {
          isam_bit_writer_align(&w);
          model.align();
          EXPECT_EQ(isam_bit_writer_tell(&w), 32 + model.bits.size() / 8);
        } else if (pick < 6) {
          isam_bit_writer_flush(&w, gen() % 20);
        } else if (pick < 20) {
          uint32_t count = gen() % 65;
          uint64_t value = count == 64 ? gen() : gen() & ((uint64_t{1} << count) - 1);
          isam_bit_writer_put64(&w, value, count);
          model.put(value, count);
        } else {
          uint32_t count = gen() % 33;
          uint32_t value = static_cast<uint32_t>(gen()) & mask[count];
          isam_bit_writer_put(&w, value, count);
          model.put(value, count);
        }
        ASSERT_LE(w.pos, writer.buffer.data() + size);
      }
      isam_bit_writer_align(&w);
      model.align();
      EXPECT_EQ(isam_bit_writer_flush(&w, ISAM_BITS_FLUSH_ALL), 0);
      EXPECT_EQ(writer.out.bytes, model.bytes());
      EXPECT_EQ(w.file_pos, 32 + writer.out.bytes.size());
      EXPECT_EQ(w.error, 0);
    }
  }
}

TEST(BitWriter, TheBitReaderReadsBackWhatWasWritten) {
  std::mt19937 gen(7);
  std::vector<std::pair<uint32_t, uint32_t>> written;
  CollectingWriter writer(64);
  isam_bit_writer& w = writer.w;
  const std::string& out = writer.out.bytes;
  for (int i = 0; i < 5000; i++) {
    uint32_t count = 1 + gen() % 32;
    uint32_t value = gen() & mask[count];
    isam_bit_writer_put(&w, value, count);
    written.emplace_back(value, count);
  }
  isam_bit_writer_align(&w);
  isam_bit_writer_flush(&w, ISAM_BITS_FLUSH_ALL);
  unpack_bit_buffer bits;
  init_bit_buffer(&bits, reinterpret_cast<const uchar*>(out.data()), out.size());
  for (const auto& [value, count] : written) ASSERT_EQ(get_bits(&bits, count), value);
  EXPECT_EQ(bits.error, 0);
}

// A long code goes in two pieces: its high bits first.
TEST(BitWriter, CodesLongerThan32Bits) {
  CollectingWriter writer(16);
  isam_bit_writer& w = writer.w;
  isam_bit_writer_put(&w, 1, 1);
  isam_bit_writer_put64(&w, 0x1FFFFFFFFULL, 33);  // 33 ones
  isam_bit_writer_put64(&w, 0x123456789ABCDEF0ULL, 64);
  isam_bit_writer_align(&w);
  isam_bit_writer_flush(&w, ISAM_BITS_FLUSH_ALL);
  // 34 ones, then the 64-bit value shifted right by 2 bits in the bytes,
  // then its last 2 bits padded with 6 zeros.
  EXPECT_EQ(wz_test::hex(writer.out.bytes), "ffffffffc48d159e26af37bc00");
  EXPECT_EQ(w.error, 0);
}

TEST(BitWriter, SinksOfEveryKind) {
  std::mt19937 gen(3);
  BitModel model;
  std::vector<std::pair<uint32_t, uint32_t>> values;
  for (int i = 0; i < 2000; i++) {
    uint32_t count = gen() % 33;
    values.emplace_back(gen() & mask[count], count);
    model.put(values.back().first, count);
  }
  model.align();
  wz_test::TempDir dir;
  const std::string file = dir.file("bits");
  for (int kind = 0; kind < 2; kind++) {
    SCOPED_TRACE(kind ? "a dry run" : "a descriptor");
    int fd = kind ? -1 : open(file.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
    std::vector<uchar> buffer(40);
    isam_bit_writer w;
    isam_bit_writer_init(&w, buffer.data(), buffer.size(), 100);
    w.fd = fd;
    for (const auto& [value, count] : values) isam_bit_writer_put(&w, value, count);
    isam_bit_writer_align(&w);
    EXPECT_EQ(isam_bit_writer_flush(&w, ISAM_BITS_FLUSH_ALL), 0);
    EXPECT_EQ(w.file_pos, 100 + model.bits.size() / 8);
    if (fd >= 0) close(fd);
  }
  EXPECT_EQ(wz_test::read_file(file), model.bytes());
}

// A flush with room to spare writes nothing; the room is counted signed,
// so that an alignment that took pos past end writes the buffer out.
TEST(BitWriter, FlushWritesOnlyWhenTheRoomIsShort) {
  CollectingWriter writer(20);  // end is 16 bytes in
  isam_bit_writer& w = writer.w;
  const Collected& out = writer.out;
  const uchar* buffer = writer.buffer.data();
  isam_bit_writer_put(&w, 0xAABBCCDD, 32);
  isam_bit_writer_put(&w, 1, 1);  // stores the word
  EXPECT_EQ(w.pos, buffer + 4);
  isam_bit_writer_flush(&w, 11);  // 12 bytes left
  EXPECT_EQ(out.writes, 0);
  isam_bit_writer_flush(&w, 12);
  EXPECT_EQ(out.writes, 1);
  EXPECT_EQ(wz_test::hex(out.bytes), "aabbccdd");
  EXPECT_EQ(w.pos, buffer);
  EXPECT_EQ(w.file_pos, 4u);

  // The waiting bit as a byte, four words of which the last waits, and
  // its alignment: pos is then a byte past end.
  isam_bit_writer_align(&w);
  for (uint32_t v : {0x11111111u, 0x22222222u, 0x33333333u, 0x44444444u})
    isam_bit_writer_put(&w, v, 32);
  EXPECT_EQ(w.pos, buffer + 13);
  isam_bit_writer_align(&w);
  EXPECT_EQ(w.pos, w.end + 1);
  EXPECT_EQ(out.writes, 1);
  isam_bit_writer_flush(&w, 0);
  EXPECT_EQ(out.writes, 2);
  EXPECT_EQ(wz_test::hex(out.bytes), "aabbccdd" "80" "11111111" "22222222" "33333333" "44444444");
  EXPECT_EQ(isam_bit_writer_tell(&w), 21u);
}

TEST(BitWriter, RefusedValuesAndFailedWritesAreNoted) {
  CollectingWriter writer(8);
  isam_bit_writer& w = writer.w;
  Collected& out = writer.out;
  // A value wider than its count keeps its low bits only: the bits before
  // it are not spoiled.
  isam_bit_writer_put(&w, 0, 4);
  isam_bit_writer_put(&w, 0x1F, 4);
  isam_bit_writer_put64(&w, 0x3, 1);
  isam_bit_writer_put(&w, 5, 0);
  EXPECT_EQ(w.error, ISAM_BITS_TOO_WIDE);
  isam_bit_writer_align(&w);
  isam_bit_writer_flush(&w, ISAM_BITS_FLUSH_ALL);
  EXPECT_EQ(wz_test::hex(out.bytes), "0f80");

  // A sink that fails: noted, and kept through later flushes.
  CollectingWriter failing(8);
  failing.out.fail = true;
  isam_bit_writer& f = failing.w;
  isam_bit_writer_put(&f, 0xDEADBEEF, 32);
  isam_bit_writer_put(&f, 1, 1);
  EXPECT_EQ(isam_bit_writer_flush(&f, ISAM_BITS_FLUSH_ALL), ISAM_BITS_WRITE_FAILED);
  failing.out.fail = false;
  isam_bit_writer_put(&f, 0xDEADBEEF, 32);
  EXPECT_EQ(isam_bit_writer_flush(&f, ISAM_BITS_FLUSH_ALL), ISAM_BITS_WRITE_FAILED);

  // A descriptor that cannot be written.
  wz_test::TempDir dir;
  const std::string file = dir.file("read_only");
  wz_test::write_file(file, "");
  int fd = open(file.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  std::vector<uchar> buffer(8);
  isam_bit_writer_init(&w, buffer.data(), buffer.size(), 0);
  w.fd = fd;
  isam_bit_writer_put(&w, 0xDEADBEEF, 32);
  isam_bit_writer_align(&w);
  EXPECT_EQ(isam_bit_writer_flush(&w, ISAM_BITS_FLUSH_ALL), ISAM_BITS_WRITE_FAILED);
  close(fd);
}

}  // namespace

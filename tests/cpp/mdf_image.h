#ifndef VELQUIN_TESTS_MDF_IMAGE_H
#define VELQUIN_TESTS_MDF_IMAGE_H

// Hand-made MDF 4 files in memory: blocks placed at chosen offsets, so tests
// can build shapes (shared links, cycles, wrong counts) no writer produces.

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "stream_helpers.h"
#include "velquin/cMdf.h"
#include "velquin/cMdfBlock_ID.h"
#include "velquin/zf_log.h"

namespace test_mdf {

class MdfImage {
 public:
  std::vector<unsigned char> bytes;

  MdfImage& raw(uint64_t offset, const void* data, size_t size) {
    if (bytes.size() < offset + size) bytes.resize(offset + size, 0);
    std::memcpy(bytes.data() + offset, data, size);
    return *this;
  }
  template <class T>
  MdfImage& put(uint64_t offset, T value) {
    unsigned char le[sizeof(T)];
    std::memcpy(le, &value, sizeof(T));  // tests run on little-endian hosts
    return raw(offset, le, sizeof(T));
  }
  // Header, links and data section; data is zero-filled up to the length.
  MdfImage& block(uint64_t offset, const char* id, uint64_t length,
                  const std::vector<uint64_t>& links, const std::string& data = std::string()) {
    raw(offset, id, 4);
    put<uint32_t>(offset + 4, 0);
    put<uint64_t>(offset + 8, length);
    put<uint64_t>(offset + 16, links.size());
    for (size_t i = 0; i < links.size(); ++i) put<uint64_t>(offset + 24 + 8 * i, links[i]);
    const uint64_t dataAt = offset + 24 + 8 * links.size();
    // Lengths beyond 1 MiB are lies the tests tell; they are not backed.
    if (length < (1u << 20) && bytes.size() < offset + length) bytes.resize(offset + length, 0);
    if (!data.empty()) raw(dataAt, data.data(), data.size());
    return *this;
  }
  MdfImage& id(const char* identifier = "MDF     ", uint16_t flags = 0, uint16_t custom = 0) {
    raw(0, identifier, 8);
    raw(8, "4.10    ", 8);
    raw(16, "velquin ", 8);
    put<uint16_t>(28, 410);
    put<uint16_t>(60, flags);
    return put<uint16_t>(62, custom);
  }
  // Header block at 64 with the given links (6 expected) and time fields.
  MdfImage& hd(const std::vector<uint64_t>& links, uint64_t startNs = 0, int16_t tz = 0,
               int16_t dst = 0, uint8_t timeFlags = 0, uint8_t timeClass = 0, uint8_t flags = 0) {
    const uint64_t length = 24 + 8 * links.size() + 32;
    block(64, "##HD", length, links);
    const uint64_t at = 64 + 24 + 8 * links.size();
    put<uint64_t>(at, startNs).put<int16_t>(at + 8, tz).put<int16_t>(at + 10, dst);
    put<uint8_t>(at + 12, timeFlags).put<uint8_t>(at + 13, timeClass).put<uint8_t>(at + 14, flags);
    return put<double>(at + 16, 1.5).put<double>(at + 24, 2.5);
  }
  // The simplest complete file: identification and header block without links.
  MdfImage& minimal() { return id().hd({0, 0, 0, 0, 0, 0}); }
  MdfImage& fh(uint64_t offset, uint64_t next, uint64_t comment, uint64_t timeNs = 0) {
    block(offset, "##FH", 56, {next, comment});
    return put<uint64_t>(offset + 40, timeNs).put<int16_t>(offset + 48, 60);
  }
  // A text block holding the bytes given (terminator and padding included).
  MdfImage& text(uint64_t offset, const std::string& section, const char* id = "##TX") {
    return block(offset, id, 24 + section.size(), {}, section);
  }
  MdfImage& si(uint64_t offset, uint64_t name, uint64_t path, uint64_t comment, uint8_t source,
               uint8_t bus, uint8_t flags = 0) {
    block(offset, "##SI", 56, {name, path, comment});
    return put<uint8_t>(offset + 48, source)
        .put<uint8_t>(offset + 49, bus)
        .put<uint8_t>(offset + 50, flags);
  }
  MdfImage& dg(uint64_t offset, const std::vector<uint64_t>& links) {
    return block(offset, "##DG", 64, links);
  }
  MdfImage& cg(uint64_t offset, const std::vector<uint64_t>& links, uint16_t flags = 0) {
    block(offset, "##CG", 104, links);
    return put<uint16_t>(offset + 88, flags);
  }
  MdfImage& cn(uint64_t offset, const std::vector<uint64_t>& links) {
    return block(offset, "##CN", 160, links);
  }
  test_streams::StreamPtr stream() const { return test_streams::memoryWith(bytes); }
};

// An image opened by the reader; file is null when it refused the image.
struct OpenFile {
  explicit OpenFile(const MdfImage& image)
      : stream(image.stream()), file(cMdf_open(stream.get())) {}
  ~OpenFile() { cMdf_close(file); }
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  const cMdfBlock_ID_t* id() const { return carc_cMdfBlock_to_cMdfBlock_ID_t(file->root); }

  test_streams::StreamPtr stream;
  cMdf* file;
};

// Collects the message text of every log record while alive.
class LogCapture {
 public:
  LogCapture() { zf_log_set_output_v(ZF_LOG_PUT_MSG, &lines_, collect); }
  ~LogCapture() { zf_log_set_output_v(ZF_LOG_PUT_STD, nullptr, zf_log_out_stderr_callback); }
  const std::vector<std::string>& lines() const { return lines_; }

 private:
  static void collect(const zf_log_message* message, void* argument) {
    const char* begin = message->message_begin;
    static_cast<std::vector<std::string>*>(argument)->emplace_back(
        begin, static_cast<size_t>(message->write_pos - begin));
  }
  std::vector<std::string> lines_;
};

}  // namespace test_mdf

#endif

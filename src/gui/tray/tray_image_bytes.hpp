#pragma once
// An image file's bytes, read where they are needed: a file is never read whole into memory, so
// a big logo costs its decoder's rows, not its size.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "common/fd.hpp"

namespace gui::tray::detail {

// Bigger image files are refused unread.
inline constexpr std::uint64_t MAX_IMAGE_FILE_BYTES = 32u << 20;

class ImageBytes {
 public:
  virtual ~ImageBytes() = default;
  virtual std::uint64_t size() const = 0;
  // `length` bytes from `offset`; throws std::runtime_error with the reason when they cannot all
  // be had (a range beyond the end included).
  virtual void read(std::uint64_t offset, void* out, std::size_t length) const = 0;
  // The same as a string.
  std::string read_string(std::uint64_t offset, std::size_t length) const;
};

class MemoryBytes final : public ImageBytes {
 public:
  explicit MemoryBytes(std::string_view bytes) : _bytes(bytes) {}
  std::uint64_t size() const override { return _bytes.size(); }
  void read(std::uint64_t offset, void* out, std::size_t length) const override;

 private:
  std::string_view _bytes;
};

// A regular file of at most MAX_IMAGE_FILE_BYTES, open while this lives; anything else throws
// std::runtime_error with the reason. Reads go through a small buffer of their own, so many small
// reads in a row cost few system calls. Not for use by two threads at once.
class FileBytes final : public ImageBytes {
 public:
  explicit FileBytes(const std::filesystem::path& path);
  std::uint64_t size() const override { return _size; }
  void read(std::uint64_t offset, void* out, std::size_t length) const override;

 private:
  void read_direct(std::uint64_t offset, char* out, std::size_t length) const;

  file_io::Fd _fd;
  std::uint64_t _size = 0;
  mutable std::unique_ptr<char[]> _buffer;
  mutable std::uint64_t _buffer_offset = 0;
  mutable std::size_t _buffer_length = 0;
};

// `length` bytes of another source from `offset` (which must lie inside it), as a source of
// their own.
class SliceBytes final : public ImageBytes {
 public:
  SliceBytes(const ImageBytes& whole, std::uint64_t offset, std::uint64_t length);
  std::uint64_t size() const override { return _length; }
  void read(std::uint64_t offset, void* out, std::size_t length) const override;

 private:
  const ImageBytes& _whole;
  std::uint64_t _offset;
  std::uint64_t _length;
};

}  // namespace gui::tray::detail

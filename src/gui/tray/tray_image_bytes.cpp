/*
 * Gives image decoders bounded random access to bytes held in memory, in an open regular file, or
 * in a window of either. Every read is first checked against the source's size and throws
 * std::runtime_error when it runs past the end. File reads under 64 KiB go through one buffer
 * window, allocated on first use; larger reads go straight to the file.
 */
#include "gui/tray/tray_image_bytes.hpp"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "common/file_io.hpp"

namespace gui::tray::detail {

namespace {

constexpr std::size_t BUFFER_BYTES = 64u << 10;

[[noreturn]] void throw_errno(int err) {
  throw std::runtime_error(std::error_code(err, std::system_category()).message());
}

// Compares length with size - offset only after offset is known to be within size, so nothing
// wraps: with size 10 and offset 8, a length of 3 throws and a length of 2 passes.
void check_range(std::uint64_t offset, std::size_t length, std::uint64_t size) {
  if (offset > size || length > size - offset) throw std::runtime_error("the data end early");
}

}  // namespace

std::string ImageBytes::read_string(std::uint64_t offset, std::size_t length) const {
  std::string out(length, '\0');
  read(offset, out.data(), length);
  return out;
}

void MemoryBytes::read(std::uint64_t offset, void* out, std::size_t length) const {
  check_range(offset, length, _bytes.size());
  if (length > 0) std::memcpy(out, _bytes.data() + offset, length);
}

FileBytes::FileBytes(const std::filesystem::path& path) {
  // Not blocking, so that something other than a regular file found in its place cannot hold us.
  file_io::OpenedFile f = file_io::open_regular(path);
  if (!f.fd) {
    if (f.error) throw_errno(f.error);
    throw std::runtime_error("it is not a regular file");
  }
  _fd = std::move(f.fd);
  _size = f.size;
  if (_size > MAX_IMAGE_FILE_BYTES) throw std::runtime_error("file too large (" + std::to_string(_size) + " bytes)");
}

void FileBytes::read_direct(std::uint64_t offset, char* out, std::size_t length) const {
  const file_io::IoResult r = file_io::pread_all(_fd.get(), out, length, offset);
  if (r.error != 0) throw_errno(r.error);
  if (r.done < length) throw std::runtime_error("the file ended early");  // it shrank while we read it
}

void FileBytes::read(std::uint64_t offset, void* out, std::size_t length) const {
  check_range(offset, length, _size);
  if (length == 0) return;
  char* dst = static_cast<char*>(out);
  if (length >= BUFFER_BYTES) return read_direct(offset, dst, length);
  const bool buffered = offset >= _buffer_offset && offset + length <= _buffer_offset + _buffer_length;
  if (!buffered) {
    if (!_buffer) _buffer = std::make_unique<char[]>(BUFFER_BYTES);
    // Cleared before refilling so that, should the read throw, a later call does not trust a
    // half-overwritten window.
    _buffer_length = 0;
    // check_range already ensured offset + length <= size, so the fill covers the request: with
    // size 100000 and offset 90000, it reads 10000 bytes.
    const std::size_t fill = static_cast<std::size_t>(std::min<std::uint64_t>(BUFFER_BYTES, _size - offset));
    read_direct(offset, _buffer.get(), fill);
    _buffer_offset = offset;
    _buffer_length = fill;
  }
  std::memcpy(dst, _buffer.get() + (offset - _buffer_offset), length);
}

SliceBytes::SliceBytes(const ImageBytes& whole, std::uint64_t offset, std::uint64_t length)
    : _whole(whole), _offset(offset), _length(length) {
  check_range(offset, 0, whole.size());
  // The check above bounds only offset, which makes this subtraction safe; the slice keeps a
  // reference to whole, which must outlive it.
  if (length > whole.size() - offset) throw std::runtime_error("the data end early");
}

void SliceBytes::read(std::uint64_t offset, void* out, std::size_t length) const {
  check_range(offset, length, _length);
  _whole.read(_offset + offset, out, length);
}

}  // namespace gui::tray::detail

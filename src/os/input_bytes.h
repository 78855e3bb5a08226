// An input held in memory, as one value: its bytes, what keeps them alive,
// and whether input_padding zero bytes follow them, which only the ways of
// making one below can promise.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "os/input_padding.h"

namespace natjoin {

class input_bytes {
 public:
  // Bytes that `storage` owns and follows with input_padding zero bytes: an
  // input file mapped or read (os/files.h).
  static input_bytes padded_in(std::string_view bytes, std::shared_ptr<const void> storage) {
    return input_bytes(bytes, std::move(storage), true);
  }
  // `text` moved into storage of its own, with the padding after it.
  static input_bytes copy_of(std::string text) {
    const std::size_t size = text.size();
    text.append(input_padding, '\0');
    auto storage = std::make_shared<const std::string>(std::move(text));
    const std::string_view bytes = std::string_view(*storage).substr(0, size);
    return input_bytes(bytes, std::move(storage), true);
  }
  // Bytes with nothing known after them, which the caller keeps alive for as
  // long as anything read from them lives (a fuzzer's buffer, taken as it
  // is). Values read from them are kept whole rather than found again.
  static input_bytes unpadded(std::string_view bytes) { return input_bytes(bytes, nullptr, false); }

  std::string_view view() const { return bytes_; }
  // Null for unpadded bytes, which the caller keeps alive.
  const std::shared_ptr<const void>& storage() const { return storage_; }
  bool padded() const { return padded_; }

 private:
  input_bytes(std::string_view bytes, std::shared_ptr<const void> storage, bool padded)
      : bytes_(bytes), storage_(std::move(storage)), padded_(padded) {}

  std::string_view bytes_;
  std::shared_ptr<const void> storage_;
  bool padded_;
};

}  // namespace natjoin

// Received bytes not yet taken, for a connection that may sit idle for a
// long time: a heap block that exists only while it holds something or a
// read is filling it.
#pragma once

#include <algorithm>
#include <boost/asio/buffer.hpp>
#include <cstddef>
#include <cstring>
#include <memory>
#include <string_view>

namespace korvo::transport {

class InBuffer {
 public:
  std::string_view view() const { return {data_.get() + begin_, end_ - begin_}; }
  std::size_t size() const { return end_ - begin_; }
  void consume(std::size_t n) {
    begin_ += n;
    if (begin_ == end_) begin_ = end_ = 0;
  }
  // Room for `want` bytes after what is held.
  boost::asio::mutable_buffer prepare(std::size_t want) {
    if (capacity_ - end_ < want) {
      const std::size_t held = size();
      if (begin_ > 0 && capacity_ - held >= want) {
        std::memmove(data_.get(), data_.get() + begin_, held);
      } else {
        const std::size_t capacity = std::max(held + want, capacity_ * 2);
        auto bigger = std::make_unique_for_overwrite<char[]>(capacity);
        if (held > 0) std::memcpy(bigger.get(), data_.get() + begin_, held);
        data_ = std::move(bigger);
        capacity_ = capacity;
      }
      begin_ = 0;
      end_ = held;
    }
    return {data_.get() + end_, capacity_ - end_};
  }
  void commit(std::size_t n) { end_ += n; }
  void append(std::string_view bytes) {
    auto room = prepare(bytes.size());
    std::memcpy(room.data(), bytes.data(), bytes.size());
    commit(bytes.size());
  }
  void releaseIfEmpty() {
    if (size() == 0 && data_) {
      data_.reset();
      capacity_ = begin_ = end_ = 0;
    }
  }

 private:
  std::unique_ptr<char[]> data_;
  std::size_t capacity_ = 0, begin_ = 0, end_ = 0;
};

}  // namespace korvo::transport

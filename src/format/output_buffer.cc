#include "format/output_buffer.h"

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <system_error>

#include "os/large_allocator.h"
#include "os/threads.h"

namespace natjoin {

// The thread that writes behind the caller: one write at a time, handed to
// it by start and waited for by wait.
class output_buffer::behind {
 public:
  explicit behind(output_sink& sink) : sink_(sink), thread_([this] { serve(); }) {}
  // A write still going ends first.
  ~behind() {
    {
      const std::lock_guard<std::mutex> hold(lock_);
      stopping_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }
  behind(const behind&) = delete;
  behind& operator=(const behind&) = delete;

  void start(std::string_view bytes) {
    {
      const std::lock_guard<std::mutex> hold(lock_);
      job_ = bytes;
      busy_ = true;
    }
    wake_.notify_all();
  }
  void wait() {
    std::unique_lock<std::mutex> hold(lock_);
    done_.wait(hold, [this] { return !busy_; });
    if (failure_ != nullptr) std::rethrow_exception(std::exchange(failure_, nullptr));
  }

 private:
  void serve() {
    std::unique_lock<std::mutex> hold(lock_);
    for (;;) {
      wake_.wait(hold, [this] { return busy_ || stopping_; });
      if (!busy_) return;
      const std::string_view bytes = job_;
      hold.unlock();
      std::exception_ptr failure;
      try {
        sink_.write(bytes);
      } catch (...) {
        failure = std::current_exception();
      }
      hold.lock();
      failure_ = failure;
      busy_ = false;
      done_.notify_all();
    }
  }

  output_sink& sink_;
  std::mutex lock_;
  std::condition_variable wake_;
  std::condition_variable done_;
  std::string_view job_;
  bool busy_ = false;
  bool stopping_ = false;
  std::exception_ptr failure_;
  // Last, so that it starts once the rest is made.
  os_thread thread_;
};

output_buffer::output_buffer(output_sink& sink, std::size_t capacity)
    : sink_(sink), capacity_(capacity > 0 ? capacity : 1) {
  buffer_ = std::make_unique_for_overwrite<char[]>(capacity_);
}

output_buffer::~output_buffer() = default;

void output_buffer::append_lasting(std::string_view bytes) {
  if (!writes_behind_ || bytes.size() < capacity_) return append(bytes);
  flush();
  if (behind_ == nullptr) {
    try {
      behind_ = std::make_unique<behind>(sink_);
    } catch (const std::system_error&) {
      // No thread to be had: the bytes are written here.
      writes_behind_ = false;
      return sink_.write(bytes);
    }
  }
  behind_->start(bytes);
}

void output_buffer::wait_behind() {
  if (behind_ != nullptr) behind_->wait();
}

void output_buffer::flush() {
  wait_behind();
  if (used_ == 0) return;
  // Empty the buffer first: if the sink throws, nothing is handed over twice.
  const std::size_t used = used_;
  used_ = 0;
  sink_.write(std::string_view(buffer_.get(), used));
}

void output_buffer::append_slow(std::string_view bytes) {
  flush();
  if (bytes.size() >= capacity_) {
    // A text larger than the buffer goes straight to the sink.
    sink_.write(bytes);
    return;
  }
  std::memcpy(buffer_.get(), bytes.data(), bytes.size());
  used_ = bytes.size();
}

growing_buffer::~growing_buffer() {
  if (bytes_ != nullptr) large_allocator<char>().deallocate(bytes_, capacity_);
}

void growing_buffer::grow(std::size_t more) {
  const std::size_t capacity =
      std::max(capacity_ * 2, std::max<std::size_t>(used_ + more, std::size_t{64} << 10));
  char* const grown = large_allocator<char>().allocate(capacity);
  if (used_ != 0) std::memcpy(grown, bytes_, used_);
  if (bytes_ != nullptr) large_allocator<char>().deallocate(bytes_, capacity_);
  bytes_ = grown;
  capacity_ = capacity;
}

}  // namespace natjoin

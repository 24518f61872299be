// The input side of one HTTP connection (internal to the server): the buffer of received bytes
// not yet parsed, and where a read of a request body waits. Used by one worker at a time, as the
// connection is.
#pragma once

#include <sys/mman.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <new>
#include <utility>

#include "base/result.h"
#include "net/conn.h"
#include "net/fiber.h"

namespace vt::http::internal {

// Buffers above this size are given back after the request that needed them.
constexpr size_t kLargeBuffer = 64 << 10;

// The storage of an input buffer: the first block from the heap, larger ones mapped from the
// system directly, so that what a large header needed goes back to the system as soon as it is
// dropped rather than staying with the allocator.
class Block {
 public:
  static constexpr size_t kHeapBytes = 16 << 10;

  Block() : size_(0) {}  // no storage
  explicit Block(size_t size) : size_(size) {
    if (size <= kHeapBytes) {
      data_ = new char[size];
      return;
    }
    void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    data_ = static_cast<char*>(p);
  }
  ~Block() { Free(); }
  Block(const Block&) = delete;
  Block& operator=(Block&& other) noexcept {
    if (this != &other) {
      Free();
      data_ = std::exchange(other.data_, nullptr);
      size_ = other.size_;
    }
    return *this;
  }

  char* data() const { return data_; }
  size_t size() const { return size_; }

 private:
  void Free() {
    if (data_ == nullptr) return;
    if (size_ <= kHeapBytes) {
      delete[] data_;
    } else {
      ::munmap(data_, size_);
    }
    data_ = nullptr;
  }

  char* data_ = nullptr;
  size_t size_;
};

// Where a read of a request body waits for the peer's bytes: on the worker's thread, or, for a
// handler that runs on a fiber, on the poller (the fiber suspends until input arrives or the
// read deadline passes, and the worker serves other connections meanwhile).
struct InputWait {
  net::internal::Fiber* fiber = nullptr;  // the handler's fiber; null: reads wait on the thread
  net::Conn::Clock::time_point
      until{};             // while the fiber is suspended: when the wait ends at the latest
  bool cancelled = false;  // the session is ending: reads fail at once
};

// Reads up to `len` bytes of the connection, waiting as `wait` says (null: on the thread).
base::Result<size_t> ReadInput(net::Conn& conn, InputWait* wait, char* buf, size_t len);

// Received bytes not yet parsed: [begin_, end_) of one growable block, taken at the first read
// and given back while nothing is buffered (a connection between requests holds none).
class InputBuffer {
 public:
  // The first block holds an ordinary head; a connection waiting within one holds no more.
  static constexpr size_t kFirstBytes = 4 << 10;

  explicit InputBuffer(size_t max) : max_(max) {}

  // Gives the block back when it holds nothing.
  void Release() {
    if (empty()) block_ = Block();
  }

  // Drops a block grown for a large header once the bytes left fit the first size.
  void Shrink() {
    if (!grown() || size() > kFirstBytes) return;
    Block small(kFirstBytes);
    std::memcpy(small.data(), data(), size());
    end_ = size();
    begin_ = 0;
    block_ = std::move(small);
  }

  const char* data() const { return block_.size() > 0 ? block_.data() + begin_ : ""; }
  size_t size() const { return end_ - begin_; }
  bool empty() const { return begin_ == end_; }
  bool grown() const { return block_.size() > kFirstBytes; }
  // Whether a header ever needed a block mapped from the system (over Block::kHeapBytes).
  bool grew() const { return grew_; }
  void Consume(size_t n) {
    begin_ += n;
    if (begin_ == end_) begin_ = end_ = 0;
  }
  // Reads once more from the connection; false at end of stream, on error or when full.
  bool Fill(net::Conn& conn, InputWait* wait) {
    if (!MakeRoom()) return false;
    auto n = ReadInput(conn, wait, block_.data() + end_, block_.size() - end_);
    if (!n || *n == 0) {
      last_read_ = n ? base::Ok() : base::Status(n.error());
      return false;
    }
    end_ += *n;
    return true;
  }
  // What a read without waiting found.
  enum class Got { kData, kWait, kEnd };
  // Reads what has arrived without waiting; kEnd as Fill's false.
  Got FillNow(net::Conn& conn) {
    if (!MakeRoom()) return Got::kEnd;
    auto n = conn.ReadNow(block_.data() + end_, block_.size() - end_);
    if (n && *n == net::Conn::kWouldBlock) return Got::kWait;
    if (!n || *n == 0) {
      last_read_ = n ? base::Ok() : base::Status(n.error());
      return Got::kEnd;
    }
    end_ += *n;
    return Got::kData;
  }
  // How the last failed Fill ended: Ok at end of stream (or a full buffer), else the read error.
  const base::Status& last_read() const { return last_read_; }

 private:
  // Makes room at the end of the block for a read; false when it is full at its largest.
  bool MakeRoom() {
    if (block_.size() == 0) {
      block_ = Block(kFirstBytes);
    } else if (end_ == block_.size()) {
      if (begin_ > 0) {
        std::memmove(block_.data(), block_.data() + begin_, size());
        end_ -= begin_;
        begin_ = 0;
      } else {
        if (block_.size() >= max_) return false;
        Block bigger(std::min(block_.size() * 2, max_));
        if (bigger.size() > Block::kHeapBytes) grew_ = true;
        std::memcpy(bigger.data(), block_.data(), end_);
        block_ = std::move(bigger);
      }
    }
    return true;
  }

  size_t begin_ = 0;
  size_t end_ = 0;
  size_t max_;
  Block block_;
  bool grew_ = false;
  base::Status last_read_;
};

}  // namespace vt::http::internal

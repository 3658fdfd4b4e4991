// RecordStream over libtirpc's record-marking XDR stream.
//
// The record layer calls read_part whenever its receive buffer runs dry and
// write_part for every full fragment or end of record. The read time-out is the
// socket's own receive time-out (SO_RCVTIMEO), set only when the time a read may
// wait changes (a record read in several pieces under its deadline), so a request
// costs one system call to read and no lock or timer thread; on a descriptor that is
// not a socket it is a poll() before each read. A wait that runs out closes the
// endpoint (timed_out).
//
// Variable-length items are never read into a buffer sized by the claimed length:
// the buffer grows (doubling, starting at one receive buffer) as bytes arrive.
#include "transport/RecordStream.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <new>
#include <poll.h>
#include <rpc/xdr.h>
#include <sys/socket.h>
#include <sys/time.h>

namespace corvane {

struct RecordStream::XdrState {
  XDR xdr;
  bool ready = false;  // false when the record-marking buffers could not be made
};

namespace {

// Bytes first set aside for a variable-length item; doubled as bytes arrive.
constexpr int kFirstChunk = RecordStream::kBufferSize;

int64_t now_ms() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t{ts.tv_sec} * 1000 + ts.tv_nsec / 1000000;
}

}  // namespace

RecordStream::RecordStream(Socket* endpoint, int timeout_seconds)
    : state_(new XdrState),
      endpoint_(endpoint),
      timeout_ms_(timeout_seconds <= 0               ? 0
                  : timeout_seconds > INT_MAX / 1000 ? INT_MAX
                                                     : timeout_seconds * 1000) {
  std::memset(&state_->xdr, 0, sizeof state_->xdr);
  xdrrec_create(&state_->xdr, kBufferSize, kBufferSize, this, &RecordStream::read_part,
                &RecordStream::write_part);
  if (state_->xdr.x_ops == nullptr) {
    std::fputs("xdrrec_create: out of memory\n", stderr);
    return;
  }
  state_->ready = true;
  // The first read starts a new record; nothing is read here.
  xdrrec_skiprecord(&state_->xdr);
}

RecordStream::~RecordStream() {
  if (state_->ready) xdr_destroy(&state_->xdr);
}

void RecordStream::timed_out() {
  if (timer_armed_ != 1) return;
  if (endpoint_ != nullptr) endpoint_->close();
  errno = ETIMEDOUT;
}

int RecordStream::read(void* buffer, int size) {
  if (endpoint_ == nullptr) {
    errno = ENOENT;
    return -1;
  }
  return endpoint_->read(buffer, size);
}

int RecordStream::recvfrom(void* buffer, int size) {
  if (endpoint_ == nullptr) {
    errno = ENOENT;
    return -1;
  }
  return endpoint_->recvfrom(buffer, size, 0, nullptr, nullptr);
}

int RecordStream::write(const void* buffer, int length) {
  if (endpoint_ == nullptr) {
    errno = ENOENT;
    return -1;
  }
  return endpoint_->write(buffer, length);
}

int RecordStream::send(const void* buffer, int length) {
  if (endpoint_ == nullptr) {
    errno = ENOENT;
    return -1;
  }
  return endpoint_->send(buffer, length, 0);
}

int RecordStream::sendto(const void* buffer, int length) {
  if (endpoint_ == nullptr) {
    errno = ENOENT;
    return -1;
  }
  return endpoint_->sendto(buffer, length, 0, nullptr, 0);
}

// How long the next read may wait, in milliseconds (at least 1): the time-out, or
// what is left of the record's deadline.
int RecordStream::read_wait_ms() {
  if (!record_deadline_) return timeout_ms_;
  if (deadline_ms_ == 0) {  // the record's first read
    deadline_ms_ = now_ms() + timeout_ms_;
    return timeout_ms_;
  }
  int64_t left = deadline_ms_ - now_ms();
  return left < 1 ? 1 : left > timeout_ms_ ? timeout_ms_ : static_cast<int>(left);
}

// Makes the socket's receive time-out wait_ms unless it is already; false when the
// descriptor takes no receive time-out (not a socket).
// 0 is no time-out. The value set is remembered with its descriptor: an endpoint
// that gets a new descriptor (a reconnection) starts unknown again.
bool RecordStream::set_receive_timeout(int fd, int wait_ms) {
  if (fd != receive_timeout_fd_) {
    receive_timeout_fd_ = fd;
    receive_timeout_ms_ = kTimeoutUnknown;
  }
  if (receive_timeout_ms_ == wait_ms) return true;
  if (receive_timeout_ms_ == kNotASocket) return false;
  timeval tv{wait_ms / 1000, (wait_ms % 1000) * 1000};
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) {
    receive_timeout_ms_ = kNotASocket;
    return false;
  }
  receive_timeout_ms_ = wait_ms;
  return true;
}

// 1 when the descriptor has input (or end of file), 0 when wait_ms ran out, -1 on
// a poll failure.
int RecordStream::wait_readable(int fd, int wait_ms) {
  int64_t deadline = now_ms() + wait_ms;
  pollfd p{fd, POLLIN, 0};
  for (;;) {
    int64_t left = deadline - now_ms();
    if (left < 0) left = 0;
    int rc = ::poll(&p, 1, static_cast<int>(left));
    if (rc > 0) return 1;
    if (rc == 0) return 0;
    if (errno != EINTR) return -1;
  }
}

int RecordStream::read_part(void* handle, void* buffer, int size) {
  auto* self = static_cast<RecordStream*>(handle);
  int fd = self->endpoint_ != nullptr ? self->endpoint_->descriptor() : -1;
  if (self->timeout_ms_ <= 0 || fd < 0) {
    // No time-out: a socket that had one (set by this stream, or by another on the
    // same descriptor) waits for ever again.
    if (fd >= 0) self->set_receive_timeout(fd, 0);
    int n = self->read(buffer, size);
    return n > 0 ? n : -1;
  }
  int wait_ms = self->read_wait_ms();
  self->timer_armed_ = 1;
  int n;
  if (self->set_receive_timeout(fd, wait_ms)) {
    n = self->read(buffer, size);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) self->timed_out();
  } else {
    int ready = wait_readable(fd, wait_ms);
    if (ready == 0) self->timed_out();
    n = ready > 0 ? self->read(buffer, size) : -1;
  }
  int saved = errno;
  self->timer_armed_ = 0;
  errno = saved;
  return n > 0 ? n : -1;
}

int RecordStream::write_part(void* handle, void* buffer, int length) {
  auto* self = static_cast<RecordStream*>(handle);
  int n = self->write(buffer, length);
  return n == length ? n : -1;
}

void RecordStream::set_encode() { state_->xdr.x_op = XDR_ENCODE; }
void RecordStream::set_decode() { state_->xdr.x_op = XDR_DECODE; }
bool RecordStream::is_encode() const { return state_->xdr.x_op == XDR_ENCODE; }
bool RecordStream::is_decode() const { return state_->xdr.x_op == XDR_DECODE; }

bool RecordStream::put_get_int(int& value) {
  return state_->ready && xdr_int(&state_->xdr, &value);
}

bool RecordStream::put_get_long(int& value) {
  if (!state_->ready) return false;
  long wide = value;
  if (!xdr_long(&state_->xdr, &wide)) return false;
  value = static_cast<int>(wide);
  return true;
}

bool RecordStream::put_get_opaque(void* bytes, int n) {
  if (!state_->ready || n < 0 || (n > 0 && bytes == nullptr)) return false;
  if (is_encode())
    return xdr_opaque(&state_->xdr, static_cast<char*>(bytes), static_cast<u_int>(n));
  // Decoding reads the padding into a buffer of our own: the library's decoder uses
  // one static scratch buffer for every thread.
  char pad[4];
  return get_raw(bytes, static_cast<unsigned>(n)) &&
         get_raw(pad, static_cast<unsigned>((4 - (n & 3)) & 3));
}

bool RecordStream::get_raw(void* buffer, unsigned length) {
  return length == 0 || XDR_GETBYTES(&state_->xdr, static_cast<char*>(buffer), length);
}

// Reads opaque[length] with its padding into `into`, growing it as bytes arrive.
bool RecordStream::get_counted(int length, ByteString& into) {
  into.clear();
  int got = 0;
  while (got < length) {
    int step = got < kFirstChunk ? kFirstChunk : got;
    int target = length - got < step ? length : got + step;
    into.resize(target);
    if (!get_raw(into.data() + got, static_cast<unsigned>(target - got))) {
      into.resize(got);
      return false;
    }
    got = target;
  }
  char pad[4];
  return get_raw(pad, static_cast<unsigned>((4 - (length & 3)) & 3));
}

bool RecordStream::put_counted(const char* text, int length) {
  if (!xdr_int(&state_->xdr, &length)) return false;
  if (length == 0) return true;
  u_int again = static_cast<u_int>(length);
  return xdr_u_int(&state_->xdr, &again) &&
         xdr_opaque(&state_->xdr, const_cast<char*>(text), again);
}

bool RecordStream::put_get_string(char*& value) {
  if (!state_->ready) return false;
  if (is_encode()) {
    size_t n = value != nullptr ? std::strlen(value) : 0;
    if (n > 0x7fffffff) return false;
    return put_counted(value, static_cast<int>(n));
  }
  String text;
  if (!put_get_String(text)) return false;
  if (text.empty()) {
    value = nullptr;
    return true;
  }
  char* copy = new (std::nothrow) char[text.length() + 1];
  if (copy == nullptr) {
    std::fputs("xdr_string: out of memory\n", stderr);
    return false;
  }
  std::memcpy(copy, text.c_str(), text.length() + 1);
  value = copy;
  return true;
}

bool RecordStream::put_get_String(String& value) {
  if (!state_->ready) return false;
  if (is_encode()) {
    if (value.length() > 0x7fffffff) return false;
    return put_counted(value.c_str(), static_cast<int>(value.length()));
  }
  int length = 0;
  if (!xdr_int(&state_->xdr, &length) || length < 0) return false;
  if (length == 0) {
    value.clear();
    return true;
  }
  u_int again = 0;
  if (!xdr_u_int(&state_->xdr, &again) || again != static_cast<u_int>(length)) return false;
  ByteString bytes;
  if (!get_counted(length, bytes)) return false;
  value = String(bytes.data(), static_cast<size_t>(bytes.length()));
  return true;
}

bool RecordStream::put_get_bytes(ByteString& value, int n) {
  if (!state_->ready || n < 0) return false;
  if (is_encode()) {
    if (n != value.length()) return false;
    return xdr_opaque(&state_->xdr, value.data(), static_cast<u_int>(n));
  }
  return get_counted(n, value);
}

bool RecordStream::end_of_record(bool send_now) {
  return state_->ready && xdrrec_endofrecord(&state_->xdr, send_now ? TRUE : FALSE);
}

bool RecordStream::skip_record() {
  bool done = state_->ready && xdrrec_skiprecord(&state_->xdr);
  deadline_ms_ = 0;  // the next record has a deadline of its own
  return done;
}

}  // namespace corvane

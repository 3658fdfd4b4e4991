/*
 * Passes each socket operation on to one heap-allocated endpoint and hands its result back
 * unchanged, errno included. The endpoint pointer may be null, so it is tested before every
 * forwarded call. Family, type and protocol are only stored here; they do not influence the
 * forwarding.
 */
#include "transport/SocketStream.h"

namespace corvane {

SocketStream::SocketStream(Socket* endpoint, int family, int type, int protocol)
    : endpoint_(endpoint), family_(family), type_(type), protocol_(protocol) {}

SocketStream::~SocketStream() { delete endpoint_; }

// Takes ownership of the new endpoint, which may be null; later operations then fail with ENOENT.
// It must not be the endpoint already held, since that one is deleted first.
void SocketStream::replace_endpoint(Socket* endpoint) {
  delete endpoint_;
  endpoint_ = endpoint;
}

// Expands to several statements and returns on both paths, so it has to be the whole body of a
// function returning int; it cannot follow an unbraced if. The caller's semicolon completes the
// last return.
#define FORWARD(call)         \
  if (endpoint_ == nullptr) { \
    errno = ENOENT;           \
    return -1;                \
  }                           \
  return endpoint_->call

int SocketStream::listen(int backlog) { FORWARD(listen(backlog)); }
// Written out by hand because its failure value is a null pointer, not the macro's -1.
Socket* SocketStream::accept(void* address, int* length) {
  if (endpoint_ == nullptr) {
    errno = ENOENT;
    return nullptr;
  }
  return endpoint_->accept(address, length);
}
int SocketStream::close() { FORWARD(close()); }
int SocketStream::read(void* buffer, int size) { FORWARD(read(buffer, size)); }
int SocketStream::write(const void* buffer, int length) { FORWARD(write(buffer, length)); }
int SocketStream::bind(const void* address, int length) { FORWARD(bind(address, length)); }
int SocketStream::connect_local(const void* address, int length) {
  FORWARD(connect_local(address, length));
}
int SocketStream::connect(const void* address, int length) { FORWARD(connect(address, length)); }
int SocketStream::recv(void* buffer, int size, int flags) { FORWARD(recv(buffer, size, flags)); }
int SocketStream::recvfrom(void* buffer, int size, int flags, void* address, int* length) {
  FORWARD(recvfrom(buffer, size, flags, address, length));
}
int SocketStream::send(const void* buffer, int length, int flags) {
  FORWARD(send(buffer, length, flags));
}
int SocketStream::sendto(const void* buffer, int length, int flags, const void* address,
                         int address_length) {
  FORWARD(sendto(buffer, length, flags, address, address_length));
}
int SocketStream::setsockopt(int level, int option, const void* value, int length) {
  FORWARD(setsockopt(level, option, value, length));
}
int SocketStream::shutdown(int how) { FORWARD(shutdown(how)); }
int SocketStream::sync() { FORWARD(sync()); }
// Reports a missing endpoint as -1 without setting errno, as the base class does.
int SocketStream::descriptor() { return endpoint_ ? endpoint_->descriptor() : -1; }

#undef FORWARD

}  // namespace corvane

// SocketStream: the wrapper that owns one endpoint and forwards every operation to
// it, remembering the family, type (1 stream, 2 datagram) and protocol. The
// address-carrying streams (InetStream, UnixStream) derive from it.
//
// Deleting the wrapper deletes the endpoint. Operations on a stream without an
// endpoint fail with errno ENOENT. Used by one thread at a time.
#pragma once

#include <cerrno>
#include <new>

#include "transport/Socket.h"

namespace corvane {

class SocketStream : public Socket {
 public:
  SocketStream(Socket* endpoint, int family, int type, int protocol);
  int listen(int backlog) override;
  Socket* accept(void* address, int* length) override;
  int close() override;
  int read(void* buffer, int size) override;
  int write(const void* buffer, int length) override;
  int bind(const void* address, int length) override;
  int connect_local(const void* address, int length) override;
  int connect(const void* address, int length) override;
  int recv(void* buffer, int size, int flags) override;
  int recvfrom(void* buffer, int size, int flags, void* address, int* length) override;
  int send(const void* buffer, int length, int flags) override;
  int sendto(const void* buffer, int length, int flags, const void* address,
             int address_length) override;
  int setsockopt(int level, int option, const void* value, int length) override;
  int shutdown(int how) override;
  int sync() override;
  int descriptor() override;
  ~SocketStream() override;

  Socket* endpoint() const { return endpoint_; }
  int family() const { return family_; }
  int type() const { return type_; }
  int protocol() const { return protocol_; }

 protected:
  // Replaces the owned endpoint (the old one is deleted).
  void replace_endpoint(Socket* endpoint);

  // The accept of the address-carrying streams: accepts a connection on the owned
  // endpoint into a new Stream of this stream's family, type and protocol, whose
  // address is what the endpoint's accept wrote over `peer` (an endpoint that
  // reports no peer address leaves it as given). This stream's own address is not
  // touched. Returns the new stream, owned by the caller, or null with errno.
  // Stream needs a constructor (Socket*, type, protocol) and a field address_ of
  // type Address, both reachable by SocketStream.
  template <class Stream, class Address>
  Stream* accept_as(Address peer);

  Socket* endpoint_;
  int family_;
  int type_;
  int protocol_;
};

template <class Stream, class Address>
Stream* SocketStream::accept_as(Address peer) {
  if (endpoint_ == nullptr) {
    errno = ENOENT;
    return nullptr;
  }
  int length = sizeof peer;
  Socket* accepted = endpoint_->accept(&peer, &length);
  if (accepted == nullptr) return nullptr;
  auto* s = new (std::nothrow) Stream(accepted, type_, protocol_);
  if (s == nullptr) {
    delete accepted;
    errno = ENOMEM;
    return nullptr;
  }
  s->family_ = family_;
  s->address_ = peer;
  return s;
}

}  // namespace corvane

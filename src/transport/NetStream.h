// Byte channels: TCP and UDP sockets, the local stream endpoint and plain files,
// all behind one interface of virtual operations modelled on the socket calls
// (Socket), and the address-carrying wrappers (SocketStream, InetStream,
// UnixStream) that the server framework, the record streams and the outbound
// connections use. One class per file pair; this header brings in all of them and
// declares the factory of raw endpoints.
//
//   transport/Socket.h        the abstract endpoint and the shared descriptor calls
//   transport/InetSocket.h    TCP and UDP sockets
//   transport/UnixSocket.h    the local stream endpoint, its address and names
//   transport/FileStream.h    files
//   transport/SocketStream.h  the wrapper that owns an endpoint
//   transport/InetStream.h    TCP and UDP streams with their address; service_port
//   transport/UnixStream.h    local streams with their name
//
// Failures are return values: -1 (or a null endpoint from the creating calls) with
// errno set. An operation an endpoint does not implement sets errno ENOSYS and
// returns -1 (accept returns null). Nothing here throws or logs, except the
// "UnixSocket::read error %d\n" line on standard output.
//
// An endpoint is used by one thread at a time. Every TCP socket, accepted or
// created, has TCP_NODELAY set. Writes on sockets never raise SIGPIPE: a vanished
// peer makes the write fail with EPIPE.
#pragma once

#include "transport/FileStream.h"
#include "transport/InetSocket.h"
#include "transport/InetStream.h"
#include "transport/Socket.h"
#include "transport/SocketStream.h"
#include "transport/UnixSocket.h"
#include "transport/UnixStream.h"
#include "util/Domain.h"  // is_inet_address

namespace corvane {

// Creates an endpoint: family AF_INET (2) gives an InetSocket through socket()
// (null with errno when that fails); any other family gives a UnixSocket that
// holds no descriptor yet.
Socket* new_socket(int family, int type, int protocol);

}  // namespace corvane

// The client token kinds and the exchanges that move item bytes.
//
// ClientToken (public, corvane/corvane.h) moves no bytes of its own. StreamToken
// reads the item into, or writes it from, a descriptor the caller keeps; FileToken is
// a StreamToken over a named file that it opens in open() and closes in finish() (or
// when destroyed); BufferToken works on a memory buffer: the caller's (user-managed;
// count starts at the buffer size) or, for a buffered writer, a zeroed 32760-byte
// buffer of its own (count starts at 0).
//
// Every exchange runs on the stream of the handle the token was opened on and reports
// failures by a 0 result and a message on standard error. A token is used by one
// thread at a time.
#pragma once

#include "corvane/corvane.h"
#include "util/String.h"

class StreamToken : public ClientToken {
 public:
  StreamToken(const void* key, int keyLength, int fd, int length);

  bool open() override;        // as ClientToken's, whatever the descriptor
  int read() override;         // CacheStreamRead
  int write() override;        // CacheStreamWrite
  int receiveData() override;  // chunks to the descriptor
  int sendData() override;     // chunks from the descriptor

  int fd;  // -1: none
};

class FileToken : public StreamToken {
 public:
  FileToken(const void* key, int keyLength, const char* fileName);
  ~FileToken() override;  // closes the descriptor if it is still open

  // CacheRO: opens the file for writing (created with mode 0600; its old contents
  // are replaced only once the item is read). CacheWO / CacheWOQ: opens it for
  // reading and takes its size as the token's length (an empty file is refused).
  bool open() override;
  int finish() override;  // closes the descriptor
  // The first read after an open empties the file; later reads of the same open
  // append what the item still holds.
  int read() override;

  corvane::String fileName;

 private:
  bool truncatePending_ = false;  // set by a CacheRO open, cleared by the first read
};

class BufferToken : public ClientToken {
 public:
  // A user-managed token over the caller's buffer (count = size).
  BufferToken(const void* key, int keyLength, void* buffer, int size, int length);
  // A buffered writer: owns a zeroed buffer of MaxChunk bytes (count 0).
  static BufferToken* makeWriter(const void* key, int keyLength, int length);
  ~BufferToken() override;

  int read() override;  // read exchange for up to the buffer size
  int setBuffer(void* buffer, int size) override;
  void* buffer() override;
  int append(const void* data, int n) override;
  int hasData() override;
  int userManaged() override;
  void print() override;
  int receiveData() override;
  int sendData() override;

  char* buf = nullptr;
  int size = 0;
  int count = 0;      // bytes of data in the buffer
  bool owns = false;  // the buffer is the token's own (buffered writer)
};

// The read exchange: CacheReadData for n bytes, then the chunks (receiveData()).
int CacheReadExchange(ClientToken* token, int n);
// The write exchange: CacheWriteData, then the chunks (sendData()).
int CacheWriteExchange(ClientToken* token);
// The end of every sendData(): the end marker, then the daemon's total, compared with
// the acknowledged count. Returns the total (0 when the stream broke).
int CacheFinishSend(ClientToken* token, int acknowledged);

// The sending side of a peer synchronization, without a handle: sends the token's
// bytes over `stream` as a client-to-daemon transfer (chunks, each acknowledged, the
// end marker, then the receiver's total). A FileToken's file is opened for reading
// first and closed after; its size becomes the length (an empty file sends only the
// end marker). Returns the receiver's total, or 0 when the transfer failed.
int CacheSendTokenData(ClientToken* token, corvane::RecordStream* stream);

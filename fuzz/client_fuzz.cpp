// Fuzz target: the client library's side of a session, with the daemon's replies
// taken from the input.
//
// Input: the first two bytes choose four calls (four bits each, lowest first), the
// rest is what the "daemon" sends, record-marked XDR as the real one sends it. The
// library binds a handle over a memory stream (CacheInitStream), makes the chosen
// calls in order, decoding every reply from the input, and ends the session. What the
// library writes is dropped. A call whose reply is missing or malformed fails, as it
// would when the daemon broke the exchange, and the next call goes on with what is
// left of the input.
//
// The library writes a line on standard error for every failed exchange; run the
// target with -close_fd_mask=2 (scripts/fuzz.sh does) to keep the run quiet.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "corvane/corvane.h"
#include "fuzz/FuzzSupport.h"
#include "fuzz/MemoryEndpoint.h"
#include "protocol/Wire.h"
#include "transport/RecordStream.h"

using namespace corvane;

namespace {

std::string& scratch_file() {
  static std::string path = make_temp_dir("corvane-fuzz-client") + "/item";
  return path;
}

int dev_null() {
  static int fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  return fd;
}

void read_list(CacheTokenList* list) {
  if (list == nullptr) return;
  CacheTokenListRewind(list);
  while (ClientToken* t = CacheTokenListNext(list)) {
    CacheItemInfoDependencies(t);
    int length = 0;
    while (CacheItemInfoNextDependency(t, &length) != nullptr) {}
  }
  CacheFreeTokenList(list);
}

// One library call against the bound handle; `which` picks it. The handle may be
// released by a failed switch: the caller stops then.
CacheHandle* call(CacheHandle* h, RecordStream& stream, int which) {
  static const char kKey[] = "key";
  char buffer[4096];
  switch (which) {
    case 0: {  // open for reading, read into a buffer, close
      ClientToken* t = CacheNewBufferToken(kKey, 3, buffer, sizeof buffer, 0);
      if (CacheOpen(t, h, CacheRO) == CacheFound) {
        CacheRead(t);
        CacheCloseData(t);
      }
      CacheFreeToken(t);
      break;
    }
    case 1: {  // write a buffer
      std::memset(buffer, 'w', 100);
      ClientToken* t = CacheNewBufferToken(kKey, 3, buffer, 100, 100);
      if (CacheOpen(t, h, CacheWOQ) == CacheFound) {
        CacheWrite(t);
        CacheClose(t);
      }
      CacheFreeToken(t);
      break;
    }
    case 2: {  // buffered writer: more than one buffer's worth
      int result = 0;
      ClientToken* t = CacheOpenBuffered(h, kKey, 3, 40000, CacheWO, &result);
      if (t != nullptr) {
        static char big[40000];
        CacheAppend(t, big, sizeof big);
        CacheClose(t);
        CacheFreeToken(t);
      }
      break;
    }
    case 3: {  // the item into a file, and from it
      int result = 0;
      CacheFileTransfer(h, kKey, 3, scratch_file().c_str(), CacheRO, &result);
      CacheFileTransfer(h, kKey, 3, scratch_file().c_str(), CacheWO, &result);
      break;
    }
    case 4: {  // the item into a descriptor
      int result = 0;
      CacheStreamTransfer(h, kKey, 3, 0, dev_null(), CacheRO, &result);
      break;
    }
    case 5: {
      ClientItemInfo* info = CacheQueryKey(h, kKey, 3);
      if (info != nullptr) {
        CacheItemInfoDependencies(info);
        while (CacheItemInfoNextDependency(info) != nullptr) {}
        CacheFreeToken(info);
      }
      break;
    }
    case 6: read_list(CacheQueryAll(h)); break;
    case 7: CacheFreeStats(CacheGetStats(h, 1)); break;
    case 8: read_list(CacheInvalidateRecord(h, "record", 1)); break;
    case 9: read_list(CacheQueryDependentKeys(h, "record")); break;
    case 10:
      CacheAddDependency(h, kKey, 3, "record");
      CacheDeleteDependency(h, kKey, 3, "record");
      break;
    case 11:
      CachePurgeKey(h, kKey, 3);
      CacheClear(h);
      break;
    case 12: CacheSynchronize(h, "peer.invalid", 7175, 1, 1, 3); break;
    case 13: {  // one description straight from the stream
      stream.set_decode();
      ClientItemInfo* info = CacheReceiveItemInfo(&stream);
      stream.skip_record();
      CacheFreeToken(info);
      break;
    }
    case 14: return CacheSwitch(h, "other");
    default: {  // a write open whose data the daemon refuses part of
      ClientToken* t = CacheNewStreamToken(kKey, 3, dev_null(), 0);
      if (CacheOpen(t, h, CacheWO) == CacheFound) {
        CacheRead(t);  // refused locally: not open for reading
        CacheCloseData(t);
      }
      CacheFreeToken(t);
      break;
    }
  }
  return h;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  install_quiet_logger();
  install_offline_resolver();
  scratch_file();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  // Bytes 0 and 1: four calls of four bits each.
  unsigned program = static_cast<unsigned>(data[0]) | static_cast<unsigned>(data[1]) << 8;
  MemoryEndpoint endpoint(data + 2, size - 2);
  RecordStream stream(&endpoint, 0);
  CacheHandle* h = CacheInitStream(&stream, "web");
  for (int i = 0; i < 4 && h != nullptr; ++i) h = call(h, stream, (program >> (4 * i)) & 15);
  if (h != nullptr) CacheExit(h);
  return 0;
}

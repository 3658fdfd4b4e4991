// Token lists and item descriptions.
#include "client/CorvaneQueue.h"

#include "protocol/Wire.h"
#include "transport/RecordStream.h"
#include "util/ByteString.h"

using namespace corvane;

namespace {
// Storage reserved up front for a list; more grows as tokens are added.
constexpr int kInitialReserve = 256;
}  // namespace

// ---- Item descriptions -----------------------------------------------------------

ClientItemInfo::ClientItemInfo() : ClientToken(nullptr, 0), dependencies(new ByteStringList) {}

ClientItemInfo::~ClientItemInfo() { delete dependencies; }

// The base token's fields go first and the dependency names after them, in either direction, so
// both ends must keep this order. Resetting the cursor stops an old position from being applied to
// a newly decoded list.
bool ClientItemInfo::xdr(RecordStream& s) {
  cursor = 0;
  return CorvaneToken::xdr(s) && put_get_ByteStringList(s, *dependencies);
}

// A null token, or one that is not a ClientItemInfo, gives 0, the same answer as an item without
// dependencies. Calling this also rewinds the walk made by CacheItemInfoNextDependency().
int CacheItemInfoDependencies(ClientToken* token) {
  ClientItemInfo* info = dynamic_cast<ClientItemInfo*>(token);
  if (info == nullptr) return 0;
  info->cursor = 0;
  return info->dependencies->count();
}

const char* CacheItemInfoNextDependency(ClientToken* token, int* length) {
  ClientItemInfo* info = dynamic_cast<ClientItemInfo*>(token);
  // The cursor moves only when a name is returned, so calls past the last name keep returning null
  // and leave *length untouched.
  if (info == nullptr || info->cursor >= info->dependencies->count()) return nullptr;
  const ByteString& name = (*info->dependencies)[info->cursor++];
  if (length != nullptr) *length = name.length();
  return name.data();
}

ClientItemInfo* CacheReceiveItemInfo(RecordStream* stream) {
  if (stream == nullptr) return nullptr;
  stream->set_decode();
  ClientItemInfo* info = new ClientItemInfo;
  // On success the caller owns the object. A failed decode deletes it, so a half-filled
  // description never gets out.
  if (info->xdr(*stream)) return info;
  delete info;
  return nullptr;
}

int CacheSendToken(RecordStream* stream, CorvaneToken* token) {
  if (stream == nullptr || token == nullptr) return 0;
  stream->set_encode();
  // The qualified call sends the base token fields even for a ClientItemInfo, whose dependency
  // list is left out. The record is not ended here.
  return token->CorvaneToken::xdr(*stream) ? 1 : 0;
}

// ---- Token lists -----------------------------------------------------------------

CacheTokenList* CacheNewTokenList(int capacity) {
  CacheTokenList* list = new CacheTokenList;
  list->capacity = capacity > 0 ? capacity : 0;
  // A capacity of 10 reserves 10 slots, and one of 5000 reserves only 256. The limit on adding
  // stays 5000.
  list->entries.reserve(
      static_cast<size_t>(list->capacity < kInitialReserve ? list->capacity : kInitialReserve));
  return list;
}

int CacheTokenListAdd(CacheTokenList* list, ClientToken* token) {
  if (list == nullptr || token == nullptr) return 0;
  // A refused token still belongs to the caller; after a result of 1 the list will delete it.
  if (static_cast<int>(list->entries.size()) >= list->capacity) return 0;
  list->entries.push_back(token);
  return 1;
}

int CacheTokenListRewind(CacheTokenList* list) {
  if (list == nullptr) return 0;
  list->cursor = 0;
  // The result is the capacity, not the number of tokens held: a list made for 10 with 3 added
  // returns 10, and CacheTokenListNext() then yields 3 tokens before null.
  return list->capacity;
}

ClientToken* CacheTokenListNext(CacheTokenList* list) {
  if (list == nullptr || list->cursor >= static_cast<int>(list->entries.size())) return nullptr;
  return list->entries[static_cast<size_t>(list->cursor++)];
}

void CacheFreeTokenList(CacheTokenList* list) {
  if (list == nullptr) return;
  // Tokens already handed out by CacheTokenListNext() are deleted too, so no pointer from the list
  // may be used after this.
  for (ClientToken* token : list->entries) delete token;
  delete list;
}

// Token lists: the caller-owned results of the invalidation and query calls.
#pragma once

#include <vector>

#include "corvane/corvane.h"

// A list of fixed capacity holding client tokens, with a read cursor. Owns its tokens.
// The storage grows as tokens are added, so a capacity taken from a peer's count costs
// nothing until the entries arrive. Used by one thread at a time.
struct CacheTokenList {
  int capacity = 0;
  std::vector<ClientToken*> entries;  // entries.size() tokens were added
  int cursor = 0;                     // index of the next token to return
};

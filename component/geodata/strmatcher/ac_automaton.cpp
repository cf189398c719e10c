#include <deque>

#include "component/geodata/strmatcher/strmatcher.h"

namespace nimbra::geodata::strmatcher {
namespace {

// Columns: letters (either case) 0-25, "!$&'()*+,;=:%-._~" 26-42, digits
// 43-52, any other ASCII byte column 0 (so "/" reads as "a"). Bytes of 127
// and above share a column of their own that no keyword byte maps to: a
// keyword holding such bytes is matched apart, exactly (MphMatcherGroup),
// and a name's non-ASCII text must not pass for the letter "a".
constexpr auto kColumn = [] {
  std::array<uint8_t, 256> t{};
  for (int c = 'a'; c <= 'z'; ++c) t[c] = uint8_t(c - 'a');
  for (int c = 'A'; c <= 'Z'; ++c) t[c] = uint8_t(c - 'A');
  const char* punct = "!$&'()*+,;=:%-._~";
  for (int i = 0; punct[i]; ++i) t[static_cast<uint8_t>(punct[i])] = uint8_t(26 + i);
  for (int c = '0'; c <= '9'; ++c) t[c] = uint8_t(43 + c - '0');
  for (int c = 127; c < 256; ++c) t[c] = uint8_t(ACAutomaton::kColumns - 1);
  return t;
}();

}  // namespace

ACAutomaton::ACAutomaton() { NewNode(); }

uint32_t ACAutomaton::NewNode() {
  trie_.emplace_back();
  fail_.push_back(0);
  exists_.push_back({});
  return uint32_t(trie_.size() - 1);
}

void ACAutomaton::Add(std::string_view pattern, Type type) {
  uint32_t node = 0;
  for (size_t i = pattern.size(); i-- > 0;) {
    uint8_t col = kColumn[static_cast<uint8_t>(pattern[i])];
    if (trie_[node][col].next == 0) {
      ++count_;
      if (trie_.size() < count_ + 1) NewNode();
      trie_[node][col] = {true, count_};
    }
    node = trie_[node][col].next;
  }
  exists_[node] = {type, true};
}

void ACAutomaton::Build() {
  std::deque<uint32_t> queue;
  for (int c = 0; c < kColumns; ++c) {
    if (trie_[0][c].next != 0) queue.push_back(trie_[0][c].next);
  }
  while (!queue.empty()) {
    uint32_t u = queue.front();
    queue.pop_front();
    for (int c = 0; c < kColumns; ++c) {
      uint32_t v = trie_[u][c].next;
      if (v != 0) {
        fail_[v] = trie_[fail_[u]][c].next;
        queue.push_back(v);
      } else {
        trie_[u][c] = {false, trie_[fail_[u]][c].next};
      }
    }
  }
}

bool ACAutomaton::Match(std::string_view s) const {
  uint32_t node = 0;
  bool full = true;
  for (size_t i = s.size(); i-- > 0;) {
    const Edge& e = trie_[node][kColumn[static_cast<uint8_t>(s[i])]];
    if (!e.trie_edge) full = false;
    node = e.next;
    const MatchType& m = exists_[node];
    if (m.exist && m.type == Type::kSubstr) return true;
    if (m.exist && m.type == Type::kDomain && full) return true;
  }
  return full && exists_[node].exist;
}

}  // namespace nimbra::geodata::strmatcher

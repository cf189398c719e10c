// Atomic holders that also read and write themselves as plain JSON and YAML
// values, so that a record holding them serialises as if it held ordinary
// numbers and booleans. Every operation is one atomic operation (or, for
// CompareAndSwap of TypedValue, a retry loop of them); none takes a lock.
#pragma once

#include <atomic>
#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "common/errors/error.h"
#include "common/xsync/epoch.h"

namespace nimbra::atomic {

namespace detail {
// JSON scalars as the standard decoder reads them into a fresh value:
// nullopt for null (the fresh value is kept), an error for anything else.
Result<std::optional<bool>> DecodeJsonBool(std::string_view text);
Result<std::optional<int64_t>> DecodeJsonInt(std::string_view text, int bits);
}  // namespace detail

class Bool {
 public:
  Bool() = default;
  explicit Bool(bool v) : v_(v) {}
  Bool(const Bool&) = delete;
  Bool& operator=(const Bool&) = delete;

  bool Load() const { return v_.load(); }
  void Store(bool v) { v_.store(v); }
  bool Swap(bool v) { return v_.exchange(v); }
  bool CompareAndSwap(bool old, bool v) { return v_.compare_exchange_strong(old, v); }

  std::string MarshalJSON() const { return Load() ? "true" : "false"; }
  // Decodes into a fresh false and stores it on success; on error the
  // holder keeps its value.
  Result<> UnmarshalJSON(std::string_view text) {
    NIMBRA_TRY(auto v, detail::DecodeJsonBool(text));
    Store(v.value_or(false));
    return Ok();
  }
  bool MarshalYAML() const { return Load(); }
  // decode(bool&) -> Result<> is the YAML layer's decoder of this node.
  template <class Decode>
  Result<> UnmarshalYAML(Decode&& decode) {
    bool v = false;
    NIMBRA_TRY_VOID(decode(v));
    Store(v);
    return Ok();
  }
  std::string String() const { return MarshalJSON(); }

 private:
  std::atomic<bool> v_{false};
};

inline Bool NewBool(bool v) { return Bool(v); }

template <class I>
class Integer {
  static_assert(std::is_same_v<I, int64_t> || std::is_same_v<I, int32_t>);

 public:
  Integer() = default;
  explicit Integer(I v) : v_(v) {}
  Integer(const Integer&) = delete;
  Integer& operator=(const Integer&) = delete;

  I Load() const { return v_.load(); }
  void Store(I v) { v_.store(v); }
  I Swap(I v) { return v_.exchange(v); }
  // Returns the new value.
  I Add(I delta) { return v_.fetch_add(delta) + delta; }
  bool CompareAndSwap(I old, I v) { return v_.compare_exchange_strong(old, v); }

  std::string MarshalJSON() const { return std::to_string(Load()); }
  Result<> UnmarshalJSON(std::string_view text) {
    NIMBRA_TRY(auto v, detail::DecodeJsonInt(text, sizeof(I) * 8));
    Store(static_cast<I>(v.value_or(0)));
    return Ok();
  }
  I MarshalYAML() const { return Load(); }
  template <class Decode>
  Result<> UnmarshalYAML(Decode&& decode) {
    I v = 0;
    NIMBRA_TRY_VOID(decode(v));
    Store(v);
    return Ok();
  }
  std::string String() const { return MarshalJSON(); }

 private:
  std::atomic<I> v_{0};
};

using Int64 = Integer<int64_t>;
using Int32 = Integer<int32_t>;
inline Int64 NewInt64(int64_t v) { return Int64(v); }
inline Int32 NewInt32(int32_t v) { return Int32(v); }

// An enumeration whose representation is a signed 32-bit integer.
template <class E>
  requires std::is_enum_v<E> && (sizeof(E) == sizeof(int32_t))
class Int32Enum {
 public:
  Int32Enum() = default;
  explicit Int32Enum(E v) : v_(static_cast<int32_t>(v)) {}
  Int32Enum(const Int32Enum&) = delete;
  Int32Enum& operator=(const Int32Enum&) = delete;

  E Load() const { return static_cast<E>(v_.load()); }
  void Store(E v) { v_.exchange(static_cast<int32_t>(v)); }

 private:
  std::atomic<int32_t> v_{0};
};

template <class E>
Int32Enum<E> NewInt32Enum(E v) {
  return Int32Enum<E>(v);
}

// An atomic holder of any value: each store publishes a fresh immutable copy,
// so a reader always sees a whole value. Replaced copies are reclaimed once
// no reader can still be copying them (epoch-based, see common/xsync/epoch.h).
template <class T>
class TypedValue {
 public:
  TypedValue() = default;
  explicit TypedValue(T v) : p_(new T(std::move(v))) {}
  ~TypedValue() { delete p_.load(); }
  TypedValue(const TypedValue&) = delete;
  TypedValue& operator=(const TypedValue&) = delete;

  // The stored value, or T{} when nothing was ever stored.
  T Load() const { return LoadOk().first; }
  std::pair<T, bool> LoadOk() const {
    xsync::epoch::Guard g;
    const T* p = p_.load();
    if (p == nullptr) return {T{}, false};
    return {*p, true};
  }

  void Store(T v) { Retire(p_.exchange(new T(std::move(v)))); }

  // Stores v and returns the previous value (T{} when there was none).
  T Swap(T v) {
    const T* old = p_.exchange(new T(std::move(v)));
    // The exchange handed `old` to this caller alone; readers may still copy
    // it, so it is retired rather than deleted.
    T out = old != nullptr ? *old : T{};
    Retire(old);
    return out;
  }

  // Replaces the value by v when it equals old (nothing stored counts as T{}).
  bool CompareAndSwap(const T& old, T v)
    requires std::equality_comparable<T>
  {
    xsync::epoch::Guard g;
    T* fresh = nullptr;
    for (;;) {
      const T* cur = p_.load();
      const bool equal = cur != nullptr ? *cur == old : T{} == old;
      if (!equal) {
        delete fresh;
        return false;
      }
      if (fresh == nullptr) fresh = new T(std::move(v));
      if (p_.compare_exchange_strong(cur, fresh)) {
        Retire(cur);
        return true;
      }
    }
  }

  // JSON and YAML through the caller's codec of T:
  //   encode(const T&) -> the JSON text;
  //   decode(std::string_view text, T& fresh) -> Result<>; on success a copy
  //   of the decoded value is stored, on error the holder keeps its value.
  template <class Encode>
  auto MarshalJSON(Encode&& encode) const {
    return encode(Load());
  }
  template <class Decode>
  Result<> UnmarshalJSON(std::string_view text, Decode&& decode) {
    T v{};
    NIMBRA_TRY_VOID(decode(text, v));
    Store(std::move(v));
    return Ok();
  }
  T MarshalYAML() const { return Load(); }
  template <class Decode>
  Result<> UnmarshalYAML(Decode&& decode) {
    T v{};
    NIMBRA_TRY_VOID(decode(v));
    Store(std::move(v));
    return Ok();
  }

 private:
  static void Retire(const T* p) {
    if (p != nullptr) xsync::epoch::RetireDelete(const_cast<T*>(p));
  }

  std::atomic<const T*> p_{nullptr};
};

template <class T>
TypedValue<T> NewTypedValue(T v) {
  return TypedValue<T>(std::move(v));
}

}  // namespace nimbra::atomic

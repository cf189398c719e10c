// DomainTrie: domain patterns mapped to values, with three wildcard forms:
// a leading "*" label (exactly one label), a leading "." (one or more labels)
// and a leading "+." (the name itself and everything below it).
//
// Built by one task, optionally compacted with Optimize, then only read:
// concurrent Search calls on a finished trie are safe.
#pragma once

#include <concepts>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/errors/error.h"
#include "component/trie/domain_set.h"
#include "component/trie/split.h"

namespace nimbra::trie {

inline const ErrorKind ErrInvalidDomain{"invalid domain"};

// The value type of a trie that is only a set of patterns.
struct Empty {
  friend bool operator==(Empty, Empty) { return true; }
};

template <typename T>
class DomainTrie;

template <typename T>
class Node {
 public:
  const T& Data() const { return data_; }
  bool IsEmpty() const { return !inited_; }

 private:
  friend class DomainTrie<T>;
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  using ChildMap = std::unordered_map<std::string, std::unique_ptr<Node>, Hash, std::equal_to<>>;

  const Node* GetChild(std::string_view label) const {
    if (child_map_) {
      auto it = child_map_->find(label);
      return it == child_map_->end() ? nullptr : it->second.get();
    }
    if (child_node_ && child_str_ == label) return child_node_.get();
    return nullptr;
  }

  Node* GetOrNewChild(std::string_view label) {
    if (auto* c = GetChild(label)) return const_cast<Node*>(c);
    auto fresh = std::make_unique<Node>();
    Node* raw = fresh.get();
    if (label == "*") star_child_ = raw;
    if (label.empty()) dot_child_ = raw;
    if (!child_map_ && !child_node_) {
      child_str_ = std::string(label);
      child_node_ = std::move(fresh);
      return raw;
    }
    if (!child_map_) {
      child_map_ = std::make_unique<ChildMap>();
      child_map_->emplace(std::move(child_str_), std::move(child_node_));
      child_str_.clear();
    }
    child_map_->emplace(std::string(label), std::move(fresh));
    return raw;
  }

  bool HasChildren() const { return child_node_ || (child_map_ && !child_map_->empty()); }

  template <typename F>
  void ForEachChild(F&& f) const {
    if (child_map_) {
      for (auto& [label, node] : *child_map_)
        if (!f(std::string_view(label), *node)) return;
    } else if (child_node_) {
      f(std::string_view(child_str_), *child_node_);
    }
  }

  void Optimize() {
    if (child_node_) child_node_->Optimize();
    if (!child_map_) return;
    if (child_map_->empty()) {
      child_map_.reset();
    } else if (child_map_->size() == 1) {
      auto it = child_map_->begin();
      child_str_ = it->first;
      child_node_ = std::move(it->second);
      child_map_.reset();
      child_node_->Optimize();
    } else {
      child_map_->rehash(0);  // exact size after loading
      for (auto& [label, node] : *child_map_) node->Optimize();
    }
  }

  std::unique_ptr<ChildMap> child_map_;
  std::unique_ptr<Node> child_node_;
  std::string child_str_;
  // The "*" and "" children, also held above: a miss on a wide level then
  // costs one map lookup instead of three.
  const Node* star_child_ = nullptr;
  const Node* dot_child_ = nullptr;
  bool inited_ = false;
  T data_{};
};

template <typename T>
class DomainTrie {
 public:
  DomainTrie() : root_(std::make_unique<Node<T>>()) {}

  // Stores the pattern (replacing the value of an existing one).
  Result<> Insert(std::string_view domain, T data) {
    auto [labels, ok] = ValidAndSplitDomain(domain);
    if (!ok) return Fail(ErrInvalidDomain);
    if (labels[0] == "+") {
      InsertLabels(std::span<const std::string>(labels).subspan(1), data);
      labels[0].clear();
    }
    InsertLabels(labels, std::move(data));
    return Ok();
  }

  // The node of the pattern that applies to host, or null. Preference at
  // every level: the exact label, then "*", then the "." form.
  const Node<T>* Search(std::string_view domain) const {
    detail::LabelSplitter sp;
    if (!sp.Split(domain)) return nullptr;
    auto labels = sp.Labels();
    if (labels[0].empty()) return nullptr;
    const Node<T>* n = SearchFrom(root_.get(), labels);
    return (n && n->inited_) ? n : nullptr;
  }

  void Optimize() { root_->Optimize(); }

  bool IsEmpty() const { return !root_ || !root_->HasChildren(); }

  // Calls visitor(pattern, value) for every stored pattern; a stored ".x" is
  // reported as "+.x". Returning false ends the walk.
  void Foreach(const std::function<bool(std::string_view, const T&)>& visitor) const {
    root_->ForEachChild([&](std::string_view label, const Node<T>& child) {
      std::vector<std::string_view> path{label};
      if (!Walk(child, path, visitor)) return false;
      if (child.inited_ && !visitor(label, child.data_)) return false;
      return true;
    });
  }

  // The compact set of every stored pattern (null when the trie is empty).
  std::shared_ptr<DomainSet> NewDomainSet() const
    requires std::same_as<T, Empty>
  {
    std::vector<std::string> keys;
    Foreach([&](std::string_view pattern, const Empty&) {
      keys.emplace_back(pattern);
      return true;
    });
    return DomainSet::Build(std::move(keys));
  }

 private:
  void InsertLabels(std::span<const std::string> labels, T data) {
    Node<T>* n = root_.get();
    for (size_t i = labels.size(); i-- > 0;) n = n->GetOrNewChild(labels[i]);
    n->inited_ = true;
    n->data_ = std::move(data);
  }

  static const Node<T>* SearchFrom(const Node<T>* n, std::span<const std::string_view> labels) {
    if (labels.empty()) return n;
    auto rest = labels.first(labels.size() - 1);
    if (const Node<T>* c = n->GetChild(labels.back())) {
      if (const Node<T>* r = SearchFrom(c, rest); r && r->inited_) return r;
    }
    if (const Node<T>* c = n->star_child_) {
      if (const Node<T>* r = SearchFrom(c, rest); r && r->inited_) return r;
    }
    return n->dot_child_;
  }

  static bool Walk(const Node<T>& n, std::vector<std::string_view>& path,
                   const std::function<bool(std::string_view, const T&)>& visitor) {
    bool keep_going = true;
    n.ForEachChild([&](std::string_view label, const Node<T>& child) {
      path.insert(path.begin(), label);
      if (child.inited_) {
        std::string pattern;
        for (size_t i = 0; i < path.size(); ++i) {
          if (i) pattern += '.';
          pattern += path[i];
        }
        if (pattern.starts_with('.')) pattern.insert(pattern.begin(), '+');
        if (!visitor(pattern, child.data_)) keep_going = false;
      }
      if (keep_going && !Walk(child, path, visitor)) keep_going = false;
      path.erase(path.begin());
      return keep_going;
    });
    return keep_going;
  }

  std::unique_ptr<Node<T>> root_;
};

template <typename T>
DomainTrie<T> New() {
  return DomainTrie<T>();
}

}  // namespace nimbra::trie

// The three behaviours of a rule provider: how its entries are stored and
// matched. A strategy is filled by one task (Reset .. Insert .. FinishInsert,
// or FromMrs) and only read once it has become a provider's current one.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "component/cidr/ipcidr_set.h"
#include "component/trie/domain_set.h"
#include "constant/provider/provider.h"
#include "rules/common/base.h"

namespace nimbra::rules::provider {

namespace cp = constant::provider;

inline const ErrorKind ErrUnsupportedClassicalRule{"unsupported rule type on classical rule-set"};

class RuleStrategy {
 public:
  virtual ~RuleStrategy() = default;
  virtual cp::RuleBehavior Behavior() const = 0;
  // Entries accepted since the last Reset.
  virtual int Count() const = 0;
  virtual void FinishInsert() = 0;
  // The size of the content about to be inserted, before the first Insert.
  virtual void Expect(size_t /*content_bytes*/, size_t /*lines*/) {}
  // A bad entry is logged and dropped.
  virtual void Insert(std::string_view entry) = 0;
  virtual bool Match(constant::Metadata& m, const constant::RuleMatchHelper& helper) const = 0;
  virtual void Reset() = 0;
};
using StrategyPtr = std::shared_ptr<RuleStrategy>;
// What a provider's Strategy() holds.
using ConstStrategyPtr = std::shared_ptr<const RuleStrategy>;

// The behaviours that can also be filled from the compressed rule-set form.
class MrsRuleStrategy : public RuleStrategy {
 public:
  virtual Result<> FromMrs(std::string_view content) = 0;
};

class DomainStrategy final : public MrsRuleStrategy {
 public:
  DomainStrategy() { Reset(); }
  cp::RuleBehavior Behavior() const override { return cp::RuleBehavior::Domain; }
  int Count() const override { return count_; }
  void FinishInsert() override;
  void Expect(size_t content_bytes, size_t lines) override;
  void Insert(std::string_view entry) override;
  bool Match(constant::Metadata& m, const constant::RuleMatchHelper& helper) const override;
  void Reset() override;
  Result<> FromMrs(std::string_view content) override;

 private:
  int count_ = 0;
  // Entries go straight into the flat key list of the set: a trie per load
  // cost a node and a string per label and left the heap fragmented.
  std::unique_ptr<trie::DomainSetBuilder> builder_;
  std::string scratch_;
  std::shared_ptr<trie::DomainSet> set_;
};

class IPCidrStrategy final : public MrsRuleStrategy {
 public:
  IPCidrStrategy() { Reset(); }
  cp::RuleBehavior Behavior() const override { return cp::RuleBehavior::IPCIDR; }
  int Count() const override { return count_; }
  void FinishInsert() override;
  void Insert(std::string_view entry) override;
  bool Match(constant::Metadata& m, const constant::RuleMatchHelper& helper) const override;
  void Reset() override;
  Result<> FromMrs(std::string_view content) override;
  // The merged range set, for route address sets.
  std::shared_ptr<const cidr::IpCidrSet> ToIpCidr() const { return set_; }

 private:
  int count_ = 0;
  std::shared_ptr<cidr::IpCidrSet> set_;
};

class ClassicalStrategy final : public RuleStrategy {
 public:
  explicit ClassicalStrategy(common::ParseRuleFunc parse) : parse_(parse) {}
  cp::RuleBehavior Behavior() const override { return cp::RuleBehavior::Classical; }
  int Count() const override { return count_; }
  void FinishInsert() override {}
  void Insert(std::string_view entry) override;
  bool Match(constant::Metadata& m, const constant::RuleMatchHelper& helper) const override;
  void Reset() override;

 private:
  std::vector<constant::RulePtr> rules_;
  int count_ = 0;
  common::ParseRuleFunc parse_;
};

// A fresh, empty strategy of the behaviour (null for an unknown one).
StrategyPtr NewStrategy(cp::RuleBehavior behavior, common::ParseRuleFunc parse);

// What a YAML reading handed to the document parser.
struct ParseStats {
  size_t documents = 0;
  size_t document_bytes = 0;
  // Events read and keys merge keys copied, over all documents.
  uint64_t yaml_work = 0;
};

// Fills `s` from file content: "yaml" and "text" line by line, "mrs" through
// the compressed-format reader. A YAML line is read as a document of the
// head line and itself, the head in a short form (no comment, blanks made
// one, no anchor the line does not name, no long tag): each line costs at
// most a kilobyte more than itself, whatever the head carries, and a head
// that cannot be shortened to that fails the file.
Result<> ParseContent(RuleStrategy& s, std::string_view content, cp::RuleFormat format,
                      ParseStats* stats = nullptr);
// Fills `s` from a profile's list: every non-empty item as it stands.
void ParseInline(RuleStrategy& s, const std::vector<std::string>& payload);

}  // namespace nimbra::rules::provider

// The "sudoku" named inbound: one Sudoku server over every listen address
// of the entry.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "listener/inbound/base.h"
#include "listener/inbound/inbounds.h"

namespace nimbra::inbound {

struct SudokuHTTPMaskOptions {
  std::optional<bool> Disable;
  std::string Mode;
  std::string PathRoot;
  static void Describe(structure::Fields<SudokuHTTPMaskOptions>& f);
};

struct SudokuOption {
  BaseOption base;
  std::string Key;
  std::string AEADMethod;
  std::optional<int> PaddingMin, PaddingMax;
  std::string TableType;
  std::optional<int> HandshakeTimeoutSecond;
  std::optional<bool> EnablePureDownlink;
  std::string CustomTable;
  std::vector<std::string> CustomTables;
  bool DisableHTTPMask = false;
  std::string HTTPMaskMode;
  std::string PathRoot;
  std::string Fallback;
  std::optional<SudokuHTTPMaskOptions> HTTPMask;
  inbound::MuxOption MuxOption;
  static void Describe(structure::Fields<SudokuOption>& f);
};

Result<std::shared_ptr<constant::InboundListener>> NewSudoku(SudokuOption option);

}  // namespace nimbra::inbound

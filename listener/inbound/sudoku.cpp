#include "listener/inbound/sudoku.h"

#include "listener/sudoku/sudoku.h"
#include "log/log.h"
#include "transport/sudoku/sudoku.h"

namespace nimbra::inbound {

void SudokuHTTPMaskOptions::Describe(structure::Fields<SudokuHTTPMaskOptions>& f) {
  using T = SudokuHTTPMaskOptions;
  f("Disable", &T::Disable, R"(inbound:"disable,omitempty")");
  f("Mode", &T::Mode, R"(inbound:"mode,omitempty")");
  f("PathRoot", &T::PathRoot, R"(inbound:"path-root,omitempty")");
}

void SudokuOption::Describe(structure::Fields<SudokuOption>& f) {
  using T = SudokuOption;
  f.Embed("BaseOption", &T::base);
  f("Key", &T::Key, R"(inbound:"key")");
  f("AEADMethod", &T::AEADMethod, R"(inbound:"aead-method,omitempty")");
  f("PaddingMin", &T::PaddingMin, R"(inbound:"padding-min,omitempty")");
  f("PaddingMax", &T::PaddingMax, R"(inbound:"padding-max,omitempty")");
  f("TableType", &T::TableType, R"(inbound:"table-type,omitempty")");
  f("HandshakeTimeoutSecond", &T::HandshakeTimeoutSecond, R"(inbound:"handshake-timeout,omitempty")");
  f("EnablePureDownlink", &T::EnablePureDownlink, R"(inbound:"enable-pure-downlink,omitempty")");
  f("CustomTable", &T::CustomTable, R"(inbound:"custom-table,omitempty")");
  f("CustomTables", &T::CustomTables, R"(inbound:"custom-tables,omitempty")");
  f("DisableHTTPMask", &T::DisableHTTPMask, R"(inbound:"disable-http-mask,omitempty")");
  f("HTTPMaskMode", &T::HTTPMaskMode, R"(inbound:"http-mask-mode,omitempty")");
  f("PathRoot", &T::PathRoot, R"(inbound:"path-root,omitempty")");
  f("Fallback", &T::Fallback, R"(inbound:"fallback,omitempty")");
  f("HTTPMask", &T::HTTPMask, R"(inbound:"httpmask,omitempty")");
  f("MuxOption", &T::MuxOption, R"(inbound:"mux-option,omitempty")");
}

namespace {

class Sudoku final : public MultiAddrInbound<SudokuOption> {
 public:
  Sudoku(Base base, SudokuOption option, listener::config::SudokuServer rec)
      : MultiAddrInbound(std::move(base), std::move(option)), rec_(std::move(rec)) {}
  Result<> Listen(constant::Tunnel& tunnel) override {
    if (rec_.Key.empty()) return Fail(Error::New("sudoku inbound requires key"));
    NIMBRA_TRY(l_, sudokuserver::Listener::New(rec_, tunnel, base_.GetAdditions()));
    log::Infoln("Sudoku[%s] inbound listening at: %s", Name(), Address());
    return Ok();
  }

 private:
  listener::config::SudokuServer rec_;
};

}  // namespace

Result<std::shared_ptr<constant::InboundListener>> NewSudoku(SudokuOption o) {
  if (o.Key.empty()) return Fail(Error::New("sudoku inbound requires key"));
  NIMBRA_TRY(auto base, Base::New(o.base));
  listener::config::SudokuServer rec;
  rec.Enable = true;
  rec.Listen = base.RawAddress();
  rec.Key = o.Key;
  rec.AEADMethod = o.AEADMethod;
  rec.PaddingMin = o.PaddingMin;
  rec.PaddingMax = o.PaddingMax;
  rec.TableType = o.TableType;
  rec.HandshakeTimeoutSecond = o.HandshakeTimeoutSecond;
  rec.EnablePureDownlink = o.EnablePureDownlink;
  rec.CustomTable = o.CustomTable;
  rec.CustomTables = o.CustomTables;
  rec.DisableHTTPMask = o.DisableHTTPMask;
  rec.HTTPMaskMode = o.HTTPMaskMode;
  rec.PathRoot = sudoku::TrimSpace(o.PathRoot);
  rec.Fallback = sudoku::TrimSpace(o.Fallback);
  if (o.HTTPMask) {
    if (o.HTTPMask->Disable) rec.DisableHTTPMask = *o.HTTPMask->Disable;
    if (!o.HTTPMask->Mode.empty()) rec.HTTPMaskMode = o.HTTPMask->Mode;
    if (!sudoku::TrimSpace(o.HTTPMask->PathRoot).empty()) rec.PathRoot = sudoku::TrimSpace(o.HTTPMask->PathRoot);
  }
  rec.MuxOption.Padding = o.MuxOption.Padding;
  rec.MuxOption.Brutal = {o.MuxOption.Brutal.Enabled, o.MuxOption.Brutal.Up, o.MuxOption.Brutal.Down};
  return std::shared_ptr<constant::InboundListener>(std::make_shared<Sudoku>(std::move(base), std::move(o), std::move(rec)));
}

}  // namespace nimbra::inbound

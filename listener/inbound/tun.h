// The "tun" named inbound: a TUN device of its own, beside (or instead of)
// the profile's "tun" section, whose connections carry the entry's name.
#pragma once

#include <memory>

#include "listener/config/tun.h"
#include "listener/inbound/base.h"

namespace nimbra::inbound {

struct TunOption {
  BaseOption base;
  listener::config::Tun tun;
  static void Describe(structure::Fields<TunOption>& f);
};

Result<std::shared_ptr<constant::InboundListener>> NewTun(TunOption option);

}  // namespace nimbra::inbound

// A bus that stands in front of another one and passes everything on to it: the base of the
// tests' buses that watch or change one part of what a real bus does (they override that part).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "hid/hid_bus.h"

namespace varnel::testing {

class ForwardingBus : public hid::HidBus {
 public:
  explicit ForwardingBus(hid::HidBus& inner) : inner_(inner) {}
  ~ForwardingBus() override {
    if (listening_ != 0) inner_.RemoveChangeListener(listening_);
  }
  ForwardingBus(const ForwardingBus&) = delete;
  ForwardingBus& operator=(const ForwardingBus&) = delete;

  std::vector<hid::HidDeviceInfo> Enumerate() override { return inner_.Enumerate(); }
  std::unique_ptr<hid::HidHandle> Open(const std::string& path, int* error) override {
    return inner_.Open(path, error);
  }
  std::unique_ptr<hid::HidClaim> Claim(const hid::HidDeviceInfo& info, int* error) override {
    return inner_.Claim(info, error);
  }
  std::unique_ptr<hid::HidPortLock> LockPort(const hid::HidDeviceInfo& info, int* error) override {
    return inner_.LockPort(info, error);
  }

 protected:
  // The inner bus's change notices reach this bus's listeners.
  void SetChangeListener(std::function<void()> listener) override {
    if (listening_ != 0) inner_.RemoveChangeListener(listening_);
    listening_ = listener ? inner_.AddChangeListener(std::move(listener)) : 0;
  }

  hid::HidBus& inner_;

 private:
  ListenerId listening_ = 0;
};

}  // namespace varnel::testing

#include "hid/hid_bus.h"

#include <algorithm>

namespace varnel::hid {

HidBus::ListenerId HidBus::AddChangeListener(std::function<void()> listener) {
  const ListenerId id = nextListener_++;
  const bool first = listeners_.empty();
  listeners_.emplace_back(id, std::move(listener));
  if (first) {
    SetChangeListener([this] { NotifyListeners(); });
  }
  return id;
}

void HidBus::RemoveChangeListener(ListenerId id) {
  std::erase_if(listeners_, [id](const auto& entry) { return entry.first == id; });
  if (listeners_.empty()) {
    SetChangeListener({});
  }
}

void HidBus::NotifyListeners() {
  // Each listener that is still there when its turn comes (one may remove another, or add one:
  // an added one hears the next change).
  std::vector<ListenerId> ids;
  ids.reserve(listeners_.size());
  for (const auto& entry : listeners_) ids.push_back(entry.first);
  for (const ListenerId id : ids) {
    const auto at = std::find_if(listeners_.begin(), listeners_.end(),
                                 [id](const auto& entry) { return entry.first == id; });
    if (at == listeners_.end()) continue;
    const std::function<void()> call = at->second;  // the listener may remove itself
    if (call) call();
  }
}

}  // namespace varnel::hid

/*
 * Stores host snapshots and emits changed() only on real differences.
 */
#include "ui/host_model.hpp"

namespace nimbrel::ui {

void HostModel::publish(HostSnapshot snapshot) {
  if (snapshot == snapshot_) return;
  snapshot_ = std::move(snapshot);
  emit changed();
}

}  // namespace nimbrel::ui

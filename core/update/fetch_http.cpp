#include "core/update/fetch.h"

namespace kv::update {

Transport& update_transport() {
  static auto* t = new Transport([](const FetchCall&) -> std::expected<FetchReply, FetchFailure> {
    return std::unexpected(FetchFailure{FetchFailure::Transfer, "no web transport in this build"});
  });
  return *t;
}

}  // namespace kv::update

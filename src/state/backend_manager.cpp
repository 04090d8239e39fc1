/*
 * Creates manager records with both child slots empty and a fresh, empty log tail.
 */
#include "state/backend_manager.hpp"

namespace zefo::state {

BackendManager new_backend_manager() { return BackendManager{std::nullopt, std::nullopt, LogTail(std::string())}; }

SharedBackendManager make_shared_backend_manager() { return SharedBackendManager(new_backend_manager()); }

}  // namespace zefo::state

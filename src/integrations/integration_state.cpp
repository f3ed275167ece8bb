/*
 * Builds the integrations state with its initial values; the constructor replaces the header's
 * empty Json defaults with the two initial status objects.
 */
#include "integrations/integration_state.hpp"

#include <utility>

namespace tavrinel {

Json initial_relay_status() {
    return Json{{"approvals", Json::array()}, {"connected", false}, {"status", "not_configured"}};
}

Json initial_runtime_status() { return Json{{"running", false}, {"status", "idle"}}; }

// Both statuses start from the same functions that give a fresh start's view.
IntegrationState::IntegrationState(std::filesystem::path dir)
    : data_dir(std::move(dir)), relay_status(initial_relay_status()), runtime_status(initial_runtime_status()) {}

std::shared_ptr<IntegrationState> IntegrationState::create(std::filesystem::path data_dir) {
    return std::make_shared<IntegrationState>(std::move(data_dir));
}

}  // namespace tavrinel

#pragma once
// The test controller's actions, one file per feature
// (controller_actions_<feature>.cpp), each with a register function that the
// table in controller_actions.cpp calls. A new feature adds its file, its
// register function here and one line in that table. Actions run with the
// controller's state mutex held and reach its state through `Call::controller`.
#include <string>

#include "emulators/controller_emulator.h"
#include "package/json.h"

namespace trelmark::testing {

// How the controller shows a gateway, shared by the features.
Json summaryOf(const EmuGateway& g);                                       // one entry of list_vpcs_summary
Json infoOf(const EmuGateway& g);                                          // the results of get_gateway_info
EmuGateway* firstHaOf(ControllerEmulator& c, const std::string& primary);  // null: none
bool hasHa(ControllerEmulator& c, const std::string& primary);
void eraseGateway(ControllerEmulator& c, const std::string& name);
Json missingGateway(const std::string& name);  // the refusal for an unknown gateway

void registerGatewayLookupActions(ControllerEmulator& controller);
void registerSpokeGatewayActions(ControllerEmulator& controller);
void registerClassicSpokeActions(ControllerEmulator& controller);
void registerSnatActions(ControllerEmulator& controller);
void registerResizeActions(ControllerEmulator& controller);
void registerAccountActions(ControllerEmulator& controller);
void registerDirectRoadActions(ControllerEmulator& controller);
void registerRollbackActions(ControllerEmulator& controller);

}  // namespace trelmark::testing

// What every program with the native window does before and around it: the common controls, the
// instance slot (with the refusal box when all are held) and the console's requests to stop.
#pragma once

#include <optional>

#include "app/core/instance_slot.h"
#include "app/win32/updater_window.h"

namespace orva {

// Registers the common controls' window classes (the progress bar's among them).
void InitWindowControls();
// Claims the lowest free instance slot; when none is free, shows the refusal and returns nullopt.
std::optional<CInstanceSlot> ClaimSlotOrRefuse();
// Ctrl+C, Ctrl+Break and the console's close close dialog as Exit does (a window started from a
// console gets the console's events; one started from Explorer has no console).
void CloseOnConsoleEvents(CWin32UpdaterDialog* dialog);

}  // namespace orva
